// Stand-in of the suite's script-analysis library "JOL.dll": "CreateInstance" makes the library
// object of pellan3/JolLibrary.h, which reports marker-driven scan events.
//
// Scanning reads the file (or buffer, or stream) and looks for markers:
//   "JOL-SKIP": one event of kind 0 (not scanned), nothing else;
//   otherwise one event of kind 2 whose found word is 1 when "JOL-DETECT:" occurs, with the threat
//   name after it up to the next line end, space or the end (128 units at most; a longer name
//   fills all 128 units without a terminator, as the event's field allows); "JOL-EXTRA" puts 5 at
//   the extra-mark field, "JOL-INPLACE" 4 at the repair field.
//   When the callback answers 4 (repair) to a detection in a file, the file is repaired: with
//   "JOL-INPLACE" the marker "JOL-DETECT:" is rewritten as "JOL-CLEANED" in place, else the file is
//   deleted; then an event of kind 6 (done) follows.
// The version is embedded (4.1.2.3218, the section ".winsim.version"); a test gives an installed
// copy another version with SetJolFileVersion (tests/support). Loading registers the same version
// as the module's version resource.
//
// Settings (section [jol], read on every call):
//   create = 1: 0 makes CreateInstance answer null;
//   init = 1: 0 makes Initialize answer 0;
//   refusecallback = 0: the callback number SetCallback refuses (0 = none);
//   refuseoption = 0: the option number SetOption refuses with -1 (0 = none).
// A missing export: winsim::test::SetModuleEntryHidden("JOL.dll", "CreateInstance", true).
//
// Record of calls (exported control functions; thread-safe; a reset forgets everything):
#pragma once

#include "winsim/types.h"

// "JolStandinCallCount": calls of the object's operation `name` ("Initialize", "SetCallback",
// "ScanFile", "ScanBuffer", "ScanStream", "SetOption", "Release", "CreateInstance").
using JolStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kJolStandinCallCount[] = "JolStandinCallCount";
// "JolStandinResetCalls".
using JolStandinResetCallsFunction = void (*)();
inline constexpr char kJolStandinResetCalls[] = "JolStandinResetCalls";
// "JolStandinOption": the last value set for option `number` as text (VT_BOOL as "true"/"false")
// into buffer (size units with the terminator); its full length, 0 when never set.
using JolStandinOptionFunction = DWORD (*)(DWORD number, LPWSTR buffer, DWORD size);
inline constexpr char kJolStandinOption[] = "JolStandinOption";
// "JolStandinOptionOrder": the option numbers in the order they were set, into `numbers` (at most
// `size`); how many were set.
using JolStandinOptionOrderFunction = DWORD (*)(DWORD* numbers, DWORD size);
inline constexpr char kJolStandinOptionOrder[] = "JolStandinOptionOrder";
// "JolStandinLastPath": the path of the last ScanFile, as JolStandinOption copies.
using JolStandinLastPathFunction = DWORD (*)(LPWSTR buffer, DWORD size);
inline constexpr char kJolStandinLastPath[] = "JolStandinLastPath";
// "JolStandinPeakScans": the most scans (ScanFile, ScanBuffer, ScanStream) that were running at
// once since the last reset.
using JolStandinPeakScansFunction = unsigned (*)();
inline constexpr char kJolStandinPeakScans[] = "JolStandinPeakScans";
// "JolStandinLiveObjects": library objects made and not yet released.
using JolStandinLiveObjectsFunction = unsigned (*)();
inline constexpr char kJolStandinLiveObjects[] = "JolStandinLiveObjects";
