// Local RPC over sockets in the machine root: the client calls and the test server.
#include "winsim/rpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "winsim/machine.h"
#include "winsim/sync.h"
#include "winsim/utf.h"

namespace {

constexpr char kFrameMagic[4] = {'P', '3', 'R', 'P'};
constexpr ULONG kAsyncSignature = 0x43595341;  // "ASYC"
// Counted in UTF-16 units: Serve takes up to 1048576 units, 2 MiB of text, and turns down a larger
// length before it sizes the buffer.
constexpr std::uint32_t kMaxFrameText = 1u << 20;
constexpr char16_t kLocalSequence[] = u"ncalrpc";

// What a binding handle points to. It holds no connection, so a server that is not there shows up
// when a call starts and not when the binding is made.
struct Binding {
  std::u16string endpoint;
};

// The socket path of `endpoint`; false when no machine is selected or it does not fit.
bool SocketAddress(const std::u16string& endpoint, sockaddr_un* address) {
  const std::string root = winsim::MachineRoot();
  if (root.empty() || endpoint.empty()) return false;
  std::string name = winsim::Utf16ToUtf8(endpoint);
  // The endpoint becomes one file name, so separators are replaced: "a/b" turns into "a_b" and
  // shares its socket with an endpoint of that name.
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  const std::string path = root + "/rpc/" + name;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The terminator must fit too: with the 108 bytes of sun_path on Linux, the longest path is 107
  // bytes.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool SendAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // failed send instead of a SIGPIPE, which would end the process by default.
    const ssize_t sent = send(fd, at, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = recv(fd, at, size, 0);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// One started call, owned by the RuntimeInfo of its async state until RpcAsyncCompleteCall deletes
// it. The waiter thread writes reply and status as plain fields and then sets ended, so another
// thread may read those two only after seeing ended true.
struct RpcCallInProgress {
  int fd = -1;
  HANDLE event = nullptr;
  std::thread waiter;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
  int32_t reply = 0;
  RPC_STATUS status = RPC_S_CALL_FAILED;
};

RPC_STATUS RpcStringBindingComposeW(const char16_t*, const char16_t* protocolSequence, const char16_t* networkAddress,
                                    const char16_t* endpoint, const char16_t*, RPC_WSTR* stringBinding) {
  if (stringBinding == nullptr) return RPC_S_INVALID_STRING_BINDING;
  *stringBinding = nullptr;
  if (protocolSequence == nullptr || endpoint == nullptr || (networkAddress != nullptr && *networkAddress != 0))
    return RPC_S_INVALID_STRING_BINDING;
  // For ncalrpc and demo the text is "ncalrpc:[demo]". The copy is made with new[] and belongs to
  // the caller until RpcStringFreeW.
  const std::u16string text = std::u16string(protocolSequence) + u":[" + endpoint + u"]";
  auto* copy = new char16_t[text.size() + 1];
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = 0;
  *stringBinding = copy;
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* text) {
  if (text != nullptr) {
    delete[] *text;
    *text = nullptr;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFromStringBindingW(const char16_t* stringBinding, RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr || stringBinding == nullptr) return RPC_S_INVALID_STRING_BINDING;
  *binding = nullptr;
  const std::u16string text = stringBinding;
  const std::size_t colon = text.find(u':');
  // In "ncalrpc:[demo]" the colon is at 7 and the size is 14, so the endpoint is the 14 - 7 - 3 =
  // 4 units from index 9. The minimum of colon + 3 leaves room for both brackets.
  if (colon == std::u16string::npos || text.size() < colon + 3 || text[colon + 1] != u'[' || text.back() != u']')
    return RPC_S_INVALID_STRING_BINDING;
  if (text.substr(0, colon) != kLocalSequence) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  *binding = new Binding{text.substr(colon + 2, text.size() - colon - 3)};
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (binding != nullptr) {
    delete static_cast<Binding*>(*binding);
    *binding = nullptr;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncInitializeHandle(RPC_ASYNC_STATE* state, unsigned size) {
  if (state == nullptr || size != sizeof(RPC_ASYNC_STATE)) return RPC_S_INVALID_ASYNC_HANDLE;
  // Clears RuntimeInfo, NotificationType and hEvent as well, so the caller sets the notification
  // after this and must not initialise a state whose call has not been completed.
  std::memset(state, 0, sizeof *state);
  state->Size = size;
  state->Signature = kAsyncSignature;
  return RPC_S_OK;
}

// Connects and sends on the caller's thread and leaves the wait for the reply to a second thread.
// A state with RuntimeInfo set still has a call to complete and is refused.
RPC_STATUS RpcAsyncCallTwoValuesAndText(RPC_BINDING_HANDLE binding, RPC_ASYNC_STATE* state, const GUID& interfaceId,
                                        unsigned short operation, int32_t value1, int32_t value2, const char16_t* text) {
  if (binding == nullptr || state == nullptr || state->Signature != kAsyncSignature || state->RuntimeInfo != nullptr ||
      text == nullptr)
    return RPC_S_CALL_FAILED;
  sockaddr_un address{};
  if (!SocketAddress(static_cast<Binding*>(binding)->endpoint, &address)) return RPC_S_SERVER_UNAVAILABLE;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_CALL_FAILED;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return RPC_S_SERVER_UNAVAILABLE;
  }
  const std::u16string body = text;
  // The order must match the reads in Serve: magic, interface id, operation, two values, text
  // length in units, text. That is 4 + 16 + 2 + 4 + 4 + 4 = 34 bytes and then 2 for each unit, in
  // native byte order.
  std::vector<char> frame(kFrameMagic, kFrameMagic + 4);
  auto put = [&frame](const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    frame.insert(frame.end(), bytes, bytes + size);
  };
  const auto length = static_cast<std::uint32_t>(body.size());
  put(&interfaceId, sizeof interfaceId);
  put(&operation, sizeof operation);
  put(&value1, sizeof value1);
  put(&value2, sizeof value2);
  put(&length, sizeof length);
  put(body.data(), body.size() * sizeof(char16_t));
  if (!SendAll(fd, frame.data(), frame.size())) {
    close(fd);
    return RPC_S_SERVER_UNAVAILABLE;
  }
  auto* call = new RpcCallInProgress;
  call->fd = fd;
  call->event = state->NotificationType == RpcNotificationTypeEvent ? state->hEvent : nullptr;
  call->waiter = std::thread([call] {
    int32_t reply = 0;
    const bool got = ReceiveAll(call->fd, &reply, sizeof reply);
    call->reply = reply;
    call->status = call->cancelled.load() ? RPC_S_CALL_CANCELLED : got ? RPC_S_OK : RPC_S_CALL_FAILED;
    call->ended.store(true);
    // Signalled after ended is set, so a thread woken by the event does not get
    // RPC_S_ASYNC_CALL_PENDING from RpcAsyncCompleteCall.
    if (call->event != nullptr) SetEvent(call->event);
  });
  state->RuntimeInfo = call;
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncCancelCall(RPC_ASYNC_STATE* state, BOOL) {
  if (state == nullptr || state->RuntimeInfo == nullptr) return RPC_S_INVALID_ASYNC_HANDLE;
  auto* call = static_cast<RpcCallInProgress*>(state->RuntimeInfo);
  // Both kinds end the call here: the connection is shut, so the waiter ends at once.
  call->cancelled.store(true);
  // shutdown wakes the waiter's recv but keeps the descriptor number taken. RpcAsyncCompleteCall
  // closes it once the waiter is done, so a cancelled call still has to be completed.
  shutdown(call->fd, SHUT_RDWR);
  return RPC_S_OK;
}

RPC_STATUS RpcAsyncCompleteCall(RPC_ASYNC_STATE* state, void* reply) {
  if (state == nullptr || state->RuntimeInfo == nullptr) return RPC_S_INVALID_ASYNC_HANDLE;
  auto* call = static_cast<RpcCallInProgress*>(state->RuntimeInfo);
  if (!call->ended.load()) return RPC_S_ASYNC_CALL_PENDING;
  // The waiter may still be in SetEvent after setting ended, so it must finish before the call is
  // deleted.
  call->waiter.join();
  close(call->fd);
  const RPC_STATUS status = call->status;
  if (status == RPC_S_OK && reply != nullptr) std::memcpy(reply, &call->reply, sizeof call->reply);
  delete call;
  state->RuntimeInfo = nullptr;
  return status;
}

// ---- The test server ---------------------------------------------------------------------------

namespace winsim::test {

struct RpcTestServer::State {
  int listener = -1;
  std::string path;
  int32_t answer = 0;
  unsigned delayMs = 0;
  std::thread acceptor;
  mutable std::mutex lock;
  std::condition_variable stopped;
  bool stop = false;
  std::vector<RpcReceivedCall> received;
  std::vector<std::thread> workers;
  int running = 0;
  int mostAtOnce = 0;
};

namespace {

void Serve(const std::shared_ptr<RpcTestServer::State>& s, int fd) {
  char magic[4];
  RpcReceivedCall call{};
  std::uint32_t length = 0;
  bool ok = ReceiveAll(fd, magic, 4) && std::memcmp(magic, kFrameMagic, 4) == 0 &&
            ReceiveAll(fd, &call.interfaceId, sizeof call.interfaceId) &&
            ReceiveAll(fd, &call.operation, sizeof call.operation) && ReceiveAll(fd, &call.value1, 4) &&
            ReceiveAll(fd, &call.value2, 4) && ReceiveAll(fd, &length, 4) && length <= kMaxFrameText;
  if (ok) {
    call.text.resize(length);
    ok = length == 0 || ReceiveAll(fd, call.text.data(), length * sizeof(char16_t));
  }
  std::unique_lock<std::mutex> hold(s->lock);
  if (ok) s->received.push_back(call);
  // Counts the calls that are in their delay at once: a second call arriving while the first waits
  // raises running to 2, and mostAtOnce keeps that peak.
  s->mostAtOnce = std::max(s->mostAtOnce, ++s->running);
  // The wait gives up the lock, so other calls can overlap with this one, and it ends early when
  // the destructor sets stop.
  s->stopped.wait_for(hold, std::chrono::milliseconds(s->delayMs), [&] { return s->stop; });
  --s->running;
  const bool answer = ok && !s->stop;
  hold.unlock();
  if (answer) SendAll(fd, &s->answer, sizeof s->answer);
  // When no answer was sent, the close makes the client's ReceiveAll fail, which ends its call
  // with RPC_S_CALL_FAILED unless it was cancelled.
  close(fd);
}

}  // namespace

// A step that fails returns early and leaves listener at -1, which is what Listening reports; no
// acceptor thread exists then.
RpcTestServer::RpcTestServer(const std::u16string& endpoint, int32_t answer, unsigned delayMs)
    : state_(std::make_shared<State>()) {
  state_->answer = answer;
  state_->delayMs = delayMs;
  sockaddr_un address{};
  if (!SocketAddress(endpoint, &address)) return;
  std::error_code ignored;
  std::filesystem::create_directories(winsim::MachineRoot() + "/rpc", ignored);
  state_->path = address.sun_path;
  // bind fails on a path that exists, so a socket file left behind is removed first.
  unlink(address.sun_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return;
  }
  state_->listener = fd;
  std::shared_ptr<State> s = state_;
  state_->acceptor = std::thread([s] {
    for (;;) {
      pollfd wait{s->listener, POLLIN, 0};
      // The timeout of 20 ms lets the loop notice stop even when no client connects.
      const int ready = poll(&wait, 1, 20);
      {
        std::lock_guard<std::mutex> hold(s->lock);
        if (s->stop) return;
      }
      if (ready <= 0) continue;
      const int client = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> hold(s->lock);
      s->workers.emplace_back([s, client] { Serve(s, client); });
    }
  });
}

RpcTestServer::~RpcTestServer() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->stop = true;
  }
  state_->stopped.notify_all();
  // The acceptor goes first because it adds to workers. After its join the list is fixed and can
  // be walked without the lock, which the workers need in order to finish.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  for (std::thread& worker : state_->workers) worker.join();
  if (state_->listener >= 0) close(state_->listener);
  if (!state_->path.empty()) unlink(state_->path.c_str());
}

bool RpcTestServer::Listening() const { return state_->listener >= 0; }

std::vector<RpcReceivedCall> RpcTestServer::Received() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->received;
}

int RpcTestServer::MostAtOnce() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->mostAtOnce;
}

}  // namespace winsim::test
