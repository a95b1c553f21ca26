// Share modes between the open handles of this process, checked the way Windows checks them:
// only opens that ask for reading, writing or deleting take part, and a new open must both be
// allowed by every earlier open's share mode and allow every earlier open's access.
#include <mutex>
#include <unordered_map>

#include "files_internal.h"
#include "winsim/file.h"

namespace winsim::internal {
namespace {

struct Use {
  bool read = false, write = false, del = false;
  bool Any() const { return read || write || del; }
};

Use UseOf(DWORD mappedAccess) {
  return Use{(mappedAccess & (FILE_READ_DATA | FILE_EXECUTE)) != 0,
             (mappedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0,
             (mappedAccess & DELETE) != 0};
}

struct Entry {
  ULONGLONG device, inode;
  Use use;
  DWORD share;
};

struct ShareTable {
  std::mutex lock;
  std::unordered_map<std::uint64_t, Entry> entries;
  std::uint64_t next = 1;
};

ShareTable& Table() {
  static auto* t = new ShareTable;
  return *t;
}

bool Conflicts(const Entry& e, const Use& use, DWORD share) {
  if ((use.read && !(e.share & FILE_SHARE_READ)) || (use.write && !(e.share & FILE_SHARE_WRITE)) ||
      (use.del && !(e.share & FILE_SHARE_DELETE)))
    return true;
  return (e.use.read && !(share & FILE_SHARE_READ)) || (e.use.write && !(share & FILE_SHARE_WRITE)) ||
         (e.use.del && !(share & FILE_SHARE_DELETE));
}

DWORD CheckLocked(ShareTable& t, ULONGLONG device, ULONGLONG inode, const Use& use, DWORD share) {
  for (const auto& [ticket, e] : t.entries)
    if (e.device == device && e.inode == inode && Conflicts(e, use, share))
      return ERROR_SHARING_VIOLATION;
  return 0;
}

}  // namespace

DWORD MapFileAccess(DWORD access) {
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

DWORD ShareOpen(ULONGLONG device, ULONGLONG inode, DWORD access, DWORD share, std::uint64_t* ticket) {
  *ticket = 0;
  const Use use = UseOf(access);
  if (!use.Any()) return 0;
  auto& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  if (DWORD error = CheckLocked(t, device, inode, use, share)) return error;
  *ticket = t.next++;
  t.entries.emplace(*ticket, Entry{device, inode, use, share});
  return 0;
}

void ShareClose(std::uint64_t ticket) {
  if (ticket == 0) return;
  auto& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.entries.erase(ticket);
}

DWORD ShareCheck(ULONGLONG device, ULONGLONG inode, DWORD access, DWORD share) {
  const Use use = UseOf(access);
  if (!use.Any()) return 0;
  auto& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  return CheckLocked(t, device, inode, use, share);
}

}  // namespace winsim::internal
