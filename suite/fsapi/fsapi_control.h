// Stand-in of the suite's low-level access library "fsapi.dll": every entry of the access table
// plus "JudgeVersion", "SetFsapiWorkingMode" and "FSTurnOffRedirection", each forwarding to the
// platform's twin call (ANSI twins convert their paths from the ANSI code page; entries without a
// twin, and ANSI ones with structure arguments, fail with ERROR_CALL_NOT_IMPLEMENTED). While it is
// loaded it registers the device "FSAPI" ("\\.\FSAPI", "\Device\FSAPI").
//
// Switches (machine settings, section [fsapi], read on every call):
//   install, judgeversion, initengine, initregengine = 1: what Install(0), JudgeVersion(),
//     InitEngine() and InitRegEngine() answer (0 makes that binding step fail);
//   device = 1: 0 makes opening the device fail with ERROR_FILE_NOT_FOUND.
// A missing entry is made with winsim::test::SetModuleEntryHidden("fsapi.dll", name, true); an
// unloadable library with winsim::test::SetModuleHidden("fsapi.dll", true).
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe):
#pragma once

// "FsapiStandinCallCount": how often the entry `name` was called since the last reset.
using FsapiStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kFsapiStandinCallCount[] = "FsapiStandinCallCount";
// "FsapiStandinResetCalls": forgets every recorded call.
using FsapiStandinResetCallsFunction = void (*)();
inline constexpr char kFsapiStandinResetCalls[] = "FsapiStandinResetCalls";
// "FsapiStandinWorkingMode": the last mode given to SetFsapiWorkingMode (-1 before any).
using FsapiStandinWorkingModeFunction = int (*)();
inline constexpr char kFsapiStandinWorkingMode[] = "FsapiStandinWorkingMode";
