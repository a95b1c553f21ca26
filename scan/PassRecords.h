// The records the package and large-file passes hand to the host (messages 155 and 127), in
// field order with pointer-sized path slots, and the time estimates they carry (the progress
// records are in scan/ProgressMeter.h). Plain data.
#pragma once

#include "pellan3/HostTable.h"
#include "winsim/types.h"

namespace pellan3 {

// Host messages of the two passes.
inline constexpr DWORD kMessageLargeFilesFound = ENGLIB_MSG_LARGE_FILE_PASS_START;  // wparam count, lparam the records
inline constexpr DWORD kMessageLargeFilePassStart = 150;
inline constexpr DWORD kMessageLargeFileStart = 152;
inline constexpr DWORD kMessageLargeFileDone = 153;
inline constexpr DWORD kMessagePackagesFound = ENGLIB_MSG_PACKAGE_PASS_START;  // wparam count, lparam the records
inline constexpr DWORD kMessagePackagePassStart = 120;
inline constexpr DWORD kMessagePackageStart = 128;
inline constexpr DWORD kMessagePackageDone = 129;

struct LargeFileRecord {
  DWORD size = sizeof(LargeFileRecord);
  DWORD index = 0;
  LPCWSTR path = nullptr;
  DWORD zero1 = 0;
  ULONGLONG fileSize = 0;
  DWORD estimate = 0;
  DWORD zero2 = 0;
};

struct PackageRecord {
  DWORD size = sizeof(PackageRecord);
  DWORD zero1 = 0;
  ULONGLONG fileSize = 0;
  DWORD index = 0;
  LPCWSTR path = nullptr;
  DWORD estimate = 0;
  DWORD flag = 0;
  ULONGLONG zero2 = 0;
};

// Seconds the host may expect for hashing a large file: 2 x floor(floor(KiB / 25) / 1000) + 10.
constexpr DWORD LargeFileEstimate(ULONGLONG bytes) { return static_cast<DWORD>(2 * (bytes / 1024 / 25 / 1000) + 10); }
// For opening a package: 2 x floor(KiB / 1000) + 10.
constexpr DWORD PackageEstimate(ULONGLONG bytes) { return static_cast<DWORD>(2 * (bytes / 1024 / 1000) + 10); }

}  // namespace pellan3
