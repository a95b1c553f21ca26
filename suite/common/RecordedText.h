// Handing a text a stand-in recorded (a path it was given, a name it was asked for) to a test
// through a control export. The caller holds the lock that guards the text.
#pragma once

#include <optional>
#include <string>

#include "winsim/strings.h"
#include "winsim/types.h"

namespace standin {

// Copies at most size - 1 characters of `text` and a terminator into `buffer` (when it is not
// null and size > 0); answers the text's full length, 0 when nothing was recorded.
inline DWORD CopyRecordedText(const std::optional<std::u16string>& text, LPWSTR buffer, DWORD size) {
  if (!text) return 0;
  if (buffer != nullptr && size > 0) lstrcpynW(buffer, text->c_str(), static_cast<int>(size));
  return static_cast<DWORD>(text->size());
}

}  // namespace standin
