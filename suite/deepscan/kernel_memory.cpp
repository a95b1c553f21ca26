// The deep-scan library stand-in's plain exports: "DsRKM" reads a simulated range of kernel memory
// (a machine file laid at a machine-set address), and "ClearTDHQD" is counted.
#include <cstdlib>
#include <string>
#include <vector>

#include "deepscan_objects.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace {

// The simulated kernel memory: images laid at their bases, each [base, base + size of its file).
// "kmembase"/"kmemfile" name one image; "kmem" names several as "base=path" separated by ';'.
struct KernelImage {
  ULONGLONG base = 0;
  std::u16string file;
};

std::vector<KernelImage> KernelImages() {
  std::vector<KernelImage> images;
  const std::string baseText = winsim::MachineSettingOr("deepscan", "kmembase", "");
  const std::string fileText = winsim::MachineSettingOr("deepscan", "kmemfile", "");
  if (!baseText.empty() && !fileText.empty())
    images.push_back({std::strtoull(baseText.c_str(), nullptr, 0), winsim::Utf8ToUtf16(fileText)});
  const std::string list = winsim::MachineSettingOr("deepscan", "kmem", "");
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos)
      images.push_back({std::strtoull(item.substr(0, eq).c_str(), nullptr, 0), winsim::Utf8ToUtf16(item.substr(eq + 1))});
    at = end + 1;
  }
  return images;
}

// Reads [address, address + count) when it lies wholly inside one image, as a read of unmapped
// kernel pages fails.
bool ReadImage(const KernelImage& image, ULONGLONG address, DWORD count, void* buffer, DWORD* read) {
  if (image.base == 0 || address < image.base) return false;
  HANDLE handle = CreateFileW(image.file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  LARGE_INTEGER offset{};
  offset.QuadPart = static_cast<LONGLONG>(address - image.base);
  DWORD got = 0;
  const bool ok = GetFileSizeEx(handle, &size) && offset.QuadPart + count <= size.QuadPart &&
                  SetFilePointerEx(handle, offset, nullptr, FILE_BEGIN) &&
                  ReadFile(handle, buffer, count, &got, nullptr) && got == count;
  CloseHandle(handle);
  if (!ok) return false;
  *read = got;
  return true;
}

}  // namespace

extern "C" {

BOOL DsRKM(DWORD addressLow, DWORD addressHigh, DWORD count, void* buffer, DWORD bufferSize, DWORD* read) {
  deepscan::ObjectCalls().Log("DsRKM");
  if (buffer == nullptr || read == nullptr || count == 0 || count > bufferSize) return FALSE;
  const ULONGLONG address = static_cast<ULONGLONG>(addressHigh) << 32 | addressLow;
  for (const KernelImage& image : KernelImages())
    if (ReadImage(image, address, count, buffer, read)) return TRUE;
  return FALSE;
}

void ClearTDHQD() { deepscan::ObjectCalls().Log("ClearTDHQD"); }

}  // extern "C"
