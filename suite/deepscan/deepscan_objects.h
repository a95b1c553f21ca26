// Inside the deep-scan library stand-in: the record kept by its object (the removal engine and
// registry guard) and its plain exports "DsRKM" and "ClearTDHQD", shared with the module's entry
// table code that answers the control functions and runs DllMain. Thread-safe.
#pragma once

#include "common/StandinRecord.h"
#include "winsim/types.h"

namespace deepscan {

// Calls of the object's operations and of the plain exports, by name.
standin::CallCounts& ObjectCalls();
// Forgets the object record's calls and kept texts (DeepscanStandinResetCalls).
void ResetObjectRecord();
// Frees the object record (the module detaches).
void FreeObjectRecord();
// The stand-in's own module, set by DllMain when it attaches.
void SetOwnModule(HMODULE module);
HMODULE OwnModule();
// A new fix-check object (pellan3/FixCheckObject.h) into *object: S_OK; E_FAIL when the
// [deepscan] fixcheck switch is 0.
HRESULT CreateFixCheckObject(void** object);
// A new package enumerator (pellan3/PackageEnumerator.h) into *object: S_OK.
HRESULT CreatePackageEnumerator(void** object);

}  // namespace deepscan
