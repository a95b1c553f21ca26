// Native opens: RtlInitUnicodeString and NtCreateFile, and their entries in the "ntdll" system
// module.
#include "winsim/ntfile.h"

#include <mutex>
#include <string>

#include "fault.h"
#include "system_dlls.h"
#include "winsim/device.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/sysinfo.h"
#include "winsim/utf.h"

namespace {

struct EaRecord {
  std::mutex lock;
  std::vector<BYTE> last;
};
EaRecord& LastEa() {
  static auto* r = new EaRecord;
  return *r;
}

NTSTATUS StatusOfError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

DWORD CreationOf(ULONG disposition) {
  switch (disposition) {
    case FILE_OPEN: return OPEN_EXISTING;
    case FILE_CREATE: return CREATE_NEW;
    case FILE_OPEN_IF: return OPEN_ALWAYS;
    case FILE_OVERWRITE: return TRUNCATE_EXISTING;
    default: return CREATE_ALWAYS;  // FILE_SUPERSEDE, FILE_OVERWRITE_IF
  }
}

}  // namespace

void RtlInitUnicodeString(UNICODE_STRING* target, const char16_t* source) {
  if (target == nullptr) return;
  const std::size_t units = source == nullptr ? 0 : winsim::WideLength(source);
  target->Buffer = const_cast<char16_t*>(source);
  target->Length = static_cast<USHORT>(units * 2);
  target->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : units * 2 + 2);
}

NTSTATUS NtCreateFile(HANDLE* handle, DWORD access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                      LARGE_INTEGER* /*allocationSize*/, ULONG fileAttributes, ULONG share, ULONG disposition,
                      ULONG options, void* eaBuffer, ULONG eaLength) {
  if (auto e = winsim::internal::TakeFault("NtCreateFile")) return StatusOfError(*e);
  if (handle == nullptr || status == nullptr || attributes == nullptr || attributes->ObjectName == nullptr ||
      attributes->ObjectName->Buffer == nullptr || attributes->RootDirectory != nullptr)
    return STATUS_INVALID_PARAMETER;
  {
    EaRecord& r = LastEa();
    const BYTE* ea = static_cast<const BYTE*>(eaBuffer);
    std::lock_guard<std::mutex> guard(r.lock);
    r.last.assign(ea, ea + (ea == nullptr ? 0 : eaLength));
  }
  const std::u16string name(attributes->ObjectName->Buffer, attributes->ObjectName->Length / 2);
  *handle = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  if (winsim::FindDevice(name) != nullptr) {
    HANDLE device = winsim::OpenDeviceHandle(name, access, share, &error);
    if (device == INVALID_HANDLE_VALUE) return StatusOfError(error);
    *handle = device;
    status->Status = STATUS_SUCCESS;
    status->Information = FILE_OPENED;
    return STATUS_SUCCESS;
  }
  const std::u16string_view dosPrefix = u"\\??\\";
  if (name.compare(0, dosPrefix.size(), dosPrefix) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::u16string path = name.substr(dosPrefix.size());
  const bool existed = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  const DWORD flags = (fileAttributes == 0 ? FILE_ATTRIBUTE_NORMAL : fileAttributes) |
                      ((options & FILE_NON_DIRECTORY_FILE) != 0 ? 0 : FILE_FLAG_BACKUP_SEMANTICS);
  HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, CreationOf(disposition), flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return StatusOfError(GetLastError());
  *handle = file;
  status->Status = STATUS_SUCCESS;
  status->Information = existed ? FILE_OPENED : FILE_CREATED;
  return STATUS_SUCCESS;
}

namespace winsim::test {
std::vector<BYTE> LastNtCreateFileEa() {
  EaRecord& r = LastEa();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.last;
}
}  // namespace winsim::test

namespace {

// Registered when the platform library loads, beside the other entries of "ntdll".
const bool g_ntdllEntries = [] {
  winsim::internal::AddSystemDllEntries(
      "ntdll", {
                   {"RtlInitUnicodeString", 0, reinterpret_cast<FARPROC>(&RtlInitUnicodeString)},
                   {"NtCreateFile", 0, reinterpret_cast<FARPROC>(&NtCreateFile)},
               });
  return true;
}();

}  // namespace
