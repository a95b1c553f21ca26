// The cloud model engine (engine 16; it reports the name "zor.apk"): batches of items (10 at
// once, or after 5,000 ms) go to the cloud model service through its own model query client,
// initialised at the first batch; answered levels become item levels and engine result records.
// Its own binding of the cloud communication library, with one smart-cache handle, asks about
// large files so their samples carry the large-file fields.
// AddItem and Flush take the pending-list lock; the model client's initialisation and queries run
// under the query lock on task workers; Cancel may come from any thread.
#pragma once

#include <atomic>
#include <string>

#include "engines/CloudBatchEngine.h"
#include "engines/VyxScan2.h"
#include "report/SpyQuery.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr CloudBatchLimits kCloudVyxLimits{10, 5000, 0, false};
inline constexpr DWORD kCloudVyxThreatId = 2044;
inline constexpr DWORD kItemPropModelAnswerValue = 18;  // VT_I4
inline constexpr DWORD kItemPropModelAnswered = 26;     // VT_BOOL
// Files above this size (or whose 32-bit size reads negative) get the large-file query.
inline constexpr LONG kCloudVyxLargeFileSize = 104857600;

// "||" between fields when `text` is not empty, then key ":" value.
void AppendSampleField(std::u16string* text, std::u16string_view key, std::u16string_view value);

class CCloudVYXEngine final : public CCloudBatchEngine {
 public:
  static CCloudVYXEngine* Create();

  // Keeps the owner, clears the client-initialised mark, the cancel flag and the age, state 1,
  // and opens the engine's own smart cache (a failure leaves no handle). S_OK.
  HRESULT Init(IMainController* owner) override;
  // Unless in state 0: state 0, drops the pending items, cancels the client, closes the cache.
  HRESULT Uninit() override;
  // Keeps the owner; clears the offline switch, the cancel flag and the age; state 1. S_OK.
  HRESULT Reset(IMainController* owner) override;
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override;
  // 1 without owner or item; *pending 0; 0 offline; 1 once the client failed to initialise or
  // for an item without file information; else kept: 0 when a flush handed a task over, else 1.
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // 0 when answered, else 1; every item is reported.
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  // The first call sets the cancel flag and cancels the client's transfer. S_OK.
  HRESULT Cancel(DWORD batchId) override;
  HRESULT Fix(IDSScanResultItem*) override { return S_OK; }
  DWORD GetEngineId() override { return kEngineIdCloudVyx; }
  LPCWSTR GetEngineName() override { return u"zor.apk"; }
  void OnBatchDropped(DWORD) override {}

  CVyxScan2& Client() { return *client_; }
  SmartCacheHandle CacheHandle() const { return cache_; }

 private:
  CCloudVYXEngine();
  ~CCloudVYXEngine() override;
  BatchGate AcquireBatch(DWORD* batchId) override {
    *batchId = 0;
    return BatchGate::kGo;
  }
  void ReleaseBatch(DWORD) override {}
  HRESULT EnsureModelClient();
  void FillRecord(IDSScanResultItem* item, VyxSampleRecord* record, VyxExtraDigest* extra, std::u16string* lastField);
  void ApplyAnswer(IDSScanResultItem* item, const VyxSampleRecord& record);

  CVyxScan2* client_;
  std::atomic<bool> clientDone_{false};
  DWORD clientResult_ = 0;
  std::atomic<bool> cancelled_{false};
  std::atomic<LONG> offline_{0};
  CRITICAL_SECTION queryLock_;
  std::u16string modelFolder_;
  CSpyQuery cloud_;
  SmartCacheHandle cache_ = 0;
};

}  // namespace pellan3
