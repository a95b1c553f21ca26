// Stand-in of the enterprise client's information library "ZtEntInfo.dll": its one export
// "GetEntVersion" (no arguments) answers the installed enterprise edition's version; 2 is the
// merrow edition.
//
// Switches (machine settings, section [ztentinfo], read on every call):
//   version = 1: what GetEntVersion answers.
// A missing entry is made with winsim::test::SetModuleEntryHidden("ZtEntInfo.dll",
// "GetEntVersion", true).
#pragma once

#include "winsim/types.h"

using GetEntVersionFunction = DWORD (*)();
inline constexpr char kGetEntVersion[] = "GetEntVersion";
