// Last error of the calling thread, as every simulated Windows call leaves it.
// Each thread has its own value; a new thread starts with 0.
#pragma once

#include "winsim/types.h"

DWORD GetLastError();
void SetLastError(DWORD error);
