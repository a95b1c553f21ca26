// This library's own object factory: the objects it makes by class identifier for the engine and
// enumerator managers and for the exported "CreateZorObject". Stateless; safe from any thread.
#pragma once

#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

// S_OK with a new object (one reference, the caller's) in *object; E_NOTIMPL for a class this
// library does not make, *object untouched; E_OUTOFMEMORY when the object cannot be made.
// The settings identifier (IID_IDeepScanSettings) answers the process-wide settings object's
// QueryInterface (S_OK with that object; E_INVALIDARG for a null out).
// `context` is the running scan's number, handed only to enumerators.
HRESULT CreateZorObject(DWORD context, const CLSID& classId, void** object);

}  // namespace pellan3
