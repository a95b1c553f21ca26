// Entries of the system's own DLLs that the platform provides as pseudo-modules ("kernel32",
// "ntdll", "shlwapi", "winmm") and that no other header declares. Callers reach them through
// GetProcAddress, so a test can make any of them absent (winsim/modulectl.h). Thread-safe.
#pragma once

#include "winsim/types.h"

#define PRODUCT_UNDEFINED 0x00000000u
#define PRODUCT_ULTIMATE 0x00000001u
#define PRODUCT_HOME_BASIC 0x00000002u
#define PRODUCT_ENTERPRISE 0x00000004u
#define PRODUCT_STANDARD_SERVER 0x00000007u
#define PRODUCT_PROFESSIONAL 0x00000030u
#define PRODUCT_CORE 0x00000065u

// "kernel32" GetProductInfo: for version 6.0 and later *productType = [machine] os.productinfo
// (default PRODUCT_PROFESSIONAL) and TRUE; for earlier versions PRODUCT_UNDEFINED and FALSE.
// FALSE with ERROR_INVALID_PARAMETER for a null out pointer.
BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, DWORD* productType);

#define OS_NT 1u
#define OS_WIN2000ORGREATER 7u
#define OS_XPORGREATER 18u
#define OS_ANYSERVER 29u
#define OS_WOW6432 30u
// "shlwapi" ordinal 437 (also by name "IsOS"): OS_WOW6432 is [machine] wow64; OS_ANYSERVER a
// product type other than workstation; OS_NT and the "or greater" tests from the true version.
// FALSE for other values.
BOOL IsOS(DWORD os);
