// Stand-in of the suite's address-bar URL library "urlproc.dll", which the script engine names to
// its library ("..\..\shieldmon\urlproc.dll"). The engine only hands its path on, so the stand-in
// exports nothing; it is a module in its place, trusted like the suite's other files.
#include "winsim/module.h"

extern "C" BOOL DllMain(HMODULE, DWORD, LPVOID) { return TRUE; }
