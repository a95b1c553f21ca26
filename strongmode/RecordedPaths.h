// The process-wide set of image files that the strong-mode check records for clean-up, and the
// joined text the exported "LTDWS_HQD" hands to the host. The set is empty until the strong-mode
// checker fills it. Thread-safe: one lock guards the set, and the join holds it, so a reader never
// sees a half-inserted name.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "winsim/strings.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

class CRecordedPaths {
 public:
  CRecordedPaths();
  ~CRecordedPaths();
  CRecordedPaths(const CRecordedPaths&) = delete;
  CRecordedPaths& operator=(const CRecordedPaths&) = delete;

  // The process-wide set.
  static CRecordedPaths& Instance();

  // Adds `path` unless a path equal to it without regard to case is there; the order is the
  // case-insensitive ascending order (that of _wcsicmp).
  void Add(std::u16string_view path);
  // Empties the set.
  void Clear();

  // Every recorded path in that order, each followed by ";" (empty for an empty set). When
  // `buffer` is not null and `capacity` is not 0, copies at most capacity - 1 characters of that
  // text and a terminator into it. Answers the full text's length + 1, whatever was copied.
  DWORD Join(LPWSTR buffer, DWORD capacity) const;

 private:
  mutable CRITICAL_SECTION lock_;
  std::set<std::u16string, winsim::LessNoCase> paths_;
};

}  // namespace pellan3
