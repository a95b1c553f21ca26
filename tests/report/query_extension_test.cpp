// The query extension fields written into an item's second tagged text, by item type, entry
// lists, large-file kind and executable mark, and the autorun fields.
#include <gtest/gtest.h>

#include <string>

#include "report/QueryExtension.h"
#include "report/report_fixture.h"
#include "report/report_items.h"

namespace pellan3::testing {
namespace {

using QueryExtensionTest = ReportTest;

// The 16 digest bytes a large file's record must hold after BuildQueryExtFields when the test gave
// it no digest. A digest set beforehand has to survive instead.
const BYTE kPlaceholder[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST_F(QueryExtensionTest, ItemsWithoutFileInformationOrReasonGetNothing) {
  EXPECT_EQ(BuildQueryExtFields(nullptr), E_FAIL);
  FakeEnumItem bare;
  IDSScanResultItem* item = nullptr;
  ASSERT_EQ(CreateScanResultItem(&bare, nullptr, &item), S_OK);
  EXPECT_EQ(BuildQueryExtFields(item), E_FAIL);
  // This item comes from CreateScanResultItem as a raw pointer and not through ReportItem, whose
  // ComPtr would release it, so the test gives the reference back itself.
  item->Release();

  // An ordinary file: no fields, text untouched.
  ReportItem file(4, u"C:\\data\\a.exe");
  file.info()->SetTaggedInfo2(u"keep||");
  EXPECT_EQ(BuildQueryExtFields(file.item()), 1);
  EXPECT_EQ(file.TaggedInfo2(), u"keep||");

  // Type 7 only reports whether the plug-in filled the text.
  ReportItem record(7, u"C:\\data\\b.exe");
  EXPECT_EQ(BuildQueryExtFields(record.item()), 1);
  record.info()->SetTaggedInfo2(u"x:1||");
  // The large kind is set along with the text to show that type 7 never has its text replaced by a
  // position field, as types 4 to 6 do.
  record.Record().fileKind = kFileKindLarge;
  EXPECT_EQ(BuildQueryExtFields(record.item()), 0);
  EXPECT_EQ(record.TaggedInfo2(), u"x:1||");
}

TEST_F(QueryExtensionTest, LargeFilesGetTheirPositionAndAPlaceholderDigest) {
  struct Case {
    DWORD itemType;
    const char16_t* text;
  };
  // Types 2 and 51 have no position field, so their old text is replaced by an empty one, yet the
  // call still returns 0.
  const Case cases[] = {{4, u"pos:10003||"}, {5, u"pos:10001||"}, {6, u"pos:10002||"}, {2, u""}, {51, u""}};
  for (const Case& c : cases) {
    ReportItem large(c.itemType, u"C:\\data\\big.iso");
    large.Record().fileKind = kFileKindLarge;
    // Seeded so that the check tells replacing from appending: type 4 must end as "pos:10003||",
    // not "old||pos:10003||".
    large.info()->SetTaggedInfo2(u"old||");
    EXPECT_EQ(BuildQueryExtFields(large.item()), 0);
    EXPECT_EQ(large.TaggedInfo2(), c.text);
    EXPECT_TRUE(std::equal(std::begin(kPlaceholder), std::end(kPlaceholder), large.Record().md5));
  }
  // A digest that is known stays.
  ReportItem known(4, u"C:\\data\\big2.iso");
  known.Record().fileKind = kFileKindLarge;
  // SetMd5 zeroes the bytes between the two, so checking bytes 0 and 15 is enough: the placeholder
  // would show 0 and 1 there, not 0x11 and 0x22.
  known.SetMd5(0x11, 0x22);
  EXPECT_EQ(BuildQueryExtFields(known.item()), 0);
  EXPECT_EQ(known.Record().md5[0], 0x11);
  EXPECT_EQ(known.Record().md5[15], 0x22);
}

TEST_F(QueryExtensionTest, StartUpEntriesOfListBSendTheirOwnFields) {
  // The range covers both positions used below, 42 and 45, so the two entries differ only in
  // whether they offer a query text.
  Config().catTypes = {u"40_49"};
  FakeAutorunItem entry;
  entry.position = 42;
  entry.queryText = u"dsid:1||ek:abc||";
  ReportItem autorun(1, u"C:\\data\\run.exe", &entry);
  EXPECT_EQ(BuildQueryExtFields(autorun.item()), 0);
  EXPECT_EQ(autorun.TaggedInfo2(), u"dsid:1||ek:abc||");

  // Without its field text the entry gets nothing.
  FakeAutorunItem silent;
  silent.position = 45;
  ReportItem quiet(1, u"C:\\data\\run2.exe", &silent);
  quiet.info()->SetTaggedInfo2(u"keep");
  EXPECT_EQ(BuildQueryExtFields(quiet.item()), 1);
  EXPECT_EQ(quiet.TaggedInfo2(), u"keep");

  // ... unless it is a large file, which is asked by its position.
  quiet.Record().fileKind = kFileKindLarge;
  EXPECT_EQ(BuildQueryExtFields(quiet.item()), 0);
  EXPECT_EQ(quiet.TaggedInfo2(), u"pos:45||");
}

TEST_F(QueryExtensionTest, OtherStartUpEntriesOnlyGetTheAutorunFields) {
  // No catTypes are set here and the fixture resets the configuration for each test, so position 7
  // belongs to no configured range and the entry's query text must not appear.
  FakeAutorunItem entry;
  entry.position = 7;
  entry.queryText = u"never:1||";
  ReportItem autorun(1, u"C:\\data\\run.exe", &entry);
  autorun.info()->SetTaggedInfo2(u"dsid:1||");
  // A result of 1 does not mean the text is unchanged: "atpos:7||" is appended to the "dsid:1||"
  // already there.
  EXPECT_EQ(BuildQueryExtFields(autorun.item()), 1);
  // No base library here, so the image can't be told 64-bit.
  EXPECT_EQ(autorun.TaggedInfo2(), u"dsid:1||atpos:7||");
  // An item that comes back keeps the fields it got once.
  EXPECT_EQ(BuildQueryExtFields(autorun.item()), 1);
  EXPECT_EQ(autorun.TaggedInfo2(), u"dsid:1||atpos:7||");
  ReportItem already(1, u"C:\\data\\run2.exe", &entry);
  already.info()->SetTaggedInfo2(u"atpos:3||");
  // The entry's position is 7, but an atpos field is already present. Its presence alone blocks a
  // second one; the old value 3 is neither compared nor updated.
  BuildAutorunFields(already.info(), &entry);
  EXPECT_EQ(already.TaggedInfo2(), u"atpos:3||");

  BuildAutorunFields(nullptr, &entry);
  BuildAutorunFields(autorun.info(), nullptr);
  EXPECT_EQ(autorun.TaggedInfo2(), u"dsid:1||atpos:7||");
}

TEST_F(QueryExtensionTest, ExecutableFilesCarryTheirFolderSnapshot) {
  MakeFolder(u"C:\\drop", Utc(2024, 1, 2, 3, 4, 5));
  MakeFile(u"C:\\drop\\payload.exe", 3);
  MakeFile(u"C:\\drop\\helper.dll", 9, Utc(2024, 1, 1));
  Config().catTypes = {u"42"};
  FakeAutorunItem entry;
  entry.position = 42;
  entry.queryText = u"ek:1||";
  ReportItem autorun(1, u"C:\\drop\\payload.exe", &entry);
  autorun.Record().executableMark = 1;  // executable mark
  EXPECT_EQ(BuildQueryExtFields(autorun.item()), 0);
  // The snapshot follows the entry's own text. It names helper.dll with its 9 bytes and creation
  // time but leaves out payload.exe, the item itself, and dct carries the creation time given to
  // C:\drop.
  EXPECT_EQ(autorun.TaggedInfo2(), u"ek:1||dsfc:1||dsdc:0||dsfn:helper.dll,9,20240101000000#||dct:20240102030405||");

  // A script (mark 0) goes without.
  autorun.Record().executableMark = 0;
  // The second call on the same item drops the snapshot fields, which shows that the text is
  // rebuilt from the entry's query text and not added to.
  EXPECT_EQ(BuildQueryExtFields(autorun.item()), 0);
  EXPECT_EQ(autorun.TaggedInfo2(), u"ek:1||");
}

TEST_F(QueryExtensionTest, VersionFieldsAreCleanedAndEmptyOnesSkipped) {
  VersionTexts versions;
  versions.texts[VersionTexts::kFileVersion] = u"10.0";
  // Each syntax character becomes one space, so the colon plus the space after it leave two spaces
  // in "Acme  Tools Ltd". Texts that stay unset produce no field at all.
  versions.texts[VersionTexts::kCompanyName] = u"Acme: Tools|Ltd";
  versions.texts[VersionTexts::kOriginalFileName] = u"<orig>.exe";
  FieldList fields(u"pos:3||");
  AppendVersionFields(versions, fields);
  EXPECT_EQ(fields.Text(), u"pos:3||fv:10.0||fcn:Acme  Tools Ltd||fofn: orig .exe||");
}

TEST(QueryExtensionPositions, PositionFieldsByItemType) {
  FakeAutorunItem entry;
  // Above the signed 32-bit range, so the position must be printed unsigned; as a signed number it
  // would read -294967296.
  entry.position = 4000000000u;
  EXPECT_EQ(PositionField(1, &entry), u"pos:4000000000||");
  EXPECT_EQ(PositionField(1, nullptr), u"");
  EXPECT_EQ(PositionField(4, nullptr), u"pos:10003||");
  EXPECT_EQ(PositionField(100, nullptr), u"");
  std::u16string text = u"kept";
  // No text was set for property 5, so the read fails and must leave the caller's string as it
  // was.
  EXPECT_FALSE(ReadEntryText(&entry, 5, &text));
  EXPECT_EQ(text, u"kept");
  entry.logText = u"<k=v>";
  EXPECT_TRUE(ReadEntryText(&entry, 4, &text));
  EXPECT_EQ(text, u"<k=v>");
}

}  // namespace
}  // namespace pellan3::testing
