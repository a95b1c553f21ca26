// Share modes between the open handles of this process, checked the way Windows checks them:
// only opens that ask for reading, writing or deleting take part, and a new open must both be
// allowed by every earlier open's share mode and allow every earlier open's access.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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

struct Holder {
  Use use;
  DWORD share;
};

struct FileKey {
  ULONGLONG device, inode;
  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const { return std::hash<ULONGLONG>()(k.inode * 31 + k.device); }
};

// Every open of a file for reading or writing passes here, from every thread: the opens are kept
// by file, in shards by file each with its own lock, so that opens of different files rarely
// meet and an open compares itself with the opens of its own file only. A ticket names its shard
// in its low bits.
struct ShareTable {
  static constexpr std::size_t kShardBits = 6;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  struct alignas(64) Shard {
    std::mutex lock;
    std::unordered_map<FileKey, std::vector<std::pair<std::uint64_t, Holder>>, FileKeyHash> files;
    std::unordered_map<std::uint64_t, FileKey> tickets;
  };
  Shard shards[kShards];
  std::atomic<std::uint64_t> next{1};

  std::size_t ShardIndex(const FileKey& key) const { return FileKeyHash()(key) % kShards; }
};

ShareTable& Table() {
  static auto* t = new ShareTable;
  return *t;
}

bool Conflicts(const Holder& e, const Use& use, DWORD share) {
  if ((use.read && !(e.share & FILE_SHARE_READ)) || (use.write && !(e.share & FILE_SHARE_WRITE)) ||
      (use.del && !(e.share & FILE_SHARE_DELETE)))
    return true;
  return (e.use.read && !(share & FILE_SHARE_READ)) || (e.use.write && !(share & FILE_SHARE_WRITE)) ||
         (e.use.del && !(share & FILE_SHARE_DELETE));
}

DWORD CheckLocked(const ShareTable::Shard& shard, const FileKey& key, const Use& use, DWORD share) {
  auto file = shard.files.find(key);
  if (file == shard.files.end()) return 0;
  for (const auto& [ticket, holder] : file->second)
    if (Conflicts(holder, use, share)) return ERROR_SHARING_VIOLATION;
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
  const FileKey key{device, inode};
  const std::size_t index = t.ShardIndex(key);
  auto& shard = t.shards[index];
  std::lock_guard<std::mutex> guard(shard.lock);
  if (DWORD error = CheckLocked(shard, key, use, share)) return error;
  *ticket = (t.next.fetch_add(1, std::memory_order_relaxed) << ShareTable::kShardBits) | index;
  shard.files[key].emplace_back(*ticket, Holder{use, share});
  shard.tickets.emplace(*ticket, key);
  return 0;
}

void ShareClose(std::uint64_t ticket) {
  if (ticket == 0) return;
  auto& shard = Table().shards[ticket & (ShareTable::kShards - 1)];
  std::lock_guard<std::mutex> guard(shard.lock);
  auto held = shard.tickets.find(ticket);
  if (held == shard.tickets.end()) return;
  auto file = shard.files.find(held->second);
  if (file != shard.files.end()) {
    std::erase_if(file->second, [ticket](const auto& held) { return held.first == ticket; });
    if (file->second.empty()) shard.files.erase(file);
  }
  shard.tickets.erase(held);
}

DWORD ShareCheck(ULONGLONG device, ULONGLONG inode, DWORD access, DWORD share) {
  const Use use = UseOf(access);
  if (!use.Any()) return 0;
  auto& t = Table();
  const FileKey key{device, inode};
  auto& shard = t.shards[t.ShardIndex(key)];
  std::lock_guard<std::mutex> guard(shard.lock);
  return CheckLocked(shard, key, use, share);
}

}  // namespace winsim::internal
