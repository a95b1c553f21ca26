// The local model engine (engine 15, "zor.vyx"): files examined synchronously by the suite's
// local model library zorvyx.dll, bound through its "TarnInitialize" table. A malicious verdict
// becomes the engine result record 2043 and rates the file 70. A library that cannot be loaded
// leaves the engine failed, and every scan tries to load it again.
// AddItem runs on dispatching threads: every call into the library (and its loading) holds the
// engine lock, so the library is never entered twice at once.
#pragma once

#include <atomic>
#include <string>

#include "engines/EngineState.h"
#include "pellan3/EngineBase.h"
#include "pellan3/TarnLibrary.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kTarnEngineName[] = u"zor.vyx";
inline constexpr DWORD kTarnThreatId = 2043;
inline constexpr DWORD kItemPropModelValue = 16;  // VT_I4
inline constexpr DWORD kItemPropModelScore = 17;  // VT_R8

class CTarnEng final : public IEngineBase {
 public:
  // A new engine with one reference; null when memory runs out.
  static CTarnEng* Create();

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT Enable() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  // E_INVALIDARG for null. Keeps the owner and loads the library: S_OK and state 1; E_FAIL and
  // state 4 when it cannot be loaded.
  HRESULT Init(IMainController* owner) override;
  HRESULT Uninit() override { return S_OK; }
  HRESULT Reset(IMainController*) override { return S_OK; }
  // "zor.vyx.eng.path" sets the engine folder, "zor.vyx.modle.path" the model folder (null values
  // ignored); every name answers E_NOTIMPL.
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override;
  // The synchronous scan (*pending 0): 0 on a detection (record and level written), 1 otherwise,
  // also without owner, item or file information.
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // Path scans of the items with a non-zero executable mark: 0 when one was detected, else 1
  // (also for null items, count 0 or no owner). The items are not handed back here.
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  HRESULT Reserved13(DWORD) override { return S_OK; }
  HRESULT ReportItem(IDSScanResultItem* item, IItemReportSink* sink) override;
  HRESULT Fix(IDSScanResultItem*) override { return S_OK; }
  // Stop flag and state 3: 3.
  HRESULT Cancel(DWORD batchId) override;
  DWORD GetPendingCount() override { return 0; }
  DWORD GetState() override { return state_.Get(); }
  HRESULT Notify(DWORD) override { return S_OK; }
  HRESULT GetClassId(CLSID* classId) override;
  DWORD GetEngineId() override { return kEngineIdVyx; }
  LPCWSTR GetEngineName() override { return kTarnEngineName; }

  bool Loaded() const { return loaded_; }

  CTarnEng(const CTarnEng&) = delete;
  CTarnEng& operator=(const CTarnEng&) = delete;

 private:
  CTarnEng();
  ~CTarnEng();

  // Under the engine lock: loads the library once (again after a failure); true when loaded.
  bool Load();
  void Unload();
  // Under the engine lock: scans the item (its package stream unless `pathOnly`); true on a
  // malicious verdict, with its name.
  bool ScanItem(IDSScanResultItem* item, bool pathOnly, std::u16string* threatName);
  void RecordDetection(IDSScanResultItem* item, const std::u16string& threatName);

  std::atomic<LONG> refCount_{1};
  EngineState state_;
  std::atomic<bool> stop_{false};
  std::atomic<IMainController*> owner_{nullptr};
  TarnTable table_{};
  TarnHandle object_ = 0;
  HMODULE module_ = nullptr;
  CRITICAL_SECTION engineLock_;
  bool loaded_ = false;
  std::u16string engineFolder_;
  std::u16string modelFolder_;
};

}  // namespace pellan3
