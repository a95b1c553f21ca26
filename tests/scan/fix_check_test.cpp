// The pre-scan fix data set: version ranges, the code page of the decoded text, the entries and
// their conditions, and the runs through the deep-scan library's check object and the host's
// checker library (the stand-ins), with their kill-list records and report blocks.
#include <gtest/gtest.h>

#include "core/DataFileKeys.h"
#include "scan/FixCheck.h"
#include "scan/fix_check_support.h"
#include "winsim/file.h"

namespace pellan3::testing {
namespace {

// Puts the first part in the highest 16 bits, so versions compare as plain integers. Version(6, 1,
// 7601) is 0x000600011DB10000 and therefore above Version(6, 1). Parts are not masked, so each
// must fit in 16 bits.
constexpr ULONGLONG Version(ULONGLONG a, ULONGLONG b, ULONGLONG c = 0, ULONGLONG d = 0) {
  return (a << 48) | (b << 32) | (c << 16) | d;
}

// A part of -1 is taken as 0xFFFF, but one above 65535 is refused. 65537 is 0x10001, and keeping
// just its low 16 bits would turn 6.65537 into 6.1.
TEST(FixVersionTest, BoundsAreTwoToFourPartsOfSixteenBits) {
  const struct {
    const char16_t* text;
    bool parses;
    ULONGLONG value;
  } cases[] = {
      {u"6.1", true, Version(6, 1)},
      {u"10.0.19041.1", true, Version(10, 0, 19041, 1)},
      {u"6.65535", true, Version(6, 65535)},
      {u"6.-1", true, Version(6, 0xFFFF)},
      {u"6.65537", false, 0},  // refused, not read as 6.1
      {u"6.99999999999", false, 0},
      {u"6", false, 0},
      {u".6.1", false, 0},
      {u"1.2.3.4.5", false, 0},
      {u"6..1", false, 0},
      {u"6.1a", false, 0},
      {u"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.text));
    // The start value differs from every expected one, so a parse that reports success without
    // storing anything is caught. For refused texts the output is not checked.
    ULONGLONG value = 0x1234;
    EXPECT_EQ(ParseFixVersion(c.text, &value), c.parses);
    if (c.parses) EXPECT_EQ(value, c.value);
  }
}

TEST(FixVersionTest, RangesMatchAsTheirBracketsSay) {
  const ULONGLONG win7 = Version(6, 1, 7601);
  const ULONGLONG win8 = Version(6, 2, 9200);
  const ULONGLONG win10 = Version(10, 0, 19041);
  const struct {
    const char16_t* text;
    ULONGLONG version;
    bool matches;
  } cases[] = {
      {u"[6.1,6.2)", win7, true},
      {u"[6.1,6.2)", win8, false},
      {u"[6.1,6.2)", Version(6, 1), true},
      {u"[6.1,6.2)(10.0,]", win10, true},
      {u"[6.1,6.2)(10.0,]", Version(10, 0), false},
      {u"(,6.1]", Version(6, 1), true},
      {u"(,6.1]", win7, false},
      {u"(,6.2)", win7, true},
      {u"[,]", win10, true},
      {u"[6.1,6.2);(10.0,]", win10, true},   // one separator between intervals
      {u"[6.1,6.2);;(10.0,]", win10, false},  // two are malformed
      {u"[6.1,6.2);", win7, true},
      {u"6.1", Version(6, 1), false},
      {u"[6.1,6.2", win7, false},
      {u"[6.1;6.2)", win7, false},
      {u"[6.x,]", win7, false},
      {u"[6.65537,]", win7, false},
      {u"(6.0,6.65537)", win7, false},
      {u"", win7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.text));
    // A malformed range answers false instead of falling back to the part that could be read:
    // "(6.0,6.65537)" does not match 6.1.7601, although its lower bound is met.
    EXPECT_EQ(VersionRangesMatch(c.text, c.version), c.matches);
  }
}

// Only a UTF-8 name inside the declaration, in either letter case, gives 65001, and everything
// else falls back to 936. In the row with 250 spaces, the 6 characters of "<?xml " push the name
// to offset 256, past the part that is searched.
TEST(FixVersionTest, CodePageFollowsTheDeclaration) {
  const struct {
    std::string bytes;
    UINT codePage;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", 65001},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", 65001},
      {"<?xml version=\"1.0\" encoding=\"GBK\"?><a/>", 936},
      {"<?xml version=\"1.0\"?><a encoding=\"UTF-8\"/>", 936},  // after the declaration
      {"<a>UTF-8</a>", 936},                                    // no "?>"
      {"<?xml " + std::string(250, ' ') + "UTF-8?>", 936},      // beyond the first 255 bytes
      {"", 936},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The length is passed separately, so the detection has to stay within it and must also accept
    // a length of 0.
    EXPECT_EQ(DetectXmlCodePage(reinterpret_cast<const BYTE*>(c.bytes.data()), c.bytes.size()), c.codePage);
  }
}

class FixCheckTest : public FixCheckFixture {
 protected:
  // Ids of the entries `xml` (UTF-8) keeps on a machine with `facts`, and the load's result.
  std::vector<DWORD> Load(const std::string& xml, const FixConditionFacts& facts, DWORD* result = nullptr) {
    // A new object for each call, so entries kept from one text cannot show up in the ids of the
    // next.
    CFixCheck check;
    const DWORD outcome = check.LoadXml(reinterpret_cast<const BYTE*>(xml.data()), xml.size(), facts);
    if (result != nullptr) *result = outcome;
    std::vector<DWORD> ids;
    for (const FixEntry& entry : check.Entries()) ids.push_back(entry.entryId);
    return ids;
  }
  static std::string Entry(const std::string& id, const std::string& attributes, const std::string& inner) {
    return "<dataId entryId=\"" + id + "\" " + attributes + ">" + inner + "</dataId>";
  }
  static std::string Document(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><fchk><DataSet>" + entries + "</DataSet></fchk>";
  }
  // The smallest body with which an entry is kept: a check element and an action with both a type
  // and a param. Tests on conditions use it so that the attributes alone decide.
  static constexpr const char* kBody = "<c id=\"x\"/><a type=\"tdws\" param=\"1\"/>";
};

TEST_F(FixCheckTest, EntriesKeepTheirConditionsAndFields) {
  FixConditionFacts facts;
  facts.windowsVersion = Version(6, 1, 7601);
  facts.ieVersion = Version(11, 0, 9600, 17843);
  facts.wow64 = true;
  const std::string entries =
      Entry("1", "osVer=\"[6.1,6.2)\" platform=\"x64\" ieVer=\"[11.0,]\"", kBody) +
      Entry("2", "osVer=\"(,6.1]\"", kBody) +            // 6.1 build 7601 is above 6.1.0.0
      Entry("3", "platform=\"32\"", kBody) +             // a 64-bit machine
      Entry("4", "platform=\"ALL\" osVer=\"all\"", kBody) +
      Entry("5", "ieVer=\"[6.0,8.0)\"", kBody) +
      Entry("x", "", kBody) +                            // no number
      Entry("6", "", "<a type=\"tdws\" param=\"1\"/>") +  // no check
      Entry("7", "", "<c/><a type=\"tdws\"/>") +          // no param
      Entry("4294967296", "", kBody) +                   // beyond 32 bits
      Entry("8", "osVer=\"6.1\"", kBody) +
      "<other entryId=\"9\"><c/><a type=\"t\" param=\"1\"/></other>" +
      Entry("4294967295", "", kBody);
  DWORD result = 0;
  // Entry 1 passes all three of its conditions, and entry 4 shows that "all" is accepted in any
  // letter case. Entry 5 falls because 11.0 lies outside [6.0,8.0), and entry 8 because its
  // version has no brackets. The last id is the largest that 32 bits hold, and the kept ids come
  // in document order.
  EXPECT_EQ(Load(Document(entries), facts, &result), (std::vector<DWORD>{1, 4, 4294967295u}));
  EXPECT_EQ(result, 1u);
  facts.wow64 = false;  // 1 wants "64"; 3 has its "32"
  EXPECT_EQ(Load(Document(entries), facts), (std::vector<DWORD>{3, 4, 4294967295u}));

  CFixCheck check;
  const std::string one = Document(
      Entry("12", "name=\"n\" stage=\"Prescan\"",
            "<c id=\"k\"/><a type=\"tdws\" param=\"-2\" sprbfix=\"5\" rbfixvname=\"fixer\" rbfixtdwspar=\"4294967297\"/>"));
  // Loaded with the same facts, but the entry names no conditions, so only the reading of its
  // fields is tested.
  ASSERT_EQ(check.LoadXml(reinterpret_cast<const BYTE*>(one.data()), one.size(), facts), 1u);
  ASSERT_EQ(check.Entries().size(), 1u);
  const FixEntry& entry = check.Entries()[0];
  EXPECT_EQ(entry.name, u"n");
  EXPECT_EQ(entry.stage, u"Prescan");
  EXPECT_EQ(entry.type, u"tdws");
  // Kept as the text it was, in contrast to rbfixtdwspar below, which is already a number at this
  // point.
  EXPECT_EQ(entry.param, u"-2");
  // Any "5" in the file is reduced to 1, so the field serves as a flag and not as a count.
  EXPECT_EQ(entry.sprbfix, 1u);
  EXPECT_EQ(entry.rbfixvname, u"fixer");
  EXPECT_EQ(entry.rbfixtdwspar, 1u);  // the low 32 bits of 2^32 + 1
  EXPECT_TRUE(entry.check);
}

TEST_F(FixCheckTest, TextThatDoesNotParseLeavesAnEmptySetAndNoDataSetKeepsNone) {
  const FixConditionFacts facts;
  // Starts at a value that is neither of the two results, so it cannot be taken for an answer.
  DWORD result = 7;
  EXPECT_TRUE(Load("<fchk><DataSet>", facts, &result).empty());
  EXPECT_EQ(result, 1u) << "a text that does not parse is an empty set, not a failure";
  EXPECT_TRUE(Load("<fchk/>", facts, &result).empty());
  EXPECT_EQ(result, 1u);
  // The result tells two empty sets apart: 1 when there was no data set to read, and 0 when there
  // was one but none of its entries could be kept.
  EXPECT_TRUE(Load(Document(Entry("x", "", kBody)), facts, &result).empty());
  EXPECT_EQ(result, 0u) << "a data set without a kept entry";
}

TEST_F(FixCheckTest, NarrowGbkTextIsReadInItsCodePage) {
  // No declaration: code page 936.
  const std::u16string xml = u"<fchk><DataSet><dataId entryId=\"3\" name=\"修复\"><c/><a type=\"t\" param=\"1\"/></dataId>"
                             u"</DataSet></fchk>";
  const std::vector<std::uint8_t> image = droz::BuildFixDataFile(xml, 936);
  // The text begins 60 bytes into the image, so this must hold before the iterator is moved that
  // far.
  ASSERT_GT(image.size(), 60u);
  std::vector<BYTE> text(image.begin() + 60, image.end());
  // XOR with the same key byte undoes itself, which gives back the plain text. The test can then
  // hand it to LoadXml directly, without a file on disk.
  for (BYTE& b : text) b ^= kFixDataFileKey;
  CFixCheck check;
  ASSERT_EQ(check.LoadXml(text.data(), text.size(), FixConditionFacts{}), 1u);
  ASSERT_EQ(check.Entries().size(), 1u);
  EXPECT_EQ(check.Entries()[0].name, u"修复");
}

// ---- Runs through the stand-ins ----

class FixCheckRunTest : public FixCheckTest {
 protected:
  // The entries hold objects of the base library, which goes with the fixture.
  void TearDown() override {
    // Must come before the base TearDown, which frees the deep-scan library the check object came
    // from. After a test that has already called Uninit, this is a second call.
    check_.Uninit();
    FixCheckTest::TearDown();
  }
  // Init with "fchk.dat" made of `entries`.
  DWORD InitWith(const std::string& entries) {
    // Written in the default code page 65001, which agrees with the UTF-8 declaration that
    // Document puts in front.
    WriteFixData(winsim::Utf8ToUtf16(Document(entries)));
    check_.SetOwner(&owner_);
    return check_.Init();
  }
  // Blocks are numbered by notify call: 0 is the opening call of Init, and the reports of the runs
  // follow from 1.
  const BYTE* Block(DWORD index) const { return checkerState_->notifyBlocks[index]; }
  std::u16string BlockNames(DWORD index) const {
    std::u16string names;
    const BYTE* block = Block(index);
    // The names field has room for 100 two-byte units from byte 28, so it ends at byte 228, where
    // the last word begins. The loop stops there even if no terminator is found.
    for (std::size_t i = 0; i < 100; ++i) {
      char16_t c = 0;
      std::memcpy(&c, block + 28 + 2 * i, 2);
      if (c == 0) break;
      names.push_back(c);
    }
    return names;
  }
  // Every byte of a block that the table names no value for is 0.
  void ExpectOtherBytesZero(DWORD index, std::size_t namesUnits) const {
    const BYTE* block = Block(index);
    for (std::size_t i = 12; i < 16; ++i) EXPECT_EQ(block[i], 0) << i;
    // namesUnits counts the separators too. For "alpha;Beta;" it is 11, so the zero bytes are
    // expected from 28 + 22 = 50 up to 227.
    for (std::size_t i = 28 + 2 * namesUnits; i < 228; ++i) EXPECT_EQ(block[i], 0) << i;
  }

  // Only its address is used, to recognise the owner that reaches the check object.
  int owner_ = 0;
  CFixCheck check_;
};

TEST_F(FixCheckRunTest, InitOpensWithTheCheckerAndStartsTheCheckObject) {
  EXPECT_EQ(InitWith(Entry("1", "stage=\"prescan\"", kBody)), 1u);
  EXPECT_EQ(check_.Entries().size(), 1u);
  ASSERT_EQ(checkerState_->notifyCalls, 1u);
  // The opening block: size 232, word 4 = 1, every other byte 0.
  EXPECT_EQ(WordAt(Block(0), 0), 232u);
  EXPECT_EQ(WordAt(Block(0), 4), 1u);
  for (std::size_t i = 8; i < 232; ++i) EXPECT_EQ(Block(0)[i], 0) << i;
  EXPECT_EQ(fixRecord_->created, 1u);
  EXPECT_EQ(fixRecord_->starts, 1u);
  EXPECT_EQ(fixRecord_->lastOwner, &owner_);
  // Once: a second call answers the stored result.
  EXPECT_EQ(check_.Init(), 1u);
  // The count still stands at 1, so the stored answer is given without asking the checker again.
  EXPECT_EQ(checkerState_->notifyCalls, 1u);
  check_.Uninit();
  EXPECT_EQ(fixRecord_->stops, 1u);
  EXPECT_EQ(fixRecord_->lastOwner, nullptr);
  // Stopping is not enough: the check object must also be released, or the library would go while
  // an object of it still lives.
  EXPECT_EQ(fixRecord_->live, 0u);
  EXPECT_TRUE(check_.Entries().empty());
  EXPECT_FALSE(check_.IsInitialised());
}

// The checker is asked before the check object is made, so a refusal and a missing library end
// alike: Init gives 0, nothing is created, and a run does nothing.
TEST_F(FixCheckRunTest, WithoutTheCheckerOrItsConsentNothingIsActive) {
  checkerState_->notifyAnswer = 0;
  EXPECT_EQ(InitWith(Entry("1", "stage=\"prescan\"", kBody)), 0u);
  EXPECT_EQ(fixRecord_->created, 0u);
  EXPECT_EQ(check_.RunPrescan(kFixStagePrescan), 0u);
  // Needed between the two halves, since Init would otherwise repeat its stored answer and never
  // notice that the checker is gone.
  check_.Uninit();
  // checkerState_ is null from here on, so the second half can only look at the deep-scan record.
  DropChecker();
  EXPECT_EQ(InitWith(Entry("1", "stage=\"prescan\"", kBody)), 0u);
  EXPECT_EQ(fixRecord_->created, 0u);
  EXPECT_EQ(check_.RunPrescan(kFixStagePrescan), 0u);
}

TEST_F(FixCheckRunTest, AMissingDataFileOrCheckObjectLeavesTheSetEmpty) {
  winsim::test::SetMachineSetting("deepscan", "fixcheck", "0");
  EXPECT_EQ(InitWith(Entry("1", "stage=\"prescan\"", kBody)), 0u);
  check_.Uninit();
  winsim::test::SetMachineSetting("deepscan", "fixcheck", "1");
  check_.SetOwner(&owner_);
  // The same data file now gives 1, which shows that the first 0 came from the missing check
  // object and not from the file.
  EXPECT_EQ(check_.Init(), 1u);  // the file written above
  check_.Uninit();
  ASSERT_TRUE(DeleteFileW((std::u16string(kDeepscanFolder) + u"\\fchk.dat").c_str()));
  EXPECT_EQ(check_.Init(), 0u);
  EXPECT_TRUE(check_.Entries().empty());
}

// Entries 101, 103, 104 and 105 are hits. Only 101 and 103 get a kill-list record: 104 has another
// action type, and the param of 105 is not a number. Both still count for the repair names, where
// "BETA" falls together with "Beta".
TEST_F(FixCheckRunTest, HitsOfTheStageGiveKillListRecordsThenTheReportBlock) {
  ASSERT_NO_FATAL_FAILURE(ReportStatistics());
  const std::string entries =
      Entry("101", "stage=\"Prescan\"", "<c id=\"a\" answer=\"1\"/><a type=\"tdws\" param=\"4294967298\" rbfixtdwspar=\"8\"/>") +
      Entry("102", "stage=\"prescan\"", "<c id=\"b\" answer=\"2\"/><a type=\"tdws\" param=\"16\"/>") +  // 2: no hit
      Entry("103", "stage=\"prescan\"",
            "<c id=\"c\" answer=\"1\"/><a type=\"TDWS\" param=\"1\" sprbfix=\"1\" rbfixvname=\"Beta\" rbfixtdwspar=\"1\"/>") +
      Entry("104", "stage=\"prescan\"", "<c id=\"d\" answer=\"1\"/><a type=\"reg\" param=\"64\" sprbfix=\"1\" rbfixvname=\"alpha\"/>") +
      Entry("105", "stage=\"prescan\"", "<c id=\"e\" answer=\"1\"/><a type=\"tdws\" param=\"x\" sprbfix=\"1\" rbfixvname=\"BETA\"/>") +
      Entry("106", "stage=\"prefix\"", "<c id=\"f\" answer=\"1\"/><a type=\"tdws\" param=\"32\"/>");
  ASSERT_EQ(InitWith(entries), 1u);
  EXPECT_EQ(check_.RunPrescan(u"PRESCAN"), 1u);
  // Options 1 and 2 as booleans holding the word 1.
  ASSERT_EQ(fixRecord_->options, 2u);
  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_EQ(fixRecord_->optionIds[i], i + 1);
    EXPECT_EQ(fixRecord_->optionTypes[i], VT_BOOL);
    EXPECT_EQ(fixRecord_->optionBools[i], 1);
  }
  // Entry 102 is evaluated although its answer is no hit. Entry 106 belongs to another stage and
  // is left out before its check is run.
  ASSERT_EQ(fixRecord_->evaluations, 5u);
  EXPECT_EQ(std::u16string(fixRecord_->evaluated[4]), u"e");
  EXPECT_EQ(StatRecords(), (std::vector<std::u16string>{
                               u"<tp=kill_list><f=><type=disa_1><rid=2000><md5=><dst=101><l=70><cmdl=>",
                               u"<tp=kill_list><f=><type=disa_1><rid=2000><md5=><dst=103><l=70><cmdl=>",
                           }));
  // One flush for the whole run, not one for each record.
  EXPECT_EQ(Calls("StatFlush"), 1);
  ASSERT_EQ(checkerState_->notifyCalls, 2u);
  EXPECT_EQ(WordAt(Block(1), 0), 232u);
  EXPECT_EQ(WordAt(Block(1), 4), 0u);
  EXPECT_EQ(WordAt(Block(1), 8), 1u);
  EXPECT_EQ(WordAt(Block(1), 16), 1u);
  EXPECT_EQ(WordAt(Block(1), 20), 2u | 1u);  // low 32 bits of 2^32 + 2, and 1
  EXPECT_EQ(WordAt(Block(1), 24), 1u);
  // Joined with OR from 101 and 103. Entry 101 adds its 8 although it has no sprbfix, so this word
  // does not depend on the repair flag.
  EXPECT_EQ(WordAt(Block(1), 228), 8u | 1u);
  // Names in case-blind order, each once.
  EXPECT_EQ(BlockNames(1), u"alpha;Beta;");
  ExpectOtherBytesZero(1, 11);

  // The prefix stage: not the prescan stage (word 24 is 0), no repair names.
  EXPECT_EQ(check_.RunPrescan(kFixStagePrefix), 1u);
  ASSERT_EQ(checkerState_->notifyCalls, 3u);
  EXPECT_EQ(WordAt(Block(2), 16), 0u);
  // The value is 32 alone, so the bits of the prescan run before it are not carried over.
  EXPECT_EQ(WordAt(Block(2), 20), 32u);
  EXPECT_EQ(WordAt(Block(2), 24), 0u);
  EXPECT_EQ(WordAt(Block(2), 228), 0u);
  ExpectOtherBytesZero(2, 0);
}

// A hit of type "reg" does not cause a report by itself, even with a repair name. The names travel
// only in a block that a kill-list entry makes necessary.
TEST_F(FixCheckRunTest, HitsWithoutKillListEntriesSendNothing) {
  ASSERT_NO_FATAL_FAILURE(ReportStatistics());
  ASSERT_EQ(InitWith(Entry("1", "stage=\"prescan\"", "<c answer=\"1\"/><a type=\"reg\" param=\"1\" sprbfix=\"1\" rbfixvname=\"n\"/>")),
            1u);
  EXPECT_EQ(check_.RunPrescan(kFixStagePrescan), 0u);
  EXPECT_EQ(checkerState_->notifyCalls, 1u) << "only the opening call";
  EXPECT_TRUE(StatRecords().empty());
  EXPECT_EQ(check_.RunPrescan(u""), 0u);
  // A null stage is answered like an empty one, with 0 and no run.
  EXPECT_EQ(check_.RunPrescan(nullptr), 0u);
}

TEST_F(FixCheckRunTest, RepairNamesStopBeforeAHundredCharacters) {
  std::string entries;
  for (int i = 0; i < 10; ++i) {
    // 4 letters, 1 digit and 7 fillers make 12 characters, or 13 with the separator.
    const std::string name = "name" + std::to_string(i) + std::string(12 - 5, 'x');  // 12 characters
    entries += Entry(std::to_string(i + 1), "stage=\"prescan\"",
                     "<c answer=\"1\"/><a type=\"tdws\" param=\"1\" sprbfix=\"1\" rbfixvname=\"" + name + "\"/>");
  }
  ASSERT_EQ(InitWith(entries), 1u);
  EXPECT_EQ(check_.RunPrescan(kFixStagePrescan), 1u);
  std::u16string expected;
  // Seven names take 7 * 13 = 91 units, and an eighth would need 104, more than the field holds.
  // It is left out whole and not cut short.
  for (int i = 0; i < 7; ++i) expected += u"name" + winsim::Utf8ToUtf16(std::to_string(i)) + u"xxxxxxx;";
  EXPECT_EQ(BlockNames(1), expected);
  EXPECT_EQ(expected.size(), 91u);
}

TEST_F(FixCheckRunTest, OnSixtyFourBitWindowsWithTheArkTriggerTheRecordEndsWithBoth) {
  ASSERT_NO_FATAL_FAILURE(ReportStatistics());
  // The fixture's SetUp switched this off, so it has to be turned on before Init and the run.
  SetWow64(true);
  ASSERT_EQ(InitWith(Entry("7", "stage=\"prescan\"", "<c answer=\"1\"/><a type=\"tdws\" param=\"1\"/>")), 1u);
  // Set after Init and before the run, whose record then ends with the trigger. In the earlier
  // runs, with neither set, the records end at "<cmdl=>".
  check_.SetArkTrigger(1);
  EXPECT_EQ(check_.RunPrescan(kFixStagePrescan), 1u);
  EXPECT_EQ(StatRecords(), (std::vector<std::u16string>{
                               u"<tp=kill_list><f=><type=disa_1><rid=2000><md5=><dst=7><l=70><cmdl=><x64=1><tgr=ark>"}));
}

}  // namespace
}  // namespace pellan3::testing
