/*
 * Binds the decision engine's service interface to the library's own objects, mostly by reducing
 * their numeric answers to a bool or a count. The RHO scanner is the only state the services
 * object holds, so LoadRhoScanner has to come before a scan or repair; the rest is reached through
 * process-wide instances, free functions or the caller's arguments. CreateRemover hands the
 * deep-scan engine and its module to a separate remover, which passes batch calls on to that
 * engine and gives both up when it is destroyed.
 */
#include "engines/DecisionServices.h"

#include <cstring>
#include <mutex>
#include <new>

#include "config/BlackWhiteRuleTypes.h"
#include "config/RuleFunc.h"
#include "config/ServerUrls.h"
#include "core/Fsapi.h"
#include "core/StatReporter.h"
#include "engines/PopupEngineClient.h"
#include "engines/RhoScanner.h"
#include "pellan3/ComPtr.h"
#include "pellan3/DeepScanObjects.h"
#include "pellan3/RhoiLibrary.h"
#include "repair/DeepScanLibrary.h"
#include "repair/RemovalInfo.h"
#include "repair/SystemFileRepair.h"
#include "winsim/codepage.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"

namespace pellan3 {
namespace {

// The deep-scan library's removal engine behind the batch repair's calls. Keeps the library
// loaded while the engine lives.
class DeepScanRemover final : public IBatchRemover {
 public:
  DeepScanRemover(ComPtr<IDsRemovalEngine> engine, HMODULE module) : engine_(std::move(engine)), module_(module) {}
  ~DeepScanRemover() override {
    // Releasing the engine runs code inside the module, so it must come before FreeLibrary; left
    // to the member's own destructor, it would run only after this body, when that code may be
    // unmapped.
    engine_.Reset();
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // A copy would call FreeLibrary a second time for a single load.
  DeepScanRemover(const DeepScanRemover&) = delete;
  DeepScanRemover& operator=(const DeepScanRemover&) = delete;

  HRESULT SetQuarantineLocation(LPCWSTR location) override {
    return static_cast<HRESULT>(engine_->SetLocation(location));
  }
  HRESULT SetNewQuarantineLocation(LPCWSTR location) override {
    // A null location is sent as an empty text, because a string view cannot be built from a null
    // pointer.
    winsim::Variant value{std::u16string_view(location != nullptr ? location : u"")};
    return engine_->SetProperty(kRemovalPropNewLocation, value.get());
  }
  HRESULT BeginBatch() override { return engine_->Begin(); }
  IItemReportSink* ReportSink() override { return engine_->GetReportSink(); }
  HRESULT AddBatchItem(IDSScanResultItem* item) override {
    ComPtr<IDsRemovalBatch> batch;
    // The batch interface is asked for per item and released on return; a success that yields no
    // pointer also counts as E_NOINTERFACE.
    if (FAILED(engine_->QueryInterface(IID_IDsRemovalBatch, batch.ReceiveVoid())) || !batch) return E_NOINTERFACE;
    return batch->AddItem(item);
  }
  HRESULT RunBatch(LPCWSTR threatName, LPCWSTR reportText, LPCWSTR path) override {
    return static_cast<HRESULT>(engine_->Commit(threatName, reportText, path));
  }
  bool GetBatchStatus(DWORD* status) override {
    winsim::Variant value;
    // Exactly S_OK with a VT_UI4 value is accepted; S_FALSE or another type leaves *status
    // untouched.
    if (engine_->GetProperty(kRemovalPropStatus, value.get()) != S_OK || value.type() != VT_UI4) return false;
    *status = value->ulVal;
    return true;
  }
  void Cancel() override { engine_->Cancel(0); }

 private:
  ComPtr<IDsRemovalEngine> engine_;
  HMODULE module_;
};

class DefaultDecisionServices final : public IDecisionServices {
 public:
  bool LoadRhoScanner(LPCWSTR engineFolder, LPCWSTR accessFolder) override {
    return rho_.Load(engineFolder, accessFolder) != 0;
  }
  void CloseRhoScanner() override { rho_.Close(); }
  bool RhoFindsFileInfector(LPCWSTR path, std::u16string& virusName) override {
    RhoScanResult block{};
    if (rho_.ScanFile(path, &block) <= 0 || block.kind != kRhoKindFileInfector) return false;
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    const size_t length = strnlen(block.threatName, sizeof(block.threatName));
    virusName = winsim::MultiByteToWide(CP_ACP, std::string_view(block.threatName, length));
    return true;
  }
  DWORD RhoRepairFile(LPCWSTR path) override {
    const int passes = rho_.Repair(path, false, false);
    // Negative results become 0 here; cast directly, -1 would read as 4294967295 passes.
    return passes > 0 ? static_cast<DWORD>(passes) : 0;
  }

  bool PopupEngineProbe() override { return pellan3::PopupEngineProbe(); }
  bool PopupEngineQuery(LPCWSTR path) override { return pellan3::PopupEngineQuery(path); }
  bool PopupEngineRemove(LPCWSTR path) override { return pellan3::PopupEngineRemove(path); }

  bool JudgeSystemFile(LPCWSTR path) override {
    CSysRepairLib& library = CSysRepairLib::Instance();
    return library.EnsureLoaded() && library.JudgeSysFile(path);
  }

  bool IsSfcProtected(IRuleFunc* ruleFunc, LPCWSTR path) override {
    // The cast gives null for null rule functions and for another implementation of the interface,
    // and both answer false.
    auto* own = dynamic_cast<CRuleFuncImp*>(ruleFunc);
    return own != nullptr && own->IsSfcProtected(path) != 0;
  }

  int ServerListFlag() override { return CServerUrls::Instance().GetFlag(); }
  bool IsInIrids(DWORD threatId) override { return CBlackWhiteRuleTypes::Instance().IsInIrids(threatId) != 0; }
  bool IsEntDisabledRid(DWORD threatId) override {
    return CBlackWhiteRuleTypes::Instance().IsEntDisabledRid(threatId) != 0;
  }

  DWORD AskHostAboutRemoval(IMainController* owner, IDSScanResultItem* item) override {
    if (owner == nullptr) return 0;
    ComPtr<IRemoveInfoImp> info;
    try {
      info.Reset(new IRemoveInfoImp());
    } catch (const std::bad_alloc&) {
      return 0;
    }
    info->AddRef();
    info->LoadDisplayInfo(item);
    // The object is cast to IRemoveInfo before it becomes an integer, so the host gets that
    // interface's address, which may differ from the object's own. The answer is then read back
    // from the object, not from the event's result.
    owner->NotifyEvent(kEventRemovalInfo, 0, reinterpret_cast<LONG_PTR>(static_cast<IRemoveInfo*>(info.Get())));
    LONG answer = 0;
    if (FAILED(info->GetState(&answer))) return 0;
    return static_cast<DWORD>(answer);
  }

  std::unique_ptr<IBatchRemover> CreateRemover() override {
    ComPtr<IDsRemovalEngine> engine;
    HMODULE module = nullptr;
    if (FAILED(CreateDeepScanObject(engine, &module)) || !engine) {
      // The module can be set although no engine came back; no remover takes it over then, so it
      // is freed here.
      if (module != nullptr) FreeLibrary(module);
      return nullptr;
    }
    return std::make_unique<DeepScanRemover>(std::move(engine), module);
  }

  bool DeleteFile(LPCWSTR path) override { return FsapiDeleteFile(path) != FALSE; }
  bool SendStatRecord(LPCWSTR record) override {
    // The record goes in as an argument, so percent signs in it are not read as format codes.
    if (StatReporterSend(u"%s", record) == 0) return false;
    StatReporterFlush();
    return true;
  }

 private:
  CRhoScanner rho_;
};

}  // namespace

std::unique_ptr<IDecisionServices> CreateDefaultDecisionServices() {
  return std::make_unique<DefaultDecisionServices>();
}

}  // namespace pellan3
