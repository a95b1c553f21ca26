// The client of the pop-up software engine "..\nagscan.dll" beside this library
// (pellan3/NagScanLibrary.h): a probe, a verdict query and a removal, each loading the library
// for the call and freeing it after. Each call is independent, so any thread may call.
#pragma once

#include "pellan3/NagScanLibrary.h"
#include "winsim/types.h"

namespace pellan3 {

// The longest path the records carry (with its terminator).
inline constexpr DWORD kPopupPathChars = kNagRemovePathChars;

// True when the library, its "CreateZorObject" entry and the object can be made.
bool PopupEngineProbe();
// True when the engine's verdict for `path` is non-zero (the query record through the remover's
// slot 7, after Init and option 0 = 2); false when it cannot be asked or says no.
bool PopupEngineQuery(LPCWSTR path);
// True when the engine's removal of `path` (the remove record through slot 8, after Init and
// option 0 = 2) did not fail; false when it cannot be asked or fails. No file-exists test is made
// first: what the removal touches is the engine's to decide.
bool PopupEngineRemove(LPCWSTR path);

}  // namespace pellan3
