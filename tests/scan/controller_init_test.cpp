// The controller's initialisation: each failing sibling gives its module error code on the
// calling thread (and none on another), its trace line, and leaves the controller in state 0; a
// full initialisation with the stand-ins installed, over the scripted cloud binding and over the
// default (real) one, its un-initialisation and the stop-and-join hook of Uninit and Release.
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "config/GroupManager.h"
#include "csppack/CspPackage.h"
#include "engines/CloudQueryOwner.h"
#include "engines/FileQueryEngine.h"
#include "report/SpyQuery.h"
#include "pkgsign/PackageWriter.h"
#include "core/ModErrMgr.h"
#include "scan/controller_doubles.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "winsim/environment.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/modulectl.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

DWORD ModErrOnOtherThread() {
  DWORD code = 1;
  std::thread([&code] { code = CDSModErrMgr::Instance().GetThreadError(nullptr); }).join();
  return code;
}

// The trace line of a failing step: module 8, operation 1, the error built from the code's low
// 16 bits (with "[se=...]" when a system error came along).
bool IsInitTrace(const std::u16string& line, HRESULT code) {
  const DWORD low = static_cast<DWORD>(code) & 0xFFFFu;
  const std::string text = winsim::Utf16ToUtf8(line);
  return text == "[md=8][op=1][e=" + std::to_string(0xE0210000u + low) + "]" ||
         text.rfind("[md=8][op=1][e=" + std::to_string(0xE0810000u + low) + "][se=", 0) == 0;
}

class ControllerInitTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    winsim::test::ResetCallCounts();
  }
  std::vector<std::u16string> TraceLines() {
    auto count = Control<StandinTraceCountFn>("StandinTraceCount");
    auto line = Control<StandinTraceLineFn>("StandinTraceLine");
    std::vector<std::u16string> lines;
    for (int i = 0; count != nullptr && i < count(); ++i) {
      std::u16string text(line(i, nullptr, 0), u'\0');
      line(i, text.data(), static_cast<int>(text.size() + 1));
      // Only the initialisation's own lines (module 8, operation 1).
      if (text.rfind(u"[md=8][op=1]", 0) == 0) lines.push_back(text);
    }
    return lines;
  }
  // The failed step's outcome: its code answered and recorded on this thread only (detail 0 when
  // `detailZero`), one trace line when `traced`, state 0.
  void ExpectFailedStep(CMainController* controller, HRESULT answered, HRESULT code, bool recorded, bool traced,
                        bool detailZero) {
    EXPECT_EQ(answered, code);
    EXPECT_EQ(controller->State(), kCtrlStateNone);
    DWORD detail = 99;
    EXPECT_EQ(CDSModErrMgr::Instance().GetThreadError(&detail), recorded ? static_cast<DWORD>(code) : 0u);
    if (recorded && detailZero) {
      EXPECT_EQ(detail, 0u);
    }
    EXPECT_EQ(ModErrOnOtherThread(), 0u);
    const auto lines = TraceLines();
    if (traced) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(IsInitTrace(lines[0], code)) << winsim::Utf16ToUtf8(lines[0]);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // Everything before a controller's Init: the settings loaded (they trace once per process), no
  // module error, an empty trace record.
  void ArmInit() {
    CBlackWhiteRuleTypes::Instance();
    CDSModErrMgr::Instance().SetThreadError(0, 0);
    Control<StandinResetFn>("StandinReset")();
  }
  // A signed package whose configuration lists no engine.
  void WriteEngineLessPackage() {
    std::string error;
    auto key = pkgsign::LoadBuildPackageKey(&error);
    ASSERT_TRUE(key) << error;
    const std::string xml = "<engcfg><generic_settings/><engines/></engcfg>";
    csppack::Bytes image;
    ASSERT_TRUE(csppack::BuildSignedArchive({{kEngCfgXmlMember, csppack::Bytes(xml.begin(), xml.end())},
                                             {kEngCfgBytecodeMember, csppack::Bytes{'B', 'C'}}},
                                            *key, &image, &error))
        << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/csp.sign", std::string(image.begin(), image.end()));
  }
};

struct FailureCase {
  const char* name;
  std::function<void()> arrange;
  HRESULT code;
  bool recorded;  // an out-of-memory result is not recorded
  bool traced;
  bool detailZero;
};

TEST_F(ControllerInitTest, EachFailingStepGivesItsCodeAndLeavesStateZero) {
  const FailureCase cases[] = {
      {"settings not loaded",
       [] {
         DeleteFileW((std::u16string(kDeepscanFolder) + u"\\" + kSettingsFileName).c_str());
         CBlackWhiteRuleTypes::ResetForTesting();
       },
       kInitSettingsNotLoaded, true, false, true},
      {"cloud library", [this] { cloud_->loadOk = false; }, kInitCloudLibraryNotBound, true,
       true, true},
      {"smart cache", [this] { cloud_->createOk = false; }, kInitSmartCacheOrQueryEngine, true,
       true, true},
      {"file query engine init", [this] { cloud_->engineInit = E_FAIL; },
       kInitSmartCacheOrQueryEngine, true, true, true},
      {"file query engine allocation", [this] { cloud_->engineMade = false; }, kInitOutOfMemory,
       false, false, true},
      {"no package", [] { DeleteFileW(kPackage.c_str()); }, kInitEngineConfig, true, true,
       false},
      {"no engine", [this] { WriteEngineLessPackage(); }, kInitEngineConfig, true, true, true},
      {"dispatch rules", [] { CMainController::SetDispatchInitFault(E_FAIL); },
       kInitDispatchRules, true, true, true},
      {"rule functions", [] { DeleteFileW((std::u16string(kDeepscanFolder) + u"\\skycomm2.dll").c_str()); },
       kInitRuleFuncNotBound, true, true, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW(kPackage.c_str());  // an earlier case may have replaced it
    ASSERT_NO_FATAL_FAILURE(InstallSiblings());
    WriteOwnSettings("");
    CBlackWhiteRuleTypes::ResetForTesting();
    *cloud_ = CloudScript{};
    CMainController::SetDispatchInitFault(S_OK);
    c.arrange();
    if (HasFatalFailure()) return;
    ArmInit();
    ExpectFailedStep(controller_, InitWith(kPackage), c.code, c.recorded, c.traced, c.detailZero);
    controller_->Uninit();
  }
}

TEST_F(ControllerInitTest, CloudLibraryComesFromTheDsPathFolder) {
  cloud_->loadOk = false;
  EXPECT_EQ(InitWith(kPackage), kInitCloudLibraryNotBound);
  ASSERT_EQ(cloud_->loads.size(), 1u);
  EXPECT_EQ(cloud_->loads[0], std::u16string(kDeepscanFolder) + u"\\skycomm2.dll");

  // An empty "zor.dspath" leaves the bare file name, which binds nothing.
  *cloud_ = CloudScript{};
  cloud_->loadOk = false;
  controller_->SetOption(u"zor.dspath", u"");
  EXPECT_EQ(InitWith(kPackage), kInitCloudLibraryNotBound);
  ASSERT_EQ(cloud_->loads.size(), 1u);
  EXPECT_EQ(cloud_->loads[0], u"skycomm2.dll");
}

// A controller over the default cloud binding (the real one), released at the end.
class DefaultCloudInitTest : public ControllerInitTest {
 protected:
  void SetUp() override {
    ControllerInitTest::SetUp();
    if (HasFatalFailure()) return;
    real_ = CMainController::Create();
    ASSERT_NE(real_, nullptr);
  }
  void TearDown() override {
    if (real_ != nullptr) {
      real_->Uninit();
      EXPECT_EQ(real_->Release(), 0u);
    }
    ControllerInitTest::TearDown();
  }
  HRESULT InitReal() {
    EngLibInitRecord record{0, kPackage.c_str()};
    return real_->Init(&record);
  }
  // A control export of the skycomm2.dll stand-in the controller bound.
  template <typename Function>
  Function SkyControl(const char* name) {
    CSpyQuery* client = real_->GetCloudClient();
    auto f = client != nullptr ? reinterpret_cast<Function>(GetProcAddress(client->Module(), name)) : nullptr;
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  unsigned OpenCaches() {
    auto open = SkyControl<Skycomm2StandinOpenHandlesFunction>(kSkycomm2StandinOpenHandles);
    return open != nullptr ? open(kSkycomm2HandleSmartCache) : 0;
  }

  CMainController* real_ = nullptr;
};

TEST_F(DefaultCloudInitTest, FullInitialisationThroughTheRealBinding) {
  EXPECT_EQ(real_->GetCloudClient(), nullptr);  // nothing bound before the cloud step
  ASSERT_NO_FATAL_FAILURE(InstallSiblings());
  ArmInit();
  ASSERT_EQ(InitReal(), S_OK);
  EXPECT_EQ(real_->State(), kCtrlStateReady);
  EXPECT_EQ(CDSModErrMgr::Instance().GetThreadError(nullptr), 0u);

  // The binding the engines query through: the "zor.dspath" library with every required export.
  CSpyQuery* client = real_->GetCloudClient();
  ASSERT_NE(client, nullptr);
  EXPECT_NE(client->Module(), nullptr);
  EXPECT_NE(client->Bound().smartNetQueryEx2, nullptr);
  EXPECT_NE(client->Bound().smartCacheQuery, nullptr);
  EXPECT_EQ(LoadedCloudLibraryPath(), std::u16string(kDeepscanFolder) + u"\\skycomm2.dll");
  // The library got the option blocks: the last one is 33 with the host's dword.
  Skycomm2StandinValues values{};
  ASSERT_TRUE(SkyControl<Skycomm2StandinLastValuesFunction>(kSkycomm2StandinLastValues)(kSetComOptionExport, &values));
  EXPECT_EQ(values.values[0], 33u);
  EXPECT_EQ(values.values[2], ProcessHostOptionBlocks().dwordOption);

  // The main smart cache and engine 1's own query handle, both open in the library.
  EXPECT_NE(real_->MainSmartCache(), 0u);
  IEngineBase* engine = nullptr;
  ASSERT_EQ(real_->GetEngine(kEngineIdQueryFile, &engine), S_OK);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetState(), kEngineReady);
  CLSID classId{};
  ASSERT_EQ(engine->GetClassId(&classId), S_OK);
  EXPECT_EQ(classId, kEngineTable[0].classId);
  auto* fileQuery = static_cast<CCloudQueryFile*>(engine);
  EXPECT_NE(fileQuery->QueryHandle(), 0u);
  EXPECT_NE(fileQuery->QueryHandle(), real_->MainSmartCache());
  engine->Release();
  const unsigned openAfterInit = OpenCaches();
  EXPECT_GE(openAfterInit, 2u);

  // Un-initialisation closes both (and the rule functions' own), leaving none open.
  EXPECT_EQ(real_->Uninit(), S_OK);
  EXPECT_EQ(real_->State(), kCtrlStateNone);
  EXPECT_EQ(real_->MainSmartCache(), 0u);
  EXPECT_EQ(OpenCaches(), 0u);
}

TEST_F(DefaultCloudInitTest, EngineOneFindsItsOwnersCloudQueryFace) {
  ASSERT_NO_FATAL_FAILURE(InstallSiblings());
  ASSERT_EQ(InitReal(), S_OK);
  IMainController* owner = real_;
  ICloudQueryOwner* face = CloudQueryOwnerOf(owner);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face, static_cast<ICloudQueryOwner*>(real_));
  EXPECT_EQ(face->GetCloudClient(), real_->GetCloudClient());
  // The face is kept without a reference: the count is the host's one.
  EXPECT_EQ(real_->AddRef(), 2u);
  EXPECT_EQ(real_->Release(), 1u);
  // Through the face the engine opens handles of its own.
  SmartCacheHandle handle = 0;
  ASSERT_EQ(face->OpenSmartCache(&handle), 1u);
  EXPECT_NE(handle, 0u);
  EXPECT_NE(handle, real_->MainSmartCache());
  real_->GetCloudClient()->SmartCacheClose(handle);
}

TEST_F(DefaultCloudInitTest, CloudLibraryFailuresThroughTheRealBinding) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    HRESULT code;
  };
  const std::u16string library = std::u16string(kDeepscanFolder) + u"\\skycomm2.dll";
  const Case cases[] = {
      {"skycomm2.dll missing", [&] { DeleteFileW(library.c_str()); }, kInitCloudLibraryNotBound},
      {"a required export missing",
       [] { winsim::test::SetModuleEntryHidden("skycomm2.dll", kSmartNetQueryExExport, true); },
       kInitCloudLibraryNotBound},
      {"the smart cache refused", [] { winsim::test::SetMachineSetting("skycomm2", "create", "0"); },
       kInitSmartCacheOrQueryEngine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(InstallSiblings());
    winsim::test::ClearHiddenModules();
    winsim::test::SetMachineSetting("skycomm2", "create", "1");
    c.arrange();
    ArmInit();
    ExpectFailedStep(real_, InitReal(), c.code, true, true, true);
    EXPECT_EQ(real_->MainSmartCache(), 0u);
    real_->Uninit();
  }
  // The library was bound and the block well formed: only the stand-in's switch refused it.
  winsim::test::ClearHiddenModules();
  winsim::test::SetMachineSetting("skycomm2", "create", "1");
  EXPECT_EQ(InitReal(), S_OK);
}

TEST_F(ControllerInitTest, DeepScanLibraryMissing) {
  if (CGroupManager::Instance().IsBound())
    GTEST_SKIP() << "the process-wide group manager was bound by an earlier test of this process";
  ASSERT_NO_FATAL_FAILURE(InstallSiblings());
  DeleteFileW((std::u16string(kDeepscanFolder) + u"\\deepscan.dll").c_str());
  CBlackWhiteRuleTypes::Instance();
  Control<StandinResetFn>("StandinReset")();
  EXPECT_EQ(InitWith(kPackage), kInitDeepScanLibrary);
  EXPECT_EQ(controller_->State(), kCtrlStateNone);
  DWORD detail = 9;
  EXPECT_EQ(CDSModErrMgr::Instance().GetThreadError(&detail), static_cast<DWORD>(kInitDeepScanLibrary));
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(ModErrOnOtherThread(), 0u);
  const auto lines = TraceLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsInitTrace(lines[0], kInitDeepScanLibrary));
}

TEST_F(ControllerInitTest, FullInitialisationAndUninitialisation) {
  ASSERT_NO_FATAL_FAILURE(InstallSiblings());
  // Message settings beside the host executable.
  WriteHostFile("drive_c/Program Files (x86)/ZorSuite/engsetting.ini",
                "[Msg]\r\nProgressInterval=250\r\nFindItem=1\r\nOneEngFinish=1\r\nItemFinish=0\r\n");
  // "windir" empty: restored from "systemroot" first.
  char16_t root[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(u"systemroot", root, MAX_PATH), 0u);
  SetEnvironmentVariableW(u"windir", u"");
  HostOptionBlocks& blocks = ProcessHostOptionBlocks();
  blocks.dwordOption = 77;

  ASSERT_EQ(InitWith(kPackage), S_OK);
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
  char16_t windir[MAX_PATH] = {};
  GetEnvironmentVariableW(u"windir", windir, MAX_PATH);
  EXPECT_EQ(std::u16string(windir), std::u16string(root));
  EXPECT_EQ(LoadedCloudLibraryPath(), std::u16string(kDeepscanFolder) + u"\\skycomm2.dll");

  // Option blocks: 1 (2068 bytes) and 33 (the dword); 32 only when a kind-4 block was given.
  ASSERT_EQ(cloud_->comOptions.size(), 2u);
  EXPECT_EQ(cloud_->comOptions[0].first, 1u);
  EXPECT_EQ(cloud_->comOptions[0].second.size(), ENGLIB_HOST_BLOCK_SIZE);
  EXPECT_EQ(cloud_->comOptions[1].first, 33u);
  DWORD dword = 0;
  std::memcpy(&dword, cloud_->comOptions[1].second.data(), sizeof dword);
  EXPECT_EQ(dword, 77u);
  blocks.dwordOption = 0;

  // The main smart cache: block from the options, then 101 = 1 and 15 = the non-PE switch.
  ASSERT_EQ(cloud_->creates.size(), 1u);
  EXPECT_EQ(cloud_->creates[0].size, kSmartCacheCreateBlockSize);
  EXPECT_EQ(std::u16string(cloud_->creates[0].product), u"zorsafe");
  EXPECT_EQ(std::u16string(cloud_->creates[0].component), u"nimbus_sweep");
  EXPECT_EQ(controller_->MainSmartCache(), 0x100u);
  bool saw101 = false;
  for (const auto& [handle, option, value] : cloud_->smartOptions) {
    if (option == 101) saw101 = handle == 0x100u && value == 1;
  }
  EXPECT_TRUE(saw101);

  // The file-query engine: initialised with this controller, registered as engine 1.
  EXPECT_EQ(cloud_->engine->inits, 1);
  EXPECT_EQ(cloud_->engine->owner, static_cast<IMainController*>(controller_));
  IEngineBase* engine = nullptr;
  ASSERT_EQ(controller_->GetEngine(kEngineIdQueryFile, &engine), S_OK);
  engine->Release();
  // The configuration's generic settings became options; the rule functions are bound.
  EXPECT_EQ(controller_->QueryOptionText(u"generic.version"), u"1");
  EXPECT_NE(controller_->GetRuleFunc(), nullptr);
  ASSERT_NE(controller_->EngineConfig(), nullptr);
  EXPECT_FALSE(controller_->EngineConfig()->Engines().empty());
  // The message settings of "engsetting.ini".
  EXPECT_EQ(controller_->ProgressInterval(), 250u);
  EXPECT_EQ(controller_->FindItemSwitch(), 1u);
  EXPECT_EQ(controller_->OneEngFinishSwitch(), 1u);
  EXPECT_EQ(controller_->ItemFinishSwitch(), 0u);

  EXPECT_EQ(controller_->Uninit(), S_OK);
  EXPECT_EQ(controller_->State(), kCtrlStateNone);
  EXPECT_TRUE(CMainController::IsStrongModeStop());
  EXPECT_EQ(controller_->GetRuleFunc(), nullptr);
  ASSERT_EQ(cloud_->closes.size(), 1u);
  EXPECT_EQ(cloud_->closes[0], 0x100u);
  EXPECT_EQ(cloud_->engine->uninits, 1);
  EXPECT_TRUE(cloud_->engine->destroyed);
  EXPECT_NE(controller_->GetEngine(kEngineIdQueryFile, &engine), S_OK);
}

TEST_F(ControllerInitTest, MessageSettingsDefaultWithoutTheFile) {
  ASSERT_NO_FATAL_FAILURE(InstallSiblings());
  ASSERT_EQ(InitWith(kPackage), S_OK);
  EXPECT_EQ(controller_->ProgressInterval(), 100u);
  EXPECT_EQ(controller_->FindItemSwitch(), 0u);
  EXPECT_EQ(controller_->OneEngFinishSwitch(), 0u);
  EXPECT_EQ(controller_->ItemFinishSwitch(), 1u);
}

TEST_F(ControllerInitTest, SecondInitAfterAFailureStartsAgainAndLeaksNothing) {
  ASSERT_NO_FATAL_FAILURE(InstallSiblings());
  CMainController::SetDispatchInitFault(E_FAIL);
  EXPECT_EQ(InitWith(kPackage), kInitDispatchRules);
  auto first = cloud_->engine;
  CMainController::SetDispatchInitFault(S_OK);
  cloud_->engine = std::make_shared<QueryEngineRecord>();
  EXPECT_EQ(InitWith(kPackage), S_OK);
  // The engine of the failed attempt was given back when the new one was made.
  EXPECT_TRUE(first->destroyed);
  EXPECT_EQ(cloud_->closes.size(), 1u);  // the first attempt's smart cache
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
}

TEST_F(ControllerInitTest, InterfaceIdentityAndReferenceCount) {
  IUnknown* unknown = nullptr;
  ASSERT_EQ(controller_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(static_cast<IMainController*>(controller_)));
  IMainController* main = nullptr;
  ASSERT_EQ(controller_->QueryInterface(IID_IMainController, reinterpret_cast<void**>(&main)), S_OK);
  EXPECT_EQ(main, static_cast<IMainController*>(controller_));
  ICloudQueryOwner* cloudFace = nullptr;
  ASSERT_EQ(controller_->QueryInterface(IID_ICloudQueryOwner, reinterpret_cast<void**>(&cloudFace)), S_OK);
  EXPECT_EQ(cloudFace, static_cast<ICloudQueryOwner*>(controller_));
  EXPECT_EQ(cloudFace->Release(), 3u);
  // The scripted binding has no client to hand out.
  EXPECT_EQ(cloudFace->GetCloudClient(), nullptr);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(controller_->QueryInterface(IID_IZorEnumerator, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(controller_->QueryInterface(IID_IMainController, nullptr), E_POINTER);
  EXPECT_EQ(main->Release(), 2u);
  EXPECT_EQ(unknown->Release(), 1u);
  IZorEnumCallback* callback = nullptr;
  EXPECT_EQ(controller_->GetEnumCallback(&callback), S_OK);
  EXPECT_EQ(callback, static_cast<IZorEnumCallback*>(controller_));
  EXPECT_EQ(controller_->GetEnumCallback(nullptr), E_INVALIDARG);
  EXPECT_EQ(controller_->Reserved8(5), S_OK);
}

TEST_F(ControllerInitTest, StatesOfPauseResumeAndStopWithoutAScanThread) {
  ASSERT_NO_FATAL_FAILURE(InstallSiblings());
  ASSERT_EQ(InitWith(kPackage), S_OK);
  // Ready: pause and resume change nothing.
  controller_->Pause();
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
  controller_->Resume();
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
  controller_->Stop();
  EXPECT_EQ(controller_->State(), kCtrlStateStopping);
  EXPECT_EQ(controller_->Mode(), kCtrlModeNone);
  // Uninit and Release call the stop-and-join hook, which has no thread to wait for.
  controller_->StopAndJoinScan();
  EXPECT_EQ(controller_->Uninit(), S_OK);
  EXPECT_EQ(controller_->State(), kCtrlStateNone);
}

}  // namespace
}  // namespace pellan3::testing
