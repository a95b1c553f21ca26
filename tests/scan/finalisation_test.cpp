// Finalisation of an item in state 127, over the controller's real cloud binding (the cloud
// library's stand-in answers the record store): the record store clearing a detection (and
// threat 3009 keeping it), the review of the upload flag, the clearing of level-40 results in the
// merrow edition, and the hand-off of passed non-PE items to engine 256 instead of the host.
#include <gtest/gtest.h>

#include <optional>

#include "config/BlackWhiteRuleTypes.h"
#include "scan/scan_run_fixture.h"
#include "suite/deepscan/deepscan_control.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "support/checker_standin.h"
#include "support/item_doubles.h"

namespace pellan3::testing {
namespace {

// The record store knows kStored alone, because SetUp lists that path in its "xdfiles" setting.
// kUnknown exists on disk with the same two bytes, so a different outcome for the two comes from
// the path and not from the content.
constexpr char16_t kStored[] = u"C:\\work\\stored.exe";
constexpr char16_t kUnknown[] = u"C:\\work\\unknown.exe";

// What message 30 showed of the finished item.
struct Reported {
  // Counts the messages, while the fields below keep what the latest one showed. A count of 0
  // means that the host was never told, and the other fields are then only their defaults.
  DWORD count = 0;
  DWORD uploadFlag = 0;
  LONG threatLevel = 0;
  std::u16string threatClass;
  DWORD fixFlags = 0;
};

// The tests run no engine on their items. They build an item by hand, pass it to the controller as
// an engine would, and compare what the host callback copied into reported_.
class FinalisationTest : public ScanRunTest {
 protected:
  void SetUp() override {
    ScanRunTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failed base SetUp would
    // otherwise run on into the use of controller_ below.
    if (HasFatalFailure()) return;
    // The real binding, so the record store is the cloud library's.
    controller_->Release();
    // The base fixture's controller is given up and replaced before InitAndListen, so that the
    // pool sizes, the initialisation and the listening host all belong to the new one.
    controller_ = CMainController::Create();
    ASSERT_NE(controller_, nullptr);
    EngineTaskSettings pools;
    pools.highThreadCount = 2;
    pools.lowThreadCount = 2;
    controller_->SetTaskSettingsOverride(&pools);
    WriteHostFile("drive_c/work/stored.exe", "MZ");
    WriteHostFile("drive_c/work/unknown.exe", "MZ");
    winsim::test::SetMachineSetting("skycomm2", "xdfiles", winsim::Utf16ToUtf8(kStored));
    ASSERT_NO_FATAL_FAILURE(InitAndListen());
    // The values are copied while the message is being handled, so no test has to read the item
    // after it was finished. A null threat class is stored as an empty string, which lets the case
    // tables compare with u"".
    host_.onItem = [this](DWORD message, IDSScanResultItem* item) {
      if (message != ENGLIB_MSG_ITEM_FINISH) return;
      ++reported_.count;
      reported_.uploadFlag = item->GetFileInfo()->GetUploadFlag();
      reported_.threatLevel = item->GetThreatLevel();
      reported_.threatClass = item->GetThreatClass() != nullptr ? item->GetThreatClass() : u"";
      reported_.fixFlags = item->GetFixFlags();
    };
  }
  // Finishes `item` as an engine report does and answers what message 30 showed of it (count 0
  // when no message 30 came); the enumeration item gets every reference back.
  Reported Finish(IDSScanResultItem* item, FakeEnumItem& enumItem) {
    // reported_ outlives a call, so it is emptied first. Without this, a case in which no message
    // comes would show the values of the case before it.
    reported_ = Reported{};
    EXPECT_EQ(controller_->OnEngineItemDone(2, item), S_OK);
    // The one reference left is the test's own. A path through the controller that kept the item,
    // or released it once too often, fails here, whatever the host was shown.
    EXPECT_EQ(enumItem.References(), 1u);
    return reported_;
  }
  // A stand-in's control entry `name`, of this test's copy (a copy an earlier test of the process
  // loaded may still be loaded under the same file name).
  static FARPROC StandinControl(const char16_t* file, const char* name) {
    const std::u16string path = std::u16string(kDeepscanFolder) + u"\\" + file;
    HMODULE module = GetModuleHandleW(path.c_str());
    // Gives null both when the library is not loaded at that path and when it has no such export,
    // so callers must test the result before calling it.
    return module != nullptr ? GetProcAddress(module, name) : nullptr;
  }
  // The counter runs on across calls, so tests compare the values before and after. A library not
  // yet loaded counts as 0: if the first case makes the controller load and ask it, the readings
  // are 0 and then 1.
  static unsigned Skycomm2Calls(const char* name) {
    auto count = reinterpret_cast<Skycomm2StandinCallCountFunction>(
        StandinControl(u"skycomm2.dll", kSkycomm2StandinCallCount));
    return count != nullptr ? count(name) : 0;
  }
  Reported reported_;
};

// A level above 0 or a class alone is enough to count as a detection and have the store asked. The
// last case has threat id 7 but neither of them, so an id by itself does not lead to the question.
// Threat 3009 is sorted out before the store is asked, which is why its count stays the same
// although the path is stored.
TEST_F(FinalisationTest, TheRecordStoreClearsADetectionUnlessItsThreatIs3009) {
  struct Case {
    const char* name;
    const char16_t* path;
    DWORD threatId;
    LONG level;
    const char16_t* threatClass;
    LONG levelAfter;
    const char16_t* classAfter;
    bool asked;  // the record store was asked
  };
  const Case cases[] = {
      {"stored, detected", kStored, 7, 60, u"Trojan", 0, u"", true},
      {"stored, only a class", kStored, 7, 0, u"Trojan", 0, u"", true},
      {"stored, only a level", kStored, 7, 60, nullptr, 0, u"", true},
      {"stored, threat 3009", kStored, 3009, 60, u"Trojan", 60, u"Trojan", false},
      {"not stored", kUnknown, 7, 60, u"Trojan", 60, u"Trojan", true},
      {"stored, nothing detected", kStored, 7, 0, nullptr, 0, u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnumItem enumItem;
    enumItem.path = c.path;
    IDSScanResultItem* item = FinishedItem(enumItem);
    ASSERT_NE(item, nullptr);
    item->SetThreatId(c.threatId);
    item->SetThreatLevel(c.level);
    item->SetThreatClass(c.threatClass);
    // Read just before Finish, because the count still includes the questions of the earlier cases
    // in this loop.
    const unsigned asked = Skycomm2Calls(kSmartIsFileInXDExport);
    const Reported reported = Finish(item, enumItem);
    EXPECT_EQ(reported.count, 1u);
    EXPECT_EQ(reported.threatLevel, c.levelAfter);
    EXPECT_EQ(reported.threatClass, c.classAfter);
    EXPECT_EQ(Skycomm2Calls(kSmartIsFileInXDExport), asked + (c.asked ? 1 : 0));
  }
}

// Each case changes one condition of the review, and the flag is read from message 30, so the
// review must be over before the host is told.
TEST_F(FinalisationTest, TheUploadFlagReviewOfItemsOfNeitherUploadKind) {
  // The two files share the .crx ending and differ in their first bytes, "Cr24" against "PK". This
  // shows that the name alone does not make an extension package.
  WriteHostFile("drive_c/work/ext.crx", "Cr24 and the rest of a browser extension");
  WriteHostFile("drive_c/work/fake.crx", "PK not an extension");
  struct Case {
    const char* name;
    bool review;  // "generic.handleuploadflag"
    DWORD type;
    const char16_t* path;
    DWORD flag;
    LONG threatLevel;
    // The row names call this the mark. With flag 0x5 and a value of 1, the item keeps its flag
    // although its threat level is 0.
    DWORD value30;
    bool sampleWanted;  // property 14
    std::optional<LONG> snapshotLevel;  // the snapshot flag set, with this pre-snapshot level
    DWORD after;
  };
  // With the review on, a flag without bit 0x1 becomes 0, even when 0x2 and 0x4 are set (0x6 gives
  // 0). A detected item loses a bare 0x1 but keeps 0x3, and a type-1 item keeps even the bare 0x1.
  // For an extension package with a snapshot, the earlier level decides instead: 45 keeps 0x1 in
  // spite of the detection, while 50 clears 0x3 in spite of bit 0x2.
  const Case cases[] = {
      {"review off", false, 4, kUnknown, 0x3, 0, 0, false, std::nullopt, 0x3},
      {"no upload bit", true, 4, kUnknown, 0x6, 60, 1, false, std::nullopt, 0},
      {"sent upload flag", true, 4, kUnknown, 0x10001, 0, 0, false, std::nullopt, 0x10001},
      {"nothing found and no mark", true, 4, kUnknown, 0x1, 0, 0, false, std::nullopt, 0},
      {"sample wanted", true, 4, kUnknown, 0x1, 0, 0, true, std::nullopt, 0x1},
      {"detected", true, 4, kUnknown, 0x1, 60, 0, false, std::nullopt, 0},
      {"detected, protected by 0x2", true, 4, kUnknown, 0x3, 60, 0, false, std::nullopt, 0x3},
      {"marked, protected by 0x4", true, 4, kUnknown, 0x5, 0, 1, false, std::nullopt, 0x5},
      {"detected typed-source item", true, 1, kUnknown, 0x1, 60, 0, false, std::nullopt, 0x1},
      {"extension package before a snapshot level of 45", true, 4, u"C:\\work\\ext.CRX", 0x1, 60, 0, false, 45, 0x1},
      {"extension package before a snapshot level of 50", true, 4, u"C:\\work\\ext.crx", 0x3, 60, 0, false, 50, 0},
      {"no extension package", true, 4, u"C:\\work\\fake.crx", 0x3, 60, 0, false, 45, 0x3},
      {"extension package without a snapshot", true, 4, u"C:\\work\\ext.crx", 0x3, 60, 0, false, std::nullopt, 0x3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for both values in every case, since the controller and its options are shared by
    // the whole loop.
    controller_->SetOption(u"generic.handleuploadflag", c.review ? u"1" : u"0");
    // Declared before enumItem, which may point at it, so that it is destroyed after it.
    FakeAutorunItem source;
    source.position = 156;  // neither 9000 nor 9001
    FakeEnumItem enumItem;
    enumItem.itemType = c.type;
    enumItem.path = c.path;
    if (c.type == 1) enumItem.source = &source;
    IDSScanResultItem* item = FinishedItem(enumItem);
    ASSERT_NE(item, nullptr);
    item->SetThreatLevel(c.threatLevel);
    IFileInfo* info = item->GetFileInfo();
    info->SetUploadFlag(c.flag);
    info->SetValue30(c.value30);
    // An empty optional leaves both the snapshot flag and the level untouched, which is a
    // different case from a snapshot with a level of 0.
    if (c.snapshotLevel) {
      info->SetSnapshotFlag(1);
      info->SetOriginalLevel(*c.snapshotLevel);
    }
    if (c.sampleWanted) {
      winsim::Variant on = winsim::Variant::Bool(true);
      item->SetProperty(kItemPropSampleWanted, on.get());
    }
    const Reported reported = Finish(item, enumItem);
    EXPECT_EQ(reported.count, 1u);
    EXPECT_EQ(reported.uploadFlag, c.after);
  }
}

// Clearing needs three things together: the merrow edition, a security level of 40 and the switch
// at 0. Each of the last three rows breaks just one of them.
TEST_F(FinalisationTest, TheMerrowEditionClearsLevel40ResultsUnlessSwitchedOff) {
  struct Case {
    const char* name;
    bool merrow;
    const char* disable40safe;
    LONG securityLevel;
    bool cleared;
  };
  const Case cases[] = {
      {"merrow edition, level 40", true, "0", 40, true},
      {"merrow edition, level 41", true, "0", 41, false},
      {"merrow edition, switched off", true, "1", 40, false},
      {"other editions", false, "0", 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule types are one object for the process, so the edition found for the previous row has
    // to be dropped before the library and the settings are changed for this one.
    CBlackWhiteRuleTypes::ResetForTesting();
    const std::u16string library = std::u16string(kDeepscanFolder) + u"\\ZtEntInfo.dll";
    if (c.merrow) {
      ASSERT_NO_FATAL_FAILURE(InstallEnterpriseInfo(2));
    } else {
      // The rows before this one installed the library, so it has to go for the edition to read as
      // another one.
      DeleteFileW(library.c_str());
    }
    WriteOwnSettings(std::string("<disable40safe>") + c.disable40safe + "</disable40safe>");
    // Checks the edition before the item is finished, so that a wrong setup is not mistaken for a
    // wrong clearing decision.
    ASSERT_EQ(CBlackWhiteRuleTypes::Instance().IsMerrowEnterprise(), c.merrow ? 1 : 0);
    FakeEnumItem enumItem;
    enumItem.path = kUnknown;
    IDSScanResultItem* item = FinishedItem(enumItem);
    ASSERT_NE(item, nullptr);
    item->SetThreatLevel(60);
    item->SetThreatClass(u"Trojan");
    // Non-zero fix flags make it visible that clearing resets them together with the level and the
    // class.
    item->SetFixFlags(0x3);
    item->GetFileInfo()->SetSecLevel(c.securityLevel);
    const Reported reported = Finish(item, enumItem);
    EXPECT_EQ(reported.count, 1u);
    EXPECT_EQ(reported.threatLevel, c.cleared ? 0 : 60);
    EXPECT_EQ(reported.threatClass, c.cleared ? u"" : u"Trojan");
    EXPECT_EQ(reported.fixFlags, c.cleared ? 0u : 0x3u);
  }
}

// Both the threat id and a rule must fit for the hand-off: c.bat has threat 2016 but no rule, and
// d.js matches the .JS rule but has threat 2017, so both go to the host. The rules are written in
// capitals and the files in small letters, so the match ignores case.
TEST_F(FinalisationTest, PassedNonPeItemsGoToEngine256InsteadOfTheHost) {
  // Rule back values 1 and 0: the batch goes through the removal engine only with a back value.
  WriteOwnSettings(
      "<adnofile2><cdi><back>1</back><item pos=\"8\" cmp=\"1\">.JS</item></cdi>"
      "<cdi><back>0</back><item pos=\"8\" cmp=\"1\">.VBS</item></cdi></adnofile2>");
  // Done after the settings are written, so that rule types read earlier do not stay in use for
  // the scan.
  CBlackWhiteRuleTypes::ResetForTesting();
  ASSERT_NO_FATAL_FAILURE(ScanThroughTheDecisionEngine());
  // Batches begun by the removal engine.
  auto batches = [] {
    // Looked up again at each call, so the function also works before the library is loaded, when
    // it answers 0.
    auto count = reinterpret_cast<DeepscanStandinCallCountFunction>(
        StandinControl(u"deepscan.dll", "DeepscanStandinCallCount"));
    return count != nullptr ? count("Begin") : 0u;
  };
  struct Case {
    const char* name;
    DWORD threatId;
    const char16_t* file;
    bool toHost;
    bool throughRemover;
  };
  const Case cases[] = {
      {"threat 2016, rule with a back value", 2016, u"C:\\work\\a.js", false, true},
      {"threat 2057, rule without one", 2057, u"C:\\work\\b.vbs", false, false},
      {"no rule matches", 2016, u"C:\\work\\c.bat", true, false},
      {"another threat", 2017, u"C:\\work\\d.js", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first 8 characters are "C:\work\", so "C:\work\a.js" is written as "drive_c/work/a.js".
    // The text does not begin with "MZ", which makes it a non-PE file.
    WriteHostFile("drive_c/work/" + winsim::Utf16ToUtf8(std::u16string(c.file).substr(8)), "WScript.Echo(1)");
    FakeAutorunItem source;
    source.position = 156;
    source.filePath = c.file;
    FakeEnumItem enumItem;
    enumItem.itemType = 1;
    enumItem.path = c.file;
    enumItem.source = &source;
    IDSScanResultItem* item = FinishedItem(enumItem);
    ASSERT_NE(item, nullptr);
    item->SetThreatId(c.threatId);
    item->SetThreatLevel(60);
    item->SetThreatName(u"Script.Dropper");
    const unsigned before = batches();
    // Taken after FinishedItem and before Finish, so the item under test is still among the
    // pending ones and the count must fall by exactly one.
    const LONG pending = controller_->PendingCount();
    const Reported reported = Finish(item, enumItem);
    EXPECT_EQ(reported.count, c.toHost ? 1u : 0u);
    // There is no wait before this check, so a batch must have begun by the time the engine's
    // report returns.
    EXPECT_EQ(batches(), before + (c.throughRemover ? 1 : 0));
    EXPECT_EQ(controller_->PendingCount(), pending - 1);  // finished either way
    // The hand-off must let go of the autorun source as well, not only of the enumeration item
    // that Finish checks.
    EXPECT_EQ(source.References(), 1u);
  }
}

// The log is first written with one gray file, then loaded by a real scan, and after that single
// items carrying the same path and digests are finished against it.
TEST_F(FinalisationTest, AGrayEmpFileMetAgainIsMarkedInTheEmpLog) {
  const std::u16string sha1 = u"0123456789abcdef0123456789abcdef01234567";
  CEmpCloudLog::ForgetReported();
  FileRecord gray;
  gray.path = SysAllocString(u"C:\\work\\unknown.exe");
  std::fill(std::begin(gray.md5), std::end(gray.md5), BYTE{0x5A});
  gray.taggedDigests = SysAllocString((u"<sha1>" + sha1 + u"</sha1>").c_str());
  gray.securityLevel = 40;
  EmpRecord emp;
  emp.kernelPath = u"\\k\\unknown.exe";
  CEmpCloudLog::Write({&gray}, {&emp});
  // A scan with the checker at emp stage 3 loads the log and leaves the emp-run flag on.
  HMODULE checker = nullptr;
  zorsafechecker::State* state = LoadCheckerStandin(CheckerStandinFolder(), &checker);
  ASSERT_NE(state, nullptr);
  // Set before Start, because the scan itself has to meet this stage.
  state->empStage = 3;
  ASSERT_EQ(Start(u"C:\\work\\stored.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  // The scan is joined before the test reopens the log and changes it, so the two do not work on
  // it at once.
  controller_->StopAndJoinScan();
  ASSERT_TRUE(controller_->EmpLogOn());
  // Only a type-1 item of source kind 76 or 77 with a level of 30 to 69 marks it.
  const struct {
    DWORD position;
    LONG level;
    // Source kind 156 fails with a level that would do for kind 76. Levels 29 and 70 lie just
    // outside the range, and 69 is the highest that still marks.
    bool marks;
  } cases[] = {{156, 40, false}, {76, 29, false}, {77, 70, false}, {76, 40, true}, {77, 69, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.position << " " << c.level);
    CEmpCloudLog::ForgetReported();  // the scan's end reported it
    ASSERT_EQ(controller_->EmpLog().Open(true), 1u);  // unmarked again
    FakeAutorunItem source;
    source.position = c.position;
    FakeEnumItem enumItem;
    enumItem.itemType = 1;
    enumItem.path = kUnknown;
    enumItem.source = &source;
    IDSScanResultItem* item = FinishedItem(enumItem);
    ASSERT_NE(item, nullptr);
    IFileInfo* info = item->GetFileInfo();
    info->SetSecLevel(c.level);
    BYTE md5[16];
    std::fill(std::begin(md5), std::end(md5), BYTE{0x5A});
    // The MD5 bytes, the tagged SHA-1 and the path repeat those of the gray record, so the item
    // can be recognised as the logged file and only the kind and level decide.
    info->SetBytes(kDigestMd5, md5, 16);
    info->SetTaggedInfo((u"<sha1>" + sha1 + u"</sha1>").c_str());
    Finish(item, enumItem);
    // The size is asserted before element 0 is read, and it also shows that meeting the file again
    // adds no second entry.
    ASSERT_EQ(controller_->EmpLog().Snapshot().size(), 1u);
    EXPECT_EQ(controller_->EmpLog().Snapshot()[0].seen, c.marks ? 1u : 0u);
  }
  FreeLibrary(checker);
  // The reported list is static and would otherwise carry over into later tests of the same
  // process.
  CEmpCloudLog::ForgetReported();
}

}  // namespace
}  // namespace pellan3::testing
