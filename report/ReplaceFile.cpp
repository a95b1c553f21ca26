/*
 * Replaces a file's contents by writing a neighbouring ".new" file, flushing it and moving it over
 * the target; the move comes last, so an earlier failure leaves the target untouched.
 */
#include "report/ReplaceFile.h"

#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"

namespace pellan3 {

bool ReplaceFileContents(const std::u16string& path, const std::vector<BYTE>& bytes) {
  if (path.empty()) return false;
  const std::u16string fresh = path + u".new";
  HANDLE file = CreateFileW(fresh.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Empty input skips WriteFile and still yields an empty file.
  const bool whole = (bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                                  nullptr) &&
                                        written == bytes.size())) &&
                     FlushFileBuffers(file);
  // Saved before CloseHandle and DeleteFileW, which may change the last error.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (whole && MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  const DWORD failure = whole ? GetLastError() : error;
  DeleteFileW(fresh.c_str());
  SetLastError(failure);
  return false;
}

}  // namespace pellan3
