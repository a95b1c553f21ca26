// The batching engines that own one smart-cache handle for their life (the cloud file query and
// the level-correction engines): the handle is opened at Init through the owner's cloud face,
// reset, cancelled and closed with the engine, and every batch goes out on it. Handle and state
// are atomics, so Init, Cancel and the batches may meet on different threads.
#pragma once

#include <atomic>

#include "engines/CloudBatchEngine.h"
#include "pellan3/CloudLibrary.h"
#include "winsim/types.h"

namespace pellan3 {

class CSmartCacheBatchEngine : public CCloudBatchEngine {
 public:
  // Keeps the owner and its cloud-query face (ICloudQueryOwner), opens the query handle through
  // it and sets option 105 ".crx" on it: S_OK, state 1. E_FAIL and state 4 when the owner is
  // null, lacks the face or no handle can be opened.
  HRESULT Init(IMainController* owner) override;
  // In state 0 nothing; else drops the pending items, cancels and closes the handle, state 0.
  HRESULT Uninit() override;
  // Keeps the (new) owner, drops the pending items, clears the batch age, state 1; with client and
  // handle sets handle option 103 to 0. S_OK.
  HRESULT Reset(IMainController* owner) override;
  // The shared cloud options ("generic.afdmode", "generic.offlinemode"): S_OK; others E_NOTIMPL.
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override { return SetSharedOption(name, value); }
  // With a handle: cancels its net query, state 3 (the handle stays). S_OK.
  HRESULT Cancel(DWORD batchId) override;

  // The single handle is the engine's for its life: a dropped batch gives nothing back.
  void OnBatchDropped(DWORD) override {}

  SmartCacheHandle QueryHandle() const { return handle_.load(); }

 protected:
  explicit CSmartCacheBatchEngine(const CloudBatchLimits& limits) : CCloudBatchEngine(limits) {}

 private:
  // kGo (batch id 0) with a query handle, kRefuse without.
  BatchGate AcquireBatch(DWORD* batchId) override;
  void ReleaseBatch(DWORD) override {}

  std::atomic<SmartCacheHandle> handle_{0};
};

}  // namespace pellan3
