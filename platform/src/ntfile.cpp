// Native opens: RtlInitUnicodeString and NtCreateFile, and their entries in the "ntdll" system
// module.
#include "winsim/ntfile.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "fault.h"
#include "files_internal.h"
#include "ntfs_volume.h"
#include "paths.h"
#include "system_dlls.h"
#include "winsim/device.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/sysinfo.h"
#include "winsim/utf.h"

namespace {

// The extended-attribute bytes of the latest NtCreateFile open by name, kept so that
// LastNtCreateFileEa can return them.
struct EaRecord {
  std::mutex lock;
  std::vector<BYTE> last;
};
// Allocated once and never freed, so it stays usable while other static objects are being
// destroyed at exit.
EaRecord& LastEa() {
  static auto* r = new EaRecord;
  return *r;
}

// Narrows a Win32 error to the few statuses these calls report. A missing file and a missing
// folder give the same status, and codes not listed become STATUS_UNSUCCESSFUL.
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

// FILE_OVERWRITE needs an existing file, hence TRUNCATE_EXISTING; the default also catches values
// that are no known disposition.
DWORD CreationOf(ULONG disposition) {
  switch (disposition) {
    case FILE_OPEN: return OPEN_EXISTING;
    case FILE_CREATE: return CREATE_NEW;
    case FILE_OPEN_IF: return OPEN_ALWAYS;
    case FILE_OVERWRITE: return TRUNCATE_EXISTING;
    default: return CREATE_ALWAYS;  // FILE_SUPERSEDE, FILE_OVERWRITE_IF
  }
}

// The host path of the file or folder with host inode `fileId` on the drive `letter`, searched
// below the drive's folder without following links; null when none. A drive mapped to the host's
// own root is not searched (the search would cover the whole host).
std::optional<std::string> FindByFileId(char16_t letter, ULONGLONG fileId) {
  auto folder = winsim::internal::DriveHostFolder(letter);
  if (!folder || *folder == "/") return std::nullopt;
  // The drive's own folder is tested first because the iterator yields only what lies below it.
  struct stat st{};
  if (::lstat(folder->c_str(), &st) == 0 && static_cast<ULONGLONG>(st.st_ino) == fileId) return *folder;
  std::error_code ec;
  // Unreadable folders are skipped. Any other error ends the walk through `ec`, and the file then
  // counts as not found. The cost grows with the size of the drive's tree, since each entry needs
  // an lstat.
  std::filesystem::recursive_directory_iterator it(*folder, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0 && static_cast<ULONGLONG>(st.st_ino) == fileId)
      return it->path().string();
  }
  return std::nullopt;
}

// NtCreateFile's open of a file by its reference number relative to a volume handle.
NTSTATUS OpenByFileId(HANDLE* handle, DWORD access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                      ULONG share, ULONG disposition) {
  // The root must be a handle to a volume device; any other handle leaves the letter at 0 and is
  // refused below.
  auto volume = winsim::internal::LookupHandleAs<winsim::internal::DeviceObject>(attributes->RootDirectory);
  const char16_t letter = volume ? winsim::internal::VolumeLetterOf(*volume) : 0;
  // Here ObjectName carries no text but the 8 raw bytes of the file number, so Length must be
  // exactly 8. Only FILE_OPEN fits, as a number cannot name a file yet to be created.
  if (letter == 0 || attributes->ObjectName->Length != sizeof(ULONGLONG) || disposition != FILE_OPEN)
    return STATUS_INVALID_PARAMETER;
  ULONGLONG fileId = 0;
  // Copied bytewise because the buffer is declared as 16-bit characters and need not be aligned
  // for a 64-bit read.
  std::memcpy(&fileId, attributes->ObjectName->Buffer, sizeof fileId);
  // The volume's own records come first. An engaged result is final, whether success or failure;
  // only an empty one leads on to the search among host files.
  if (auto opened = winsim::internal::OpenVolumeRecord(letter, fileId, handle)) {
    if (*opened == STATUS_SUCCESS) {
      status->Status = STATUS_SUCCESS;
      status->Information = FILE_OPENED;
    }
    return *opened;
  }
  auto host = FindByFileId(letter, fileId);
  if (!host) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The host path is turned back into a Windows path so that the open goes through CreateFileW,
  // with its access and share handling, like an open by name.
  const std::u16string path = winsim::internal::HostToWindowsPath(*host);
  // The number may belong to a folder, which CreateFileW opens only with backup semantics. The
  // reparse flag opens a link itself, not its target, which matches the lstat used in the search.
  HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return StatusOfError(GetLastError());
  *handle = file;
  status->Status = STATUS_SUCCESS;
  status->Information = FILE_OPENED;
  return STATUS_SUCCESS;
}

// Joins the two 32-bit halves of a FILETIME into the single 64-bit value the native structures
// use.
LARGE_INTEGER Large(const FILETIME& time) {
  LARGE_INTEGER v{};
  v.QuadPart = static_cast<LONGLONG>(winsim::FileTimeToU64(time));
  return v;
}

}  // namespace

// Copies no text: the target points into `source`, which must outlive it. Lengths are in bytes,
// and only MaximumLength includes the terminator, so u"abc" gives 6 and 8. A null source gives a
// null buffer with both lengths 0.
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
  // A planned fault is taken before the arguments are checked, so it is reported even for a call
  // that would be refused anyway.
  if (auto e = winsim::internal::TakeFault("NtCreateFile")) return StatusOfError(*e);
  if (handle == nullptr || status == nullptr || attributes == nullptr || attributes->ObjectName == nullptr ||
      attributes->ObjectName->Buffer == nullptr)
    return STATUS_INVALID_PARAMETER;
  // A root handle and the file-number option are accepted only together; names relative to an open
  // folder are refused.
  if ((options & FILE_OPEN_BY_FILE_ID) != 0 || attributes->RootDirectory != nullptr) {
    if ((options & FILE_OPEN_BY_FILE_ID) == 0 || attributes->RootDirectory == nullptr) return STATUS_INVALID_PARAMETER;
    *handle = INVALID_HANDLE_VALUE;
    return OpenByFileId(handle, access, attributes, status, share, disposition);
  }
  {
    // Recorded before the name is looked at, so the attributes are kept even when the open then
    // fails. Opens by file number have already returned and leave the record as it was.
    EaRecord& r = LastEa();
    const BYTE* ea = static_cast<const BYTE*>(eaBuffer);
    std::lock_guard<std::mutex> guard(r.lock);
    // A null buffer counts as empty whatever eaLength says, which also clears what an earlier call
    // left.
    r.last.assign(ea, ea + (ea == nullptr ? 0 : eaLength));
  }
  // Length is in bytes and the buffer need not end in a null, so the name is built from half that
  // many characters.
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
  // Must be asked before CreateFileW, which may create the file; afterwards the two outcomes could
  // not be told apart for Information.
  const bool existed = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  // Unless the caller insists on a non-folder, backup semantics are added so that the same call
  // can open a folder.
  const DWORD flags = (fileAttributes == 0 ? FILE_ATTRIBUTE_NORMAL : fileAttributes) |
                      ((options & FILE_NON_DIRECTORY_FILE) != 0 ? 0 : FILE_FLAG_BACKUP_SEMANTICS);
  HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, CreationOf(disposition), flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return StatusOfError(GetLastError());
  *handle = file;
  status->Status = STATUS_SUCCESS;
  status->Information = existed ? FILE_OPENED : FILE_CREATED;
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* status, void* information, ULONG length,
                                int informationClass) {
  if (auto e = winsim::internal::TakeFault("NtQueryInformationFile")) return StatusOfError(*e);
  if (status == nullptr || information == nullptr) return STATUS_INVALID_PARAMETER;
  // The size doubles as the check of the class: 0 marks one that is not supported, and that is
  // reported before a short buffer is.
  const ULONG needed = informationClass == FileBasicInformation      ? sizeof(FILE_BASIC_INFORMATION)
                       : informationClass == FileStandardInformation ? sizeof(FILE_STANDARD_INFORMATION)
                                                                     : 0;
  if (needed == 0) return STATUS_INVALID_INFO_CLASS;
  if (length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  // Handles to volume records are no FileObject, so they must be answered before the lookup below,
  // which would reject them. They offer basic information only.
  if (auto record = winsim::internal::VolumeRecordBasicInformation(file)) {
    if (informationClass != FileBasicInformation) return STATUS_INVALID_INFO_CLASS;
    std::memcpy(information, &*record, sizeof *record);
    status->Status = STATUS_SUCCESS;
    status->Information = needed;
    return STATUS_SUCCESS;
  }
  auto object = winsim::internal::LookupHandleAs<winsim::internal::FileObject>(file);
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!object || !GetFileInformationByHandle(file, &facts)) return STATUS_INVALID_HANDLE;
  if (informationClass == FileBasicInformation) {
    FILE_BASIC_INFORMATION basic{};
    basic.CreationTime = Large(facts.ftCreationTime);
    basic.LastAccessTime = Large(facts.ftLastAccessTime);
    basic.LastWriteTime = Large(facts.ftLastWriteTime);
    // The find data has no change time, so a stored one is used, or else the last write time.
    basic.ChangeTime = Large(winsim::internal::StoredChangeTime(object->MetaPath()).value_or(facts.ftLastWriteTime));
    basic.FileAttributes = facts.dwFileAttributes;
    std::memcpy(information, &basic, sizeof basic);
  } else {
    FILE_STANDARD_INFORMATION standard{};
    const ULONGLONG size = (static_cast<ULONGLONG>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
    standard.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    // Rounded up to whole 4096-byte units: 5000 bytes give 8192, 4096 stay 4096 and an empty file
    // gives 0.
    standard.AllocationSize.QuadPart = static_cast<LONGLONG>((size + 4095) / 4096 * 4096);
    standard.NumberOfLinks = facts.nNumberOfLinks;
    standard.Directory = (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
    // The result is built in a local and copied as bytes, so the caller's buffer needs the right
    // size but no particular alignment.
    std::memcpy(information, &standard, sizeof standard);
  }
  status->Status = STATUS_SUCCESS;
  status->Information = needed;
  return STATUS_SUCCESS;
}

// A fault taken here returns before CloseHandle, so the handle stays open and the caller still
// owns it.
NTSTATUS NtClose(HANDLE handle) {
  if (auto e = winsim::internal::TakeFault("NtClose")) return StatusOfError(*e);
  return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

namespace winsim::test {
// Returns a copy made under the lock, so a later NtCreateFile on another thread cannot change what
// the caller holds.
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
                   {"NtQueryInformationFile", 0, reinterpret_cast<FARPROC>(&NtQueryInformationFile)},
                   {"NtClose", 0, reinterpret_cast<FARPROC>(&NtClose)},
               });
  // The value only gives the constant an initialiser; running it at load time is what registers
  // the entries.
  return true;
}();

}  // namespace
