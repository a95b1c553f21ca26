// File mappings over mmap. A mapping keeps its file open (share mode included) and every view
// keeps its mapping, as on Windows, so handles may be closed while views are in use.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "fault.h"
#include "files_internal.h"
#include "own_changes.h"
#include "winsim/error.h"
#include "winsim/file.h"

namespace {

using namespace winsim::internal;

// View offsets must be multiples of 64 KiB: MapViewOfFile accepts 0x10000 but refuses 0x1000, even
// where the host's page size would allow it.
constexpr ULONGLONG kAllocationGranularity = 0x10000;

// Holds either a file or a memory descriptor of its own, never both. The destructor closes only
// ownFd; a file's descriptor belongs to its FileObject, which the shared pointer keeps open for as
// long as a handle or a view holds this mapping.
class MappingObject : public KernelObject {
 public:
  MappingObject(std::shared_ptr<FileObject> file, int ownFd, ULONGLONG size, bool writable)
      : file(std::move(file)), ownFd(ownFd), size(size), writable(writable) {}
  ~MappingObject() override {
    if (ownFd >= 0) ::close(ownFd);
  }
  int Fd() const { return file ? file->fd : ownFd; }

  const std::shared_ptr<FileObject> file;  // null for a mapping of fresh memory
  const int ownFd;                         // memory file of a fresh-memory mapping, else -1
  const ULONGLONG size;
  const bool writable;
};

struct View {
  std::shared_ptr<MappingObject> mapping;
  std::size_t length;
  bool writesFile = false;  // a writable view of a file: what was written through it counts as changed at unmap
};

// One lock guards both maps. Views are keyed by the exact address mmap returned. Names hold weak
// pointers, so a name alone does not keep a mapping alive: an expired entry counts as absent and
// the next creation under that name overwrites it.
struct MappingTables {
  std::mutex lock;
  std::map<std::uintptr_t, View> views;
  std::map<std::u16string, std::weak_ptr<MappingObject>> names;
};

MappingTables& Tables() {
  // Allocated once and not destroyed, so calls made while static objects are torn down at exit
  // still find valid tables.
  static auto* t = new MappingTables;
  return *t;
}

HANDLE FailNull(DWORD error) {
  SetLastError(error);
  return nullptr;
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE fileHandle, SECURITY_ATTRIBUTES*, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
  if (auto e = TakeFault("CreateFileMappingW")) return FailNull(*e);
  auto& tables = Tables();
  // A name that is still alive wins before the other arguments are looked at: the caller gets a
  // handle to the existing mapping with its original size and protection, and ERROR_ALREADY_EXISTS
  // beside a valid handle.
  if (name != nullptr && name[0] != 0) {
    std::lock_guard<std::mutex> guard(tables.lock);
    auto it = tables.names.find(name);
    if (it != tables.names.end()) {
      if (auto existing = it->second.lock()) {
        HANDLE handle = InsertHandle(existing);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
      }
    }
  }
  // Only the low byte selects the page protection, so flags above it are ignored: 0x08000004 is
  // treated as 0x04, PAGE_READWRITE.
  const DWORD base = protect & 0xFFu;
  const bool writable = base == PAGE_READWRITE || base == PAGE_EXECUTE_READWRITE;
  const bool readable = writable || base == PAGE_READONLY || base == PAGE_WRITECOPY || base == PAGE_EXECUTE_READ;
  if (!readable) return FailNull(ERROR_INVALID_PARAMETER);
  ULONGLONG size = (static_cast<ULONGLONG>(maximumSizeHigh) << 32) | maximumSizeLow;

  std::shared_ptr<MappingObject> mapping;
  if (fileHandle == INVALID_HANDLE_VALUE) {
    // Fresh memory has no file length to fall back on, so a zero size is an error here, unlike for
    // a file.
    if (size == 0) return FailNull(ERROR_INVALID_PARAMETER);
    const int fd = ::memfd_create("winsim-mapping", MFD_CLOEXEC);
    if (fd < 0) return FailNull(ErrnoToWin32(errno));
    // A new memory file is empty; without this length, touching a view would raise SIGBUS.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    }
    mapping = std::make_shared<MappingObject>(nullptr, fd, size, writable);
  } else {
    DWORD error = 0;
    auto file = FileFromHandle(fileHandle, &error);
    if (!file) return FailNull(error);
    // Read access is required even for a writable mapping, because each view is mapped with
    // PROT_READ.
    if (file->isDir || file->isLink || !file->CanRead()) return FailNull(ERROR_ACCESS_DENIED);
    // Tests FILE_WRITE_DATA itself, since CanWrite() would also let an append-only handle through.
    // PAGE_WRITECOPY does not count as writable, so a read-only handle is enough for it.
    if (writable && !(file->access & FILE_WRITE_DATA)) return FailNull(ERROR_ACCESS_DENIED);
    struct stat st{};
    if (::fstat(file->fd, &st) != 0) return FailNull(ErrnoToWin32(errno));
    const ULONGLONG fileSize = static_cast<ULONGLONG>(st.st_size);
    // Zero means the file's present length, which cannot work for an empty file. A larger size
    // than the file extends it right here, at creation, and only for a writable mapping; a smaller
    // size leaves the file's length alone.
    if (size == 0) {
      if (fileSize == 0) return FailNull(ERROR_FILE_INVALID);
      size = fileSize;
    } else if (size > fileSize) {
      if (!writable) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
      const CountedChange grown;
      if (::ftruncate(file->fd, static_cast<off_t>(size)) != 0) return FailNull(ErrnoToWin32(errno));
    }
    mapping = std::make_shared<MappingObject>(std::move(file), -1, size, writable);
  }
  if (name != nullptr && name[0] != 0) {
    std::lock_guard<std::mutex> guard(tables.lock);
    tables.names[name] = mapping;
  }
  HANDLE handle = InsertHandle(std::move(mapping));
  // Clears the last error so that a caller can tell a new mapping from an existing one, which
  // reports ERROR_ALREADY_EXISTS.
  SetLastError(0);
  return handle;
}

LPVOID MapViewOfFile(HANDLE mappingHandle, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytesToMap) {
  if (auto e = TakeFault("MapViewOfFile")) return FailNull(*e);
  auto mapping = LookupHandleAs<MappingObject>(mappingHandle);
  if (!mapping) return FailNull(ERROR_INVALID_HANDLE);
  const ULONGLONG offset = (static_cast<ULONGLONG>(offsetHigh) << 32) | offsetLow;
  if (offset % kAllocationGranularity != 0) return FailNull(ERROR_MAPPED_ALIGNMENT);
  // Copy-on-write applies only when FILE_MAP_COPY is the whole access value. Such a view may be
  // written even if the mapping is read-only, as MAP_PRIVATE keeps the changes out of the file.
  const bool copy = desiredAccess == FILE_MAP_COPY;
  const bool write = !copy && (desiredAccess & FILE_MAP_WRITE) != 0;
  if (write && !mapping->writable) return FailNull(ERROR_ACCESS_DENIED);
  // Rejecting an offset at or past the end keeps the subtraction below from wrapping and the
  // length from being zero. With size 0x18000 and offset 0x10000, 0x8000 bytes remain: bytesToMap
  // 0 maps them all, 0x9000 is refused.
  if (offset >= mapping->size) return FailNull(ERROR_ACCESS_DENIED);
  const ULONGLONG available = mapping->size - offset;
  const ULONGLONG length = bytesToMap == 0 ? available : bytesToMap;
  if (length > available) return FailNull(ERROR_ACCESS_DENIED);
  void* view = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | (write || copy ? PROT_WRITE : 0),
                      copy ? MAP_PRIVATE : MAP_SHARED, mapping->Fd(), static_cast<off_t>(offset));
  if (view == MAP_FAILED) return FailNull(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrnoToWin32(errno));
  auto& tables = Tables();
  std::lock_guard<std::mutex> guard(tables.lock);
  // Worked out before the mapping is moved into the View, after which the pointer would be null.
  const bool writesFile = write && mapping->file != nullptr;
  tables.views[reinterpret_cast<std::uintptr_t>(view)] =
      View{std::move(mapping), static_cast<std::size_t>(length), writesFile};
  return view;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  if (auto e = TakeFault("UnmapViewOfFile")) {
    SetLastError(*e);
    return FALSE;
  }
  // Declared outside the locked block so that the last reference to the mapping, and with it
  // possibly the file, is released after the table lock.
  View view;
  {
    auto& tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    // Only the base address of a view matches; an address inside it fails with
    // ERROR_INVALID_ADDRESS.
    auto it = tables.views.find(reinterpret_cast<std::uintptr_t>(baseAddress));
    if (it == tables.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(it->second);
    // The entry goes before munmap: once unmapped, the address may be handed to another thread's
    // new view, whose entry must not be erased.
    tables.views.erase(it);
  }
  ::munmap(const_cast<void*>(baseAddress), view.length);
  // Stores through the view make no call that could be counted, so a writable file view counts as
  // one change here, whether or not it was written.
  if (view.writesFile) OwnChanges::Note();
  return TRUE;
}
