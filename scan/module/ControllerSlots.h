// The entry points of the host table that act on a main controller. Each answers its slot's
// null-controller result (pellan3/HostTable.h) for a null controller without doing anything.
#pragma once

#include "pellan3/HostTable.h"

namespace pellan3::module {

// Writes the controller slots (4-15, 28, 30, 34, 43-46, 48) into `table`.
void FillControllerSlots(EngLibFunctionTable* table);

}  // namespace pellan3::module
