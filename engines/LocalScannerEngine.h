// The local scanner engine (engine 14, "zor.rho", CZorAvEngine): examines items at once with the
// RHO scanner (engines/RhoScanner.h), writes an engine result record for a detection and raises
// the item's security level; Fix repairs infected files in place and then removes pop-up
// software. It never keeps items and makes no tasks.
// Thread-safety: every scan, batch and repair runs under the engine lock (AddItem only around
// the scan itself); the state is interlocked; options are set before Init.
#pragma once

#include <atomic>
#include <string>

#include "core/Locks.h"
#include "engines/EngineState.h"
#include "engines/RhoScanner.h"
#include "pellan3/EngineBase.h"
#include "pellan3/MainController.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kLocalScannerEngineName[] = u"zor.rho";
inline constexpr char16_t kLocalScannerOptionEnginePath[] = u"zor.rho.engpath";
inline constexpr char16_t kLocalScannerOptionSupportPath[] = u"generic.fsapipath";

// Result codes (threat identifiers) of the engine's records: the item was already judged (its
// level was 70 or more before the detection) or not.
inline constexpr DWORD kLocalScannerCodeJudged = 2000;
inline constexpr DWORD kLocalScannerCodeUnjudged = 2031;
// Record flags: a repairable file infector, anything else (delete only); 0x1 is always set.
inline constexpr DWORD kLocalScannerFlagRepair = 0x2000;
inline constexpr DWORD kLocalScannerFlagDelete = 0x100;
inline constexpr DWORD kLocalScannerFlagLooked = 0x1;
// The extra flag for infectors and the names that mark file-infecting families.
inline constexpr DWORD kLocalScannerExtraInfectorName = 0x4;
// Localised descriptions: the infector text and the trojan text.
inline constexpr UINT kLocalScannerTextInfector = 12140;
inline constexpr UINT kLocalScannerTextTrojan = 12077;
// Security levels set on a detection by AddItem and by ProcessBatch.
inline constexpr LONG kLocalScannerLevelAddItem = 70;
inline constexpr LONG kLocalScannerLevelBatch = 77;
// Named flags (controller) of a path: repaired by this engine; handled by another.
inline constexpr DWORD kNamedFlagRepaired = 0x2000;
inline constexpr DWORD kNamedFlagHandled = 0x8000;
// Fix results.
inline constexpr HRESULT kFixSettled = 1;
inline constexpr HRESULT kFixNothingDone = 0;
inline constexpr HRESULT kFixNotStarted = 7;

class CZorAvEngine final : public IEngineBase {
 public:
  // A new engine with one reference; null when memory runs out.
  static CZorAvEngine* Create();

  // ---- IUnknown / IDsUnknown ----
  // IUnknown and IEngineBase: the object with a reference; E_NOINTERFACE (E_POINTER for null).
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  // At 0 the engine is destroyed (scanner closed, library freed).
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }

  // ---- IEngineBase ----
  HRESULT Enable() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  // E_INVALIDARG for a null owner. Keeps the owner, fills empty folders (engine folder: "RHO"
  // beside this library; support folder: this library's folder), loads the scanner once and
  // clears the verdict cache: S_OK and state 1, or E_FAIL and state 4 (a failed load is
  // remembered, so a later Init fails again).
  HRESULT Init(IMainController* owner) override;
  // Clears the verdict cache and closes the scanner once a scan running meanwhile has ended; the
  // state stays. S_OK.
  HRESULT Uninit() override;
  // Clears the verdict cache (the owner is not used). S_OK.
  HRESULT Reset(IMainController* owner) override;
  // "zor.rho.engpath" sets the engine folder, "generic.fsapipath" the support folder (names
  // without regard to case): S_OK. A null value or any other name: E_NOTIMPL.
  HRESULT SetOption(LPCWSTR name, LPCWSTR value) override;
  // Scans the item at once (*pending stays 0), as the logged-on user when property 12 asks and
  // the owner has a token, past file-system redirection when property 23 asks. A verdict of 1
  // or more: upload mark 0, security level 70, and the engine's record (code 2000 when the level
  // was 70 or more before, else 2031): S_OK. Nothing detected: 1. 1 without owner, item or file
  // information. The state is not tested.
  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override;
  // Under the engine lock: scans each item whose file information carries the record flag, or
  // that is a flagged package entry; a detection gets upload mark 0, level 77 and the batch
  // record; then reports every item to the owner (OnEngineItemDone, engine 14), whose reference
  // goes with it. S_OK when something was detected, 1 otherwise; 1 without owner, items or count
  // (nothing reported).
  HRESULT ProcessBatch(DWORD batchId, IDSScanResultItem** items, DWORD count) override;
  HRESULT Reserved13(DWORD) override { return S_OK; }
  // The display path and the file information's record flag to the sink: the sink's result;
  // E_INVALIDARG for null arguments.
  HRESULT ReportItem(IDSScanResultItem* item, IItemReportSink* sink) override;
  // Repairs the file of an item this engine detected, under the engine lock: 0 for a null item
  // or no record of engine 14; 1 when the record asks neither repair nor delete, when the path
  // was handled before (named flag 0x2000 or 0x8000), or after successful repair passes (the
  // record's repair result and the path's named flag become 0x2000); 7 when the repair could not
  // start (not an infector, no scanner); 0 otherwise.
  HRESULT Fix(IDSScanResultItem* item) override;
  // State 3; answers 3.
  HRESULT Cancel(DWORD batchId) override;
  DWORD GetPendingCount() override { return 0; }
  DWORD GetState() override { return state_.Get(); }
  HRESULT Notify(DWORD) override { return S_OK; }
  // The engine's class identifier: S_OK; E_INVALIDARG for null.
  HRESULT GetClassId(CLSID* classId) override;
  DWORD GetEngineId() override { return kEngineIdRho; }
  LPCWSTR GetEngineName() override { return kLocalScannerEngineName; }

  // The folders in use (after SetOption or Init's defaults).
  const std::u16string& EngineFolder() const { return engineFolder_; }
  const std::u16string& SupportFolder() const { return supportFolder_; }
  // The scanner binding (tests read its cache).
  CRhoScanner& Scanner() { return scanner_; }

  // Whether the repair passes of `item` should scan again between passes: 1 when the file
  // information's display-path flag or second mark is set; 0 without file information, without
  // a path or when the item is no scan item; otherwise 1 without rule functions, or when their
  // cloud judgement succeeds with the answer 2; else 0.
  DWORD RescanBetweenPasses(IDSScanResultItem* item);

 private:
  CZorAvEngine() = default;
  ~CZorAvEngine() = default;
  CZorAvEngine(const CZorAvEngine&) = delete;
  CZorAvEngine& operator=(const CZorAvEngine&) = delete;

  std::atomic<LONG> refCount_{1};
  EngineState state_;
  std::atomic<IMainController*> owner_{nullptr};
  CRhoScanner scanner_;
  _BaseModule::CCriticalSection engineLock_;
  std::u16string engineFolder_;
  std::u16string supportFolder_;
};

// The factory entry for engine 14's class: S_OK with *object = a new engine (IEngineBase, one
// reference); E_INVALIDARG for a null out; E_OUTOFMEMORY.
HRESULT CreateLocalScannerEngine(void** object);

}  // namespace pellan3
