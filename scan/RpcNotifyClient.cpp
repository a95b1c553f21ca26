#include "scan/RpcNotifyClient.h"

#include "winsim/handle.h"
#include "winsim/heap.h"
#include "winsim/rpc.h"

namespace pellan3 {

namespace {

// The process-wide binding the call goes through, set before each call and freed after it.
RPC_BINDING_HANDLE g_notifyBinding = nullptr;

struct NotifyArguments {
  DWORD value1;
  DWORD value2;
  LPCWSTR text;
};

RPC_STATUS RpcClientAsyncCall(RPC_ASYNC_STATE* state, DWORD value1, DWORD value2, LPCWSTR text) {
  return RpcAsyncCallTwoValuesAndText(g_notifyBinding, state, kRpcNotifyInterface, kRpcNotifyOperation,
                                      static_cast<int32_t>(value1), static_cast<int32_t>(value2), text);
}

DWORD RpcClientCallAndWait(RPC_ASYNC_STATE* state, const NotifyArguments& arguments) {
  // No server on the endpoint: the start fails at once.
  if (RpcClientAsyncCall(state, arguments.value1, arguments.value2, arguments.text) != RPC_S_OK) return 0;
  DWORD waited = WaitForSingleObject(state->hEvent, kRpcNotifyWaitMs);
  if (waited != WAIT_OBJECT_0) {
    // The abortive cancel ends the call locally, so this second wait is short: a silent service
    // never holds the caller (and the lock) without a limit.
    RpcAsyncCancelCall(state, TRUE);
    waited = WaitForSingleObject(state->hEvent, INFINITE);
  }
  int32_t reply = static_cast<int32_t>(0x80004005u);
  const RPC_STATUS completed = RpcAsyncCompleteCall(state, &reply);
  return completed == RPC_S_OK && reply == 0 && waited == WAIT_OBJECT_0 ? 1 : 0;
}

DWORD RpcClientCall(CRITICAL_SECTION* lock, const NotifyArguments& arguments) {
  auto* state = static_cast<RPC_ASYNC_STATE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(RPC_ASYNC_STATE)));
  if (state == nullptr) return 0;
  if (RpcAsyncInitializeHandle(state, sizeof(RPC_ASYNC_STATE)) != RPC_S_OK) {
    HeapFree(GetProcessHeap(), 0, state);
    return 0;
  }
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    HeapFree(GetProcessHeap(), 0, state);
    return 0;
  }
  state->NotificationType = RpcNotificationTypeEvent;
  state->hEvent = event;
  state->UserInfo = nullptr;
  RPC_WSTR binding = nullptr;
  DWORD answer = 0;
  if (RpcStringBindingComposeW(nullptr, kRpcNotifyProtocolSequence, nullptr, kRpcNotifyEndpoint, nullptr, &binding) ==
          RPC_S_OK &&
      binding != nullptr) {
    EnterCriticalSection(lock);
    g_notifyBinding = nullptr;
    if (RpcBindingFromStringBindingW(binding, &g_notifyBinding) == RPC_S_OK) {
      answer = RpcClientCallAndWait(state, arguments);
      RpcBindingFree(&g_notifyBinding);
    }
    LeaveCriticalSection(lock);
  }
  if (binding != nullptr) RpcStringFreeW(&binding);
  CloseHandle(event);
  HeapFree(GetProcessHeap(), 0, state);
  return answer;
}

}  // namespace

DWORD RpcNotify(CRITICAL_SECTION* lock, DWORD value1, DWORD value2, LPCWSTR text) {
  if (lock == nullptr) return 0;
  return RpcClientCall(lock, NotifyArguments{value1, value2, text != nullptr ? text : u"ds"});
}

}  // namespace pellan3
