// DeviceIoControl: device handles go to their handler; on file handles the reparse data of a host
// symbolic link (opened as itself) is presented as a Windows symbolic link or mount point.
#include <cstring>
#include <vector>

#include "fault.h"
#include "files_internal.h"
#include "paths.h"
#include "winsim/error.h"
#include "winsim/file.h"

namespace {

using namespace winsim::internal;

void PutU16(std::vector<BYTE>& out, std::size_t at, USHORT v) { std::memcpy(out.data() + at, &v, 2); }
void PutU32(std::vector<BYTE>& out, std::size_t at, ULONG v) { std::memcpy(out.data() + at, &v, 4); }

// Generic data of a reparse point that is neither a link nor a junction: the tag and no names.
constexpr std::size_t kOtherDataLength = 8;

// Builds the REPARSE_DATA_BUFFER of a link handle, or of a path marked with another kind.
// 0 or ERROR_NOT_A_REPARSE_POINT.
DWORD BuildReparseData(const FileObject& file, std::vector<BYTE>* data) {
  if (MarkedReparseKind(file.host) == winsim::test::ReparseKind::Other) {
    data->assign(REPARSE_DATA_BUFFER_HEADER_SIZE + kOtherDataLength, 0);
    PutU32(*data, 0, winsim::test::kOtherReparseTag);
    PutU16(*data, 4, static_cast<USHORT>(kOtherDataLength));
    return 0;
  }
  if (!file.isLink) return ERROR_NOT_A_REPARSE_POINT;
  auto target = LinkTarget(file.host);
  if (!target) return ERROR_NOT_A_REPARSE_POINT;
  const std::u16string print = HostToWindowsPath(*target);
  const std::u16string substitute = u"\\??\\" + print;
  const bool mountPoint = LinkIsMountPoint(file.host);

  // Mount points carry terminated names and no flags word; symbolic links pack the names.
  const std::size_t fixed = mountPoint ? 8 : 12;
  const std::size_t subBytes = substitute.size() * 2, printBytes = print.size() * 2;
  const std::size_t gap = mountPoint ? 2 : 0;
  const std::size_t pathBytes = subBytes + gap + printBytes + gap;
  const std::size_t total = REPARSE_DATA_BUFFER_HEADER_SIZE + fixed + pathBytes;
  if (total > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return ERROR_INVALID_REPARSE_DATA;
  data->assign(total, 0);
  PutU32(*data, 0, mountPoint ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK);
  PutU16(*data, 4, static_cast<USHORT>(total - REPARSE_DATA_BUFFER_HEADER_SIZE));
  PutU16(*data, 8, 0);                                         // SubstituteNameOffset
  PutU16(*data, 10, static_cast<USHORT>(subBytes));            // SubstituteNameLength
  PutU16(*data, 12, static_cast<USHORT>(subBytes + gap));      // PrintNameOffset
  PutU16(*data, 14, static_cast<USHORT>(printBytes));          // PrintNameLength
  if (!mountPoint) PutU32(*data, 16, 0);                       // Flags: absolute target
  const std::size_t path = REPARSE_DATA_BUFFER_HEADER_SIZE + fixed;
  std::memcpy(data->data() + path, substitute.data(), subBytes);
  std::memcpy(data->data() + path + subBytes + gap, print.data(), printBytes);
  return 0;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED*) {
  if (auto e = TakeFault("DeviceIoControl")) return FailBool(*e);
  if (bytesReturned) *bytesReturned = 0;
  auto object = LookupHandle(device);
  if (auto dev = std::dynamic_pointer_cast<DeviceObject>(object)) {
    if (!dev->handler->control) return FailBool(ERROR_INVALID_FUNCTION);
    DWORD returned = 0;
    const DWORD error = dev->handler->control(code, inBuffer, inBufferSize, outBuffer, outBufferSize, &returned);
    if (bytesReturned) *bytesReturned = returned;
    if (error) return FailBool(error);
    return TRUE;
  }
  auto file = std::dynamic_pointer_cast<FileObject>(object);
  if (!file) return FailBool(ERROR_INVALID_HANDLE);
  if (code != FSCTL_GET_REPARSE_POINT) return FailBool(ERROR_INVALID_FUNCTION);
  std::vector<BYTE> data;
  if (DWORD error = BuildReparseData(*file, &data)) return FailBool(error);
  if (outBuffer == nullptr || outBufferSize < REPARSE_DATA_BUFFER_HEADER_SIZE)
    return FailBool(ERROR_INSUFFICIENT_BUFFER);
  const DWORD copied = std::min<DWORD>(outBufferSize, static_cast<DWORD>(data.size()));
  std::memcpy(outBuffer, data.data(), copied);
  if (bytesReturned) *bytesReturned = copied;
  if (copied < data.size()) return FailBool(ERROR_MORE_DATA);
  return TRUE;
}
