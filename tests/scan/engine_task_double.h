// An engine task double for the task queue and task manager tests: it lives on the test's stack,
// counts references from 1 with atomic counts (queues hand it between threads), counts its runs
// and cancels, runs an optional body and, when given one, answers property 1 (the number of
// items it carries) as VT_UI4. Every call is thread-safe.
#pragma once

#include <atomic>
#include <functional>

#include "pellan3/EngineBase.h"

namespace pellan3::testing {

class EngineTaskDouble final : public IZorEngTask {
 public:
  explicit EngineTaskDouble(DWORD engineId = 1, std::function<HRESULT()> body = {})
      : engineId_(engineId), body_(std::move(body)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IZorEngTask) return E_NOINTERFACE;
    *object = static_cast<IZorEngTask*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (id != 1 || items_ < 0 || value == nullptr) return E_NOTIMPL;
    value->vt = VT_UI4;
    value->ulVal = static_cast<ULONG>(items_);
    return S_OK;
  }
  void SetItemCount(DWORD items) { items_ = static_cast<long long>(items); }
  DWORD GetEngineId() override { return engineId_; }
  DWORD GetBatchId() override { return 0; }
  HRESULT Run() override {
    ++runs_;
    return body_ ? body_() : S_OK;
  }
  HRESULT Cancel() override {
    ++cancels_;
    return S_OK;
  }

  ULONG References() const { return references_.load(); }
  int Runs() const { return runs_.load(); }
  int Cancels() const { return cancels_.load(); }

 private:
  const DWORD engineId_;
  const std::function<HRESULT()> body_;
  std::atomic<long long> items_{-1};  // -1: property 1 is not answered
  std::atomic<ULONG> references_{1};
  std::atomic<int> runs_{0};
  std::atomic<int> cancels_{0};
};

}  // namespace pellan3::testing
