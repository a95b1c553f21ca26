// Stand-in of the suite's net-base library "ZorNetBase.dll". The cloud scan library is handed
// its path and needs only that it is there; the stand-in exports nothing the system calls.
#include "winsim/module.h"

extern "C" BOOL DllMain(HMODULE, DWORD, LPVOID) { return TRUE; }
