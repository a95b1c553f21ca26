// The scan-run tests' fixture: a controller initialised with the test engine module's scan
// configuration (suite/testengine/testengine_package.h), and a host callback that records what it
// sees and releases each finished item as a host does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <tuple>

#include "scan/controller_doubles.h"
#include "suite/testengine/testengine_control.h"
#include "suite/testengine/testengine_package.h"
#include "winsim/module.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {

// What the host callback saw; message 30 items are released as a host does.
struct ScanHost {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<HostMessage> messages;
  // Per message: the item's path for the item messages (2, 5, 30), else empty. Items are known by
  // their paths: a finished item's memory may hold the next one.
  std::vector<std::u16string> itemPaths;
  std::vector<std::u16string> stageTexts;
  std::vector<std::u16string> foundPaths;
  bool finished = false;
  std::function<void(DWORD)> onMessage;  // runs outside the lock, on the calling thread
  // Runs for messages 2 and 30 with their item, before a finished item is released.
  std::function<void(DWORD, IDSScanResultItem*)> onItem;

  static uint32_t Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context) {
    auto* self = reinterpret_cast<ScanHost*>(context);
    {
      std::lock_guard<std::mutex> hold(self->lock);
      self->messages.push_back({message, wparam, lparam});
      const bool itemMessage = message == ENGLIB_MSG_FIND_ITEM || message == ENGLIB_MSG_ONE_ENGINE_FINISH ||
                               message == ENGLIB_MSG_ITEM_FINISH;
      self->itemPaths.emplace_back(itemMessage ? reinterpret_cast<IDSScanResultItem*>(lparam)->GetPath() : u"");
      if (message == ENGLIB_MSG_STAGE) self->stageTexts.emplace_back(reinterpret_cast<const char16_t*>(lparam));
      if (message == ENGLIB_MSG_FIND_ITEM) self->foundPaths.emplace_back(reinterpret_cast<IDSScanResultItem*>(lparam)->GetPath());
      if (message == ENGLIB_MSG_SCAN_FINISHED) self->finished = true;
    }
    if ((message == ENGLIB_MSG_FIND_ITEM || message == ENGLIB_MSG_ITEM_FINISH) && self->onItem)
      self->onItem(message, reinterpret_cast<IDSScanResultItem*>(lparam));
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
  std::vector<std::u16string> ItemPaths() {
    std::lock_guard<std::mutex> hold(lock);
    return itemPaths;
  }

 private:
  std::size_t CountLocked(DWORD message) const {
    std::size_t n = 0;
    for (const HostMessage& m : messages) n += m.message == message ? 1 : 0;
    return n;
  }
};

inline bool ResultBoolProperty(IDSScanResultItem* item, DWORD id) {
  winsim::Variant value;
  return item->GetProperty(id, value.out()) == S_OK && value.type() == VT_BOOL && value->boolVal != VARIANT_FALSE;
}

// What message 2 shows of a new item.
struct FoundItemView {
  bool asLoggedOnUser = false;  // property 12
  bool noRedirection = false;   // property 23
  DWORD itemFlags = 0;
  DWORD dispatchId = 0;

  static FoundItemView Of(IDSScanResultItem* item) {
    FoundItemView view;
    view.asLoggedOnUser = ResultBoolProperty(item, kItemPropAsLoggedOnUser);
    view.noRedirection = ResultBoolProperty(item, kItemPropNoRedirection);
    view.itemFlags = item->GetFileInfo()->GetItemFlags();
    view.dispatchId = item->GetDispatchId();
    return view;
  }
};

class ScanRunTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InstallSiblings());
    ASSERT_FALSE(InstallSuiteFile("TestEngine.dll", kDeepscanFolder).empty());
    ArmTestScanModules();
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
    std::string image;
    std::string error;
    ASSERT_TRUE(BuildTestScanPackage(&image, &error)) << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/scanrun.sign", image);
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
  // A scan whose rule reaches engine 256 (the library's smart-decision engine) leaves that engine
  // with the controller, for the direct hand-overs outside a scan.
  void ScanThroughTheDecisionEngine() {
    WriteHostFile("drive_c/work/infected.exe", "MZ");
    ASSERT_EQ(Start(u"C:\\work\\infected.exe", kRuleRouteToDecision), S_OK);
    ASSERT_TRUE(host_.WaitFinished());
    controller_->StopAndJoinScan();
    IEngineBase* engine = nullptr;
    ASSERT_EQ(controller_->GetEngine(256, &engine), S_OK);
    ASSERT_NE(engine, nullptr);
    engine->Release();
  }
  // A result item over `enumItem` (a reference of its own is handed over) as engines and scripts
  // make them, in state 127; null when it cannot be made.
  IDSScanResultItem* FinishedItem(IZorEnumItem& enumItem) {
    enumItem.AddRef();
    IDSScanResultItem* item = nullptr;
    EXPECT_EQ(controller_->CreateScanResultItem(&enumItem, 0, &item), S_OK);
    if (item != nullptr) item->SetState(kItemStateDone);
    return item;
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

}  // namespace pellan3::testing
