/*
 * Builds a text of "key:value||" fields by appending to one string, and looks keys up in it.
 */
#include "report/FieldList.h"

namespace pellan3 {

std::u16string FieldList::MakeField(std::u16string_view key, std::u16string_view value) {
  return std::u16string(key) + u":" + std::u16string(value) + u"||";
}

FieldList& FieldList::Field(std::u16string_view key, std::u16string_view value) {
  text_ += MakeField(key, value);
  return *this;
}

FieldList& FieldList::Append(std::u16string_view fields) {
  text_ += fields;
  return *this;
}

// In "dsid:1||pos:10003||", "pos" matches through "||pos:", but "os" does not.
bool FieldList::HasField(std::u16string_view key) const {
  const std::u16string head = std::u16string(key) + u":";
  return text_.compare(0, head.size(), head) == 0 || text_.find(u"||" + head) != std::u16string::npos;
}

}  // namespace pellan3
