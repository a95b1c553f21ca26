/*
 * Tests the small search helpers for narrow and wide text. The finders return a pointer into the
 * text they were given, so the checks compare it with the start plus an offset, and both a miss
 * and a null text give null. The section extractor writes to a string instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/TextSearch.h"

namespace {

using namespace pellan3;

TEST(TextSearch, FindUtf8TagIgnoresCase) {
  const char* xml = "<?xml version=\"1.0\" encoding=\"Utf-8\"?>";
  EXPECT_EQ(FindUtf8Tag(xml), xml + 30);
  EXPECT_EQ(FindUtf8Tag("encoding=\"UTF-16\""), nullptr);
  EXPECT_EQ(FindUtf8Tag("utf-"), nullptr);
  EXPECT_EQ(FindUtf8Tag(nullptr), nullptr);
}

TEST(TextSearch, WcsStrNoCase) {
  const char16_t* text = u"X:\\Windows\\System32";
  // The match starts after X:\, at unit 3, and the next one at unit 11.
  EXPECT_EQ(WcsStrNoCase(text, u"windows"), text + 3);
  EXPECT_EQ(WcsStrNoCase(text, u"SYSTEM32"), text + 11);
  EXPECT_EQ(WcsStrNoCase(text, u""), text);
  EXPECT_EQ(WcsStrNoCase(text, u"system64"), nullptr);
  EXPECT_EQ(WcsStrNoCase(nullptr, u"a"), nullptr);
  EXPECT_EQ(WcsStrNoCase(text, nullptr), nullptr);
}

TEST(TextSearch, WcsStrNoCaseLowersBeyondAscii) {
  const char16_t* text = u"pre\u00C4BC";
  EXPECT_EQ(WcsStrNoCase(text, u"\u00E4b"), text + 3);
}

TEST(TextSearch, FindLastArrowIsExact) {
  const char16_t* text = u"a=>b=>c";
  // The arrows start at units 1 and 4, and the later one counts.
  EXPECT_EQ(FindLastArrow(text), text + 4);
  EXPECT_EQ(FindLastArrow(u"a= >b"), nullptr);
  const char16_t* arrow = u"=>";
  EXPECT_EQ(FindLastArrow(arrow), arrow);
  EXPECT_EQ(FindLastArrow(nullptr), nullptr);
}

TEST(TextSearch, FindLastApkExtFindsTheSecondOfTwo) {
  const char16_t* text = u"C:\\a.APK\\b.Apk";
  // The first extension is at unit 4 and the last at 10, in different case.
  EXPECT_EQ(FindLastApkExt(text), text + 10);
  EXPECT_EQ(FindLastApkExt(u"C:\\a.apx"), nullptr);
  EXPECT_EQ(FindLastApkExt(u".ap"), nullptr);
  EXPECT_EQ(FindLastApkExt(nullptr), nullptr);
}

TEST(TextSearch, ExtractTaggedSectionKeepsTheOpeningTag) {
  std::u16string out = u"stale";
  EXPECT_TRUE(ExtractTaggedSection(u"x<SHA1>abc</sha1>y", u"sha1", out));
  EXPECT_EQ(out, u"<SHA1>abc");

  // A failed extraction has to empty the output.
  out = u"stale";
  EXPECT_FALSE(ExtractTaggedSection(u"<md5>abc", u"md5", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ExtractTaggedSection(u"</md5><md5>", u"md5", out));  // closing tag must follow
  EXPECT_FALSE(ExtractTaggedSection(u"nothing", u"md5", out));
}

TEST(TextSearch, StrChrBool) {
  EXPECT_TRUE(StrChrBool(u"a~b", u'~'));
  EXPECT_FALSE(StrChrBool(u"ab", u'~'));
  EXPECT_FALSE(StrChrBool(nullptr, u'~'));
}

}  // namespace
