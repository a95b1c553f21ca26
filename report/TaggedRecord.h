// The tagged-record syntax of every log record of the cloud statistics ("<tp=st>...", "<tp=kf>..."):
// tags "<key=value>" written one after the other, multi-part values joined by "|", and the cleaning
// of free text (no escapes exist, so "<", ">", "|" and ":" become spaces). Pure functions and a
// value type: safe from any thread; one TaggedRecord is built by one thread.
#pragma once

#include <string>
#include <string_view>

#include "winsim/types.h"

namespace pellan3 {

// The decimal text of a number, as the records' %d and %u write it.
std::u16string DecimalText(long long value);
std::u16string UnsignedDecimalText(unsigned long long value);

// Replaces every "<", ">", "|" and ":" of `text` by a space, in place. A null or empty text is
// left alone.
void SanitizeLogField(char16_t* text);
void SanitizeLogField(std::u16string& text);
// The cleaned copy of `text` (null as empty).
std::u16string SanitizedLogField(std::u16string_view text);
// The same cleaning for a file path, which keeps its colon: only "<", ">" and "|" become spaces.
void SanitizeLogPath(std::u16string& path);

class TaggedRecord {
 public:
  // An empty run of tags (for builders whose run the caller places into its own record).
  TaggedRecord() = default;
  // A record opening with "<tp=" type ">" ("st", "kf", "kill_list", "emp_gray", "ubsdt").
  explicit TaggedRecord(std::u16string_view type);

  // "<key=value>" with the value as given: callers clean free text first (SanitizeLogField).
  static std::u16string MakeTag(std::u16string_view key, std::u16string_view value);

  // Appends a tag and returns the record, so tags chain.
  TaggedRecord& Tag(std::u16string_view key, std::u16string_view value);
  // Numbers as %d and %u write them.
  TaggedRecord& Tag(std::u16string_view key, LONG value) { return Tag(key, DecimalText(value)); }
  TaggedRecord& TagUnsigned(std::u16string_view key, DWORD value) { return Tag(key, UnsignedDecimalText(value)); }
  // Appends a ready run of tags (a nested builder's output, a flag tag such as "<x64=1>").
  TaggedRecord& Append(std::u16string_view run);

  // The tags so far.
  const std::u16string& Text() const { return text_; }
  // The tags followed by the line feed that ends a record written as a log line.
  std::u16string Line() const;

 private:
  std::u16string text_;
};

}  // namespace pellan3
