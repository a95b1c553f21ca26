// Stand-in of the suite's quarantine library "ZorQuarant.dll": "CreateQuarantObject" hands out the
// store object of pellan3/QuarantineLibrary.h, which keeps its stores in the machine's files as that
// header describes (the index "quarant.idx" in the store folder, the stored files in
// "X:\$ZorSection\" or "X:\$ZorSection\ZorSD\").
//
// Switches (machine settings, section [zorquarant], read on every call):
//   create = 1: 0 makes CreateQuarantObject answer E_FAIL (no object);
//   nullobject = 0: 1 makes CreateQuarantObject answer S_OK with a null object;
//   open = 1: 0 makes every OpenStore answer E_FAIL.
// A missing entry is made with winsim::test::SetModuleEntryHidden("ZorQuarant.dll",
// "CreateQuarantObject", true); an unloadable library with winsim::test::SetModuleHidden.
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe; kept
// while the module stays loaded, so a test that reads it keeps its own reference):
#pragma once

#include "winsim/types.h"

// "ZorquarantStandinCallCount": how often the entry or operation `name` ("CreateQuarantObject",
// "OpenStore", "QuarantineFile", "GetGroupCount", "GetGroup", "GetItemCount", "GetItem",
// "GetInfo") was called since the last reset.
using ZorquarantStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kZorquarantStandinCallCount[] = "ZorquarantStandinCallCount";
// "ZorquarantStandinResetCalls": forgets every recorded call and open.
using ZorquarantStandinResetCallsFunction = void (*)();
inline constexpr char kZorquarantStandinResetCalls[] = "ZorquarantStandinResetCalls";
// "ZorquarantStandinLiveObjects": store, group and item objects handed out and not yet released.
using ZorquarantStandinLiveObjectsFunction = unsigned (*)();
inline constexpr char kZorquarantStandinLiveObjects[] = "ZorquarantStandinLiveObjects";
// "ZorquarantStandinOpenWas": 1 when OpenStore call number `index` (from 0, since the last reset)
// had exactly these texts (a null `extra` matches a null extra argument only).
using ZorquarantStandinOpenWasFunction = int (*)(unsigned index, LPCWSTR folder, LPCWSTR product, LPCWSTR mode,
                                                 LPCWSTR extra);
inline constexpr char kZorquarantStandinOpenWas[] = "ZorquarantStandinOpenWas";
