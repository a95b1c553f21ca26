// The two record syntaxes: tags and fields, and the cleaning of free text placed into them.
#include <gtest/gtest.h>

#include <string>

#include "report/FieldList.h"
#include "report/TaggedRecord.h"

namespace pellan3 {
namespace {

struct CleaningCase {
  const char16_t* input;
  const char16_t* field;  // SanitizeLogField
  const char16_t* path;   // SanitizeLogPath
};

TEST(TaggedRecordTest, FreeTextLosesEverySyntaxUnitAndPathsKeepTheirColon) {
  const CleaningCase cases[] = {
      {u"plain text", u"plain text", u"plain text"},
      {u"Acme: <Tools>|Ltd", u"Acme   Tools  Ltd", u"Acme:  Tools  Ltd"},
      {u"C:\\a|b<c>d.exe", u"C \\a b c d.exe", u"C:\\a b c d.exe"},
      {u"::||<<>>", u"        ", u"::      "},
      {u"", u"", u""},
  };
  for (const CleaningCase& c : cases) {
    std::u16string field = c.input;
    SanitizeLogField(field);
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(SanitizedLogField(c.input), c.field);
    std::u16string path = c.input;
    SanitizeLogPath(path);
    EXPECT_EQ(path, c.path);
    // The in-place form over a zero-terminated buffer gives the same.
    std::u16string buffer = c.input;
    SanitizeLogField(buffer.data());
    EXPECT_EQ(buffer, c.field);
  }
  SanitizeLogField(static_cast<char16_t*>(nullptr));  // left alone, no crash
}

TEST(TaggedRecordTest, RecordsAreRunsOfTagsOpeningWithTheirType) {
  TaggedRecord record(u"kf");
  record.Tag(u"md5", u"00ff").Tag(u"lv", LONG{-1}).TagUnsigned(u"n", 4294967295u).Tag(u"f", u"").Append(u"<x64=1>");
  EXPECT_EQ(record.Text(), u"<tp=kf><md5=00ff><lv=-1><n=4294967295><f=><x64=1>");
  EXPECT_EQ(record.Line(), u"<tp=kf><md5=00ff><lv=-1><n=4294967295><f=><x64=1>\n");

  // A nested builder's run carries no type of its own.
  EXPECT_EQ(TaggedRecord().Tag(u"dsfc", LONG{3}).Text(), u"<dsfc=3>");
  EXPECT_EQ(TaggedRecord::MakeTag(u"fi", u"a|b|c"), u"<fi=a|b|c>");
}

TEST(TaggedRecordTest, FieldListsEndEveryFieldWithTwoBars) {
  FieldList fields(u"dsid:1||");
  fields.Field(u"pos", u"10003").Field(u"atpos", LONG{-5}).FieldUnsigned(u"dsfc", 7u);
  EXPECT_EQ(fields.Text(), u"dsid:1||pos:10003||atpos:-5||dsfc:7||");
  // A value may be a whole tagged record with its line feed.
  fields.Field(u"dsstsi", TaggedRecord(u"ubsdt").Tag(u"md5", u"ab").Line());
  EXPECT_EQ(fields.Text(), u"dsid:1||pos:10003||atpos:-5||dsfc:7||dsstsi:<tp=ubsdt><md5=ab>\n||");
  EXPECT_TRUE(FieldList().Empty());
  EXPECT_EQ(FieldList::MakeField(u"fv", u""), u"fv:||");
}

}  // namespace
}  // namespace pellan3
