// A scan over targets as a host sees it: a controller initialised with a package whose engines and
// enumerator come from TestEngine.dll and whose script routes every item through two answering
// engines; the host messages in order, stop, pause and resume from another thread, a refused
// second start, items whose dispatch fails, items whose message 30 is off, and the plain scan.
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include "core/LocalisedTexts.h"
#include "csppack/CspPackage.h"
#include "pkgsign/PackageWriter.h"
#include "scan/controller_doubles.h"
#include "suite/testengine/testengine_control.h"
#include "winsim/module.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

constexpr char kEngineA[] = "{6A1F0C4E-2B7D-4E19-9C3A-5D8E7F601A21}";
constexpr char kEngineB[] = "{6A1F0C4E-2B7D-4E19-9C3A-5D8E7F601A22}";
constexpr char kEnumerator[] = "{6A1F0C4E-2B7D-4E19-9C3A-5D8E7F601A23}";
constexpr DWORD kEngineIdA = 30;
constexpr DWORD kEngineIdB = 31;
constexpr DWORD kEnumeratorId = 60;
constexpr DWORD kRuleRoute = 9001;
constexpr DWORD kRuleBroken = 9002;

// Every item goes to engine 30, then 31, then back to the controller finished.
constexpr char kScript[] = R"(
function Route(item, ctrl)
  local state = ds.GetScanItemState(item)
  if state == 0 then
    ds.SetScanItemState(item, 1)
    ds.EngScan(item, 30, ctrl)
  elseif state == 1 then
    ds.SetScanItemState(item, 2)
    ds.EngScan(item, 31, ctrl)
  else
    ds.SetScanItemState(item, 127)
    ds.MainCtrlGiveBack(item, 0, ctrl)
  end
end
function Broken(item, ctrl)
  error("no engine for this item")
end
)";

std::string PackageXml() {
  std::string xml = "<engcfg><generic_settings><param name=\"generic.version\" value=\"1\"/></generic_settings><engines>";
  for (const auto& [id, clsid, desc] : {std::tuple{kEngineIdA, kEngineA, "Test engine"}, {kEngineIdB, kEngineB, "Second one"}}) {
    xml += "<engine id=\"" + std::to_string(id) + "\" clsid=\"" + clsid +
           "\" module=\".\\TestEngine.dll\" name=\"test" + std::to_string(id) + "\" desc=\"" + desc + "\"/>";
  }
  xml += std::string("</engines><enumorators><enumorator id=\"60\" clsid=\"") + kEnumerator +
         "\" name=\"list\" desc=\"List\" plugin=\".\\TestEngine.dll\"/></enumorators><dispatchrules>"
         "<rule id=\"9001\" priority=\"1\" disp=\"Route\" engineset=\"31,30\"/>"
         "<rule id=\"9002\" priority=\"1\" disp=\"Broken\" engineset=\"30\"/>"
         "</dispatchrules></engcfg>";
  return xml;
}

// What the host callback saw; message 30 items are released as a host does.
struct ScanHost {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<HostMessage> messages;
  std::vector<std::u16string> stageTexts;
  std::vector<std::u16string> foundPaths;
  bool finished = false;
  std::function<void(DWORD)> onMessage;  // runs outside the lock, on the calling thread

  static uint32_t Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context) {
    auto* self = reinterpret_cast<ScanHost*>(context);
    {
      std::lock_guard<std::mutex> hold(self->lock);
      self->messages.push_back({message, wparam, lparam});
      if (message == ENGLIB_MSG_STAGE) self->stageTexts.emplace_back(reinterpret_cast<const char16_t*>(lparam));
      if (message == ENGLIB_MSG_FIND_ITEM) self->foundPaths.emplace_back(reinterpret_cast<IDSScanResultItem*>(lparam)->GetPath());
      if (message == ENGLIB_MSG_SCAN_FINISHED) self->finished = true;
    }
    if (message == ENGLIB_MSG_ITEM_FINISH) reinterpret_cast<IDSScanResultItem*>(lparam)->Release();
    if (self->onMessage) self->onMessage(message);
    self->changed.notify_all();
    return 0;
  }
  bool WaitFinished(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, [this] { return finished; });
  }
  bool WaitCount(DWORD message, std::size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return CountLocked(message) >= count; });
  }
  std::size_t Count(DWORD message) {
    std::lock_guard<std::mutex> hold(lock);
    return CountLocked(message);
  }
  std::vector<HostMessage> Messages() {
    std::lock_guard<std::mutex> hold(lock);
    return messages;
  }

 private:
  std::size_t CountLocked(DWORD message) const {
    std::size_t n = 0;
    for (const HostMessage& m : messages) n += m.message == message ? 1 : 0;
    return n;
  }
};

class ScanRunTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InstallSiblings());
    ASSERT_FALSE(InstallSuiteFile("TestEngine.dll", kDeepscanFolder).empty());
    for (const char* engine : {kEngineA, kEngineB}) {
      winsim::test::SetMachineSetting("testengine", std::string(engine) + ".id",
                                      std::to_string(engine == kEngineA ? kEngineIdA : kEngineIdB));
      winsim::test::SetMachineSetting("testengine", std::string(engine) + ".answer", "1");
    }
    winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".enumtype", std::to_string(kEnumeratorId));
    WriteMessageSettings("OneEngFinish=1\r\n");
    WritePackage();
    EngineTaskSettings pools;
    pools.highThreadCount = 2;
    pools.lowThreadCount = 2;
    controller_->SetTaskSettingsOverride(&pools);
  }
  void WriteMessageSettings(const std::string& lines) {
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/engsetting.ini", "[Msg]\r\n" + lines);
  }
  void WritePackage() {
    std::string error;
    auto key = pkgsign::LoadBuildPackageKey(&error);
    ASSERT_TRUE(key) << error;
    const std::string xml = PackageXml();
    csppack::Bytes image;
    ASSERT_TRUE(csppack::BuildEngineConfigPackage(csppack::Bytes(xml.begin(), xml.end()),
                                                  csppack::Bytes(std::begin(kScript), std::end(kScript) - 1), *key,
                                                  &image, &error))
        << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/scanrun.sign", std::string(image.begin(), image.end()));
  }
  void InitAndListen() {
    ASSERT_EQ(InitWith(std::u16string(kDeepscanFolder) + u"\\scanrun.sign"), S_OK);
    controller_->SetCallback(&ScanHost::Callback, reinterpret_cast<uintptr_t>(&host_));
  }
  // Starts a scan of the list enumerator over `paths` ('|'-separated) with rule `rule`.
  HRESULT Start(const std::u16string& paths, DWORD rule = kRuleRoute) {
    content_ = paths;
    target_.size = kScanTargetMinimumSize;
    target_.enumeratorId = kEnumeratorId;
    target_.dispatchId = rule;
    target_.dataSize = static_cast<DWORD>(content_.size() * sizeof(char16_t));
    target_.data = content_.c_str();
    const ScanTargetRecord* records[] = {&target_};
    return controller_->StartScanWithTargets(records, 1);
  }
  unsigned LiveTestObjects() {
    HMODULE module = GetModuleHandleW(u"TestEngine.dll");
    auto live = reinterpret_cast<TestEngineLiveObjectsFunction>(GetProcAddress(module, kTestEngineLiveObjects));
    return live != nullptr ? live() : 0;
  }
  std::u16string EngineRecord(DWORD engineId, DWORD property) {
    IEngineBase* engine = nullptr;
    if (controller_->GetEngine(engineId, &engine) != S_OK) return u"<none>";
    winsim::Variant value;
    engine->GetProperty(property, value.out());
    engine->Release();
    return value.type() == VT_BSTR ? std::u16string(value->bstrVal) : u"";
  }

  ScanHost host_;
  std::u16string content_;
  ScanTargetRecord target_{};
};

std::vector<DWORD> Positions(const std::vector<HostMessage>& messages, DWORD message) {
  std::vector<DWORD> at;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].message == message) at.push_back(static_cast<DWORD>(i));
  }
  return at;
}

TEST_F(ScanRunTest, MessagesOfAScanOverTargetsInOrder) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.dll|C:\\c.txt"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  const auto messages = host_.Messages();
  // The stage texts of message 200 in order.
  const std::vector<std::u16string> stages{GetLangText().GetString(12153), GetLangText().GetString(12154),
                                           GetLangText().GetString(12156)};
  EXPECT_EQ(host_.stageTexts, stages);
  // 51 then 52 once per engine, in engine order, before the first item.
  std::vector<std::pair<DWORD, DWORD>> engineMessages;
  for (const HostMessage& m : messages) {
    if (m.message == ENGLIB_MSG_ENGINES_CREATED || m.message == ENGLIB_MSG_ENGINES_CREATED_2)
      engineMessages.emplace_back(m.message, m.wparam);
  }
  const std::vector<std::pair<DWORD, DWORD>> expectedEngines{
      {51, kEngineIdA}, {52, kEngineIdA}, {51, kEngineIdB}, {52, kEngineIdB}};
  EXPECT_EQ(engineMessages, expectedEngines);
  const auto found = Positions(messages, ENGLIB_MSG_FIND_ITEM);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_GT(found.front(), Positions(messages, ENGLIB_MSG_ENGINES_CREATED_2).back());
  EXPECT_EQ(host_.foundPaths, (std::vector<std::u16string>{u"C:\\a.exe", u"C:\\b.dll", u"C:\\c.txt"}));
  // Per item: message 5 from engine 30, from 31 and from the script's give-back (engine 0), each
  // after the item's message 2, then message 30 once.
  for (DWORD at : found) {
    const LONG_PTR item = messages[at].lparam;
    std::vector<DWORD> reporters;
    std::size_t finishes = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].lparam != item) continue;
      if (messages[i].message == ENGLIB_MSG_ONE_ENGINE_FINISH) {
        EXPECT_GT(i, at);
        reporters.push_back(messages[i].wparam);
      }
      if (messages[i].message == ENGLIB_MSG_ITEM_FINISH) ++finishes;
    }
    EXPECT_EQ(reporters, (std::vector<DWORD>{kEngineIdA, kEngineIdB, 0}));
    EXPECT_EQ(finishes, 1u);
  }
  // 40 last, with the final state; the enumerator's start and finish notices (message 11).
  EXPECT_EQ(messages.back().message, ENGLIB_MSG_SCAN_FINISHED);
  EXPECT_EQ(messages.back().wparam, static_cast<DWORD>(kCtrlStateFinished));
  EXPECT_EQ(Positions(messages, ENGLIB_MSG_ENUMERATOR_MANAGER).size(), 2u);
  EXPECT_EQ(controller_->State(), kCtrlStateFinished);
  EXPECT_EQ(controller_->FoundCount(), 3u);
  EXPECT_EQ(controller_->PendingCount(), 0);
  EXPECT_EQ(controller_->FinishedCount(), 3);
  // Every item and task is gone; the two engines stay for the next scan.
  controller_->StopAndJoinScan();
  EXPECT_EQ(LiveTestObjects(), 2u);
  // Each engine was told to flush when the enumeration ended.
  EXPECT_NE(EngineRecord(kEngineIdA, kTestEnginePropNotifies).find(u"2\n"), std::u16string::npos);
}

TEST_F(ScanRunTest, ScanNumbersCountUpFrom1001InTheProcess) {
  // The counter starts at 1000 in a process; earlier tests of this process may have scanned.
  const DWORD before = CMainController::LastScanNumber();
  EXPECT_GE(before, 1000u);
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(controller_->ScanNumber(), before + 1);
  if (before == 1000) {
    EXPECT_EQ(controller_->ScanNumber(), 1001u);
  }
  controller_->StopAndJoinScan();
  host_.finished = false;
  ASSERT_EQ(Start(u"C:\\b.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(controller_->ScanNumber(), before + 2);
  controller_->StopAndJoinScan();
}

TEST_F(ScanRunTest, TargetRecordShorterThanItsNativeSizeIsRefused) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ScanTargetRecord good{kScanTargetMinimumSize, kEnumeratorId, kRuleRoute, 0, nullptr};
  ScanTargetRecord shortRecord = good;
  shortRecord.size = kScanTargetMinimumSize - 1;
  const ScanTargetRecord* records[] = {&good, &shortRecord};
  EXPECT_EQ(static_cast<DWORD>(controller_->StartScanWithTargets(records, 2)), 0xE081000Cu);
  const ScanTargetRecord* missing[] = {&good, nullptr};
  EXPECT_EQ(controller_->StartScanWithTargets(missing, 2), kBadTargetRecord);
  EXPECT_FALSE(controller_->HasScanThread());
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_SCAN_FINISHED), 0u);
}

TEST_F(ScanRunTest, StopRightAfterTheStartEndsWith41AndReady) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.exe"), S_OK);
  controller_->Stop();
  ASSERT_TRUE(host_.WaitFinished());
  const auto messages = host_.Messages();
  EXPECT_EQ(messages.back().message, ENGLIB_MSG_SCAN_FINISHED);
  EXPECT_EQ(messages.back().wparam, static_cast<DWORD>(kCtrlStateStopping));
  controller_->StopAndJoinScan();
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
  EXPECT_EQ(Positions(messages, ENGLIB_MSG_SCAN_FINISHED).size(), 1u);
}

TEST_F(ScanRunTest, StopDuringEnumerationDropsPendingWorkAndAcceptsTheNextStart) {
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".block", "1");
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.exe"), S_OK);
  ASSERT_TRUE(host_.WaitCount(ENGLIB_MSG_ENUMERATOR_MANAGER, 1));
  // A second start while the scan runs is refused without effect.
  const DWORD number = controller_->ScanNumber();
  EXPECT_EQ(Start(u"C:\\other.exe"), S_OK);
  EXPECT_EQ(controller_->ScanNumber(), number);
  EXPECT_EQ(controller_->StartScan(), S_OK);
  std::thread stopper([this] { controller_->Stop(); });
  stopper.join();
  ASSERT_TRUE(host_.WaitFinished());
  controller_->StopAndJoinScan();
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateStopping));
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
  EXPECT_EQ(Positions(host_.Messages(), ENGLIB_MSG_SCAN_FINISHED).size(), 1u);
  // The engines were told to drop pending work.
  EXPECT_NE(EngineRecord(kEngineIdA, kTestEnginePropNotifies).find(u"4\n"), std::u16string::npos);
  // Nothing of the stopped scan is left behind: only the engines live on.
  EXPECT_EQ(LiveTestObjects(), 2u);
  // The controller takes the next scan.
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".block", "0");
  host_.finished = false;
  ASSERT_EQ(Start(u"C:\\again.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
}

TEST_F(ScanRunTest, PauseAndResumeFromAnotherThreadHoldAndReleaseTheScan) {
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".count", "40");
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  std::atomic<bool> paused{false};
  host_.onMessage = [&](DWORD message) {
    // The first found item pauses the scan from the host's own thread.
    if (message == ENGLIB_MSG_FIND_ITEM && !paused.exchange(true)) {
      std::thread([this] { controller_->Pause(); }).join();
    }
  };
  ASSERT_EQ(Start(u""), S_OK);
  ASSERT_TRUE(host_.WaitCount(ENGLIB_MSG_FIND_ITEM, 1));
  // While paused, intake and host messages hold: the count stops growing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(controller_->State(), kCtrlStatePaused);
  const std::size_t held = host_.Messages().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host_.Messages().size(), held);
  EXPECT_LT(host_.Count(ENGLIB_MSG_FIND_ITEM), 40u);
  std::thread([this] { controller_->Resume(); }).join();
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Count(ENGLIB_MSG_FIND_ITEM), 40u);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_ITEM_FINISH), 40u);
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
}

TEST_F(ScanRunTest, ItemsWhoseDispatchFailsAreFinished) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.exe", kRuleBroken), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
  EXPECT_EQ(controller_->FoundCount(), 2u);
  EXPECT_EQ(controller_->PendingCount(), 0);
  EXPECT_EQ(controller_->FinishedCount(), 2);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_ITEM_FINISH), 0u);
  controller_->StopAndJoinScan();
  EXPECT_EQ(LiveTestObjects(), 1u);  // the rule's one engine; both items are gone
}

TEST_F(ScanRunTest, ItemsWithMessage30OffAreStillReleased) {
  WriteMessageSettings("ItemFinish=0\r\n");
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.exe|C:\\c.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Count(ENGLIB_MSG_ITEM_FINISH), 0u);
  EXPECT_EQ(controller_->FinishedCount(), 3);
  controller_->StopAndJoinScan();
  EXPECT_EQ(LiveTestObjects(), 2u);
}

TEST_F(ScanRunTest, PlainScanStatesAndItsStop) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(controller_->StartScan(), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  auto messages = host_.Messages();
  EXPECT_EQ(messages.back().message, ENGLIB_MSG_SCAN_FINISHED);
  EXPECT_EQ(messages.back().wparam, static_cast<DWORD>(kCtrlStateFinished));
  // The two passes report their ends (151, then 121).
  ASSERT_EQ(Positions(messages, 151).size(), 1u);
  ASSERT_EQ(Positions(messages, 121).size(), 1u);
  EXPECT_LT(Positions(messages, 151)[0], Positions(messages, 121)[0]);
  controller_->StopAndJoinScan();
  EXPECT_EQ(controller_->State(), kCtrlStateFinished);
  // A stopped plain scan stays at 41.
  host_.finished = false;
  ASSERT_EQ(controller_->StartScan(), S_OK);
  controller_->Stop();
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateStopping));
  controller_->StopAndJoinScan();
  EXPECT_EQ(controller_->State(), kCtrlStateStopping);
}

TEST_F(ScanRunTest, EngineDescriptionSizeProtocol) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  // "Second one" has ten characters.
  char16_t buffer[32] = {};
  DWORD size = 10;
  EXPECT_EQ(static_cast<DWORD>(controller_->GetEngineDesc(kEngineIdB, buffer, &size)), 0x8007007Au);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(controller_->GetEngineDesc(kEngineIdB, buffer, &size), S_OK);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(std::u16string(buffer), u"Second one");
  EXPECT_EQ(controller_->GetEngineDesc(kEngineIdB, nullptr, &size), E_INVALIDARG);
  EXPECT_NE(controller_->GetEngineDesc(77, buffer, &size), S_OK);
}

}  // namespace
}  // namespace pellan3::testing
