// The smart-decision engine as the controller sees it: its interface answers, options, item
// intake with the done report and states, the engine folder it loads its scanner from, the
// direct repair through it, and the external engine 11 it hands process items to.
#include <gtest/gtest.h>

#include "core/SelfModule.h"
#include "core/Wow64Helper.h"
#include "engines/ItemCategory.h"
#include "engines/PopupEngineClient.h"
#include "engines/SmartDecisionEngine.h"
#include "engines/VerdictMerge.h"
#include "engines/smart_decision_doubles.h"
#include "pellan3/ComPtr.h"
#include "pellan3/RemoveInfo.h"
#include "pellan3/ZorObjectFactory.h"
#include "repair/Quarantine.h"
#include "core/ModErrMgr.h"
#include "suite/engine11/engine11_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/security.h"
#include "winsim/sysdir.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// Checks CSmartDecisionEng from outside, by its return values, the state it reports and the traces
// it leaves in the doubles. The fixture builds the engine around scripted services, and each test
// attaches the owner itself through Init, so behaviour without an owner can be tested too. Later
// fixtures build on this one: the first loads the engine 11 library, the second adds an engine
// with its real services and the removal libraries. Teardown undoes this in reverse, and the
// engine's last Release must answer 0, so a leaked reference fails the test.
class DecisionEngineTest : public MachineTest {
 protected:
  DecisionEngineTest() : owner(&log) {}
  void SetUp() override {
    MachineTest::SetUp();
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    auto made = std::make_unique<ScriptedServices>(&log);
    // Taken before the move: the engine owns the services from the next line on, and this pointer
    // is good only while the engine lives.
    services = made.get();
    engine = CSmartDecisionEng::Create(std::move(made));
    ASSERT_NE(engine, nullptr);
  }
  void TearDown() override {
    // SetUp may have stopped at an assertion, so neither the engine nor the module can be taken
    // for granted here.
    if (engine != nullptr) {
      EXPECT_EQ(engine->Release(), 0u);
    }
    // The registered module is cleared before its library is freed, so that no stale handle stays
    // behind for the next test.
    SetSelfModule(nullptr);
    if (self_ != nullptr) FreeLibrary(self_);
    MachineTest::TearDown();
  }

  HMODULE self_ = nullptr;
  CallLog log;
  DecisionOwner owner;
  ScriptedServices* services = nullptr;
  CSmartDecisionEng* engine = nullptr;
};

TEST_F(DecisionEngineTest, InterfaceAnswers) {
  EXPECT_EQ(engine->GetEngineId(), 256u);
  EXPECT_EQ(std::u16string(engine->GetEngineName()), u"sd");
  CLSID classId{};
  EXPECT_EQ(engine->GetClassId(&classId), S_OK);
  EXPECT_EQ(classId, winsim::MakeGuid("{C21927DF-2AD7-4ECA-84E4-3464D7E012A2}"));
  EXPECT_EQ(engine->GetClassId(nullptr), E_INVALIDARG);
  winsim::Variant value;
  EXPECT_EQ(engine->GetProperty(501, value.get()), S_OK);
  EXPECT_EQ(value.type(), VT_UI4);
  EXPECT_EQ(value->ulVal, 0u);
  EXPECT_EQ(engine->GetProperty(500, value.out()), E_NOTIMPL);
  EXPECT_EQ(engine->GetProperty(501, nullptr), E_INVALIDARG);
  EXPECT_EQ(engine->SetProperty(501, value.get()), E_NOTIMPL);
  EXPECT_EQ(engine->GetPendingCount(), 0u);
  EXPECT_EQ(engine->Notify(kNotifyDropPending), S_OK);
  EXPECT_EQ(engine->Reserved13(0), S_OK);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(engine->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // The fixture holds one reference and the query added a second, so releasing it leaves 1.
  EXPECT_EQ(unknown->Release(), 1u);
  EXPECT_EQ(engine->QueryInterface(IID_IZorEngTask, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
  EXPECT_EQ(AsSmartDecisionEngine(engine), engine);
  EXPECT_EQ(AsSmartDecisionEngine(nullptr), nullptr);
}

TEST_F(DecisionEngineTest, FactoryEntryHandsOutOneReference) {
  void* object = nullptr;
  ASSERT_EQ(CreateSmartDecisionEngine(&object), S_OK);
  auto* made = static_cast<IEngineBase*>(object);
  EXPECT_EQ(made->GetEngineId(), 256u);
  // Zero on the first Release proves that the factory gave out exactly one reference.
  EXPECT_EQ(made->Release(), 0u);
  EXPECT_EQ(CreateSmartDecisionEngine(nullptr), E_INVALIDARG);
}

TEST_F(DecisionEngineTest, OptionsAndTheirEffect) {
  EXPECT_EQ(engine->SetOption(u"GENERIC.ScanFlag", u"3"), S_OK);
  // The answer is E_NOTIMPL, yet the option takes effect, as the empty judged list below shows.
  // The return value therefore does not tell this name from an unknown one.
  EXPECT_EQ(engine->SetOption(u"generic.xdquery.flag", u"1"), E_NOTIMPL);
  EXPECT_EQ(engine->SetOption(u"sd.other", u"1"), E_NOTIMPL);
  ASSERT_EQ(engine->Init(&owner), S_OK);
  // With the record-store query flag set the system-file test does not run.
  DecisionItem item;
  item.path = u"C:\\a.exe";
  // Engine 11, flags 0x8000, threat id 2007, kind 1, level 90. The same record is merged twice in
  // this test, with only the option changed in between.
  item.Add({11, 0x8000, 2007, 1, 90, u"Sys"});
  DWORD pending = 5;
  EXPECT_EQ(engine->AddItem(&item, &pending), S_OK);
  EXPECT_EQ(pending, 0u);
  EXPECT_TRUE(services->judged.empty());
  EXPECT_EQ(GetItemCategory(&item), 1u);
  EXPECT_EQ(engine->SetOption(u"generic.xdquery.flag", u"0"), E_NOTIMPL);
  EXPECT_EQ(engine->AddItem(&item, &pending), S_OK);
  // With the flag back at 0 the services are asked once. systemFiles is empty, so they say no, and
  // the category goes from 1 to 0.
  EXPECT_EQ(services->judged.size(), 1u);
  EXPECT_EQ(GetItemCategory(&item), 0u);
}

TEST_F(DecisionEngineTest, ItemsAreMergedAndReportedDone) {
  DWORD pending = 7;
  DecisionItem item;
  EXPECT_EQ(engine->AddItem(&item, &pending), 1) << "no owner yet";
  // Pending started at 7: it is set to 0 even when the item is refused.
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(engine->Init(nullptr), E_INVALIDARG);
  ASSERT_EQ(engine->Init(&owner), S_OK);
  EXPECT_EQ(engine->GetState(), kEngineNotInitialised) << "Init leaves the state";
  EXPECT_EQ(engine->AddItem(nullptr, &pending), 1);
  item.Add({21, 0x100, 2100, 1, 90, u"Virus"});
  EXPECT_EQ(engine->AddItem(&item, nullptr), S_OK);
  EXPECT_EQ(item.name, u"Virus");
  ASSERT_EQ(owner.done.size(), 1u);
  EXPECT_EQ(owner.done[0], std::make_pair(256u, static_cast<IDSScanResultItem*>(&item)));
  EXPECT_EQ(item.References(), 1u) << "the reference went with the done report";
  // The first item handled makes the engine ready; Init alone did not.
  EXPECT_EQ(engine->GetState(), kEngineReady);
}

TEST_F(DecisionEngineTest, StatesAroundBatchesAndCancel) {
  IDSScanResultItem* none[] = {nullptr};
  EXPECT_EQ(engine->ProcessBatch(0, none, 1), 1) << "no owner";
  ASSERT_EQ(engine->Init(&owner), S_OK);
  EXPECT_EQ(engine->ProcessBatch(0, nullptr, 1), 1);
  EXPECT_EQ(engine->ProcessBatch(0, none, 0), 1);
  // A null entry inside a batch is tolerated, while a null array or a count of 0 is refused.
  EXPECT_EQ(engine->ProcessBatch(0, none, 1), S_OK);
  EXPECT_EQ(engine->GetState(), kEngineReady);
  EXPECT_EQ(engine->Cancel(0), 3);
  EXPECT_EQ(engine->GetState(), kEngineCancelled);
  DecisionItem item;
  // Handling an item normally makes the engine ready, so this checks that a cancel is not undone
  // by later work.
  engine->AddItem(&item, nullptr);
  EXPECT_EQ(engine->GetState(), kEngineCancelled) << "cancelled stays against ready";
}

TEST_F(DecisionEngineTest, RhoScannerComesFromTheEngineFolder) {
  ASSERT_EQ(engine->Init(&owner), S_OK);
  ASSERT_EQ(services->rhoLoad.size(), 2u);
  const std::u16string deepscan = std::u16string(kDeepscanFolder) + u"\\";
  EXPECT_TRUE(winsim::EqualsNoCase(services->rhoLoad[0], std::u16string(kSuiteFolder) + u"\\"))
      << "without a rho folder: the folder above";
  EXPECT_TRUE(winsim::EqualsNoCase(services->rhoLoad[1], deepscan));

  // The folder appears between two Init calls, and the second result shows that the choice is made
  // anew on each Init. The list holds only the latest load, so index 0 is the new folder.
  ASSERT_TRUE(CreateDirectoryW((deepscan + u"rho").c_str(), nullptr));
  ASSERT_EQ(engine->Init(&owner), S_OK);
  EXPECT_TRUE(winsim::EqualsNoCase(services->rhoLoad[0], deepscan + u"rho\\"));
}

TEST_F(DecisionEngineTest, RepairAttemptIsProperty501AfterABatch) {
  RepairEngine e14(14, &log);
  owner.engines[14] = &e14;
  ScriptedRuleFunc rules;
  rules.groupAnswer = S_OK;
  owner.ruleFunc = &rules;
  ASSERT_EQ(engine->Init(&owner), S_OK);
  engine->SetOption(u"generic.scanflag", u"1");
  DecisionItem item;
  // Only the engine id and flags are given, so the threat id, kind and level are 0.
  item.Add({14, 0x80});
  IDSScanResultItem* items[] = {&item};
  EXPECT_EQ(engine->FixBatch(items, 1, 0), 1u);
  winsim::Variant value;
  // A fresh engine answers 0 for this property; after one batch it is 1.
  ASSERT_EQ(engine->GetProperty(501, value.get()), S_OK);
  EXPECT_EQ(value->ulVal, 1u);
  EXPECT_EQ(engine->Fix(&item), 1) << "the single repair with events";
  EXPECT_EQ(engine->Cancel(), 1u);
  EXPECT_EQ(engine->GetBatchStatus(), 0u);
}

TEST_F(DecisionEngineTest, CarriedOutFlagsAreKeptUnderTheSysNativeName) {
  // The helper is a single shared instance, so it is brought up to date with this test's machine
  // before any path is mapped.
  CWow64Helper::Instance().Refresh();  // the test machine is 64-bit
  RepairEngine e14(14, &log), e23(23, &log);
  owner.engines[14] = &e14;
  owner.engines[23] = &e23;
  ASSERT_EQ(engine->Init(&owner), S_OK);
  char16_t windows[260] = {};
  // The function returns the length it wrote, which becomes the length of the string; the buffer
  // needs no search for a terminator.
  const std::u16string windowsDir(windows, GetSystemWindowsDirectoryW(windows, 260));
  DecisionItem item;
  item.path = windowsDir + u"\\System32\\x.dll";
  item.Add({14, 0x2000});
  item.Add({23, 0x80});
  // The key says Sysnative while the item's path says System32, and the owner compares names
  // exactly, so the flag is found only if the engine translates the path. 0x2000 is the flag of
  // engine 14's record: that repair counts as carried out, and the log below shows only fix 23.
  owner.namedFlags[windowsDir + u"\\Sysnative\\x.dll"] = 0x2000;
  EXPECT_EQ(engine->Fix(&item), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"event 1", "event 10006", "fix 23", "event 2"}));
}

TEST_F(DecisionEngineTest, RepairsActAsTheLoggedOnUserWhenTheItemAsks) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token));
  owner.token = reinterpret_cast<ULONG_PTR>(token);
  RepairEngine e14(14, &log);
  DWORD impersonated = 0;
  // Sampled inside Fix, on the thread that repairs. Read after the call, the value would be 0 in
  // either case, because the engine has reverted by then.
  e14.beforeFix = [&] { impersonated = winsim::test::ImpersonatedProcessOfThisThread(); };
  owner.engines[14] = &e14;
  ASSERT_EQ(engine->Init(&owner), S_OK);
  DecisionItem item;
  item.Add({14, 0x80});
  EXPECT_EQ(engine->Fix(&item), 1);
  EXPECT_EQ(impersonated, 0u) << "the item did not ask";
  // The token was available to the first repair as well; this property alone makes the difference.
  item.bools[kItemPropAsLoggedOnUser] = VARIANT_TRUE;
  EXPECT_EQ(engine->Fix(&item), 1);
  EXPECT_NE(impersonated, 0u);
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), 0u) << "reverted after the repair";
  // The owner carried the token only as a number, so closing it is left to the test.
  CloseHandle(token);
}

TEST_F(DecisionEngineTest, PopupEngineIsThereOnlyWithItsLibrary) {
  EXPECT_FALSE(PopupEngineProbe());
  EXPECT_FALSE(PopupEngineQuery(u"C:\\a.exe"));
  ASSERT_FALSE(InstallSuiteFile("nagscan.dll", kDeepscanFolder).empty());
  EXPECT_TRUE(PopupEngineProbe());
  // The stand-in engine recognises files by a marker text.
  WriteHostFile("drive_c/nag.exe", "header NAG-POPUP trailer");
  WriteHostFile("drive_c/plain.exe", "nothing");
  EXPECT_TRUE(PopupEngineQuery(u"C:\\nag.exe"));
  EXPECT_FALSE(PopupEngineQuery(u"C:\\plain.exe"));
  EXPECT_FALSE(PopupEngineQuery(u"C:\\a.exe")) << "a missing file";
  winsim::test::SetMachineSetting("nagscan", "query", "0");
  EXPECT_FALSE(PopupEngineQuery(u"C:\\nag.exe")) << "a failing query";
  winsim::test::SetMachineSetting("nagscan", "init", "0");
  EXPECT_FALSE(PopupEngineQuery(u"C:\\nag.exe")) << "an engine that does not initialise";
  EXPECT_FALSE(PopupEngineQuery(nullptr));
  EXPECT_FALSE(PopupEngineQuery(std::u16string(1040, u'a').c_str())) << "too long for the record";
}

// The engine with its real services: no removal engine beside the library.
TEST_F(DecisionEngineTest, DefaultServicesWithoutDeepScanLibrary) {
  void* object = nullptr;
  ASSERT_EQ(CreateSmartDecisionEngine(&object), S_OK);
  ComPtr<IEngineBase> real(static_cast<IEngineBase*>(object));
  ASSERT_EQ(real->Init(&owner), S_OK);
  DecisionItem item;
  item.Add({14, 0x100});
  IDSScanResultItem* items[] = {&item};
  EXPECT_EQ(AsSmartDecisionEngine(real.Get())->FixBatch(items, 1, kFixBatchUseRemover), 0u);
  // The batch result 0 does not say why it failed; the reason is left as the error of the calling
  // thread, so it has to be read on the same thread.
  EXPECT_EQ(CDSModErrMgr::Instance().GetThreadError(nullptr), kErrNoRemovalEngine);
  EXPECT_EQ(real->Uninit(), S_OK);
}

// Adds a real engine 11 object, created through its library's export, to the scripted setup. It is
// not registered with the owner here; each test does that when it wants the decision engine to
// find it.
class Engine11Test : public DecisionEngineTest {
 protected:
  void SetUp() override {
    DecisionEngineTest::SetUp();
    const std::u16string path = InstallSuiteFile("Engine11.dll", kDeepscanFolder);
    ASSERT_FALSE(path.empty());
    module_ = LoadLibraryW(path.c_str());
    ASSERT_NE(module_, nullptr);
    auto create = reinterpret_cast<CreateZorObjectEntry>(GetProcAddress(module_, kCreateZorObjectName));
    ASSERT_NE(create, nullptr);
    void* object = nullptr;
    ASSERT_EQ(create(0, &kEngine11ClassId, &object), S_OK);
    engine11.Reset(static_cast<IEngineBase*>(object));
    CLSID other = kEngine11ClassId;
    // Flipping one bit of the class id is enough to make it unknown, so the export must compare
    // the id and not hand out its object for any request.
    other.Data1 ^= 1;
    EXPECT_EQ(create(0, &other, &object), E_NOTIMPL);
  }
  void TearDown() override {
    // Released before the library is freed, because the object's code lives there. The live count
    // that follows then has to be 0, or something still holds an engine 11 object.
    engine11.Reset();
    auto live = reinterpret_cast<Engine11LiveObjectsFunction>(GetProcAddress(module_, kEngine11LiveObjects));
    if (live != nullptr) {
      EXPECT_EQ(live(), 0u);
    }
    if (module_ != nullptr) FreeLibrary(module_);
    DecisionEngineTest::TearDown();
  }
  // The engine keeps its calls as one text with a line for each. An answer that is not a string
  // becomes an empty text, which then fails the caller's comparison.
  std::u16string Calls() {
    winsim::Variant value;
    EXPECT_EQ(engine11->GetProperty(kEngine11PropCalls, value.get()), S_OK);
    return value.type() == VT_BSTR ? std::u16string(value->bstrVal) : std::u16string();
  }
  HMODULE module_ = nullptr;
  ComPtr<IEngineBase> engine11;
};

TEST_F(Engine11Test, PropertiesFollowTheMachineSettings) {
  EXPECT_EQ(engine11->GetEngineId(), 11u);
  winsim::Variant value;
  ASSERT_EQ(engine11->GetProperty(500, value.get()), S_OK);
  EXPECT_EQ(value->boolVal, VARIANT_FALSE);
  // The engine object already exists, so the new answers below show that it reads the settings on
  // each request and not once at creation.
  winsim::test::SetMachineSetting("engine11", "busy", "1");
  winsim::test::SetMachineSetting("engine11", "queued", "3");
  winsim::test::SetMachineSetting("engine11", "stat", "9");
  ASSERT_EQ(engine11->GetProperty(500, value.out()), S_OK);
  EXPECT_EQ(value->boolVal, VARIANT_TRUE);
  ASSERT_EQ(engine11->GetProperty(501, value.out()), S_OK);
  EXPECT_EQ(value->ulVal, 3u);
  ASSERT_EQ(engine11->GetProperty(502, value.out()), S_OK);
  EXPECT_EQ(value->ulVal, 9u);
  EXPECT_EQ(engine11->GetProperty(503, value.out()), E_NOTIMPL);
}

TEST_F(Engine11Test, ProcessItemsAndFailedRepairsGoThroughEngine11) {
  owner.engines[11] = engine11.Get();
  ASSERT_EQ(engine->Init(&owner), S_OK);
  DecisionItem process;
  process.itemType = kItemTypeProcess;
  process.path = u"C:\\evil.exe";
  // 4 is unlike the usual 0 and 1, so seeing it as the batch result proves that engine 11's answer
  // is passed through unchanged.
  winsim::test::SetMachineSetting("engine11", "fix", "4");
  IDSScanResultItem* items[] = {&process};
  // The item has no engine record at all: its process type alone sends it to engine 11.
  EXPECT_EQ(engine->FixBatch(items, 1, 0), 4u);
  EXPECT_EQ(Calls(), u"Fix C:\\evil.exe\n");
  EXPECT_EQ(owner.EventCodes(), (std::vector<DWORD>{1, 2}));

  // A start-up entry whose engine-11 repair fails leaves the engine's error numbers.
  DecisionItem entry;
  entry.itemType = kItemTypeStartupEntry;
  entry.Add({11, 0x2});
  winsim::test::SetMachineSetting("engine11", "fix", "0");
  // The numbers come back separately: modeerror 77 becomes the thread's error and syserror 2 its
  // detail.
  winsim::test::SetMachineSetting("engine11", "error", "<syserror>2</syserror><modeerror>77</modeerror>");
  EXPECT_EQ(engine->Fix(&entry), 0);
  DWORD detail = 0;
  EXPECT_EQ(CDSModErrMgr::Instance().GetThreadError(&detail), 77u);
  EXPECT_EQ(detail, 2u);
}

TEST_F(Engine11Test, ReportItemHandsThePathToTheSink) {
  owner.engines[11] = engine11.Get();
  ASSERT_EQ(engine->Init(&owner), S_OK);
  DecisionItem item;
  item.path = u"C:\\a.exe";
  item.Add({11, 0x100});
  ScriptedRemover sink(&log);
  EXPECT_EQ(engine->ReportItem(&item, &sink), S_OK);
  EXPECT_EQ(sink.reported, (std::vector<std::u16string>{u"C:\\a.exe#0"}));
  // The call still reaches engine 11 and is logged a second time; its answer 5 comes out as
  // E_FAIL.
  winsim::test::SetMachineSetting("engine11", "report", "5");
  EXPECT_EQ(engine->ReportItem(&item, &sink), E_FAIL);
  EXPECT_EQ(Calls(), u"ReportItem C:\\a.exe\nReportItem C:\\a.exe\n");
}

// The whole road with the real services: the deep-scan library's removal engine quarantines what
// engine 11 reports into the store at the quarantine location, then engine 11 repairs; a threat
// 2027 item the host sends to the record store stays untouched.
class RemovalRoadTest : public Engine11Test {
 protected:
  void SetUp() override {
    Engine11Test::SetUp();
    ASSERT_FALSE(InstallSuiteFile("deepscan.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("ZorQuarant.dll", kDeepscanFolder).empty());
    void* object = nullptr;
    ASSERT_EQ(CreateSmartDecisionEngine(&object), S_OK);
    real.Reset(static_cast<IEngineBase*>(object));
    owner.engines[11] = engine11.Get();
    ASSERT_EQ(real->Init(&owner), S_OK);
  }
  void TearDown() override {
    // The engine has to go before the base teardown, which expects no live engine 11 objects and
    // then unloads their library.
    real.Reset();
    // The list is shared by the process, so entries loaded by this test are dropped before the
    // next one.
    ClearQuarantineList();
    Engine11Test::TearDown();
  }
  static bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
  ComPtr<IEngineBase> real;
};

TEST_F(RemovalRoadTest, BatchQuarantinesThenEngine11Repairs) {
  WriteHostFile("drive_c/bad/t.exe", "MZ bad");
  WriteHostFile("drive_c/bad/kept.exe", "MZ kept");
  DecisionItem bad, kept;
  bad.path = u"C:\\bad\\t.exe";
  bad.name = u"Trojan.T";
  SetItemCategory(&bad, 1);
  bad.Add({11, 0x100, 2001, 1, 90, u"Trojan.T"});
  kept.path = u"C:\\bad\\kept.exe";
  kept.threatId = 2027;
  kept.Add({11, 0x100, 2027, 1, 90, u"Ask"});
  // The answer is written into the object passed with the event, while the event is being
  // delivered; the engine reads it once NotifyEvent returns.
  owner.onEvent = [&](DWORD code, DWORD, LONG_PTR lparam) {
    if (code == kEventRemovalInfo) reinterpret_cast<IRemoveInfo*>(lparam)->SetState(kHostAnswerRecordStore);
  };
  CSmartDecisionEng* decision = AsSmartDecisionEngine(real.Get());
  decision->SetQuarantineLocation(u"C:\\Stores\\q");
  IDSScanResultItem* items[] = {&bad, &kept};
  // One batch splits in two: bad goes to the remover and on to engine 11, while kept, with threat
  // id 2027, is first put to the host.
  EXPECT_EQ(decision->FixBatch(items, 2, kFixBatchUseRemover), 1u);
  EXPECT_EQ(decision->GetBatchStatus(), 0u);
  EXPECT_FALSE(Exists(bad.path));
  EXPECT_TRUE(Exists(kept.path));
  EXPECT_EQ(owner.stored, (std::vector<IDSScanResultItem*>{&kept}));
  EXPECT_EQ(LoadQuarantineList(u"C:\\Stores\\q", u"zorsafe", nullptr), 1);
  // A single entry means that only t.exe was quarantined. The call text below agrees: engine 11
  // reported and repaired that file and never saw kept.exe.
  EXPECT_EQ(QuarantineListCount(), 1u);
  EXPECT_EQ(Calls(), u"ReportItem C:\\bad\\t.exe\nFix C:\\bad\\t.exe\n");
}

}  // namespace
}  // namespace pellan3::testing
