/*
 * Joins the two 32-bit halves of a file's size into one number and sums such sizes over a set of
 * paths, where a path without readable attributes is skipped and does not fail the sum.
 */
#include "scan/FileSizes.h"

#include "core/Fsapi.h"

namespace pellan3 {

DWORD GetFileSize64(LPCWSTR path, ULONGLONG* size) {
  if (size == nullptr) return 0;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!FsapiGetFileAttributesEx(path, &data)) return 0;
  *size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return 1;
}

DWORD SumExistingFileSizes(const std::set<std::u16string>& paths, ULONGLONG* total, DWORD* count) {
  if (total == nullptr || count == nullptr) return 0;
  for (const std::u16string& path : paths) {
    ULONGLONG size = 0;
    if (GetFileSize64(path.c_str(), &size) == 0) continue;
    ++*count;
    *total += size;
  }
  return 1;
}

}  // namespace pellan3
