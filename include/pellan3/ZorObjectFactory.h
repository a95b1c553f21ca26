// The object factory export "CreateZorObject" that this library and its plug-in modules (engine
// modules, enumerator plug-ins) offer: objects by class identifier. Plain declarations.
#pragma once

#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

// (factory context, class identifier, out object) -> S_OK with a new object holding one
// reference (the caller's); E_NOTIMPL for a class the module does not make (*object untouched);
// E_OUTOFMEMORY when the object cannot be made. The context is the number of the running scan;
// only enumerators use it. For an engine class the object is its IEngineBase pointer.
using CreateZorObjectEntry = HRESULT (*)(DWORD context, const CLSID* classId, void** object);
inline constexpr char kCreateZorObjectName[] = "CreateZorObject";

}  // namespace pellan3
