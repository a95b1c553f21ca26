// The scan driver's lists: both layouts, findings inside image ranges, the joined text lists, the
// bounds of every read, and the load window.
#include <gtest/gtest.h>

#include <cstring>

#include "repair/DriverList.h"
#include "repair/DriverScan.h"
#include "repair/driver_list_writer.h"

namespace pellan3::testing {
namespace {

// Feeds hand-built bytes to the list parsers and checks the records and findings that come out,
// without loading a driver. SampleDriver gives each number a value of its own, so a field read
// from the wrong offset shows up in a comparison. List 1 is parsed before list 2, because its
// findings are an input to the second parse. Other tests shorten or overwrite a copy of the bytes,
// or call the join, range and load window helpers directly on small values.
WireDriver SampleDriver() {
  WireDriver d;
  d.loadPosition = 7;
  d.field2 = 2;
  d.base = 0xFFFFF80000100000ull;
  d.address4 = d.base + 0x40;
  d.lengthA = 0x1000;
  d.lengthB = 0x800;
  d.field6 = 6;
  d.field7 = 77;
  d.address8 = 8;
  d.address10 = 10;
  d.address11 = 11;
  for (int i = 0; i < 27; ++i) d.table[i] = 100 + i;
  d.text1 = u"\\SystemRoot\\drv.sys";
  d.text2 = u"two";
  d.text3 = u"three";
  d.text4 = u"four";
  d.service = u"drv";
  d.listA = {u"a1", u"", u"a3"};
  d.listB = {u"b1"};
  return d;
}

TEST(DriverListTest, BothLayoutsGiveTheSameRecord) {
  for (bool wide : {false, true}) {
    WireDriver d = SampleDriver();
    if (!wide) {
      d.base &= 0xFFFFFFFFu;  // the 32-bit layout carries 32-bit values, zero-extended
      d.address4 &= 0xFFFFFFFFu;
    }
    DriverListWriter list2(wide);
    // Two records back to back: the second one is found only if the parser consumed the first to
    // its exact last byte.
    list2.Driver(d).Driver(d);
    std::vector<DriverRecord> records;
    ASSERT_TRUE(ParseDriverList(list2.bytes().data(), list2.bytes().size(), wide, {}, nullptr, &records)) << wide;
    ASSERT_EQ(records.size(), 2u);
    const DriverRecord& r = records[0];
    EXPECT_EQ(r.LoadPosition, 7u);
    EXPECT_EQ(r.Field2, 2u);
    EXPECT_EQ(r.BaseAddress, d.base);
    EXPECT_EQ(r.Address4, d.address4);
    EXPECT_EQ(r.LengthA, 0x1000u);
    EXPECT_EQ(r.LengthB, 0x800u);
    EXPECT_EQ(r.Field6, 6u);
    EXPECT_EQ(r.Field7, 77u);
    EXPECT_EQ(r.Address8, 8u);
    EXPECT_EQ(r.Address10, 10u);
    EXPECT_EQ(r.Address11, 11u);
    EXPECT_EQ(r.Table[0], 100u);
    EXPECT_EQ(r.Table[26], 126u);
    EXPECT_EQ(r.Text1, d.text1);
    EXPECT_EQ(r.Text2, u"two");
    EXPECT_EQ(r.Text3, u"three");
    EXPECT_EQ(r.Text4, u"four");
    EXPECT_EQ(r.ServiceName, u"drv");
    EXPECT_EQ(r.ListACount, 3u);
    EXPECT_EQ(r.ListA, (std::vector<std::u16string>{u"a1", u"a3"}));
    EXPECT_EQ(r.ListAText, u"a1;a3;");  // the empty second entry is counted, not stored
    EXPECT_EQ(r.ListBText, u"b1");
    // The parse got nullptr as its fifth argument, and the record then holds 2, which differs from
    // the 0 and 1 that InLoadWindow gives when it has bounds.
    EXPECT_EQ(r.InLoadWindow, 2);
    EXPECT_EQ(r.ExtraFlag, 1);
  }
}

TEST(DriverListTest, JoinedTextsHoldOneSeparatorFewerThanTheCountWhenAnyIsStored) {
  struct Case {
    std::vector<std::u16string> stored;
    std::uint32_t announced;
    std::u16string joined;
  };
  // The separators follow the announced count, not the stored texts. With x and z stored out of 3
  // announced, two are due: one stands between the texts and the other trails, so the place of the
  // skipped entry is lost. With nothing stored, the count itself is used.
  const Case cases[] = {
      {{}, 0, u""},
      {{}, 2, u";;"},
      {{u"x"}, 1, u"x"},
      {{u"x", u"y"}, 2, u"x;y"},
      {{u"x", u"z"}, 3, u"x;z;"},
      {{u"x"}, 4, u"x;;;"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinDriverList(c.stored, c.announced), c.joined) << c.announced;
}

TEST(DriverListTest, FindingsInsideTheImageRange) {
  for (bool wide : {false, true}) {
    WireDriver d = SampleDriver();
    d.base = 0x10000;
    d.lengthA = 0x100;
    d.lengthB = 0x200;
    DriverListWriter list1(wide);
    list1.Findings(3, {0x10000, 0x10100})   // the start; A's end matches through B's range
        .Findings(5, {0x10200, 0xFFFF})      // B's end and below the start: no match
        .Findings(14, {0x10010})             // an unnamed kind: the address, no bit
        .Findings(0, {});                    // no address: dropped
    std::vector<FindingEntry> findings;
    ParseFindingList(list1.bytes().data(), list1.bytes().size(), wide, &findings);
    ASSERT_EQ(findings.size(), 3u) << wide;
    DriverListWriter list2(wide);
    list2.Driver(d);
    std::vector<DriverRecord> records;
    ASSERT_TRUE(ParseDriverList(list2.bytes().data(), list2.bytes().size(), wide, findings, nullptr, &records));
    const DriverRecord& r = records[0];
    EXPECT_EQ(r.Findings, 1ull << 3);
    EXPECT_EQ(r.FindingNames, FindingKindName(3));
    EXPECT_EQ(r.MatchedAddresses, (std::vector<std::uint64_t>{0x10000, 0x10100, 0x10010}));
  }
}

// Each range is half-open. Base 0x1000 with length 0x10 ends at 0x1010, which is outside; raising
// LengthB to 0x11 moves that end to 0x1011 and takes the address in.
TEST(DriverListTest, AnAddressAtTheEndOfLengthAMatchesOnlyBelowLengthB) {
  DriverRecord r;
  r.BaseAddress = 0x1000;
  r.LengthA = 0x10;
  r.LengthB = 0x10;
  MarkFindings({{1, {0x1010}}}, &r);
  EXPECT_EQ(r.Findings, 0u);
  r.LengthB = 0x11;
  MarkFindings({{1, {0x1010}}}, &r);
  EXPECT_EQ(r.Findings, 1ull << 1);
}

TEST(DriverListTest, ARangeEndingPastTheTopOfTheAddressSpaceDoesNotWrap) {
  DriverRecord r;
  r.BaseAddress = 0xFFFFFFFFFFFFF000ull;
  r.LengthA = 0x2000;  // base + length wraps in 64 bits
  // Base plus length wraps to 0x1000, so a comparison with that sum would lose the first address,
  // 0x800 into the image. The offset alone does not decide either: 0x10 minus the base wraps to
  // 0x1010, below 0x2000, so addresses under the base must be ruled out first.
  MarkFindings({{2, {0xFFFFFFFFFFFFF800ull, 0x10}}}, &r);
  EXPECT_EQ(r.MatchedAddresses, (std::vector<std::uint64_t>{0xFFFFFFFFFFFFF800ull}));
}

TEST(DriverListTest, FindingEntryRunningPastTheEndEndsListOne) {
  DriverListWriter list1(true);
  list1.Findings(1, {0x10}).Findings(2, {0x20, 0x30});
  auto bytes = list1.bytes();
  // The list takes 4 header bytes, 16 for the first entry and 24 for the second, 44 in total. Cut
  // to 43, the second entry announces two addresses with 15 bytes left and is dropped whole, even
  // though 0x20 is still complete.
  bytes.resize(bytes.size() - 1);
  std::vector<FindingEntry> findings;
  ParseFindingList(bytes.data(), bytes.size(), true, &findings);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].kind, 1u);
}

TEST(DriverListTest, ATextEndingExactlyAtTheEndIsAccepted) {
  WireDriver d = SampleDriver();
  // List B's only text becomes the last bytes of the buffer. A bounds check that wanted one more
  // byte after it would refuse a valid list.
  d.listA.clear();
  d.listB = {u"last"};
  DriverListWriter list2(true);
  list2.Driver(d);
  std::vector<DriverRecord> records;
  EXPECT_TRUE(ParseDriverList(list2.bytes().data(), list2.bytes().size(), true, {}, nullptr, &records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ListBText, u"last");
}

TEST(DriverListTest, EveryCutOfARecordFailsAndKeepsTheRecordsBefore) {
  for (bool wide : {false, true}) {
    DriverListWriter one(wide);
    one.Driver(SampleDriver());
    const std::size_t recordSize = one.bytes().size();
    DriverListWriter two(wide);
    two.Driver(SampleDriver()).Driver(SampleDriver());
    // A cut at recordSize itself is left out, because it leaves a complete list of one record,
    // which parses.
    for (std::size_t cut = recordSize + 1; cut < 2 * recordSize; ++cut) {
      std::vector<DriverRecord> records;
      EXPECT_FALSE(ParseDriverList(two.bytes().data(), cut, wide, {}, nullptr, &records)) << cut;
      EXPECT_EQ(records.size(), 1u) << cut;
    }
  }
}

TEST(DriverListTest, HugeLengthsAndCountsAreRefusedBeforeReading) {
  WireDriver d = SampleDriver();
  DriverListWriter list2(true);
  list2.Driver(d);
  // Eight 4-byte numbers and 32 words of 8 bytes come before this length, 32 + 256 = 288. The
  // offset must follow any change to DriverListWriter::Driver.
  const std::size_t text1Length = 288;
  // Added in 32 bits, 0xFFFFFFF0 and the text's start at 292 wrap to 276, which would look like an
  // end inside the buffer; 0x80000000 turns negative when taken as signed.
  for (std::uint32_t huge : {0xFFFFFFFFu, 0x80000000u, 0xFFFFFFF0u}) {
    auto bytes = list2.bytes();
    std::memcpy(bytes.data() + text1Length, &huge, 4);
    std::vector<DriverRecord> records;
    EXPECT_FALSE(ParseDriverList(bytes.data(), bytes.size(), true, {}, nullptr, &records)) << huge;
    EXPECT_TRUE(records.empty());
  }
  // List A's count: after the five texts.
  std::size_t at = 292;
  // The start at 292 is already behind text 1's length field, so text 1 adds just its 38 bytes
  // while the others also add their own 4-byte lengths: 292 + 38 + 10 + 14 + 12 + 10 = 376.
  for (const auto* t : {&d.text1, &d.text2, &d.text3, &d.text4, &d.service}) at += t->size() * 2 + (t == &d.text1 ? 0 : 4);
  auto bytes = list2.bytes();
  // At 4 bytes for the smallest entry this count needs 2^32 bytes, a product that wraps to 0 in 32
  // bits and would pass a check made there.
  const std::uint32_t count = 0x40000000u;
  std::memcpy(bytes.data() + at, &count, 4);
  std::vector<DriverRecord> records;
  EXPECT_FALSE(ParseDriverList(bytes.data(), bytes.size(), true, {}, nullptr, &records));
}

TEST(DriverListTest, ListsOfTheScanObject) {
  CDriverScan scan;
  DriverListWriter list2(true);
  list2.Driver(SampleDriver());
  EXPECT_EQ(scan.Parse({}, {}, true), 0);  // an empty list 2 fails
  EXPECT_EQ(scan.Parse({}, list2.bytes(), true), 1);  // an empty list 1: records, no findings
  EXPECT_EQ(scan.FindingsPresent(), 0);
  ASSERT_EQ(scan.Records().size(), 1u);
  EXPECT_EQ(scan.Records()[0].Findings, 0u);
}

TEST(DriverListTest, RecordTexts) {
  // The texts are set from the weakest to the strongest, so each expectation shows the new one
  // taking over: Text1, Text4, Text3 for BestText, then CheckText3, CheckText2 for DisplayText.
  DriverRecord r;
  EXPECT_EQ(r.BestText().size(), 12u);  // the fallback
  r.Text1 = u"one";
  EXPECT_EQ(r.BestText(), u"one");
  r.Text4 = u"four";
  EXPECT_EQ(r.BestText(), u"four");
  r.Text3 = u"three";
  EXPECT_EQ(r.BestText(), u"three");
  EXPECT_EQ(r.DisplayText(), u"");
  r.CheckText3 = u"c3";
  EXPECT_EQ(r.DisplayText(), u"c3");
  r.CheckText2 = u"c2";
  EXPECT_EQ(r.DisplayText(), u"c2");
  EXPECT_FALSE(r.HasCheckFlag());
  r.CheckFlag2 = 1;
  EXPECT_TRUE(r.HasCheckFlag());
  r.ReportText = u"line";
  r.CheckNumber5 = 5;
  r.CheckNumber2 = 2;
  EXPECT_EQ(r.FormatNote(7, 8, 9), u"line | strong-mode note: checker=5, version=2, value 7/8/9");
}

TEST(DriverListTest, FindingKindNamesHaveTheirLengths) {
  const std::size_t lengths[14] = {12, 12, 12, 14, 12, 13, 11, 12, 11, 11, 12, 13, 12, 12};
  for (std::uint32_t k = 0; k < 14; ++k) EXPECT_EQ(FindingKindName(k).size(), lengths[k]) << k;
  EXPECT_TRUE(FindingKindName(14).empty());
}

// Groups A, B, the window group, C and D with their services in tag order; a position counts
// only when it is set and not above the number of services (6 here).
TEST(DriverListTest, LoadWindowBoundsComeFromTheNearestGroupsWithUsablePositions) {
  const std::u16string window = CDriverScan::WindowGroupName();
  DriverServiceMap services;
  auto add = [&](const char16_t* name, std::uint32_t position) { services[name] = {name, u"", 0, position}; };
  add(u"a1", 1);
  add(u"a2", 2);
  add(u"b1", 0xFFFFFFFFu);
  add(u"c1", 0xFFFFFFFFu);
  add(u"c2", 20);
  add(u"d1", 5);
  std::map<std::u16string, std::vector<std::u16string>, winsim::LessNoCase> groups{
      {u"A", {u"a1", u"a2"}}, {u"B", {u"b1"}}, {window, {}}, {u"C", {u"c1", u"c2"}}, {u"D", {u"d1"}}};
  const LoadWindowBounds bounds = ComputeLoadWindow({u"A", u"B", window, u"C", u"D"}, groups, services, window);
  EXPECT_EQ(bounds.low, 2);   // B has none usable: A's last
  EXPECT_EQ(bounds.high, 5);  // C's are unset or beyond the service count: D's first
  // This order lacks the window group, so there is nothing to measure from and the bound is -1,
  // unknown, although A has usable positions.
  EXPECT_EQ(ComputeLoadWindow({u"A", u"B"}, groups, services, window).low, -1);
  struct Case {
    std::int32_t low, high, v, in;
  };
  // Both bounds are exclusive and -1 means unknown. One known bound is enough, so 4 is inside
  // below 5 with no low bound, but with neither known nothing is inside.
  for (const Case& c : {Case{-1, -1, 3, 0}, Case{-1, 5, 4, 1}, Case{-1, 5, 5, 0}, Case{2, -1, 3, 1}, Case{2, -1, 2, 0},
                        Case{2, 5, 3, 1}, Case{2, 5, 5, 0}, Case{2, 5, -1, 0}})
    EXPECT_EQ(InLoadWindow(c.v, {c.low, c.high}), c.in) << c.low << " " << c.high << " " << c.v;
}

}  // namespace
}  // namespace pellan3::testing
