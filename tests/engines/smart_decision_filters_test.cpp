// The smart-decision engine's checks after the merge: the post-filter order, the system-file
// test, the LPK check, the product-file verdicts, the removable-disk note and the final naming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/GroupManager.h"
#include "config/RuleFunc.h"
#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "core/Wow64Helper.h"
#include "engines/ItemCategory.h"
#include "engines/PostFilters.h"
#include "engines/VerdictMerge.h"
#include "engines/cloud_library_fixture.h"
#include "engines/smart_decision_doubles.h"
#include "report/HostReportTexts.h"
#include "support/item_doubles.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/module.h"
#include "winsim/sysdir.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

std::u16string WindowsDir() {
  char16_t buffer[260] = {};
  const UINT units = GetSystemWindowsDirectoryW(buffer, 260);
  return std::u16string(buffer, units);
}

// A machine with the library's own string table, so every text is the real one.
class FilterTest : public MachineTest {
 protected:
  FilterTest() : services(&log), owner(&log) {}
  void SetUp() override {
    MachineTest::SetUp();
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    ASSERT_TRUE(RegisterOwnStringTable(self_));
    GetLangText().LoadGlobalTexts();
    CWow64Helper::Instance().Refresh();  // the process-wide fact follows this test's machine
    // The fixture's parts are joined by plain pointers: the context reaches owner and services,
    // the owner reaches the rule functions, the item reaches its file information. A test can
    // therefore change them right up to its call.
    context.owner = &owner;
    context.services = &services;
    owner.ruleFunc = &rules;
    item.path = u"C:\\data\\a.exe";
    info.path = item.path;
    item.fileInfo = &info;
  }
  void TearDown() override {
    // The self module pointer is cleared before the library is freed, so it does not outlive the
    // module. self_ is still null when InstallSelfModule failed in SetUp.
    SetSelfModule(nullptr);
    if (self_ != nullptr) FreeLibrary(self_);
    MachineTest::TearDown();
  }
  MergeOutcome Merge() { return MergeResults(&item, context); }

  HMODULE self_ = nullptr;
  CallLog log;
  ScriptedServices services;
  DecisionOwner owner;
  ScriptedRuleFunc rules;
  DecisionContext context;
  DecisionItem item;
  DecisionFileInfo info;
};

// The trust mark of 1 brings the category from 1 back to 0, but note1 still holds the text of
// category 1. The note follows the winning record, not the category left after the filters.
TEST_F(FilterTest, ClearMarkTakesTheDetectionBackYetTheWinnerNamesTheCategory) {
  item.trustMark = 1;
  item.Add({21, 0x100, 2000, 1, 90, u"Virus", u""});
  Merge();
  EXPECT_EQ(GetItemCategory(&item), 0u);
  EXPECT_EQ(item.detectedMark, 0u);
  EXPECT_EQ(item.note1, CategoryDisplayText(1));
  EXPECT_EQ(item.name, u"Virus") << "taking back keeps the name";
}

TEST_F(FilterTest, DetectionThatStaysIsMarkedDetected) {
  item.Add({21, 0x100, 2000, 2, 90, u"Virus", u""});
  Merge();
  EXPECT_EQ(GetItemCategory(&item), 2u);
  EXPECT_EQ(item.detectedMark, 1u);
  EXPECT_EQ(item.note1, CategoryDisplayText(2));
}

// Flag 0x8000 from engine 11 makes the merge ask whether the item's own path is a system file. No
// system files are listed here, so category 1 becomes 0. judged collects the paths that were asked
// about.
TEST_F(FilterTest, SystemFileReplacementOfANonSystemFileIsTakenBack) {
  item.Add({11, 0x8000, 2007, 1, 90, u"Sys", u""});
  Merge();
  EXPECT_EQ(GetItemCategory(&item), 0u);
  ASSERT_EQ(services.judged.size(), 1u);
  EXPECT_EQ(services.judged[0], item.path);
}

// The engine 11 record alone was taken back in the case above. With engine 14's 0x2000 beside it
// the category stays 1, and engine 11's own flags drop from 0x8000 to 0 instead.
TEST_F(FilterTest, RepairAskedKeepsTheDetectionAndDropsEngine11sReplacement) {
  item.Add({11, 0x8000, 2007, 1, 90, u"Sys", u""});
  item.Add({14, 0x2000, 2000, 1, 50, u"Local", u""});
  Merge();
  EXPECT_EQ(GetItemCategory(&item), 1u);
  EXPECT_EQ(item.Record(11)->flags, 0u);
  EXPECT_EQ(item.Record(14)->flags, 0x2000u);
}

// Once the path is listed as a system file the loser changes: engine 14's 0x2000 is wiped to 0,
// while engine 11 keeps 0xA000, that is 0x8000 with 0x2000.
TEST_F(FilterTest, ProtectedSystemFileLosesInPlaceRepairsButEngine11s) {
  services.systemFiles = {item.path};
  item.Add({11, 0xA000, 2007, 1, 90, u"Sys", u""});
  item.Add({14, 0x2000, 2000, 1, 50, u"Local", u""});
  Merge();
  EXPECT_EQ(GetItemCategory(&item), 1u);
  EXPECT_EQ(item.Record(11)->flags, 0xA000u);
  EXPECT_EQ(item.Record(14)->flags, 0u);
}

TEST_F(FilterTest, RecordStoreQueryFlagSkipsTheSystemFileTest) {
  context.recordStoreQueryFlag = 1;
  item.Add({11, 0x8000, 2007, 1, 90, u"Sys", u""});
  Merge();
  EXPECT_EQ(GetItemCategory(&item), 1u);
  // The empty list shows that the question was not asked; the kept category alone could also come
  // from a yes.
  EXPECT_TRUE(services.judged.empty());
}

// With flag 0x100 in place of 0x8000, the 2007 record has the file judged elsewhere: the folder
// D:\tools is dropped and a.exe is looked up under System32. That path is not listed either, so
// the detection is taken back.
TEST_F(FilterTest, SystemFileTypeIsJudgedAtItsSystemFolderTwin) {
  item.path = u"D:\\tools\\a.exe";
  item.Add({11, 0x100, 2007, 1, 90, u"Sys", u""});
  Merge();
  ASSERT_EQ(services.judged.size(), 1u);
  EXPECT_EQ(services.judged[0], WindowsDir() + u"\\System32\\a.exe");
  EXPECT_EQ(GetItemCategory(&item), 0u);
}

// CheckSystemFileDetection answers 1 to keep the detection and 0 to take it back. A missing
// alternative path differs from an empty one: missing keeps the detection without asking, empty
// falls back to item.path, and a filled one is judged instead of item.path.
TEST_F(FilterTest, DriverEntriesAreJudgedAtTheirAlternativePath) {
  FakeAutorunItem driver;
  driver.position = kSourceKindDriver;
  FakeEnumItem enumItem;
  enumItem.source = &driver;
  item.enumItem = &enumItem;
  item.fixFlags = 0x8000;
  DecisionContext keep = context;
  EXPECT_EQ(CheckSystemFileDetection(&item, false, keep), 1u) << "no alternative path: kept";
  EXPECT_TRUE(services.judged.empty());
  item.texts[kItemPropAlternativePath] = u"";
  EXPECT_EQ(CheckSystemFileDetection(&item, false, keep), 0u) << "empty: the item's own path";
  item.texts[kItemPropAlternativePath] = u"C:\\drivers\\x.sys";
  services.systemFiles = {u"C:\\drivers\\x.sys"};
  EXPECT_EQ(CheckSystemFileDetection(&item, false, keep), 1u);
  // judged gathers the calls of the whole test, so the fallback path comes first and the driver
  // path second.
  EXPECT_EQ(services.judged, (std::vector<std::u16string>{item.path, u"C:\\drivers\\x.sys"}));
}

TEST_F(FilterTest, MarkedFileThatIsNoSystemFileSendsTheKillListRecord) {
  info.markA = info.markB = 1;
  info.level = 80;
  // The record names the file information's virus name, cleaned for the log, not the item's
  // threat name.
  info.virusName = u"Trojan<x>|File";
  item.Add({11, 0x8000, 2007, 1, 90, u"Sys.Name", u""});
  Merge();
  ASSERT_EQ(services.statRecords.size(), 1u);
  const std::u16string& record = services.statRecords[0];
  EXPECT_EQ(record.rfind(u"<tp=kill_list><f=C:\\data\\a.exe><type=rep_0><rid=3014><md5=", 0), 0u) << std::string(record.begin(), record.end());
  // The level is the 80 of the file information, not the 90 of the engine record. In the virus
  // name the two brackets and the bar each become one space, which leaves one space before the x
  // and two after it.
  EXPECT_NE(record.find(u"<l=80><cmdl=1><x64=1><vname=Trojan x  File><olevel=-1><sysver="), std::u16string::npos)
      << std::string(record.begin(), record.end());
}

struct RuleListCase {
  const char* name;
  int serverFlag;
  std::vector<DWORD> irids, disabled;
  // This level goes into the file information and is separate from the 90 in the engine record.
  // The expected category is 1 for kept and 0 for taken back.
  LONG level;
  DWORD category;
};

class RuleListTest : public FilterTest, public ::testing::WithParamInterface<RuleListCase> {};

// Identifier 2100 meets two lists. With the server flag set it has to be in irids, or the
// detection goes at level 90; being in the disabled list takes it back at level 80 even without
// the flag. At level 75 neither list has that effect.
TEST_P(RuleListTest, RuleIdListsTakeBackOutsideTheSeventies) {
  const RuleListCase& c = GetParam();
  services.serverFlag = c.serverFlag;
  services.irids = c.irids;
  services.entDisabled = c.disabled;
  info.level = c.level;
  item.Add({21, 0x100, 2100, 1, 90, u"Virus", u""});
  Merge();
  EXPECT_EQ(GetItemCategory(&item), c.category);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RuleListTest,
    ::testing::Values(RuleListCase{"NoServerFlagKeeps", 0, {}, {}, 90, 1},
                      RuleListCase{"NotInIridsTakenBack", 1, {}, {}, 90, 0},
                      RuleListCase{"InIridsKept", 1, {2100}, {}, 90, 1},
                      RuleListCase{"NotInIridsAtSeventyFiveKept", 1, {}, {}, 75, 1},
                      RuleListCase{"DisabledTakenBack", 0, {}, {2100}, 80, 0},
                      RuleListCase{"DisabledAtSeventyFiveKept", 0, {}, {2100}, 75, 1}),
    [](const ::testing::TestParamInfo<RuleListCase>& info) { return std::string(info.param.name); });

// The description stays as the engine gave it; the disk note is a separate text built from it. The
// path in the note comes from the enumeration item, not from item.path.
TEST_F(FilterTest, RemovableDiskNoteGoesToProperty31) {
  FakeAutorunItem source;
  source.position = 9000;
  FakeEnumItem enumItem;
  enumItem.source = &source;
  item.enumItem = &enumItem;
  item.Add({21, 0x100, 2100, 1, 90, u"Virus", u"desc"});
  Merge();
  EXPECT_EQ(item.description, u"desc");
  EXPECT_EQ(item.texts[kItemPropRemovableDiskDesc], u"desc(Disk " + enumItem.path + u")");
}

struct NamingCase {
  const char* name;
  std::vector<RecordFacts> records;
  LONG level;
  LONG result;
  std::u16string expected;
};

class NamingTest : public FilterTest, public ::testing::WithParamInterface<NamingCase> {};

// The naming step runs without a merge, so the records need just an engine and a name. The name
// starts as "merged", and a case that expects "merged" shows that nothing renamed the item.
TEST_P(NamingTest, FirstNamingEngineNamesTheItem) {
  const NamingCase& c = GetParam();
  info.level = c.level;
  info.result = c.result;
  for (const RecordFacts& record : c.records) item.Add(record);
  item.name = u"merged";
  CheckGameCheatCategory(&item);
  EXPECT_EQ(item.name, c.expected == u"<cheat>" ? u"外挂私服" : c.expected);
}

// The engine decides, not its place in the list: 14 comes last in the first case and still names
// the item, with the spaces around Rho trimmed. Engine 23 goes before 2, and 2 goes before 16 at
// file level 11 but not at 10. A blank name, or trojan.generic from engine 2, is passed over for
// another engine. With no records at level 50, result 64 gives the cheat name and 63 does not.
INSTANTIATE_TEST_SUITE_P(
    Order, NamingTest,
    ::testing::Values(
        NamingCase{"LocalScannerFirst", {{100, 0, 0, 0, 0, u"L100"}, {23, 0, 0, 0, 0, u"Jol"}, {14, 0, 0, 0, 0, u" Rho "}}, 90, 0, u"Rho"},
        NamingCase{"ScriptBeforeCloud", {{2, 0, 0, 0, 0, u"Cloud"}, {23, 0, 0, 0, 0, u"Jol"}}, 90, 0, u"Jol"},
        NamingCase{"CloudWhenJudged", {{16, 0, 0, 0, 0, u"Vyx"}, {2, 0, 0, 0, 0, u"Cloud"}}, 11, 0, u"Cloud"},
        NamingCase{"CloudNotBelowEleven", {{16, 0, 0, 0, 0, u"Vyx"}, {2, 0, 0, 0, 0, u"Cloud"}}, 10, 0, u"Vyx"},
        NamingCase{"CloudGenericNameSkipped", {{15, 0, 0, 0, 0, u"Local"}, {2, 0, 0, 0, 0, u"trojan.generic"}}, 90, 0, u"Local"},
        NamingCase{"BlankNamesSkipped", {{14, 0, 0, 0, 0, u"  "}, {100, 0, 0, 0, 0, u"L100"}}, 90, 0, u"L100"},
        NamingCase{"GameCheatAtFifty", {}, 50, 64, u"<cheat>"},
        NamingCase{"NoCheatWithOtherResult", {}, 50, 63, u"merged"},
        NamingCase{"GenericOnlyWhenUnnamed", {}, 70, 0, u"merged"}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.name); });

// A name made of spaces counts as no name. At the same level the table above keeps "merged".
TEST_F(FilterTest, GenericNameForAnUnnamedDetectionAtSeventy) {
  info.level = 70;
  item.name = u"  ";
  CheckGameCheatCategory(&item);
  EXPECT_EQ(item.name, kGenericTrojanName);
}

// Engine 14 would rename the item to Rho, as in the table above, so a name still at "merged" shows
// that the identifier, the type or the settled property stopped it.
TEST_F(FilterTest, NamingIsLeftAloneWhereItDoesNotApply) {
  item.Add({14, 0, 0, 0, 0, u"Rho"});
  struct Case {
    DWORD threatId, type;
    bool settled;
  };
  for (const Case& c : {Case{2052, 1, false}, Case{2053, 1, false}, Case{2059, 1, false}, Case{0, 6, false},
                        Case{0, 7, false}, Case{0, 1, true}}) {
    item.name = u"merged";
    item.threatId = c.threatId;
    item.itemType = c.type;
    // One item serves all the passes; a settled mark left in place would stop the naming by
    // itself.
    item.bools.clear();
    if (c.settled) item.bools[kItemPropNamingSettled] = 1;
    CheckGameCheatCategory(&item);
    EXPECT_EQ(item.name, u"merged") << c.threatId << " " << c.type;
  }
}

// The cache test IsSystemOrWhiteFile (name, 0, 0) answers 0 for a system file's name and 1 for
// any other; the hijack is a DLL under a system file's name that is not the protected one.
TEST_F(FilterTest, LpkCheckMarksTheFirstRecord) {
  struct Case {
    std::u16string path;
    LONG level;
    bool sfc;
    HRESULT systemName;  // the cache test's answer
    bool marked;
  };
  const std::u16string system32 = WindowsDir() + u"\\System32\\";
  // The first two cases are marked although one lies in the system folder with S_FALSE and the
  // other is protected: for lpk.dll and usp10.dll level 30 is enough, 29 is not. The other names
  // need a level from 70 to 79, the dll extension, a folder in the path, no protection and S_OK.
  // E_FAIL does not count as a yes.
  for (const Case& c : {Case{system32 + u"lpk.dll", 30, false, S_FALSE, true},
                        Case{u"C:\\app\\USP10.DLL", 40, true, S_OK, true},
                        Case{u"C:\\app\\lpk.dll", 29, false, S_OK, false},
                        Case{u"C:\\app\\version.dll", 75, false, S_OK, true},
                        Case{u"C:\\app\\version.dll", 70, false, S_OK, true},
                        Case{u"C:\\app\\version.dll", 79, false, S_OK, true},
                        Case{u"C:\\app\\other.dll", 75, false, S_FALSE, false},
                        Case{u"C:\\app\\version.dll", 75, true, S_OK, false},
                        Case{u"C:\\app\\version.dll", 75, false, E_FAIL, false},
                        Case{u"C:\\app\\version.dll", 80, false, S_OK, false},
                        Case{u"C:\\app\\version.dll", 69, false, S_OK, false},
                        Case{u"C:\\app\\version.exe", 75, false, S_OK, false},
                        Case{u"nobackslash.dll", 75, false, S_OK, false}}) {
    DecisionItem one;
    DecisionFileInfo file;
    file.path = c.path;
    file.level = c.level;
    one.fileInfo = &file;
    EngineResultRecord* first = one.Add({21, 0x100, 2100, 1, 90, u"x"});
    services.sfcProtected = c.sfc;
    rules.whiteAnswer = c.systemName;
    EXPECT_EQ(CheckLpkHijack(&one, context), c.marked ? 1u : 0u)
        << std::string(c.path.begin(), c.path.end()) << " level " << c.level;
    EXPECT_EQ((first->extraFlags & kExtraLpkHijack) != 0, c.marked);
  }
  // Without rule functions there is nobody to answer the cache test, and the check gives 0 even at
  // level 75.
  owner.ruleFunc = nullptr;
  DecisionItem noRules;
  DecisionFileInfo file;
  file.path = u"C:\\app\\other.dll";
  file.level = 75;
  noRules.fileInfo = &file;
  EXPECT_EQ(CheckLpkHijack(&noRules, context), 0u);
}

// System32 and SysNative both count as the system folder, whatever the letter case, but the
// Windows folder itself does not. A bare file name and a null pointer answer false.
TEST_F(FilterTest, LpkOrUsp10OutsideTheSystemFolder) {
  const std::u16string windows = WindowsDir();
  EXPECT_FALSE(IsLpkOrUsp10OutsideSystemDir((windows + u"\\System32\\lpk.dll").c_str()));
  EXPECT_FALSE(IsLpkOrUsp10OutsideSystemDir((windows + u"\\SYSNATIVE\\usp10.dll").c_str()));
  EXPECT_TRUE(IsLpkOrUsp10OutsideSystemDir(u"C:\\game\\LPK.dll"));
  EXPECT_TRUE(IsLpkOrUsp10OutsideSystemDir((windows + u"\\lpk.dll").c_str()));
  EXPECT_FALSE(IsLpkOrUsp10OutsideSystemDir(u"C:\\game\\other.dll"));
  EXPECT_FALSE(IsLpkOrUsp10OutsideSystemDir(u"lpk.dll"));
  EXPECT_FALSE(IsLpkOrUsp10OutsideSystemDir(nullptr));
}

// SysNative is the alias through which a 32-bit process reaches the 64-bit system folder without
// being redirected.
TEST_F(FilterTest, SysnativeAliasKeepsOnlyTheFileName) {
  std::u16string twin;
  ASSERT_TRUE(PathSysnativeAlias(u"D:\\tools\\a.exe", twin));
  EXPECT_EQ(twin, WindowsDir() + u"\\SysNative\\a.exe") << "the test machine is 64-bit";
  EXPECT_FALSE(PathSysnativeAlias(nullptr, twin));
}

// The same on a 32-bit machine, where the system folder is System32 itself.
class NativeFilterTest : public FilterTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"machine", "wow64", "0"}}; }
  // Leaves the process-wide fact as the default 64-bit machine has it, for the tests after.
  void TearDown() override {
    // The setting is changed before Refresh, which reads it; in the other order the helper would
    // keep the 32-bit answer.
    winsim::test::SetMachineSetting("machine", "wow64", "1");
    CWow64Helper::Instance().Refresh();
    FilterTest::TearDown();
  }
};

TEST_F(NativeFilterTest, SysnativeAliasIsSystem32) {
  std::u16string twin;
  ASSERT_TRUE(PathSysnativeAlias(u"D:\\tools\\a.exe", twin));
  EXPECT_EQ(twin, WindowsDir() + u"\\System32\\a.exe");
}

class ProductFileTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    item.itemType = kItemTypeProductFile;
    product.path = u"C:\\Prog\\p.exe";
    item.enumItem = &product;
  }
  std::u16string Filled(const std::u16string& text, int copies) {
    std::u16string out = text;
    for (int i = 0; i < copies; ++i) out.replace(out.find(u"%s"), 2, u"");
    return out;
  }
  FakeEnumItem product;  // its texts answer the path for every flag: product name = the path
};

// Flag 0x2000 selects the not-original text. Its first part, with the product path put in,
// replaces the engine's name x.
TEST_F(ProductFileTest, AlteredProductFileIsNamedNotOriginal) {
  item.Add({21, 0x2000, 2100, 4, 90, u"x"});
  Merge();
  std::u16string name, description;
  SplitTwoPartText(LangTextNotOriginalFile, name, description);
  ASSERT_NE(name.find(u"%s"), std::u16string::npos);
  name.replace(name.find(u"%s"), 2, product.path);
  EXPECT_EQ(item.name, name);
  EXPECT_NE(item.description.find(product.path), std::u16string::npos);
}

// Flag 0x100 selects the extra-file text instead. Its second part becomes the description, but its
// first part does not displace the engine's name.
TEST_F(ProductFileTest, ExtraFileKeepsAnEarlierNameAndGetsTheDescription) {
  item.Add({21, 0x100, 2100, 4, 90, u"Kept"});
  Merge();
  EXPECT_EQ(item.name, u"Kept");
  std::u16string name, description;
  SplitTwoPartText(LangTextExtraFile, name, description);
  EXPECT_EQ(item.description, description);
  EXPECT_EQ(item.fixFlags, 0x100u);
}

// The flags go from 0x180 to 0x8080: 0x100 gives way to 0x8000, and 0x80 stays.
TEST_F(ProductFileTest, PopupSoftwareAsksForReplacement) {
  context.popupEngineAvailable = true;
  services.popupFinds = true;
  item.Add({21, 0x180, 2100, 4, 90, u"Kept"});
  Merge();
  EXPECT_EQ(item.fixFlags, 0x8080u);
  EXPECT_EQ(item.bools[kItemPropPopupSoftware], VARIANT_TRUE);
}

// Here 0x180 becomes 0x2100: 0x80 gives way to 0x2000, and 0x100 stays.
TEST_F(ProductFileTest, FileInfectorIsRepairedInPlaceAndNamed) {
  context.rhoLoaded = true;
  services.infector = u"Virus.Sality";
  item.Add({21, 0x180, 2100, 4, 90, u""});
  Merge();
  EXPECT_EQ(item.fixFlags, 0x2100u);
  EXPECT_EQ(item.bools[kItemPropProductAltered], VARIANT_TRUE);
  EXPECT_EQ(item.bools[kItemPropNamingSettled], 1);
  EXPECT_EQ(item.name.substr(item.name.size() - 14), u"(Virus.Sality)");
}

TEST_F(ProductFileTest, NoEnumerationItemNoProductVerdict) {
  item.enumItem = nullptr;
  item.Add({21, 0x2000, 2100, 4, 90, u"Engine"});
  Merge();
  EXPECT_EQ(item.name, u"Engine");
}

// The LPK check over the real rule functions: the cloud library names "version.dll" a system
// file, so a level-75 DLL of that name outside the protected set is marked; another name is not.
class LpkRealRulesTest : public CloudLibraryTest {
 protected:
  void SetUp() override {
    CloudLibraryTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // asked for here before the library is used.
    if (HasFatalFailure()) return;
    Set("systemfiles", "version.dll");
    rules_ = new CRuleFuncImp(&groups_);
    rules_->AddRef();
    ASSERT_EQ(rules_->LoadLibraries(library_.c_str(), u"C:\\cache\\fastcache2.hg"), 1u);
  }
  void TearDown() override {
    // This gives back the reference taken in SetUp while groups_, whose address the rule functions
    // were given, still exists.
    if (rules_ != nullptr) rules_->Release();
    CloudLibraryTest::TearDown();
  }
  CGroupManager groups_;
  CRuleFuncImp* rules_ = nullptr;
};

// Level 75 lies inside the 70 to 79 band and the path has a folder, so the two names differ just
// in what the real rule functions answer.
TEST_F(LpkRealRulesTest, ADllUnderASystemFileNameIsMarked) {
  CallLog log;
  ScriptedServices services(&log);
  DecisionOwner owner(&log);
  owner.ruleFunc = rules_;
  DecisionContext context;
  context.owner = &owner;
  context.services = &services;
  for (auto [name, marked] : {std::pair{u"version.dll", true}, std::pair{u"other.dll", false}}) {
    DecisionItem item;
    DecisionFileInfo file;
    file.path = std::u16string(u"C:\\app\\") + name;
    file.level = 75;
    item.fileInfo = &file;
    EngineResultRecord* first = item.Add({21, 0x100, 2100, 1, 90, u"x"});
    EXPECT_EQ(CheckLpkHijack(&item, context), marked ? 1u : 0u) << (marked ? "version.dll" : "other.dll");
    EXPECT_EQ((first->extraFlags & kExtraLpkHijack) != 0, marked);
  }
}

}  // namespace
}  // namespace pellan3::testing
