// The system-file repair library "sysrepairS.dll" as the engine library calls it: its five
// entries and the judge record they fill. The library's objects serve one caller at a time (the
// engine library makes every call under one process-wide lock).
#pragma once

#include <cstddef>

#include "winsim/types.h"

namespace pellan3 {

// The record "judgeif_sys_file_w" reads and fills.
inline constexpr std::size_t kSysRepairPathChars = 260;  // 259 characters and a terminator
struct SysRepairJudgeRecord {
  char16_t path[kSysRepairPathChars];
  DWORD result;  // 1 when the library judges the file a system file
};
static_assert(sizeof(SysRepairJudgeRecord) == 524);

// "create_sysrepair_object" (0, 30000): the repair object, null on failure.
using SysRepairCreateFn = void* (*)(DWORD first, DWORD timeout);
// "close_sysrepair_object" (object): frees it.
using SysRepairCloseFn = void (*)(void* object);
// "judgeif_sys_file_w" (object, record, 1): 0 on success with the record's result filled.
using SysRepairJudgeFn = DWORD (*)(void* object, SysRepairJudgeRecord* record, DWORD flag);
// "replace_set_http_mode" (object, 4).
using SysRepairSetModeFn = void (*)(void* object, DWORD mode);
// "set_option" (object, 1, address of the value 1).
using SysRepairSetOptionFn = void (*)(void* object, DWORD option, const DWORD* value);

}  // namespace pellan3
