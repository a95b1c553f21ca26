// Id sets, id-range lists and the settings lists of the configuration object, and the questions
// answered from them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/IdRanges.h"
#include "support/item_doubles.h"
#include "settings_test_support.h"

namespace pellan3::testing {
namespace {

// Asks the set about one id after another, so the result is in ascending order without duplicates.
// Members at or above the limit go unnoticed, and a large limit would be slow.
std::vector<DWORD> MembersBelow(const IdRangeSet& set, DWORD limit) {
  std::vector<DWORD> members;
  for (DWORD id = 0; id < limit; ++id) {
    if (set.Contains(id)) members.push_back(id);
  }
  return members;
}

TEST(IdRangesTest, IdSetTexts) {
  struct Case {
    const char16_t* text;
    std::vector<DWORD> members;  // below 20
  } const cases[] = {
      {u" 5, 7_9 , 0, 12_10", {5, 7, 8, 9}},
      {u"3,,  ,3", {3}},
      {u"x, 4y, _6, 6_, 0_2", {4}},           // no digits give 0; a 0 end drops the range
      {u"  +2_ 3, 15_15", {2, 3, 15}},
      {u"1_3, 2_5, 6", {1, 2, 3, 4, 5, 6}},  // overlapping and touching ranges merge
      {u"-1", {}},                            // wraps to 0xFFFFFFFF
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    // A new set for each text, so members from an earlier case cannot hide a wrong result. In the
    // first case the lone 0 and the reversed 12_10 add nothing, which leaves 5 and 7 to 9.
    IdRangeSet set;
    ParseIdRanges(c.text, &set);
    EXPECT_EQ(MembersBelow(set, 20), c.members) << (c.text ? winsim::Utf16ToUtf8(c.text) : "null");
  }
  IdRangeSet wrapped;
  ParseIdRanges(u"-1", &wrapped);
  // Lies far above the window of 20 used in the table, where "-1" looks like an empty set, so it
  // needs a check of its own.
  EXPECT_TRUE(wrapped.Contains(0xFFFFFFFF));
}

TEST(IdRangesTest, AHugeRangeIsOneEntryAndAnswersMembership) {
  const auto start = std::chrono::steady_clock::now();
  IdRangeSet set;
  // 4000000000 does not fit a signed 32-bit number, whose largest value is 2147483647, so the
  // bounds have to be read as unsigned.
  ParseIdRanges(u"1_4000000000, 4294967295", &set);
  // A set that stored single ids would need four billion entries. The time limit catches such a
  // change, while leaving ample room for one stored range.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(ParseIdRangePieces(u"1_4000000000").size(), 1u);
  EXPECT_FALSE(set.Contains(0));
  EXPECT_TRUE(set.Contains(1));
  EXPECT_TRUE(set.Contains(3999999999u));
  EXPECT_TRUE(set.Contains(4000000000u));
  EXPECT_FALSE(set.Contains(4000000001u));
  EXPECT_TRUE(set.Contains(4294967295u));
  // A range reaching the top merges with what lies below it.
  set.Insert(4000000001u, 4294967294u);
  EXPECT_TRUE(set.Contains(4100000000u));
}

TEST(IdRangesTest, AlIdsMapToEveryEntryNamingThem) {
  IdRangeIndexMap map;
  // The second argument is the entry's index, and the map collects the ranges of several entries
  // side by side instead of replacing one with the next.
  ParseAlIds(u"10_20, 30", 0, &map);
  ParseAlIds(u"15_1000000000", 1, &map);
  ParseAlIds(u"0, 5_4", 2, &map);
  EXPECT_TRUE(map.Contains(10));
  EXPECT_FALSE(map.Contains(9));
  EXPECT_FALSE(map.Contains(0));
  // 16 lies in 10_20 of entry 0 and in 15_1000000000 of entry 1, so both indices come back in
  // ascending order.
  EXPECT_EQ(map.IndicesOf(16), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(map.IndicesOf(30), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(map.IndicesOf(999999999), (std::vector<std::size_t>{1}));
  // 4 appears only in the reversed range 5_4 of entry 2, which is dropped and not turned round.
  EXPECT_TRUE(map.IndicesOf(4).empty());
}

TEST(IdRangesTest, IdRangeListsCompareSignedAndAcceptZero) {
  // The 5 is at index 0, spaces fill 1 to 62 and the underscore stands at 63. The entry then
  // counts as the single id 5: it matches 5 but not 7, although 5_9 would contain 7.
  const std::u16string longEntry = u"5" + std::u16string(62, u' ') + u"_9";  // underscore past 63
  struct Case {
    std::vector<std::u16string> list;
    int id;
    int expected;
  } const cases[] = {
      {{u"100_200"}, 150, 1}, {{u"100_200"}, 201, 0}, {{u"100_200"}, 100, 1}, {{u"100_200"}, 200, 1},
      {{u"0"}, 0, 1},         {{u"-5_5"}, -3, 1},     {{u"-5_5"}, 6, 0},      {{u"7"}, 7, 1},
      {{u"7"}, 8, 0},         {{}, 0, 0},             {{u"x"}, 0, 1},         {{u"9", u"3_4"}, 4, 1},
      {{longEntry}, 5, 1},    {{longEntry}, 7, 0},    {{u"4294967295"}, -1, 1},
  };
  // The rules differ from those of ParseIdRanges: 0 is a valid id, so "x", which reads as 0,
  // matches id 0. Bounds are signed, so -3 lies in -5_5 and 4294967295 is the same as -1. One
  // matching entry in the list is enough.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchIdRanges(c.list, c.id), c.expected)
        << (c.list.empty() ? "" : winsim::Utf16ToUtf8(c.list.front())) << " / " << c.id;
  }
}

TEST(IdRangesTest, SplitListEntries) {
  std::vector<std::u16string> list = {u" a|b ", u"", u"|c||"};
  // The list is rewritten in place and its new size returned. " a|b " gives two trimmed parts, the
  // empty entry gives none, and "|c||" gives just "c" because empty parts are dropped.
  EXPECT_EQ(SplitListEntries(&list, u'|'), 3u);
  EXPECT_EQ(list, (std::vector<std::u16string>{u"a", u"b", u"c"}));
  std::vector<std::u16string> empty;
  EXPECT_EQ(SplitListEntries(&empty, u','), 0u);
  EXPECT_TRUE(empty.empty());
}

// The process-wide match callback for these tests: "*" at the end of the pattern matches any
// rest; otherwise the texts must be equal (case counts).
BOOL PrefixMatch(LPCWSTR text, LPCWSTR pattern) {
  // Both views read up to the terminating zero, so neither pointer may be null.
  const std::u16string_view t(text), p(pattern);
  // For "c:\temp\*" the first eight characters of both texts are compared. A shorter text is
  // simply cut at its own end and then differs, so the substr call cannot throw.
  if (!p.empty() && p.back() == u'*') return t.substr(0, p.size() - 1) == p.substr(0, p.size() - 1);
  return t == p;
}

class SettingsListsTest : public SettingsTest {};

TEST_F(SettingsListsTest, IdSetsFromTheSettings) {
  // The client file has to exist before the settings load, because IsEntDisabledRid answers 0
  // without an enterprise client.
  WritePlainFile(kSuiteFolder, u"ZorEntClient64.exe", "MZ");
  WriteOwnSettings(
      "<queryfne> 5, 7_9, 0, 12_10 </queryfne><entdisablerid>40_42</entdisablerid>"
      "<tpdlltype><tp>100_200, 0</tp><tp>-3</tp></tpdlltype>");
  CBlackWhiteRuleTypes& settings = Settings();
  EXPECT_EQ(MembersBelow(settings.queryFneIds, 20), (std::vector<DWORD>{5, 7, 8, 9}));
  EXPECT_EQ(settings.IsQueryFneType(8), 1);
  EXPECT_EQ(settings.IsQueryFneType(0), 0);
  // These entries are kept as text and interpreted when asked, so 0 and -3 remain usable here,
  // whereas the 0 in queryfne was dropped while parsing.
  EXPECT_EQ(settings.tpIdList, (std::vector<std::u16string>{u"100_200", u"0", u"-3"}));
  EXPECT_EQ(settings.MatchTpDllType(150), 1);
  EXPECT_EQ(settings.MatchTpDllType(201), 0);
  EXPECT_EQ(settings.MatchTpDllType(0), 1);
  EXPECT_EQ(settings.MatchTpDllType(-3), 1);
  EXPECT_EQ(settings.IsEntDisabledRid(41), 1);
  EXPECT_EQ(settings.IsEntDisabledRid(43), 0);
}

TEST_F(SettingsListsTest, EnterpriseRidsNeedTheEnterpriseClient) {
  WriteOwnSettings("<entdisablerid>40_42</entdisablerid><entdisablescanflg>6</entdisablescanflg>");
  CBlackWhiteRuleTypes& settings = Settings();
  // The ids are read even without the client. The condition is applied when the question is asked,
  // which is why 41 is in the set and still answers 0.
  EXPECT_FALSE(settings.entDisableRids.Empty());
  EXPECT_EQ(settings.IsEntDisabledRid(41), 0);
  DWORD mask = 9;
  EXPECT_EQ(settings.GetEntDisableScanFlag(&mask), 0);
  // The 9 passed in has been overwritten with 0, so a caller that ignores the return value gets
  // neither its old mask nor the 6 from the file.
  EXPECT_EQ(mask, 0u);
}

TEST_F(SettingsListsTest, QueryFneWithoutElementAnswersFailure) {
  WriteOwnSettings("<queryfne></queryfne>");
  // A null argument is answered with E_FAIL, and the set stays empty.
  EXPECT_EQ(Settings().LoadQueryFne(nullptr), static_cast<int>(E_FAIL));
  EXPECT_TRUE(Settings().queryFneIds.Empty());
}

TEST_F(SettingsListsTest, AlEntries) {
  WriteOwnSettings(
      "<al><ai p=\"3_5, 9\" c=\"aGVsbG8=\"/><ai p=\"5\"/><ai c=\"eA==\"/>"
      "<ai p=\"5, 11\" c=\"d29ybGQ=\"/></al>");
  CBlackWhiteRuleTypes& settings = Settings();
  // The items lacking "c" or "p" are skipped and take no index. The fourth item therefore becomes
  // entry 1, and id 5, named by the first and the fourth, maps to 0 and 1.
  EXPECT_EQ(settings.alEntries, (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(settings.alIds.IndicesOf(5), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(settings.IsAlType(4, 77), 1);
  EXPECT_EQ(settings.IsAlType(11, 0), 1);
  EXPECT_EQ(settings.IsAlType(6, 0), 0);
}

TEST_F(SettingsListsTest, ExtensionOrders) {
  {
    WriteOwnSettings("");
    int order = 42;
    EXPECT_EQ(Settings().LookupExtOrder(u".exe", &order), 0);
    // With no list at all the answer is 0 and the caller's value stays as it was, unlike the
    // unknown extension further down.
    EXPECT_EQ(order, 42);
  }
  CBlackWhiteRuleTypes::ResetForTesting();
  WriteOwnSettings(
      "<extorders><Item ext=\".EXE\" order=\"3\"/><Item ext=\".dll\"/><Item ext=\".exe\" order=\"9\"/>"
      "<Item ext=\".js\" order=\" 12x\"/></extorders>");
  CBlackWhiteRuleTypes& settings = Settings();
  // Both .exe items are kept. The lookup gives 3 and not 9, so the first one wins whatever the
  // case of its letters.
  ASSERT_EQ(settings.extOrders.size(), 3u);  // the item without "order" is skipped
  struct Case {
    const char16_t* name;
    int order;
  } const cases[] = {{u".exe", 3}, {u".Exe", 3}, {u".js", 12}, {u".dll", 0}, {u".txt", 0}};
  for (const Case& c : cases) {
    int order = 42;
    // Once there is a list, the answer is 1 even for .txt and .dll, which have no order. The
    // output is then set to 0, so the return value does not tell whether the extension was found.
    EXPECT_EQ(settings.LookupExtOrder(c.name, &order), 1);
    EXPECT_EQ(order, c.order) << winsim::Utf16ToUtf8(c.name);
  }
}

TEST_F(SettingsListsTest, VyxFilterLists) {
  WriteOwnSettings(
      "<vyxfilter><enable>1</enable><ext>.exe|.tar.gz</ext><ext> .a.b.c </ext><ptn>c:\\temp\\*</ptn>"
      "</vyxfilter>");
  CBlackWhiteRuleTypes& settings = Settings();
  EXPECT_EQ(settings.vyxExtensions, (std::set<std::u16string>{u".exe", u".tar.gz", u".a.b.c"}));
  // The depth is the largest number of dots in a listed extension: one in .exe, two in .tar.gz,
  // three in .a.b.c.
  EXPECT_EQ(settings.vyxExtDepth, 3);
  // Returns the first ext element as written, unsplit and without the second element.
  EXPECT_EQ(settings.GetVyxFilterExtText(), u".exe|.tar.gz");
  EXPECT_EQ(settings.vyxPathPatterns, (std::vector<std::u16string>{u"c:\\temp\\*"}));
}

TEST_F(SettingsListsTest, VyxFilterDepthOfTwo) {
  WriteOwnSettings("<vyxfilter><enable>1</enable><ext>.exe|.tar.gz</ext></vyxfilter>");
  CBlackWhiteRuleTypes& settings = Settings();
  // Without the three-dot entry the depth falls to that of .tar.gz, so it follows the list and is
  // not a fixed number.
  EXPECT_EQ(settings.vyxExtDepth, 2);
  EXPECT_EQ(settings.vyxExtensions.size(), 2u);
}

struct VyxCase {
  const char* name;
  int filter;
  std::optional<std::u16string> path;
  DWORD itemType;
  DWORD sourceKind;  // 0: the enumeration item offers no typed source
  // 1 means the item passes and 0 means the filter holds it back.
  int expected;
};

TEST_F(SettingsListsTest, PassesVyxFilter) {
  // Patterns are compared through this process-wide callback. Without it a pattern holds nothing
  // back, and the pattern cases below would fail.
  GetPathMatchCallbackSlot()->store(&PrefixMatch);
  // The item type decides which lists count. Type 4 is tested against extensions and patterns,
  // type 50 against extensions alone, and type 1 likewise but only with source kind 137 or 138.
  // The type 2 item passes despite its listed extension. A missing path gives 0 even with the
  // filter off.
  const VyxCase cases[] = {
      {"null path, filter off", 0, std::nullopt, 4, 0, 0},
      {"filter off", 0, u"c:\\a.exe", 4, 0, 1},
      {"file with listed extension", 1, u"c:\\a.exe", 4, 0, 0},
      {"extensions compare exactly", 1, u"c:\\a.EXE", 4, 0, 1},
      {"two-dot extension", 1, u"c:\\b.tar.gz", 4, 0, 0},
      {"file under a pattern", 1, u"c:\\temp\\x.txt", 4, 0, 0},
      {"other file", 1, u"c:\\docs\\x.txt", 4, 0, 1},
      {"extension stops at the folder", 1, u"c:\\dir.exe\\file", 4, 0, 1},
      {"script entry with listed extension", 1, u"c:\\a.exe", 1, 137, 0},
      {"second script kind", 1, u"c:\\a.tar.gz", 1, 138, 0},
      {"other start-up kind", 1, u"c:\\a.exe", 1, 77, 1},
      {"typed item without source", 1, u"c:\\a.exe", 1, 0, 1},
      {"typed item ignores patterns", 1, u"c:\\temp\\x.txt", 1, 137, 1},
      {"package entry with listed extension", 1, u"c:\\p.zip\\a.exe", 50, 0, 0},
      {"package entry ignores patterns", 1, u"c:\\temp\\x.txt", 50, 0, 1},
      {"process item", 1, u"c:\\a.exe", 2, 0, 1},
  };
  for (const VyxCase& c : cases) {
    SCOPED_TRACE(c.name);
    CBlackWhiteRuleTypes::ResetForTesting();
    WriteOwnSettings("<vyxfilter><enable>" + std::to_string(c.filter) +
                     "</enable><ext>.exe|.tar.gz</ext><ptn>c:\\temp\\*</ptn></vyxfilter>");
    // Declared before the items that point to it, so it is destroyed after them.
    FakeAutorunItem source;
    source.position = c.sourceKind;
    FakeEnumItem enumItem;
    enumItem.itemType = c.itemType;
    if (c.sourceKind != 0) enumItem.source = &source;
    FakeScanItem item;
    item.path = c.path;
    item.itemType = c.itemType;
    item.enumItem = &enumItem;
    EXPECT_EQ(Settings().PassesVyxFilter(&item), c.expected);
    // Back to the single starting reference: whatever the filter took on the source during the
    // question has been released again.
    EXPECT_EQ(source.References(), 1u);
  }
  EXPECT_EQ(Settings().PassesVyxFilter(nullptr), 0);
}

TEST_F(SettingsListsTest, WithoutMatchCallbackNoPatternHoldsAnItemBack) {
  WriteOwnSettings(
      "<vyxfilter><enable>1</enable><ptn>c:\\temp\\*</ptn></vyxfilter>"
      "<package_exclude><n>c:\\temp\\*</n></package_exclude>");
  FakeScanItem item;
  item.path = u"c:\\temp\\x.txt";
  // The two answers point the same way: 1 here means not held back, and 0 from IsPackageExcluded
  // means not excluded.
  EXPECT_EQ(Settings().PassesVyxFilter(&item), 1);
  EXPECT_EQ(Settings().IsPackageExcluded(u"c:\\temp\\x.txt"), 0);
}

TEST_F(SettingsListsTest, NameAndPatternLists) {
  GetPathMatchCallbackSlot()->store(&PrefixMatch);
  WriteOwnSettings(
      "<jolexcludenames><n>Trojan.Foo</n><n></n><n>Worm.Bar</n></jolexcludenames>"
      "<package_exclude><n>%SystemRoot%\\Temp\\*</n><n>%TEMP%\\pkg.zip</n></package_exclude>");
  CBlackWhiteRuleTypes& settings = Settings();
  EXPECT_EQ(settings.jolExcludedNames.size(), 2u);
  EXPECT_EQ(settings.IsJolExcludedName(u"trojan.foo"), 1);
  // The whole name must be equal apart from case, so a shorter beginning of a listed name is no
  // match.
  EXPECT_EQ(settings.IsJolExcludedName(u"Trojan.Fo"), 0);
  EXPECT_EQ(settings.IsJolExcludedName(nullptr), 0);
  // Variables are expanded and the result is stored in lower case. PrefixMatch respects case, so
  // the path asked about must be lowered too, or "C:\Windows\Temp\a.cab" would not match.
  EXPECT_EQ(settings.packageExclusions,
            (std::vector<std::u16string>{u"c:\\windows\\temp\\*", u"c:\\users\\user\\appdata\\local\\temp\\pkg.zip"}));
  EXPECT_EQ(settings.IsPackageExcluded(u"C:\\Windows\\Temp\\a.cab"), 1);  // the path is lower-cased
  EXPECT_EQ(settings.IsPackageExcluded(u"C:\\Users\\User\\AppData\\Local\\Temp\\PKG.zip"), 1);
  EXPECT_EQ(settings.IsPackageExcluded(u"C:\\Windows\\a.cab"), 0);
  EXPECT_EQ(settings.IsPackageExcluded(nullptr), 0);
  EXPECT_EQ(settings.IsNameListed(u"Trojan.Foo"), 0);  // no key fills the extra name list
  EXPECT_EQ(settings.IsNameListed(nullptr), 0);
}

TEST_F(SettingsListsTest, TextsHandedOut) {
  WriteOwnSettings(
      "<qupips><ip>10.0.0.1</ip><ip></ip><ip>10.0.0.2</ip></qupips><wdns>  8.8.8.8 \n</wdns>"
      "<hosts><h>a.example</h></hosts><cdomain><dn>b.example</dn></cdomain><ccs><item>BIOS-1</item></ccs>"
      "<lostfiles><f><tp>1</tp><p>drivers\\x.sys</p></f><f><tp>2</tp><p>y.exe</p></f>"
      "<f><tp>3</tp><p>z</p></f><f><tp>1</tp><p></p></f></lostfiles>");
  CBlackWhiteRuleTypes& settings = Settings();
  std::vector<std::u16string> walked;
  std::u16string text;
  // The walk relies on GetStringAt answering 0 for the first index past the end. The empty ip
  // element takes no index, or the walk would include an empty text.
  for (DWORD i = 0; settings.GetStringAt(i, &text) != 0; ++i) walked.push_back(text);
  EXPECT_EQ(walked, (std::vector<std::u16string>{u"10.0.0.1", u"10.0.0.2"}));
  EXPECT_EQ(settings.wdns, u"8.8.8.8");
  EXPECT_EQ(settings.serverHostNames, (std::vector<std::u16string>{u"a.example"}));
  EXPECT_EQ(settings.cdomainNames, (std::vector<std::u16string>{u"b.example"}));
  EXPECT_EQ(settings.biosMatchStrings, (std::vector<std::u16string>{u"BIOS-1"}));
  // The tp value picks the base folder: 1 puts the path below system32 and 2 below the Windows
  // folder. The entry with 3 and the one with an empty path are dropped.
  EXPECT_EQ(settings.lostFiles,
            (std::vector<std::u16string>{u"C:\\Windows\\system32\\drivers\\x.sys", u"C:\\Windows\\y.exe"}));
}

TEST_F(SettingsListsTest, NonPeScanLists) {
  winsim::test::SetMachineSetting("shellfolders", "Cache", "C:\\Users\\User\\IE Cache");
  const std::u16string cache = u"C:\\Users\\User\\IE Cache";
  WriteOwnSettings(
      "<scannonpe><enable>1</enable><ext>.js|.vbs</ext><ext>.ps1</ext>"
      "<exclude_folder>%IECache%\\|c:\\skip\\</exclude_folder></scannonpe>");
  // The old content must be gone afterwards, so the call replaces both lists and does not append
  // to them.
  std::vector<std::u16string> extensions = {u"old"};
  std::vector<std::u16string> folders = {u"old"};
  EXPECT_EQ(Settings().GetScanNonPeLists(&extensions, &folders), 1);
  EXPECT_EQ(extensions, (std::vector<std::u16string>{u".js", u".vbs", u".ps1"}));
  // The variable is expanded but the capitals stay, whereas the package exclusions are stored in
  // lower case.
  EXPECT_EQ(folders, (std::vector<std::u16string>{cache + u"\\", u"c:\\skip\\"}));
}

}  // namespace
}  // namespace pellan3::testing
