// The suite's base object interface: IUnknown plus a numbered property pair. Every interface that
// crosses a module boundary in the scan (engines, tasks, items, file information, the controller)
// derives from it, so slots 3 and 4 are the same everywhere. Slots count from 0 with
// QueryInterface first. Thread-safety is each implementation's contract.
#pragma once

#include "winsim/oleaut.h"
#include "winsim/unknown.h"

namespace pellan3 {

struct IDsUnknown : IUnknown {
  // 3: stores the property `id` from *value: S_OK when taken; E_NOTIMPL for ids (or value types)
  // the object does not take; E_INVALIDARG for a null value where the object checks it.
  virtual HRESULT SetProperty(DWORD id, VARIANT* value) = 0;
  // 4: the property `id` into *value: S_OK when answered; E_NOTIMPL for ids the object does not
  // answer; E_INVALIDARG for a null value where the object checks it.
  virtual HRESULT GetProperty(DWORD id, VARIANT* value) = 0;
};

}  // namespace pellan3
