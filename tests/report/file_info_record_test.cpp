// The "<fi=" file-information record: its seven parts, the cleaned and anonymised path, the empty
// version part, and the cleaned version texts.
#include <gtest/gtest.h>

#include <string>

#include "report/FileInfoRecord.h"
#include "report/report_fixture.h"
#include "report/report_items.h"

namespace pellan3::testing {
namespace {

using FileInfoRecordTest = ReportTest;

TEST_F(FileInfoRecordTest, WritesTheSevenPartsWithoutVersionTexts) {
  ReportItem file(4, u"D:\\in|box\\a<b>.exe");
  file.SetMd5(0xAB, 0x01);
  file.Record().fileSize = 12345678901ULL;
  file.Record().securityLevel = 75;
  file.Record().executableMark = 1;            // executable mark
  file.Record().value48 = 0xFFFFFFFFu;  // extra value, written signed
  std::u16string record = u"old";
  BuildFileInfoRecord(file.info(), &record);  // no base library: the version resource can't be read
  const std::u16string md5 = u"ab" + std::u16string(28, u'0') + u"01";
  EXPECT_EQ(record, u"<fi=D:\\in box\\a b .exe|" + md5 + u"|12345678901|75|1|-1|||||||>");
  EXPECT_EQ(record.substr(record.size() - 8), u"|||||||>");  // the extra value's bar and six empty texts

  file.Record().securityLevel = -1;
  file.Record().executableMark = 0;
  file.Record().value48 = 0;
  std::fill(std::begin(file.Record().md5), std::end(file.Record().md5), BYTE{0});
  EXPECT_EQ(FormatFileInfoRecord(file.info(), nullptr),
            u"<fi=D:\\in box\\a b .exe|00000000000000000000000000000000|12345678901|-1|0|0|||||||>");

  std::u16string untouched = u"kept";
  BuildFileInfoRecord(nullptr, &untouched);
  EXPECT_EQ(untouched, u"kept");
  EXPECT_EQ(FormatFileInfoRecord(nullptr, nullptr), u"");
  EXPECT_EQ(Md5HexOf(nullptr), std::u16string(32, u'0'));
}

TEST_F(FileInfoRecordTest, VersionTextsAreCleanedAndEachEndsInABar) {
  ReportItem file(4, u"C:\\app\\tool.exe");
  VersionTexts versions;
  versions.texts[VersionTexts::kFileVersion] = u"1.2.3.4";
  versions.texts[VersionTexts::kFileDescription] = u"A <fine> tool";
  versions.texts[VersionTexts::kCompanyName] = u"Acme: Tools|Ltd";
  versions.texts[VersionTexts::kProductName] = u"Tool";
  EXPECT_EQ(FormatFileInfoRecord(file.info(), &versions),
            u"<fi=C:\\app\\tool.exe|00000000000000000000000000000000|0|-1|0|0|"
            u"1.2.3.4|A  fine  tool||Acme  Tools Ltd||Tool|>");
}

TEST_F(FileInfoRecordTest, ThePathLosesTheUserFolder) {
  MakeFolder(u"C:\\Users\\user1");
  ReportItem file(4, u"C:\\Users\\user1\\Desktop\\a|b.exe");
  std::u16string record;
  BuildFileInfoRecord(file.info(), &record);
  EXPECT_EQ(record.rfind(u"<fi=%UserProfile%\\Desktop\\a b.exe|", 0), 0u);
}

}  // namespace
}  // namespace pellan3::testing
