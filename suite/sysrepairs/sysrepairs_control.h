// Stand-in of the suite's system-file repair library "sysrepairS.dll": a repair object made by
// "create_sysrepair_object", configured by "set_option" and "replace_set_http_mode", that judges
// paths named by a machine setting to be system files, and a file version resource registered when
// the module loads.
//
// Switches (machine settings, section [sysrepairs]):
//   version = 7.2.2.2075: the file version registered at load ("a.b.c.d"; also its "FileVersion"
//     text), with the texts company = ZorGuard ("CompanyName") and description = System file
//     repair ("FileDescription");
//   create = 1: 0 makes "create_sysrepair_object" answer null;
//   systemfiles (unset): the paths judged to be system files, separated by ';', compared without
//     regard to case;
//   judge = 0: what "judgeif_sys_file_w" answers (the record is filled only when it answers 0).
// A missing export is made with winsim::test::SetModuleEntryHidden("sysrepairS.dll", ...).
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe; kept
// while the module stays loaded):
#pragma once

#include <cstddef>

#include "winsim/types.h"

// "SysRepairStandinCallCount": calls of an export since the last reset ("create_sysrepair_object",
// "close_sysrepair_object", "judgeif_sys_file_w", "replace_set_http_mode", "set_option").
using SysRepairStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kSysRepairStandinCallCount[] = "SysRepairStandinCallCount";
// "SysRepairStandinLastValues": the numbers of the last call of an export, in argument order
// without the object (create: first, timeout; set_option: option, *value; replace_set_http_mode:
// mode; judgeif_sys_file_w: flag). Copies up to `capacity`; answers how many there were (0 when
// the export was not called).
using SysRepairStandinLastValuesFunction = std::size_t (*)(const char* name, DWORD* values, std::size_t capacity);
inline constexpr char kSysRepairStandinLastValues[] = "SysRepairStandinLastValues";
// "SysRepairStandinLastPath": the path of the last judged record into `buffer` (`capacity` units,
// terminated); answers its length.
using SysRepairStandinLastPathFunction = std::size_t (*)(char16_t* buffer, std::size_t capacity);
inline constexpr char kSysRepairStandinLastPath[] = "SysRepairStandinLastPath";
// "SysRepairStandinLiveObjects": repair objects made and not yet closed.
using SysRepairStandinLiveObjectsFunction = unsigned (*)();
inline constexpr char kSysRepairStandinLiveObjects[] = "SysRepairStandinLiveObjects";
// "SysRepairStandinResetCalls": forgets every recorded call.
using SysRepairStandinResetCallsFunction = void (*)();
inline constexpr char kSysRepairStandinResetCalls[] = "SysRepairStandinResetCalls";
