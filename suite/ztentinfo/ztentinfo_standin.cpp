// The enterprise information library stand-in: the version comes from the machine's settings.
#include "ztentinfo_control.h"

#include "winsim/machine.h"

extern "C" {

DWORD GetEntVersion() { return static_cast<DWORD>(winsim::MachineSettingInt("ztentinfo", "version", 1)); }

}  // extern "C"
