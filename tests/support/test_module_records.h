// Reading what TestEngine.dll's objects record: a class identifier as the braced text its machine
// settings are keyed by, and one of an object's call records (GetProperty answering VT_BSTR).
#pragma once

#include <string>

#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/utf.h"

namespace pellan3::testing {

inline std::string ClassText(const CLSID& classId) {
  char16_t text[40] = {};
  StringFromGUID2(classId, text, 40);
  return winsim::Utf16ToUtf8(text);
}

// The record `id` of a test engine or enumerator as text; "?" when it does not answer one.
template <class Object>
std::u16string RecordText(Object* object, DWORD id) {
  winsim::Variant value;
  if (object->GetProperty(id, value.out()) != S_OK || value.type() != VT_BSTR) return u"?";
  return value->bstrVal != nullptr ? std::u16string(value->bstrVal) : u"";
}

}  // namespace pellan3::testing
