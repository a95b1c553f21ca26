// What passes between the engine and the local scanner library "RHOI.dll" (found in the RHO
// engine folder): the export names, their call types and the 268-byte scan result block. The
// scanner library is the suite's own; the engine relies only on what is written here. Plain
// declarations; the block is filled by one call on one thread.
#pragma once

#include <cstddef>

#include "winsim/stream.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kRhoiLibraryName[] = u"RHOI.dll";
// The access library the scanner is given, looked for in the support folder.
inline constexpr char16_t kRhoiAccessLibraryName[] = u"fsapi.dll";

inline constexpr char kRhoiCreateScannerEx[] = "CreateScannerEx";
inline constexpr char kRhoiCloseScanner[] = "CloseScanner";
inline constexpr char kRhoiScanW[] = "ScanW";
inline constexpr char kRhoiScanIStream[] = "ScanIStream";  // optional

// Detection kinds of RhoScanResult::kind.
inline constexpr DWORD kRhoKindFileInfector = 3;
inline constexpr DWORD kRhoKindTrojan = 4;

// RhoScanResult::state values.
inline constexpr BYTE kRhoStateDetected = 1;
// After a repair call: the file was changed and should be repaired again.
inline constexpr BYTE kRhoStateRepairAgain = 2;

inline constexpr std::size_t kRhoThreatNameBytes = 256;

// The scan result block, zeroed by the caller before every call. Byte-exact (little-endian).
struct RhoScanResult {
  BYTE state;                             // 0
  BYTE reserved1[3];                      // 1
  DWORD firstValue;                       // 4: handed on as item property 15
  char threatName[kRhoThreatNameBytes];   // 8: 8-bit text, zero-terminated within the field
  DWORD kind;                             // 264: kRhoKind*, handed on as item property 22
};
static_assert(sizeof(RhoScanResult) == 268, "the scanner's result block is 268 bytes");
static_assert(offsetof(RhoScanResult, firstValue) == 4);
static_assert(offsetof(RhoScanResult, threatName) == 8);
static_assert(offsetof(RhoScanResult, kind) == 264);

// The scanner handle; null when none.
using RhoScannerHandle = void*;

// CreateScannerEx(access library path or null): a new scanner, null when none can be made.
using RhoCreateScannerExFn = RhoScannerHandle (*)(LPCWSTR accessLibraryPath);
// CloseScanner(scanner): frees it.
using RhoCloseScannerFn = void (*)(RhoScannerHandle scanner);
// ScanW(scanner, path, repair, reserved, block): 0 when the call failed; otherwise the block
// tells the result. With repair 1 the library repairs an infected file in place (one pass).
using RhoScanWFn = int (*)(RhoScannerHandle scanner, LPCWSTR path, DWORD repair, DWORD reserved,
                           RhoScanResult* block);
// ScanIStream(scanner, stream, block): the same over the content of a stream (no repair).
using RhoScanIStreamFn = int (*)(RhoScannerHandle scanner, IStream* stream, RhoScanResult* block);

}  // namespace pellan3
