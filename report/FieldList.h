// The field-list syntax of the extension texts of cloud queries: fields "key:value||" written one
// after the other ("dsid:1||pos:10003||"). A field's value may be a whole tagged record including
// its line feed. A value type: one FieldList is built by one thread.
#pragma once

#include <string>
#include <string_view>

#include "report/TaggedRecord.h"
#include "winsim/types.h"

namespace pellan3 {

class FieldList {
 public:
  FieldList() = default;
  // Starts from an existing field list (taken unchanged).
  explicit FieldList(std::u16string_view existing) : text_(existing) {}

  // "key:value||" with the value as given: callers clean free text first (SanitizeLogField).
  static std::u16string MakeField(std::u16string_view key, std::u16string_view value);

  // Appends a field and returns the list, so fields chain.
  FieldList& Field(std::u16string_view key, std::u16string_view value);
  // Numbers as %d and %u write them.
  FieldList& Field(std::u16string_view key, LONG value) { return Field(key, DecimalText(value)); }
  FieldList& FieldUnsigned(std::u16string_view key, DWORD value) { return Field(key, UnsignedDecimalText(value)); }
  // Appends ready fields (a folder snapshot in field style, a property text).
  FieldList& Append(std::u16string_view fields);

  // Whether a field of that key is in the list (at its start or after a "||").
  bool HasField(std::u16string_view key) const;

  const std::u16string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }

 private:
  std::u16string text_;
};

}  // namespace pellan3
