// The deep-scan library stand-in's plain exports: "DsRKM" reads a simulated range of kernel memory
// (a machine file laid at a machine-set address), and "ClearTDHQD" is counted.
#include <cstdlib>
#include <string>

#include "deepscan_objects.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace {

// The simulated kernel memory: [base, base + size of the file) holds the file's bytes.
bool KernelRange(ULONGLONG* base, std::u16string* file) {
  const std::string baseText = winsim::MachineSettingOr("deepscan", "kmembase", "");
  const std::string fileText = winsim::MachineSettingOr("deepscan", "kmemfile", "");
  if (baseText.empty() || fileText.empty()) return false;
  *base = std::strtoull(baseText.c_str(), nullptr, 0);
  *file = winsim::Utf8ToUtf16(fileText);
  return *base != 0;
}

}  // namespace

extern "C" {

BOOL DsRKM(DWORD addressLow, DWORD addressHigh, DWORD count, void* buffer, DWORD bufferSize, DWORD* read) {
  deepscan::ObjectCalls().Log("DsRKM");
  if (buffer == nullptr || read == nullptr || count == 0 || count > bufferSize) return FALSE;
  ULONGLONG base = 0;
  std::u16string file;
  if (!KernelRange(&base, &file)) return FALSE;
  const ULONGLONG address = static_cast<ULONGLONG>(addressHigh) << 32 | addressLow;
  if (address < base) return FALSE;
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FALSE;
  LARGE_INTEGER size{};
  LARGE_INTEGER offset{};
  offset.QuadPart = static_cast<LONGLONG>(address - base);
  DWORD got = 0;
  // The whole range must lie in the simulated memory, as a read of unmapped kernel pages fails.
  const bool ok = GetFileSizeEx(handle, &size) && offset.QuadPart + count <= size.QuadPart &&
                  SetFilePointerEx(handle, offset, nullptr, FILE_BEGIN) &&
                  ReadFile(handle, buffer, count, &got, nullptr) && got == count;
  CloseHandle(handle);
  if (!ok) return FALSE;
  *read = got;
  return TRUE;
}

void ClearTDHQD() { deepscan::ObjectCalls().Log("ClearTDHQD"); }

}  // extern "C"
