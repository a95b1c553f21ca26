// The client of the pop-up software engine "..\nagscan.dll" beside this library
// (pellan3/NagScanLibrary.h): a probe, a verdict query and a removal, each loading the library
// for the call and freeing it after. The query record is byte-exact (its slot is still to be
// declared in the library's interface, so the query answers "not recognised" for now). Each call is independent,
// so any thread may call.
#pragma once

#include <cstddef>

#include "winsim/types.h"

namespace pellan3 {

// The query record: size, path, a field and the verdict (non-zero = pop-up software).
inline constexpr DWORD kPopupPathChars = 1040;
struct PopupQueryRecord {
  DWORD size;                          // 2092
  char16_t path[kPopupPathChars];      // terminated
  DWORD field;                         // 0 on the way in
  LONG verdict;                        // 0 on the way in
};
static_assert(sizeof(PopupQueryRecord) == 2092);
static_assert(offsetof(PopupQueryRecord, field) == 2084);
static_assert(offsetof(PopupQueryRecord, verdict) == 2088);

// True when the library, its "CreateZorObject" entry and the object can be made.
bool PopupEngineProbe();
// True when the engine's verdict for `path` is non-zero (the query record through the remover's
// slot 7); false when it cannot be asked. Until the library's interface declares that slot, it
// cannot: false.
bool PopupEngineQuery(LPCWSTR path);
// True when the initialised engine's removal of `path` did not fail (NagScanEngine::Remove).
bool PopupEngineRemove(LPCWSTR path);

}  // namespace pellan3
