// Stand-in of the suite's utility library "Zorutil.dll": "CreateObject" hands out the utility
// object of pellan3/UtilityObject.h, which reads files of the simulated machine, and the
// usage-statistics object of pellan3/UsageStatistics.h, which records each report it sends;
// "InitLibs" answers [zorutil] initlibs (default 0), 1 for a table not of version 256.
//
// Switches (machine settings, section [zorutil], read on every call):
//   create = 1: 0 makes CreateObject answer E_FAIL (no object);
//   load = 1: 0 makes LoadFileToMemory answer E_FAIL for every file;
//   maxsize = 16777216: files larger than this many bytes answer E_OUTOFMEMORY;
//   pairs = 1: 0 makes the statistics object refuse every pair (E_FAIL).
// A missing entry is made with winsim::test::SetModuleEntryHidden("Zorutil.dll", "CreateObject",
// true); an unloadable library with winsim::test::SetModuleHidden("Zorutil.dll", true).
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe; kept
// while the module stays loaded, so a test that wants to read it keeps its own reference):
#pragma once

#include "winsim/types.h"

// "ZorutilStandinCallCount": how often the entry or object operation `name` ("CreateObject",
// "LoadFileToMemory", "FreeFileMemory", "Release") was called since the last reset.
using ZorutilStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kZorutilStandinCallCount[] = "ZorutilStandinCallCount";
// "ZorutilStandinResetCalls": forgets every recorded call.
using ZorutilStandinResetCallsFunction = void (*)();
inline constexpr char kZorutilStandinResetCalls[] = "ZorutilStandinResetCalls";
// "ZorutilStandinLiveObjects": objects handed out and not yet released.
using ZorutilStandinLiveObjectsFunction = unsigned (*)();
inline constexpr char kZorutilStandinLiveObjects[] = "ZorutilStandinLiveObjects";
// "ZorutilStandinLiveBlocks": file blocks handed out and not yet freed.
using ZorutilStandinLiveBlocksFunction = unsigned (*)();
inline constexpr char kZorutilStandinLiveBlocks[] = "ZorutilStandinLiveBlocks";
// "ZorutilStandinLastPathIs": 1 when `path` is exactly the path last given to LoadFileToMemory.
using ZorutilStandinLastPathIsFunction = int (*)(LPCWSTR path);
inline constexpr char kZorutilStandinLastPathIs[] = "ZorutilStandinLastPathIs";
// "ZorutilStandinSentReport": sent statistics report `index` as "product|report|k=v;k=v|timeout"
// into `buffer` (`capacity` units, terminated); its full length, -1 when there is none.
using ZorutilStandinSentReportFunction = int (*)(unsigned index, LPWSTR buffer, int capacity);
inline constexpr char kZorutilStandinSentReport[] = "ZorutilStandinSentReport";
