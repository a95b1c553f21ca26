// Doubles of the controller tests: a cloud binding whose every step can fail, the file-query
// engine it hands out (heap-allocated, freed by its last Release, with a record of its calls
// that outlives it and, when the test wants, its own answers to AddItem and Notify; it also serves
// as an engine of another id), and a fixture with a settings file and a host callback recorder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "config/settings_test_support.h"
#include "scan/MainController.h"
#include "support/engine_double.h"
#include "support/suite_install.h"
#include "winsim/file.h"
#include "winsim/utf.h"

namespace pellan3::testing {

struct QueryEngineRecord {
  int inits = 0;
  int uninits = 0;
  bool destroyed = false;
  IMainController* owner = nullptr;
  DWORD engineId = kEngineIdQueryFile;
  // When set, AddItem hands the item here and answers what it answers; otherwise it takes nothing
  // (1, pending 0). Notify hands its code to onNotify when that is set.
  std::function<HRESULT(IDSScanResultItem*, DWORD* pending)> onAdd;
  std::function<void(DWORD)> onNotify;
};

class FakeQueryEngine final : public EngineDouble {
 public:
  FakeQueryEngine(std::shared_ptr<QueryEngineRecord> record, HRESULT initResult)
      : record_(std::move(record)), initResult_(initResult) {}
  ~FakeQueryEngine() { record_->destroyed = true; }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Init(IMainController* owner) override {
    ++record_->inits;
    record_->owner = owner;
    return initResult_;
  }
  HRESULT Uninit() override {
    ++record_->uninits;
    return S_OK;
  }
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override {
    if (pending != nullptr) *pending = 0;
    return record_->onAdd ? record_->onAdd(item, pending) : 1;
  }
  HRESULT Notify(DWORD code) override {
    if (record_->onNotify) record_->onNotify(code);
    return S_OK;
  }
  HRESULT GetClassId(CLSID* classId) override {
    if (classId == nullptr) return E_INVALIDARG;
    *classId = kEngineTable[0].classId;
    return S_OK;
  }
  DWORD GetEngineId() override { return record_->engineId; }
  LPCWSTR GetEngineName() override { return u"zor.queryfile"; }

 private:
  std::shared_ptr<QueryEngineRecord> record_;
  HRESULT initResult_;
  ULONG refs_ = 1;
};

// What the fake cloud binding was asked, and how it answers.
struct CloudScript {
  bool loadOk = true;
  bool createOk = true;
  bool engineMade = true;
  HRESULT engineInit = S_OK;
  DWORD recordStoreOption = 0;  // the main handle's option 2
  // Record.
  std::vector<std::u16string> loads;
  std::vector<std::pair<DWORD, std::vector<BYTE>>> comOptions;
  std::vector<SmartCacheCreateBlock> creates;
  std::vector<std::tuple<SmartCacheHandle, DWORD, DWORD>> smartOptions;
  std::vector<SmartCacheHandle> closes;
  std::shared_ptr<QueryEngineRecord> engine = std::make_shared<QueryEngineRecord>();
  SmartCacheHandle nextHandle = 0x100;
};

class FakeCloud final : public IControllerCloud {
 public:
  explicit FakeCloud(std::shared_ptr<CloudScript> script) : s_(std::move(script)) {}
  bool Load(LPCWSTR path) override {
    s_->loads.emplace_back(path != nullptr ? path : u"");
    return s_->loadOk;
  }
  void SetComOption(DWORD option, const void* value, DWORD size) override {
    const BYTE* bytes = static_cast<const BYTE*>(value);
    s_->comOptions.emplace_back(option, std::vector<BYTE>(bytes, bytes + size));
  }
  SmartCacheHandle SmartCacheCreate(const SmartCacheCreateBlock& block) override {
    s_->creates.push_back(block);
    return s_->createOk ? s_->nextHandle++ : 0;
  }
  void SmartSetOption(SmartCacheHandle cache, DWORD option, DWORD value) override {
    s_->smartOptions.emplace_back(cache, option, value);
  }
  DWORD SmartGetOption(SmartCacheHandle, DWORD option) override { return option == 2 ? s_->recordStoreOption : 0; }
  void SmartCacheClose(SmartCacheHandle cache) override { s_->closes.push_back(cache); }
  IEngineBase* CreateFileQueryEngine() override {
    return s_->engineMade ? new FakeQueryEngine(s_->engine, s_->engineInit) : nullptr;
  }

 private:
  std::shared_ptr<CloudScript> s_;
};

// The host callback's record.
struct HostMessage {
  DWORD message;
  DWORD wparam;
  LONG_PTR lparam;
};
struct HostRecorder {
  std::mutex lock;
  std::vector<HostMessage> messages;
  DWORD answer = 7;
  static uint32_t Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context) {
    auto* self = reinterpret_cast<HostRecorder*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->messages.push_back({message, wparam, lparam});
    return self->answer;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return messages.size();
  }
};

inline const std::u16string kPackage = std::u16string(kDeepscanFolder) + u"\\csp.sign";

// A machine with the base library bound and a settings file beside the library; a controller
// over the fake cloud binding.
class ControllerTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    CMainController::SetDispatchInitFault(S_OK);
    CMainController::SetStrongModeStop(false);
    WriteOwnSettings("");
    controller_ = CMainController::Create(std::make_unique<FakeCloud>(cloud_));
    ASSERT_NE(controller_, nullptr);
  }
  void TearDown() override {
    if (controller_ != nullptr) {
      controller_->Uninit();
      controller_->Release();
    }
    CMainController::SetDispatchInitFault(S_OK);
    SettingsTest::TearDown();
  }
  // Everything a full initialisation binds. A file already there is left alone: copying over a
  // module that is loaded would change its mapped image.
  void InstallSiblings() {
    for (const char* file : {"skycomm2.dll", "deepscan.dll", "scriptenv.dll", "csp.sign"}) {
      const std::u16string path = std::u16string(kDeepscanFolder) + u"\\" + winsim::Utf8ToUtf16(file);
      if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
      ASSERT_FALSE(InstallSuiteFile(file, kDeepscanFolder).empty()) << file;
    }
  }
  HRESULT InitWith(const std::u16string& package) {
    EngLibInitRecord record{0, package.c_str()};
    return controller_->Init(&record);
  }
  void Record(HostRecorder& recorder) {
    controller_->SetCallback(&HostRecorder::Callback, reinterpret_cast<uintptr_t>(&recorder));
  }

  std::shared_ptr<CloudScript> cloud_ = std::make_shared<CloudScript>();
  CMainController* controller_ = nullptr;
};

}  // namespace pellan3::testing
