/*
 * Builds log records by appending tags to one string; the typed constructor writes its leading tp
 * tag through the same Tag call as later ones. Tag and Append copy their text unchanged, so
 * cleaning is a separate step that comes before them.
 */
#include "report/TaggedRecord.h"

#include <string>

#include "winsim/utf.h"

namespace pellan3 {
namespace {

// Records have no escapes, so these units would end a tag, split a value or (in field lists)
// end a key.
bool IsRecordSyntaxUnit(char16_t unit) { return unit == u'<' || unit == u'>' || unit == u'|' || unit == u':'; }

}  // namespace

void SanitizeLogField(char16_t* text) {
  if (text == nullptr) return;
  // One unit becomes one space, so the length stays and the buffer needs no spare room: "a<b:c"
  // becomes "a b c".
  for (; *text != 0; ++text) {
    if (IsRecordSyntaxUnit(*text)) *text = u' ';
  }
}

void SanitizeLogField(std::u16string& text) {
  for (char16_t& unit : text) {
    if (IsRecordSyntaxUnit(unit)) unit = u' ';
  }
}

std::u16string SanitizedLogField(std::u16string_view text) {
  std::u16string copy(text);
  SanitizeLogField(copy);
  return copy;
}

void SanitizeLogPath(std::u16string& path) {
  for (char16_t& unit : path) {
    if (unit != u':' && IsRecordSyntaxUnit(unit)) unit = u' ';
  }
}

std::u16string DecimalText(long long value) { return winsim::Utf8ToUtf16(std::to_string(value)); }
std::u16string UnsignedDecimalText(unsigned long long value) { return winsim::Utf8ToUtf16(std::to_string(value)); }

TaggedRecord::TaggedRecord(std::u16string_view type) { Tag(u"tp", type); }

std::u16string TaggedRecord::MakeTag(std::u16string_view key, std::u16string_view value) {
  return u"<" + std::u16string(key) + u"=" + std::u16string(value) + u">";
}

TaggedRecord& TaggedRecord::Tag(std::u16string_view key, std::u16string_view value) {
  text_ += MakeTag(key, value);
  return *this;
}

TaggedRecord& TaggedRecord::Append(std::u16string_view run) {
  text_ += run;
  return *this;
}

// Returns a copy; text_ itself stays without the line feed, so more tags can still follow.
std::u16string TaggedRecord::Line() const { return text_ + u"\n"; }

}  // namespace pellan3
