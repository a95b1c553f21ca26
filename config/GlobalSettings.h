// The one process-wide settings object behind IDeepScanSettings, handed out by the library's
// object factories. It has no state of its own: every value is computed at the call from the
// system, from files in and next to the library's folder and from the configuration object
// (whose first use loads the settings). Any thread may call it.
#pragma once

#include "pellan3/DeepScanSettings.h"

namespace pellan3 {

class CGlobalSettings final : public IDeepScanSettings {
 public:
  CGlobalSettings() = default;
  ~CGlobalSettings() override = default;
  CGlobalSettings(const CGlobalSettings&) = delete;
  CGlobalSettings& operator=(const CGlobalSettings&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;   // 42
  ULONG Release() override;  // 42; never frees
  // S_OK (0), S_FALSE (1) or E_FAIL (0x80004005) per id:
  //  1, 20: VT_BOOL true. 5, 16: VT_BOOL false. 2-4, 6, 7, 15 and ids outside 1..25: E_FAIL,
  //  *value untouched. 8-11: S_OK, *value untouched.
  //  12: VT_BOOL, the system default UI language is 2052.
  //  13: VT_BOOL, not a WOW64 process and language 2052 and "enablehjsysdll" not 0.
  //  14: VT_BSTR, every qupips text followed by "\n" (empty when there is none).
  //  17: VT_BOOL, all five files of the outside engine exist (tested in order, through the access
  //      layer): OutEng\OutEngImp.dll, then oeapi3.dll, OUTENG.KEY, oebase000.vdf, oebase001.vdf in
  //      OutEng\oeapi.
  //  18, 19: VT_BOOL, "enablevyxsign" / "enablembr" not 0.
  //  21: VT_BOOL, ..\..\shieldmon\UDiskScanEngine.dll exists and the udisk engine switch is not 0.
  //  22: VT_BOOL, the settings file was loaded without failure.
  //  23: VT_BSTR, every DNS server followed by "\n"; E_FAIL when the list is empty.
  //  24, 25: VT_BSTR, the front-fix product text of "zorsafe"/"nimbus_sweep" with "," turned into
  //      "\n"; S_FALSE with *value untouched when there is no text; E_FAIL when it can't be read.
  //      The access library is loaded first.
  // A VT_BSTR answer that cannot be allocated is E_FAIL. E_POINTER for a null *value on an id
  // that writes it. The previous content of *value is overwritten, not cleared.
  HRESULT GetValue(unsigned id, VARIANT* value) override;
  // Always E_FAIL.
  HRESULT SetValue(unsigned id, VARIANT value) override;
};

// The library's settings object (a static object, valid from load to unload).
CGlobalSettings& GetGlobalSettings();

}  // namespace pellan3
