// The local notification client: one asynchronous call of the local service's operation 2 with
// two numbers and a text, waited for at most 3000 ms. Calls are serialised by the caller's lock,
// because the call's binding is process-wide; safe from any thread.
#pragma once

#include "winsim/guid.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kRpcNotifyProtocolSequence[] = u"ncalrpc";
inline constexpr char16_t kRpcNotifyEndpoint[] = u"{1099D519-05E2-47e9-B669-413DDCD5D53D}";
inline constexpr GUID kRpcNotifyInterface = winsim::MakeGuid("{6D6A67D3-C12B-4B4C-8745-D44B5BA14391}");
inline constexpr unsigned short kRpcNotifyOperation = 2;
inline constexpr DWORD kRpcNotifyWaitMs = 3000;

// 1 when the service answered 0 within the wait, else 0 (no service, no binding, a slower
// service, which is cancelled, an answer other than 0, no resources). A null text is sent as
// "ds". `lock` serialises the calls (held for the whole call).
DWORD RpcNotify(CRITICAL_SECTION* lock, DWORD value1, DWORD value2, LPCWSTR text);

}  // namespace pellan3
