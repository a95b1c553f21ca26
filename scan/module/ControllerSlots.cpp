// The host table's controller slots: each converts the host's controller handle back to the
// controller and calls the matching operation; a null handle gets the slot's own answer.
#include "scan/module/ControllerSlots.h"

#include "scan/MainController.h"
#include "scan/module/ModuleState.h"
#include "winsim/oleaut.h"

namespace pellan3::module {

namespace {

// Lets a host drive a scan controller through plain functions stored in its entry-point table. The
// host gets an opaque handle from CreateMainController; later calls turn that handle back into a
// CMainController, forward their arguments and return either the controller's answer or a plain 1.
// Nothing here keeps state of its own, so the host must hold the handle and stop using it after
// DestroyController. SetOption and QueryOption answer a null handle with the code below, which
// differs from the E_INVALIDARG that slots such as InitController give.
constexpr HRESULT kNoController = MakeHresult(0xE0810001u);

// Information kinds of slot 34.
constexpr uint32_t kInfoZero = 4;
constexpr uint32_t kInfoEngineStat = 5;
constexpr uint32_t kInfoStatsText = 7;

// The host holds the controller as its IMainController.
CMainController* FromHost(EngLibController* ctrl) {
  // Undoes ToHost step by step. Going through IMainController matters: if that base does not sit
  // at the start of CMainController, static_cast adjusts the address, which a direct
  // reinterpret_cast would not do.
  return static_cast<CMainController*>(reinterpret_cast<IMainController*>(ctrl));
}
EngLibController* ToHost(CMainController* controller) {
  return reinterpret_cast<EngLibController*>(static_cast<IMainController*>(controller));
}

int32_t CreateMainController(EngLibController** ctrl) {
  // A null out pointer counts as success and creates nothing, so no controller is left without an
  // owner.
  if (ctrl == nullptr) return S_OK;
  CMainController* controller = CMainController::Create();
  // On this path *ctrl is not written and keeps whatever the host had in it.
  if (controller == nullptr) return E_OUTOFMEMORY;
  *ctrl = ToHost(controller);
  return S_OK;
}

int32_t InitController(EngLibController* ctrl, const EngLibInitRecord* record) {
  return ctrl != nullptr ? FromHost(ctrl)->Init(record) : E_INVALIDARG;
}

int32_t UninitController(EngLibController* ctrl) {
  if (ctrl == nullptr) return E_INVALIDARG;
  FromHost(ctrl)->Uninit();
  return S_OK;
}

uint32_t DestroyController(EngLibController* ctrl) {
  if (ctrl == nullptr) return 0;
  CMainController* controller = FromHost(ctrl);
  // Uninit has to come before Release, because the object may no longer exist once the reference
  // is given up.
  controller->Uninit();
  controller->Release();
  return 1;
}

void SetCallback(EngLibController* ctrl, EngLibHostCallback callback, uintptr_t context) {
  if (ctrl != nullptr) FromHost(ctrl)->SetCallback(callback, context);
}

int32_t SetOption(EngLibController* ctrl, const char16_t* key, const char16_t* value) {
  return ctrl != nullptr ? FromHost(ctrl)->SetOption(key, value) : kNoController;
}

int32_t QueryOption(EngLibController* ctrl, const char16_t* key, char16_t* buffer, void* sizeOrOut) {
  return ctrl != nullptr ? FromHost(ctrl)->QueryOption(key, buffer, sizeOrOut) : kNoController;
}

int32_t StartScanWithTargets(EngLibController* ctrl, const void* const* targets, uint32_t count) {
  if (ctrl == nullptr) return E_INVALIDARG;
  // The slot's signature is untyped, so the cast relies on the host passing pointers to
  // ScanTargetRecord.
  return FromHost(ctrl)->StartScanWithTargets(reinterpret_cast<const ScanTargetRecord* const*>(targets), count);
}

uint32_t PauseScan(EngLibController* ctrl) {
  if (ctrl == nullptr) return 0;
  FromHost(ctrl)->Pause();
  // 1 says only that the handle was not null and the call was made; no outcome of the pause itself
  // is reported.
  return 1;
}

uint32_t ResumeScan(EngLibController* ctrl) {
  if (ctrl == nullptr) return 0;
  FromHost(ctrl)->Resume();
  return 1;
}

uint32_t StopScan(EngLibController* ctrl, uintptr_t) {
  if (ctrl == nullptr) return 0;
  FromHost(ctrl)->Stop();
  return 1;
}

int32_t UseEngineDirect(EngLibController* ctrl, void* const* items, uint32_t count, uint32_t flags) {
  if (ctrl == nullptr) return E_INVALIDARG;
  // The last argument is fixed at 0; a host cannot set it through this slot.
  return FromHost(ctrl)->UseEngineDirect(reinterpret_cast<IDSScanResultItem* const*>(items), count, flags, 0);
}

uint32_t IsEngine11Busy(EngLibController* ctrl) { return ctrl != nullptr ? FromHost(ctrl)->IsEngine11Busy() : 0; }

uint32_t CountEngineQueued(EngLibController* ctrl) {
  return ctrl != nullptr ? FromHost(ctrl)->CountEngineQueued() : 0;
}

// The storage behind out depends on kind: a uint32_t for 4, a DWORD for 5 and a BSTR for 7. The
// pointer is untyped, so a mismatch between kind and storage is not detected.
uint32_t GetControllerInfo(EngLibController* ctrl, uint32_t kind, void* out) {
  if (ctrl == nullptr || out == nullptr) return 0;
  switch (kind) {
    case kInfoZero:
      *static_cast<uint32_t*>(out) = 0;
      return 1;
    case kInfoEngineStat:
      // The answer here is the controller's own, unlike the fixed 1 of the other two kinds.
      return FromHost(ctrl)->GetEngineStat(static_cast<DWORD*>(out));
    case kInfoStatsText: {
      // The local string ends with this block, so the host gets a copy as a new BSTR, which it
      // must free with SysFreeString. Any earlier value in out is overwritten without being freed.
      const std::u16string text = FromHost(ctrl)->FormatScanStats();
      *static_cast<BSTR*>(out) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      return 1;
    }
    default:  // 1-3 and 6 answer nothing; other kinds are not known
      return 0;
  }
}

uint32_t SetStopReason(EngLibController* ctrl, uint32_t reason) {
  if (ctrl == nullptr) return 0;
  FromHost(ctrl)->SetStopReason(reason);
  return 1;
}

int32_t StartScan(EngLibController* ctrl) { return ctrl != nullptr ? FromHost(ctrl)->StartScan() : E_INVALIDARG; }

int32_t HostCommand(EngLibController* ctrl, uint32_t command, uintptr_t) {
  return ctrl != nullptr ? FromHost(ctrl)->HostCommand(command) : E_INVALIDARG;
}

int32_t GetEngineDesc(EngLibController* ctrl, uint32_t engineId, char16_t* buffer, uint32_t* size) {
  return ctrl != nullptr ? FromHost(ctrl)->GetEngineDesc(engineId, buffer, size) : E_INVALIDARG;
}

uint32_t AddHostScriptFunction(EngLibController* ctrl, const char* name, void* function) {
  // The null-handle answer is 1 here, while the other uint32_t slots in this file answer 0.
  if (ctrl == nullptr) return 1;
  return FromHost(ctrl)->AddHostScriptFunction(name, reinterpret_cast<LuaCFunction>(function));
}

}  // namespace

// The functions above have internal linkage, so a host reaches them only through the addresses
// stored here. The table is not checked for null.
void FillControllerSlots(EngLibFunctionTable* table) {
  PutSlot<EngLibCreateMainControllerFn>(table, ENGLIB_SLOT_CREATE_MAIN_CONTROLLER, &CreateMainController);
  PutSlot<EngLibInitControllerFn>(table, ENGLIB_SLOT_INIT_CONTROLLER, &InitController);
  PutSlot<EngLibUninitControllerFn>(table, ENGLIB_SLOT_UNINIT_CONTROLLER, &UninitController);
  PutSlot<EngLibDestroyControllerFn>(table, ENGLIB_SLOT_DESTROY_CONTROLLER, &DestroyController);
  PutSlot<EngLibSetCallbackFn>(table, ENGLIB_SLOT_SET_CALLBACK, &SetCallback);
  PutSlot<EngLibSetOptionFn>(table, ENGLIB_SLOT_SET_OPTION, &SetOption);
  PutSlot<EngLibQueryOptionFn>(table, ENGLIB_SLOT_QUERY_OPTION, &QueryOption);
  PutSlot<EngLibStartScanWithTargetsFn>(table, ENGLIB_SLOT_START_SCAN_WITH_TARGETS, &StartScanWithTargets);
  PutSlot<EngLibPauseScanFn>(table, ENGLIB_SLOT_PAUSE_SCAN, &PauseScan);
  PutSlot<EngLibResumeScanFn>(table, ENGLIB_SLOT_RESUME_SCAN, &ResumeScan);
  PutSlot<EngLibStopScanFn>(table, ENGLIB_SLOT_STOP_SCAN, &StopScan);
  PutSlot<EngLibUseEngineDirectFn>(table, ENGLIB_SLOT_USE_ENGINE_DIRECT, &UseEngineDirect);
  PutSlot<EngLibIsEngine11BusyFn>(table, ENGLIB_SLOT_IS_ENGINE11_BUSY, &IsEngine11Busy);
  PutSlot<EngLibCountEngineQueuedFn>(table, ENGLIB_SLOT_COUNT_ENGINE_QUEUED, &CountEngineQueued);
  PutSlot<EngLibGetControllerInfoFn>(table, ENGLIB_SLOT_GET_CONTROLLER_INFO, &GetControllerInfo);
  PutSlot<EngLibSetStopReasonFn>(table, ENGLIB_SLOT_SET_STOP_REASON, &SetStopReason);
  PutSlot<EngLibStartScanFn>(table, ENGLIB_SLOT_START_SCAN, &StartScan);
  PutSlot<EngLibHostCommandFn>(table, ENGLIB_SLOT_HOST_COMMAND, &HostCommand);
  PutSlot<EngLibGetEngineDescFn>(table, ENGLIB_SLOT_GET_ENGINE_DESC, &GetEngineDesc);
  PutSlot<EngLibAddHostScriptFunctionFn>(table, ENGLIB_SLOT_ADD_HOST_SCRIPT_FUNCTION, &AddHostScriptFunction);
}

}  // namespace pellan3::module
