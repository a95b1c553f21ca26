// Storing the option blocks a host hands over through entry slot 24 (pellan3/HostTable.h) into
// the process's blocks (ProcessHostOptionBlocks, scan/MainController.h), which every controller
// initialisation passes to the cloud communication library unchanged. Not locked: hosts set the
// blocks before they create controllers, as the table's contract says.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Stores the block of `kind`; 1 accepted, 0 refused:
//  - a null block or a kind outside 1..5: 0;
//  - 1: the size word must be 2068 and the user-experience switch on. The block is stored,
//    handed to the deep-scan library as its option 1, and the statistics reporter is made sure
//    of: 0 when the reporter fails (the block stays stored), else 1;
//  - 2: 0; 3: 1, nothing stored;
//  - 4: size word 784 stores 784 bytes and resets the tail dwords to 0 and -17; 792 stores all
//    792; either marks the block given; any other size: 0;
//  - 5: stores the block's first dword.
DWORD SetHostOptionBlock(DWORD kind, const void* block);

}  // namespace pellan3
