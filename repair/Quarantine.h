// The quarantined-name cache: the process-wide set of the files held in the suite's two quarantine
// stores (read through "ZorQuarant.dll", include/pellan3/QuarantineLibrary.h), so the file walk can
// pass store files over; and the process-wide seen-key set of the controller's item creation.
// Every call is safe from any thread: each set has its own process-wide lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellan3 {

// Binds "ZorQuarant.dll" beside this library (loaded through LoadModuleTrusted), opens the store
// in `folder` for `product` (mode "union", `extra` passed as it is, may be null) and adds the
// stored path of every listed file that exists now to the quarantined-name set. The library is
// unloaded again before the call returns. 1 when the store opened (even with no groups); 0 when
// the library, its entry, the object or the opening failed (nothing is added then).
int LoadQuarantineList(const char16_t* folder, const char16_t* product, const char16_t* extra);

// Loads both stores once (user store: per-user application data + "ZorQuarant", product
// "zorsafe"; machine store: common application data + "zorsd\Quarant", product "ZorSD", extra
// "ZorSD"). 1 when the set is loaded, now or before; 0 when a folder query or either store failed:
// the set is then left empty and unloaded, so a later call tries again.
int EnsureQuarantineList();

// Empties the set and marks it unloaded; answers 1.
int ClearQuarantineList();

// Number of paths in the set (0 when unloaded).
std::size_t QuarantineListCount();

// True when `path` is a file of a quarantine store that must not be scanned: a ".q3q" file directly
// in "\$ZorSection\" or "\$ZorSection\ZorSD\" of its drive (without regard to case), listed in the
// set, and either not openable by the base library's file-information object or answering 0 to its
// file check. False for null, for any other path and when the set does not list it.
bool IsInQuarantineStore(const char16_t* path);

// True when `key` was inserted before (since the last clear); otherwise inserts it and answers
// false.
bool GlobalKeySetInsertIfAbsent(std::uint32_t key);

// Empties the seen-key set.
void GlobalKeySetClear();

}  // namespace pellan3
