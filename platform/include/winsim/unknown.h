// The COM base interface: reference counting and interface queries. Slots in order:
// 0 QueryInterface, 1 AddRef, 2 Release (no virtual destructor: objects free themselves in
// Release). Thread-safety is each implementation's contract.
#pragma once

#include "winsim/guid.h"

struct IUnknown {
  // S_OK with an added reference in *object; E_NOINTERFACE (*object null) when the interface is
  // not offered; E_POINTER for a null output.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  // The new reference count (informational only).
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
using LPUNKNOWN = IUnknown*;

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
