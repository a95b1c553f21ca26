// The DNS-protection object: finds the DNS servers the machine is configured to use, asks the
// cloud for a verdict on each, reports the malicious ones and replaces them on request (keeping a
// backup of every overwritten registry value). CreateZorObject makes it for either class
// identifier below. Slots count from 0 with QueryInterface first. Init, Check and Fix are
// serialised by the object's own lock; Cancel may be called from any thread meanwhile.
#pragma once

#include "pellan3/DsUnknown.h"
#include "winsim/guid.h"

namespace pellan3 {

// The two class identifiers; the object also answers them (and IUnknown) as interfaces.
inline constexpr CLSID kClsidDnsSafe = winsim::MakeGuid("{F0E72E7E-B995-44F5-BF89-C449B0742A8F}");
inline constexpr CLSID kClsidDnsSafe2 = winsim::MakeGuid("{CDF49CB4-A8BB-443F-BB9C-983E6D4A045A}");

// Property ids (slots 3 and 4).
inline constexpr DWORD kDnsPropBestServer = 1;       // get, BSTR
inline constexpr DWORD kDnsPropDialUpChanged = 2;    // get, VT_BOOL
inline constexpr DWORD kDnsPropGuardedWrite = 3;     // get and set, VT_BOOL
inline constexpr DWORD kDnsPropGuardPath = 4;        // set, BSTR
inline constexpr DWORD kDnsPropGuardOption = 5;      // set, BSTR
inline constexpr DWORD kDnsPropProviderServers = 6;  // get, BSTR
inline constexpr DWORD kDnsPropConfiguredNow = 7;    // get, BSTR
inline constexpr DWORD kDnsPropSuggestedServers = 9; // get, BSTR
inline constexpr DWORD kDnsPropAllServers = 10;      // get, BSTR
inline constexpr DWORD kDnsPropReplacements = 11;    // get, BSTR
inline constexpr DWORD kDnsPropQueryVersion = 12;    // set, VT_UINT

// Fix flags.
inline constexpr DWORD kDnsFixMalicious = 1;      // replace servers judged malicious
inline constexpr DWORD kDnsFixUnknown = 2;        // replace servers neither malicious nor known good
inline constexpr DWORD kDnsFixFromText = 4;       // the replacement list comes from the text
inline constexpr DWORD kDnsFixFromProvider = 8;   // the replacement list comes from the provider

// Verdicts.
inline constexpr int kDnsVerdictUnanswered = -1;
inline constexpr int kDnsVerdictKnownGood = 10;
inline constexpr int kDnsVerdictMalicious = 70;  // this and above

struct IDnsSafe : IDsUnknown {
  // 3: SetProperty: S_OK; E_INVALIDARG for a wrong VARIANT type; E_NOTIMPL for an unknown id.
  // 4: GetProperty: S_OK; E_INVALIDARG for a null VARIANT; E_FAIL for property 6 without provider
  //    servers; E_NOTIMPL for ids 4, 5 and unknown ids.
  // 5: opens the cloud session once (until Uninit): 1 when it was opened, else 0.
  virtual DWORD Init(LPCWSTR product, LPCWSTR component) = 0;
  // 6: closes the session and forgets the collected settings.
  virtual void Uninit() = 0;
  // 7: collects the settings and asks the cloud: 1 when there was nothing to check, else the
  //    query's result (0 on failure). *found: some server is malicious; *list: their addresses
  //    comma-joined (a BSTR). Either out may be null.
  virtual DWORD Check(BOOL* found, VARIANT* list) = 0;
  // 8: replaces servers of the last collection (flags above): 1 when it ran, 0 without settings.
  virtual DWORD Fix(DWORD flags, LPCWSTR replacement) = 0;
  // 9: stops and starts the DNS client service: 1 when both commands ran and succeeded.
  virtual DWORD RestartDnsCache() = 0;
  // 10: hands server addresses to the cloud record store: 1 when every hand-over succeeded.
  virtual DWORD RecordDnsServers(BOOL recordMalicious, BOOL recordOthers, LPCWSTR extra) = 0;
};

struct IDnsSafe2 : IDnsSafe {
  // 11: cancels a running cloud query: 0x80004001 when it set the cancelled flag, 0 when it was
  //     set already.
  virtual HRESULT Cancel() = 0;
};

}  // namespace pellan3
