// The engine manager's list under the calls that reach it from other threads and from the engines
// themselves: look-ups on many threads while engines are listed and released, engines that look
// engines up from their Notify, SetOption and Uninit on the thread that called them, and a list
// that hands out nothing once released. The engines are a double owned by the test (never
// deleted on their last release), so a reference taken after the last release is seen rather
// than undefined.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/EngineMgr.h"
#include "support/engine_double.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"

namespace pellan3::testing {
namespace {

// An engine that runs a test's callback from Notify, SetOption and Uninit and keeps a log of what
// happened to it, shared by every engine of a test.
class CallbackEngine final : public EngineDouble {
 public:
  using Callback = std::function<void(CallbackEngine&)>;

  CallbackEngine(DWORD id, std::vector<std::string>* log, std::mutex* logLock)
      : id_(id), log_(log), logLock_(logLock) {}

  ULONG AddRef() override {
    if (references_.fetch_add(1) == 0) addedAfterLastRelease_ = true;
    return references_.load();
  }
  ULONG Release() override {
    const ULONG left = references_.fetch_sub(1) - 1;
    if (left == 0) Note("release " + std::to_string(id_));
    return left;
  }
  HRESULT Uninit() override {
    uninitialised_ = true;
    Note("uninit " + std::to_string(id_));
    if (onUninit) onUninit(*this);
    return static_cast<HRESULT>(id_);
  }
  HRESULT SetOption(LPCWSTR, LPCWSTR) override {
    if (onSetOption) onSetOption(*this);
    return S_OK;
  }
  DWORD GetPendingCount() override { return 1; }
  HRESULT Notify(DWORD) override {
    if (uninitialised_) notifiedAfterUninit_ = true;
    if (onNotify) onNotify(*this);
    return S_OK;
  }
  HRESULT GetClassId(CLSID* classId) override {
    if (classId == nullptr) return E_INVALIDARG;
    *classId = GUID_NULL;
    classId->Data1 = id_;
    return S_OK;
  }
  DWORD GetEngineId() override { return id_; }
  LPCWSTR GetEngineName() override { return u"zor.callback"; }

  void Note(const std::string& line) {
    std::lock_guard<std::mutex> guard(*logLock_);
    log_->push_back(line);
  }
  ULONG References() const { return references_.load(); }
  bool AddedAfterLastRelease() const { return addedAfterLastRelease_.load(); }
  bool NotifiedAfterUninit() const { return notifiedAfterUninit_.load(); }

  Callback onUninit;
  Callback onNotify;
  Callback onSetOption;

 private:
  const DWORD id_;
  std::vector<std::string>* log_;
  std::mutex* logLock_;
  std::atomic<ULONG> references_{1};
  std::atomic<bool> addedAfterLastRelease_{false};
  std::atomic<bool> uninitialised_{false};
  std::atomic<bool> notifiedAfterUninit_{false};
};

class EngineListThreadsTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_NE(InstallSelfModule(), nullptr);
  }
  // A new engine of `id` with the caller's reference (AddEngine takes it over).
  CallbackEngine* MakeEngine(DWORD id) {
    engines_.push_back(std::make_unique<CallbackEngine>(id, &log_, &logLock_));
    return engines_.back().get();
  }
  // The ids `mgr` finds among 1..last, each found engine's reference given back.
  static std::string FoundIds(const CEngineMgr& mgr, DWORD last) {
    std::string found;
    for (DWORD id = 1; id <= last; ++id) {
      IEngineBase* engine = nullptr;
      if (mgr.FindEngineById(id, &engine) != S_OK) continue;
      found += std::to_string(engine->GetEngineId());
      engine->Release();
    }
    return found;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(logLock_);
    return log_;
  }

  std::deque<std::unique_ptr<CallbackEngine>> engines_;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

TEST_F(EngineListThreadsTest, AnEngineLookingUpEnginesWhileReleasedFindsOnlyThoseNotReleasedYet) {
  CEngineMgr mgr;
  std::vector<std::string> seen;
  for (DWORD id = 1; id <= 3; ++id) {
    CallbackEngine* engine = MakeEngine(id);
    engine->onUninit = [&mgr, &seen](CallbackEngine& self) {
      seen.push_back(std::to_string(self.GetEngineId()) + ":" + FoundIds(mgr, 3));
    };
    ASSERT_EQ(mgr.AddEngine(engine), S_OK);
  }

  // Engines go in list order, each uninitialised and then released; the last one's answer.
  EXPECT_EQ(mgr.ReleaseAll(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:123", "2:23", "3:3"}));
  EXPECT_EQ(Log(), (std::vector<std::string>{"uninit 1", "release 1", "uninit 2", "release 2", "uninit 3",
                                             "release 3"}));
  for (const auto& engine : engines_) {
    EXPECT_FALSE(engine->AddedAfterLastRelease()) << engine->GetEngineId();
    EXPECT_EQ(engine->References(), 0u);
  }
  EXPECT_EQ(FoundIds(mgr, 3), "");
}

TEST_F(EngineListThreadsTest, EnginesCalledUnderTheListLookUpEnginesOnTheSameThread) {
  CEngineMgr mgr;
  std::vector<std::string> seen;
  auto lookUp = [&mgr, &seen](CallbackEngine& self) {
    seen.push_back(std::to_string(self.GetEngineId()) + ":" + FoundIds(mgr, 2));
  };
  for (DWORD id = 1; id <= 2; ++id) {
    CallbackEngine* engine = MakeEngine(id);
    engine->onNotify = lookUp;
    engine->onSetOption = lookUp;
    ASSERT_EQ(mgr.AddEngine(engine), S_OK);
  }

  // The monitor's tick: each engine's pending count (1) is summed.
  EXPECT_EQ(mgr.SumOverEngines(kNotifyTick), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:12", "2:12"}));
  seen.clear();
  EXPECT_EQ(mgr.SetOption(u"generic.level", u"1"), S_OK);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:12", "2:12"}));
  mgr.ReleaseAll();
}

TEST_F(EngineListThreadsTest, LookUpsOnManyThreadsWhileEnginesAreListedAndReleased) {
  constexpr DWORD kEngines = 24;
  constexpr int kLookUpThreads = 4;
  CEngineMgr mgr;
  for (DWORD id = 1; id <= kEngines; ++id) MakeEngine(id);

  std::atomic<bool> released{false};
  std::atomic<bool> foundAfterRelease{false};
  std::atomic<bool> foundAnother{false};
  std::atomic<int> looking{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kLookUpThreads; ++t) {
    threads.emplace_back([&, t] {
      looking.fetch_add(1);
      // Keep looking until a full round has been made after ReleaseAll returned.
      for (bool lastRound = false; !lastRound;) {
        lastRound = released.load();
        for (DWORD id = 1; id <= kEngines; ++id) {
          IEngineBase* engine = nullptr;
          if (mgr.FindEngineById(id, &engine) != S_OK) continue;
          if (lastRound) foundAfterRelease = true;
          if (engine->GetEngineId() != id) foundAnother = true;
          engine->Release();
        }
        // One thread is the monitor: it ticks every listed engine.
        if (t == 0) mgr.SumOverEngines(kNotifyTick);
      }
    });
  }
  while (looking.load() < kLookUpThreads) std::this_thread::yield();
  for (const auto& engine : engines_) {
    ASSERT_EQ(mgr.AddEngine(engine.get()), S_OK);
    std::this_thread::yield();
  }
  mgr.ReleaseAll();
  released = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(foundAfterRelease.load());
  EXPECT_FALSE(foundAnother.load());
  for (const auto& engine : engines_) {
    EXPECT_FALSE(engine->AddedAfterLastRelease()) << engine->GetEngineId();
    EXPECT_FALSE(engine->NotifiedAfterUninit()) << engine->GetEngineId();
    EXPECT_EQ(engine->References(), 0u) << engine->GetEngineId();
  }
  EXPECT_EQ(FoundIds(mgr, kEngines), "");
}

}  // namespace
}  // namespace pellan3::testing
