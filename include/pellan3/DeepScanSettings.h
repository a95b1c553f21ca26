// The engine library's settings object as sibling modules and plug-ins see it: environment and
// product facts asked for by number, each answered as a VARIANT computed at the time of the call.
// The object is read-only, process-wide and never freed: any thread may call it.
#pragma once

#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/unknown.h"

namespace pellan3 {

inline constexpr IID IID_IDeepScanSettings = {0xC643D290, 0x2AEF, 0x436A,
                                              {0xA2, 0x24, 0xA7, 0xAA, 0x32, 0x6A, 0xE5, 0x84}};

// Slots from 0: 0 QueryInterface, 1 AddRef, 2 Release (IUnknown; AddRef and Release count nothing
// and answer 42; QueryInterface answers E_INVALIDARG for a null out, S_OK with the object itself
// for IID_IUnknown and IID_IDeepScanSettings, E_FAIL with the out untouched for any other id),
// 3 GetValue, 4 SetValue, 5 the destructor (in this ABI slots 5 and 6: the complete and the
// deleting destructor). The object is never deleted through the interface.
struct IDeepScanSettings : IUnknown {
  // 3: the value of `id` (1..25) into *value: S_OK, S_FALSE or E_FAIL as each id defines (see the
  // implementation's table); E_FAIL for ids outside 1..25. A BSTR handed out belongs to the caller.
  virtual HRESULT GetValue(unsigned id, VARIANT* value) = 0;
  // 4: there is no setter: always E_FAIL.
  virtual HRESULT SetValue(unsigned id, VARIANT value) = 0;
  // 5 (and 6).
  virtual ~IDeepScanSettings() = default;
};

}  // namespace pellan3
