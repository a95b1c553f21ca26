// The simulated kernel's driver table: the list of loaded kernel modules is machine-wide (kept in
// the machine root under a file lock, so every process of the machine sees the same list), and
// drivers are loaded and unloaded by their service key's registry name through ntdll's
// ZwLoadDriver and ZwUnloadDriver. ZwQuerySystemInformation class 11 lists the loaded modules.
// The three calls are also entries of the "ntdll" system module (each can be hidden with
// winsim::test::SetModuleEntryHidden). Thread-safe.
//
// The suite's scan driver is part of the machine as well: while the kernel lists the driver named
// by the machine settings [scandriver] service, its device [scandriver] device is present in every
// process, answering the two size-then-data list exchanges from machine files (see below).
#pragma once

#include <string>
#include <vector>

#include "winsim/ntfile.h"
#include "winsim/types.h"

inline constexpr NTSTATUS STATUS_IMAGE_ALREADY_LOADED = static_cast<NTSTATUS>(0xC000010Eu);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061u);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000Fu);
inline constexpr ULONG SystemModuleInformation = 11;
// One record of the class-11 answer: 284 bytes, the narrow full path from byte 28 (256 bytes).
inline constexpr ULONG kSystemModuleRecordSize = 284;
inline constexpr ULONG kSystemModulePathOffset = 28;

// Loads the driver whose service key is `registryName`
// ("\Registry\Machine\System\CurrentControlSet\Services\NAME", without case). The key's ImagePath
// ("\??\C:\..." or a plain Windows path) names the image, which must exist. The caller's token
// must have SeLoadDriverPrivilege enabled. STATUS_SUCCESS (the module is listed as
// "\??\<path>"); STATUS_IMAGE_ALREADY_LOADED when a module of that service is listed;
// STATUS_INVALID_PARAMETER for a null or malformed name; STATUS_OBJECT_NAME_NOT_FOUND for a
// missing key or ImagePath; STATUS_NO_SUCH_FILE for a missing image; STATUS_PRIVILEGE_NOT_HELD.
// A fault injected for "ZwLoadDriver" is answered as the status itself.
NTSTATUS ZwLoadDriver(UNICODE_STRING* registryName);
// Unloads the driver of that service key: STATUS_SUCCESS; STATUS_OBJECT_NAME_NOT_FOUND when no
// module of that service is listed; STATUS_INVALID_PARAMETER; STATUS_PRIVILEGE_NOT_HELD. A fault
// injected for "ZwUnloadDriver" is answered as the status.
NTSTATUS ZwUnloadDriver(UNICODE_STRING* registryName);
// Class 11 only: a 32-bit count, then one 284-byte record per module (full path at byte 28).
// STATUS_INFO_LENGTH_MISMATCH (0xC0000004) with *returned = the size needed when `length` is
// smaller; STATUS_INVALID_INFO_CLASS for any other class. A fault injected for
// "ZwQuerySystemInformation" is answered as the status.
NTSTATUS ZwQuerySystemInformation(ULONG informationClass, void* buffer, ULONG length, ULONG* returned);

namespace winsim::test {
struct KernelModule {
  std::u16string service;    // the service key's name, as loaded
  std::u16string imagePath;  // "\??\C:\..."
};
// The machine's loaded kernel modules, in load order.
std::vector<KernelModule> KernelModules();
// Lists a module as loaded without its service key (a driver left behind by an ended process).
void SeedKernelModule(std::u16string service, std::u16string imagePath);
void ClearKernelModules();
// How often this process's ZwLoadDriver / ZwUnloadDriver changed the list.
unsigned KernelLoadCount();
unsigned KernelUnloadCount();
}  // namespace winsim::test

// The scan driver's device. Machine settings, section [scandriver]:
//   service: the service name whose listing makes the device present;
//   device: its device name (as CreateFileW reaches it, "\\.\NAME");
//   list1, list2: Windows paths of the files whose bytes answer control codes 0x80062044 and
//     0x80062048 (an absent file answers size 0).
// Each code answers, for an output of exactly 4 bytes and no input, the list size; for an
// input and output of exactly the list size, the list. A fault injected for "ScanDriverControl"
// fails the next exchange with that error; "ScanDriverShort" makes the next data exchange report
// one byte fewer than the list.
inline constexpr DWORD kScanDriverList1Code = 0x80062044u;
inline constexpr DWORD kScanDriverList2Code = 0x80062048u;
