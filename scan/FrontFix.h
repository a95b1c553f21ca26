// The front fix: the network repairs run once per process before a scan's first items (and by the
// export "EngFrontFix"): Internet security zone keys whose names start below the digit zero,
// persistent and forward routes to the suite's server addresses or over interfaces without an
// IPv4 address, adapter addresses and IPsec transport filters for those addresses, and root
// certificates whose thumbprints the configuration lists. The same object holds the
// DNS-protection object through which the settings object reads the DNS check text.
// Thread-safe: the run happens at most once per process; concurrent callers wait for it to end.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "dnsprotect/DnsSafe.h"
#include "winsim/registry.h"
#include "winsim/winipsec.h"

namespace pellan3 {

class CFrontFix {
 public:
  CFrontFix();
  virtual ~CFrontFix();
  CFrontFix(const CFrontFix&) = delete;
  CFrontFix& operator=(const CFrontFix&) = delete;

  // The process-wide object (never null).
  static CFrontFix& Instance();

  // Runs the repairs once per process; later calls return at once, concurrent ones when the run
  // ended.
  void RunOnce();
  bool HasRun() const { return done_.load(); }

  // The malicious DNS servers the embedded DNS-protection object finds, one a line, into *text
  // (emptied first): 1 when its check succeeded; 0 when it could not be initialised or the check
  // failed.
  int QueryDnsCheckText(std::u16string* text);

 private:
  std::atomic<bool> done_{false};
  std::mutex lock_;
  CDnsSafeImpl* dns_;
};

// ---- The repairs, each silent on failure ----
void FrontFix_CleanIeZones();
void FrontFix_CleanPersistentRoutes();
void FrontFix_CleanIpForwardTable();
void FrontFix_CleanAdapterAddresses();
void FrontFix_CleanRootCertificates();

// Runs "<system folder>\route.exe DELETE a.b.c.d" for the address (network byte order) and waits
// for it: whether it started.
BOOL FrontFix_RouteDelete(ULONG address);

// "destination,mask,rest": true with both addresses (network byte order) when the first comma is
// not at position 0 and at least one character stands between the first and the second comma.
bool ParseRouteValueName(const std::u16string& name, ULONG* destination, ULONG* mask);

// The system IPsec library's four transport-filter entries.
struct WinIpsecBinding {
  using EnumFunction = DWORD (*)(LPCWSTR, DWORD, TRANSPORT_FILTER*, DWORD, GUID*, DWORD, TRANSPORT_FILTER**, DWORD*,
                                 DWORD*, void*);
  using OpenFunction = DWORD (*)(LPCWSTR, DWORD, TRANSPORT_FILTER*, void*, HANDLE*);
  using HandleFunction = DWORD (*)(HANDLE);

  HMODULE module = nullptr;
  EnumFunction enumTransportFilters = nullptr;
  OpenFunction openTransportFilterHandle = nullptr;
  HandleFunction closeTransportFilterHandle = nullptr;
  HandleFunction deleteTransportFilter = nullptr;

  void Init();
  // Loads "<system folder>\winipsec.dll" when its file version is 5.2 or later, or 5.1 with a
  // least significant part of at least 2600.2180, and binds all four entries.
  bool Load();
  void Free();
};

// A filter of interface type 0 or 2, not passing both ways, whose destination or source (with its
// mask, the address type neither 0 nor 9) the configuration lists.
bool IsFilterToRemove(const TRANSPORT_FILTER& filter);
void CleanTransportFilters(const WinIpsecBinding& binding, DWORD level);
// With the binding loaded: the filters of levels 1 and 4.
void FrontFix_CleanIpsecFilters(WinIpsecBinding& binding);

}  // namespace pellan3
