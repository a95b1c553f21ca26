// Host-name look-up with a bounded wait.
#include "config/HostLookup.h"

#include <cstring>
#include <new>

#include "core/SelfModule.h"
#include "netprotect/IpAddrSegment.h"
#include "winsim/codepage.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/sync.h"
#include "winsim/thread.h"
#include "winsim/winsock.h"

namespace pellan3 {
namespace {

// Set by the first time-out of the process, after which the library holds one extra reference to
// itself for the rest of the process.
std::atomic<bool> g_libraryPinned{false};

DWORD HostLookupThread(LPVOID parameter) {
  auto* context = static_cast<HostLookupContext*>(parameter);
  DWORD added = ResolveHostThreadProc(context);
  ReleaseHostLookupContext(context);
  return added;
}

// The first time-out loads the library by its own file name; the reference is never given back.
void PinLibraryOnFirstTimeout() {
  if (g_libraryPinned.exchange(true)) return;
  std::u16string self = SelfModuleFileName();
  if (!self.empty()) LoadLibraryW(self.c_str());
}

// The wide copy of 8-bit text in the system ANSI code page; false when it does not convert.
bool AnsiToWide(const char* text, std::u16string* wide) {
  int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (length <= 0) return false;
  wide->assign(static_cast<std::size_t>(length), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide->data(), length) != length) return false;
  wide->resize(static_cast<std::size_t>(length - 1));
  return true;
}

}  // namespace

void ReleaseHostLookupContext(HostLookupContext* context) {
  if (context != nullptr && context->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete context;
}

DWORD ResolveHostThreadProc(HostLookupContext* context) {
  if (context == nullptr) return 0;
  // A host name is at most 255 characters; four bytes each covers any code page.
  char name[1024];
  if (WideToMultiByteBuf(name, context->hostName.c_str(), sizeof(name), CP_THREAD_ACP) == nullptr) return 0;
  const hostent* answer = gethostbyname(name);
  if (answer == nullptr || answer->h_addrtype != AF_INET || answer->h_length != 4) return 0;
  DWORD added = 0;
  for (char** entry = answer->h_addr_list; entry != nullptr && *entry != nullptr; ++entry) {
    ULONG address = 0;
    std::memcpy(&address, *entry, sizeof(address));
    if (address == 0) continue;
    if (context->addresses.insert(address).second) ++added;
  }
  return added;
}

int ResolveHostWithTimeout(const char* hostName, std::set<ULONG>* addresses) {
  if (hostName == nullptr || addresses == nullptr) return 0;
  std::u16string wide;
  if (!AnsiToWide(hostName, &wide)) return 0;
  auto* context = new (std::nothrow) HostLookupContext(std::move(wide));
  if (context == nullptr) return 0;
  HANDLE thread = CreateThread(nullptr, 0, HostLookupThread, context, 0, nullptr);
  if (thread == nullptr) {
    delete context;
    return 0;
  }
  int found = 0;
  if (WaitForSingleObject(thread, kHostLookupTimeoutMs) == WAIT_OBJECT_0) {
    DWORD exitCode = 0;
    if (GetExitCodeThread(thread, &exitCode) && exitCode > 0) {
      addresses->insert(context->addresses.begin(), context->addresses.end());
      found = 1;
    }
  } else {
    // The worker still runs and keeps the context; from here on only it touches the context.
    PinLibraryOnFirstTimeout();
  }
  ReleaseHostLookupContext(context);
  CloseHandle(thread);
  return found;
}

namespace testing {
void ResetHostLookupPin() { g_libraryPinned.store(false); }
}  // namespace testing

}  // namespace pellan3
