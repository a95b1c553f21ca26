// The single road of every controller message to the host callback (switches, the progress
// throttle, the pause gate, the callback lock) and the events engines and scripts raise.
#include "scan/MainController.h"

#include "winsim/time.h"

namespace pellan3 {

void CMainController::WaitPauseGate() {
  // The gate is reset only while paused: any other state passes without touching the event, so
  // the many messages of a running scan do not queue up on the event's wait.
  if (state_.load() != kCtrlStatePaused) return;
  const HANDLE gate = pauseGate_;
  if (gate != nullptr) WaitForSingleObject(gate, INFINITE);
}

HRESULT CMainController::DeliverHostMessage(DWORD message, DWORD wparam, LONG_PTR lparam, BOOL locked) {
  WaitPauseGate();
  if (locked != 0) EnterCriticalSection(&callbackLock_);
  const EngLibHostCallback callback = callback_.load();
  const uintptr_t context = callbackContext_.load();
  const DWORD answer = callback != nullptr ? callback(message, wparam, lparam, context) : 0;
  if (locked != 0) LeaveCriticalSection(&callbackLock_);
  return static_cast<HRESULT>(answer);
}

DWORD CMainController::PostHostMessage(DWORD message, DWORD wparam, LONG_PTR lparam, BOOL locked) {
  switch (message) {
    case ENGLIB_MSG_STRONG_MODE_DONE:
      if (IsStrongModeStop()) return 1;
      break;
    case ENGLIB_MSG_PROGRESS: {
      // Unsigned 32-bit difference: a wrapped tick count still delivers the next record.
      const DWORD now = GetTickCount();
      if (now - lastProgressTick_.load() < progressInterval_) return 1;
      lastProgressTick_.store(now);
      break;
    }
    case ENGLIB_MSG_FIND_ITEM:
      if (findItemSwitch_ == 0) {
        // The fast path: no gate, no lock, and the host's answer does not matter.
        const EngLibHostCallback callback = callback_.load();
        if (callback != nullptr) callback(message, wparam, lparam, callbackContext_.load());
        return 1;
      }
      break;
    case ENGLIB_MSG_ONE_ENGINE_FINISH:
      if (oneEngFinishSwitch_ == 0) return 1;
      break;
    case ENGLIB_MSG_ITEM_FINISH:
      if (itemFinishSwitch_ == 0) return 1;
      break;
    case ENGLIB_MSG_QUERY_NOTICE:
      if (message160Switch_ == 0) return 1;
      break;
    default:
      break;
  }
  return static_cast<DWORD>(DeliverHostMessage(message, wparam, lparam, locked));
}

HRESULT CMainController::NotifyEvent(DWORD code, DWORD wparam, LONG_PTR lparam) {
  switch (code) {
    case kEventRepairStarts:
      killFail_.BeginItem(reinterpret_cast<IDSScanResultItem*>(lparam));
      return S_OK;
    case kEventRepairEnded:
      // A fix result of 0 is a failed removal.
      killFail_.EndItem(reinterpret_cast<IDSScanResultItem*>(lparam), wparam == 0);
      return S_OK;
    case kEventBatchTiming:
      EnterCriticalSection(&itemCacheLock_);
      eventFirstTotal_ += wparam;
      eventCount_ += 1;
      eventSecondTotal_ += static_cast<DWORD>(lparam);
      LeaveCriticalSection(&itemCacheLock_);
      return S_OK;
    case kEventRemovalInfo:
      PostHostMessage(ENGLIB_MSG_EVENT_10002, wparam, lparam, TRUE);
      return S_OK;
    case ENGLIB_MSG_EVENT_10:
    case ENGLIB_MSG_EVENT_53:
    case ENGLIB_MSG_EVENT_54:
    case kEventRepairNotice:
      PostHostMessage(code, wparam, lparam, TRUE);
      return S_OK;
    case 12:
      PostHostMessage(ENGLIB_MSG_EVENT_302, wparam, lparam, FALSE);
      return S_OK;
    case kEventQueryNotice:
      PostHostMessage(ENGLIB_MSG_QUERY_NOTICE, wparam, lparam, FALSE);
      return S_OK;
    default:
      return E_NOTIMPL;
  }
}

}  // namespace pellan3
