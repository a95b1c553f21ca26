// Stand-in of the suite's local scanner library "RHOI.dll": the exports of pellan3/RhoiLibrary.h,
// judging files and streams by marker texts in their bytes instead of signatures.
//
// Markers (ASCII, anywhere in the content; a name runs to the next space, line end, ';' or the
// end; the first detection marker found wins):
//   "RHO-TROJAN:<name>"          detected (state 1), kind 4 (trojan);
//   "RHO-INFECTOR:<name>"        detected, kind 3 (file infector);
//   "RHO-DETECT:<kind>:<name>"   detected with any kind number;
//   "RHO-VALUE:<n>"              the block's first value (default 0);
//   "RHO-LAYERS:<n>"             repair passes an infector needs (default 1);
//   "RHO-RECHECK"                the pass that cleans the file still answers state 2;
//   "RHO-STUBBORN"               every repair pass answers state 2 and changes nothing;
//   "RHO-SCANFAIL"               ScanW answers 0 for the file.
// A repair call (ScanW with repair 1) on an infector peels one layer: with more than one left it
// rewrites "RHO-LAYERS:<n>" to n-1 and answers state 2 (changed, repair again); with the last it
// replaces the infector marker by "RHO-CLEANED" and answers state 0 (2 with "RHO-RECHECK"). On
// anything else it changes nothing and answers state 0. Every ScanW answers 1 unless it fails.
//
// Settings (section [rhoi], read on every call): create = 1 (0: CreateScannerEx answers null);
// createwithpath = 1 (0: CreateScannerEx answers null for a non-null path, so only the retry
// without path succeeds); scan = 1 (0: every ScanW and ScanIStream answers 0); repair = 1 (0:
// every repair call answers 0 and changes nothing).
// A missing export: winsim::test::SetModuleEntryHidden("RHOI.dll", name, true).
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe):
#pragma once

#include "winsim/types.h"

// "RhoiStandinCallCount": how often export `name` was called since the last reset; "ScanW" counts
// every call, "ScanW.repair" only the repair calls.
using RhoiStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kRhoiStandinCallCount[] = "RhoiStandinCallCount";
// "RhoiStandinResetCalls": forgets the counts and the last values.
using RhoiStandinResetCallsFunction = void (*)();
inline constexpr char kRhoiStandinResetCalls[] = "RhoiStandinResetCalls";
// "RhoiStandinOpenScanners": scanners created and not yet closed.
using RhoiStandinOpenScannersFunction = unsigned (*)();
inline constexpr char kRhoiStandinOpenScanners[] = "RhoiStandinOpenScanners";
// "RhoiStandinLastCreatePath": copies the path given to the last CreateScannerEx (at most size - 1
// characters and a terminator); answers its length, 0 for a null path or none since the reset.
using RhoiStandinLastCreatePathFunction = DWORD (*)(LPWSTR buffer, DWORD size);
inline constexpr char kRhoiStandinLastCreatePath[] = "RhoiStandinLastCreatePath";
