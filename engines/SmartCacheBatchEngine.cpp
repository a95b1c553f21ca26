/*
 * Runs the life cycle of a batch engine's smart cache handle, which it gets from the cloud owner.
 * Init opens and publishes the handle, AcquireBatch lets batches through only while there is one,
 * and Uninit withdraws and closes it. The handle is atomic, so it is swapped in a single step.
 */
#include "engines/SmartCacheBatchEngine.h"

#include "engines/CloudQueryOwner.h"
#include "report/SpyQuery.h"

namespace pellan3 {

HRESULT CSmartCacheBatchEngine::Init(IMainController* owner) {
  KeepOwner(owner);
  // Failure is recorded first, so the early return below needs no state change of its own.
  state_.Set(kEngineInitFailed);
  ICloudQueryOwner* cloudOwner = CloudOwner();
  SmartCacheHandle handle = 0;
  if (cloudOwner == nullptr || cloudOwner->OpenSmartCache(&handle) == 0 || handle == 0) return E_FAIL;
  CSpyQuery* client = cloudOwner->GetCloudClient();
  const SmartCacheHandle earlier = handle_.exchange(handle);
  if (client != nullptr) {
    if (earlier != 0) client->SmartCacheClose(earlier);
    client->SmartSetOption(handle, kSmartOptionQueryExtension, u".crx");
  }
  ClearBatchAge();
  state_.Set(kEngineReady);
  return S_OK;
}

HRESULT CSmartCacheBatchEngine::Uninit() {
  if (state_.Get() == kEngineNotInitialised) return S_OK;
  DropPending();
  // Swapping in 0 makes AcquireBatch refuse before the handle is closed, and lets just one caller
  // close it.
  const SmartCacheHandle handle = handle_.exchange(0);
  CSpyQuery* client = Client();
  if (handle != 0 && client != nullptr) {
    client->SmartNetQueryCancel(handle);
    client->SmartCacheClose(handle);
  }
  state_.Set(kEngineNotInitialised);
  return S_OK;
}

HRESULT CSmartCacheBatchEngine::Reset(IMainController* owner) {
  KeepOwner(owner);
  DropPending();
  ClearBatchAge();
  state_.Set(kEngineReady);
  CSpyQuery* client = Client();
  const SmartCacheHandle handle = handle_.load();
  if (client != nullptr && handle != 0) {
    static const DWORD kZero = 0;
    client->SmartSetOption(handle, kSmartOptionResetFileCache, &kZero);
  }
  return S_OK;
}

HRESULT CSmartCacheBatchEngine::Cancel(DWORD) {
  const SmartCacheHandle handle = handle_.load();
  if (handle != 0) {
    if (CSpyQuery* client = Client()) client->SmartNetQueryCancel(handle);
    // The handle is kept, so Reset can make the engine ready without opening another cache.
    state_.Set(kEngineCancelled);
  }
  return S_OK;
}

CCloudBatchEngine::BatchGate CSmartCacheBatchEngine::AcquireBatch(DWORD* batchId) {
  *batchId = 0;
  return handle_.load() != 0 ? BatchGate::kGo : BatchGate::kRefuse;
}

}  // namespace pellan3
