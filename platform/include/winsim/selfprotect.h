// The simulated machine's self-protection device "\\.\ZorSelfProtection" (the suite's kernel
// component): present by default, it answers whether it protects a process and keeps the trusted
// address blocks sent to it. What it does is machine configuration ([selfprotect] settings), so
// each fresh machine starts with the default device. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "winsim/types.h"

namespace winsim {

inline constexpr char16_t kSelfProtectionDeviceName[] = u"\\\\.\\ZorSelfProtection";

// 4-byte process id in, 4-byte answer out: non-zero when the device protects that process.
// ERROR_INVALID_PARAMETER when either buffer is smaller than 4 bytes.
inline constexpr DWORD kSelfProtectionQueryProcess = 0x22204C;
// A block of trusted IPv4 addresses in, nothing out; the block is kept for tests to read.
inline constexpr DWORD kSelfProtectionTrustedAddresses = 0x222094;

}  // namespace winsim

namespace winsim::test {

// Settings behind the device, section [selfprotect]:
//   present = 1 (0: opening the device fails with ERROR_FILE_NOT_FOUND)
//   refuse  = 0 (1: every control fails with ERROR_ACCESS_DENIED)
//   knows   = "current" (the calling process), "none", or a comma-separated list of process ids
void SetSelfProtectionPresent(bool present);
void SetSelfProtectionRefuses(bool refuse);
// Whether the device protects the current process (knows = "current" or "none").
void SetSelfProtectionKnowsCurrentProcess(bool knows);

// Every input block of kSelfProtectionTrustedAddresses since the last clear, oldest first.
std::vector<std::vector<BYTE>> SelfProtectionAddressBlocks();
void ClearSelfProtectionAddressBlocks();
// How many kSelfProtectionQueryProcess controls reached the device since the last clear.
std::size_t SelfProtectionQueryCount();
void ClearSelfProtectionQueryCount();

}  // namespace winsim::test
