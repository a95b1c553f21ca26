// Stand-in of the suite's pop-up software engine "nagscan.dll": CreateZorObject makes the remover
// of pellan3/NagScanLibrary.h, which records what it is asked to remove instead of removing
// anything.
//
// Query answers verdict 1 for a file that holds the marker text "NAG-POPUP", else 0.
//
// Settings (section [nagscan], read on every call): create = 1 (0: CreateZorObject fails with
// E_FAIL); init = 1 (0: Init answers E_FAIL); remove = 1 (0: Remove answers E_FAIL); query = 1
// (0: Query answers E_FAIL). Remove also
// fails (E_INVALIDARG) for a null record, a size field other than 2088, or a path not terminated
// within its field. Option values are recorded, not interpreted.
// A missing export: winsim::test::SetModuleEntryHidden("nagscan.dll", "CreateZorObject", true).
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe):
#pragma once

#include "winsim/types.h"

// "NagScanStandinCallCount": how often an entry was called since the last reset: "CreateZorObject",
// and the remover's "Init", "Uninit", "Query", "Remove", "SetOption".
using NagScanStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kNagScanStandinCallCount[] = "NagScanStandinCallCount";
// "NagScanStandinResetCalls": forgets the counts and the last path.
using NagScanStandinResetCallsFunction = void (*)();
inline constexpr char kNagScanStandinResetCalls[] = "NagScanStandinResetCalls";
// "NagScanStandinLiveRemovers": removers made and not yet released.
using NagScanStandinLiveRemoversFunction = unsigned (*)();
inline constexpr char kNagScanStandinLiveRemovers[] = "NagScanStandinLiveRemovers";
// "NagScanStandinLastRemovePath": copies the path of the last accepted Remove (at most size - 1
// characters and a terminator); answers its length, 0 when none since the reset.
using NagScanStandinLastRemovePathFunction = DWORD (*)(LPWSTR buffer, DWORD size);
inline constexpr char kNagScanStandinLastRemovePath[] = "NagScanStandinLastRemovePath";
// "NagScanStandinLastRemoveOption": the value option 0 held on the remover when the last accepted
// Remove came; kNagScanStandinOptionNotSet when it was not set or no Remove was accepted since
// the reset.
inline constexpr DWORD kNagScanStandinOptionNotSet = 0xFFFFFFFF;
using NagScanStandinLastRemoveOptionFunction = DWORD (*)();
inline constexpr char kNagScanStandinLastRemoveOption[] = "NagScanStandinLastRemoveOption";
