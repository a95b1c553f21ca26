// Local RPC of the simulated machine: string bindings, binding handles and one asynchronous call
// kind over the "ncalrpc" protocol sequence. An endpoint is a local socket in the machine root
// ("rpc/<endpoint>"); a call sends this machine's own frame (below) and reads a 32-bit reply.
// Servers are test programs (winsim::test::RpcTestServer). Binding handles and call states are
// each used by one thread at a time; the calls themselves are thread-safe.
//
// Frame, little-endian: "P3RP", the interface GUID (16 bytes), the operation number (2 bytes),
// the two 32-bit values, the text's length in UTF-16 units (4 bytes) and the text. Reply: one
// 32-bit value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winsim/guid.h"
#include "winsim/types.h"

using RPC_STATUS = LONG;
using RPC_BINDING_HANDLE = void*;
using RPC_WSTR = char16_t*;

inline constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
inline constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
inline constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
inline constexpr RPC_STATUS RPC_S_CALL_CANCELLED = 1818;
inline constexpr RPC_STATUS RPC_S_ASYNC_CALL_PENDING = 997;
inline constexpr RPC_STATUS RPC_S_INVALID_ASYNC_HANDLE = 1914;

enum RPC_NOTIFICATION_TYPES { RpcNotificationTypeNone = 0, RpcNotificationTypeEvent = 1 };

struct RpcCallInProgress;

// The state of one asynchronous call. RpcAsyncInitializeHandle fills Size and Signature; the
// caller sets the notification (an event set when the call ends) and UserInfo.
struct RPC_ASYNC_STATE {
  unsigned Size;
  ULONG Signature;
  LONG Lock;
  ULONG Flags;
  void* StubInfo;
  void* UserInfo;
  void* RuntimeInfo;  // the call in progress (owned by the machine until completed)
  int Event;
  RPC_NOTIFICATION_TYPES NotificationType;
  HANDLE hEvent;
};

// "ncalrpc:[endpoint]" style string binding (object and options are not used here; a network
// address is refused). RPC_S_OK with a new string (free with RpcStringFreeW);
// RPC_S_INVALID_STRING_BINDING for a null sequence or endpoint or a null out.
RPC_STATUS RpcStringBindingComposeW(const char16_t* objectUuid, const char16_t* protocolSequence,
                                    const char16_t* networkAddress, const char16_t* endpoint,
                                    const char16_t* options, RPC_WSTR* stringBinding);
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);
// A binding handle from a string binding. RPC_S_OK; RPC_S_INVALID_STRING_BINDING for text that is
// not one; RPC_S_PROTSEQ_NOT_SUPPORTED for a sequence other than "ncalrpc".
RPC_STATUS RpcBindingFromStringBindingW(const char16_t* stringBinding, RPC_BINDING_HANDLE* binding);
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);

// Fills Size and Signature. RPC_S_OK; RPC_S_INVALID_ASYNC_HANDLE for a null state or a size
// other than sizeof(RPC_ASYNC_STATE).
RPC_STATUS RpcAsyncInitializeHandle(RPC_ASYNC_STATE* state, unsigned size);

// Starts the call of `operation` of interface `interfaceId` with two numbers and a text (null is
// refused: the wire form has no null). RPC_S_OK when the frame went out (the state's event is
// set when the reply came or the call was cancelled); RPC_S_SERVER_UNAVAILABLE at once when no
// server listens on the endpoint; RPC_S_CALL_FAILED for a bad argument. A stub raises where this
// answers a failure.
RPC_STATUS RpcAsyncCallTwoValuesAndText(RPC_BINDING_HANDLE binding, RPC_ASYNC_STATE* state, const GUID& interfaceId,
                                        unsigned short operation, int32_t value1, int32_t value2, const char16_t* text);
// Cancels the call: abortive cancels end it locally at once (the event is set); RPC_S_OK.
RPC_STATUS RpcAsyncCancelCall(RPC_ASYNC_STATE* state, BOOL abortive);
// Ends the call and frees what it held: RPC_S_OK with *reply the server's value;
// RPC_S_CALL_CANCELLED after a cancel; RPC_S_CALL_FAILED when the connection broke;
// RPC_S_ASYNC_CALL_PENDING (nothing freed) while it runs; RPC_S_INVALID_ASYNC_HANDLE without a call.
RPC_STATUS RpcAsyncCompleteCall(RPC_ASYNC_STATE* state, void* reply);

namespace winsim::test {

// A server on `endpoint` for the tests: answers every call with `answer` after `delayMs`,
// keeping what it received. Stops (and removes its socket) when destroyed.
struct RpcReceivedCall {
  GUID interfaceId;
  unsigned short operation;
  int32_t value1;
  int32_t value2;
  std::u16string text;
};
class RpcTestServer {
 public:
  RpcTestServer(const std::u16string& endpoint, int32_t answer, unsigned delayMs);
  ~RpcTestServer();
  RpcTestServer(const RpcTestServer&) = delete;
  RpcTestServer& operator=(const RpcTestServer&) = delete;
  bool Listening() const;
  std::vector<RpcReceivedCall> Received() const;
  // The most calls that were in progress at the same time.
  int MostAtOnce() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace winsim::test
