// Host folders kept open: a process-wide table of the folders used last, each reached again as
// "/proc/self/fd/N/name", which the kernel resolves from the open folder in a few steps.
#include "open_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "files_internal.h"

// The extended attribute calls relative to a folder (Linux 6.13), when the C library lacks names for them.
#if defined(__linux__) && !defined(SYS_getxattrat)
#define SYS_getxattrat 464
#endif
#if defined(__linux__) && !defined(SYS_listxattrat)
#define SYS_listxattrat 465
#endif

namespace winsim::internal {

struct OpenFolder {
  // The folder open as `fd` ("/proc/self/fd/N/" is `prefix`), found lying at `where` at `checked`;
  // `reachedAs` is its host path when that passes a link, else empty.
  OpenFolder(int fd, std::string prefix, std::string where, std::string reachedAs, std::int64_t checked)
      : fd(fd), prefix(std::move(prefix)), self(this->prefix.substr(0, this->prefix.size() - 1)),
        where(std::move(where)), reachedAs(std::move(reachedAs)), checkedAt(checked) {
    struct stat st{};
    if (!this->reachedAs.empty() && ::fstat(fd, &st) == 0) identity = {st.st_dev, st.st_ino};
  }
  ~OpenFolder() { ::close(fd); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  // Where the folder open as "/proc/self/fd/N" (`self`) lies now, as the kernel names it
  // ("... (deleted)" once it is gone); empty when it cannot tell.
  static std::string WhereOf(const std::string& self) {
    char text[kWhereLimit];
    const ssize_t n = ::readlink(self.c_str(), text, sizeof text);
    return n > 0 && static_cast<std::size_t>(n) < sizeof text ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  }
  // Whether the folder is still where it was opened: moved, deleted, or an ancestor moved (by
  // anyone), its old path names something else now. Asking the kernel where the folder lies costs
  // more than the look-up of a file it guards, so with `recently` a folder found in place less
  // than kRecheckInterval ago counts as unmoved: the process's own changes forget every kept
  // folder at once, and another process's move is seen within that interval.
  bool Unmoved(bool recently) const {
    if (where.empty()) return false;
    const std::int64_t now = MonotonicNanoseconds();
    if (recently && now - checkedAt.load(std::memory_order_relaxed) < kRecheckInterval) return true;
    thread_local char text[kWhereLimit];
    const ssize_t n = ::readlink(self.c_str(), text, sizeof text);
    bool unmoved = static_cast<std::size_t>(n) == where.size() &&
                   where.compare(0, where.size(), text, where.size()) == 0;
    // A link on the way may have been given another target, which leaves the folder in place:
    // the path must still lead to it.
    struct stat st{};
    if (unmoved && !reachedAs.empty())
      unmoved = ::stat(reachedAs.c_str(), &st) == 0 && st.st_dev == identity.first && st.st_ino == identity.second;
    if (unmoved) checkedAt.store(now, std::memory_order_relaxed);
    return unmoved;
  }

  static std::int64_t MonotonicNanoseconds() {
    struct timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }

  static constexpr std::int64_t kRecheckInterval = 1000000;  // 1 ms, in nanoseconds
  static constexpr std::size_t kWhereLimit = 16384;
  const int fd;
  const std::string prefix;  // "/proc/self/fd/N/"
  const std::string self;    // "/proc/self/fd/N"
  const std::string where;
  // The host path, when it passes a link (it then names the folder only while the links lead
  // there); else empty.
  const std::string reachedAs;
  std::pair<dev_t, ino_t> identity{};  // of the folder, when reachedAs is set
  mutable std::atomic<std::uint64_t> lastUse{0};
  // When the folder was last found where it was opened (it was, when it was opened).
  mutable std::atomic<std::int64_t> checkedAt;
};

namespace {

// How a kept folder is checked to be still in place before use: not at all (the call already
// checked it), against a check less than kRecheckInterval old, or now.
enum class MoveCheck { None, Recent, Now };

// Enough for the folders a walk and its workers are in at once; the least used goes first.
constexpr std::size_t kKeptFolders = 64;

// Hashes host paths and their views alike, so that a look-up needs no copy of the path.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct FolderTable {
  std::mutex lock;
  std::atomic<std::uint64_t> generation{1};
  std::uint64_t uses = 0;
  std::unordered_map<std::string, std::shared_ptr<const OpenFolder>, TextHash, std::equal_to<>> folders;
};

FolderTable& Table() {
  static auto* t = new FolderTable;
  return *t;
}

// The last folder this thread used, so that the files of one folder take no lock.
struct LastFolder {
  std::uint64_t generation = 0;
  std::string host;
  std::shared_ptr<const OpenFolder> folder;
};

LastFolder& ThreadLast() {
  thread_local LastFolder last;
  return last;
}

// Whether this host reaches an open folder through /proc/self/fd (checked once, on the first folder).
bool ProcPathsWork(int fd, const std::string& prefix) {
  static std::atomic<int> state{0};  // 0 unknown, 1 yes, 2 no
  const int known = state.load(std::memory_order_acquire);
  if (known != 0) return known == 1;
  struct stat viaFd{}, viaPath{};
  const bool works = ::fstat(fd, &viaFd) == 0 && ::stat(prefix.c_str(), &viaPath) == 0 &&
                     viaFd.st_dev == viaPath.st_dev && viaFd.st_ino == viaPath.st_ino;
  state.store(works ? 1 : 2, std::memory_order_release);
  return works;
}

// The folder open as `fd`, reached as the host path `host`. `where` is where it lies when the
// opener knows it (found so at `checked`; `throughLink` tells whether `host` passes a link), else
// the kernel is asked now (and the link follows from its answer).
std::shared_ptr<const OpenFolder> Adopt(int fd, std::string_view host, std::string where = {},
                                        bool throughLink = false,
                                        std::int64_t checked = OpenFolder::MonotonicNanoseconds()) {
  if (fd < 0) return nullptr;
  std::string prefix = "/proc/self/fd/" + std::to_string(fd) + "/";
  if (where.empty()) {
    where = OpenFolder::WhereOf(prefix.substr(0, prefix.size() - 1));
    throughLink = where != host;
  }
  auto folder = std::make_shared<const OpenFolder>(fd, std::move(prefix), std::move(where),
                                                   throughLink ? std::string(host) : std::string(), checked);
  if (!ProcPathsWork(fd, folder->prefix)) return nullptr;
  return folder;
}

void Keep(FolderTable& t, const std::string& host, std::shared_ptr<const OpenFolder> folder) {
  if (t.folders.size() >= kKeptFolders && t.folders.find(host) == t.folders.end()) {
    auto oldest = t.folders.begin();
    for (auto it = t.folders.begin(); it != t.folders.end(); ++it)
      if (it->second->lastUse < oldest->second->lastUse) oldest = it;
    t.folders.erase(oldest);
  }
  folder->lastUse = ++t.uses;
  t.folders[host] = std::move(folder);
}

std::shared_ptr<const OpenFolder> Lookup(FolderTable& t, std::string_view host) {
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.folders.find(host);
  if (it == t.folders.end()) return nullptr;
  it->second->lastUse = ++t.uses;
  return it->second;
}

void Drop(FolderTable& t, std::string_view host, const std::shared_ptr<const OpenFolder>& folder) {
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.folders.find(host);
  if (it != t.folders.end() && it->second == folder) t.folders.erase(it);
}

// The folder `name` (a plain entry, not a link) of the open folder `parent`, which lies where
// its parent says, as sure as the parent is: asking the kernel where it lies would cost a step
// per folder of its path. Null when `name` is a link or no folder (the caller then opens it as
// a path, links followed).
std::shared_ptr<const OpenFolder> OpenBelow(const OpenFolder& parent, std::string_view host, const char* name) {
  if (parent.where.empty() || std::string_view(name) == "." || std::string_view(name) == "..") return nullptr;
  const int fd = ::openat(parent.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return Adopt(fd, host, JoinHost(parent.where, name), !parent.reachedAs.empty(),
               parent.checkedAt.load(std::memory_order_relaxed));
}

// The open folder of `host`, opened now when the table lacks it or holds one that has moved (as
// `check` asks): through its own parent's open folder when that one is kept and unmoved (so a
// deep walk never resolves a whole path), else by its path. Links are followed, as a call with the
// whole path would follow them.
std::shared_ptr<const OpenFolder> FolderOf(std::string_view host, MoveCheck check) {
  FolderTable& t = Table();
  const std::uint64_t generation = t.generation.load(std::memory_order_acquire);
  LastFolder& last = ThreadLast();
  std::shared_ptr<const OpenFolder> folder;
  if (last.folder && last.generation == generation && last.host == host) folder = last.folder;
  if (!folder) folder = Lookup(t, host);
  if (folder && check != MoveCheck::None && !folder->Unmoved(check == MoveCheck::Recent)) {
    Drop(t, host, folder);
    folder = nullptr;
  }
  if (!folder) {
    std::shared_ptr<const OpenFolder> parent;
    const std::size_t slash = host.rfind('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < host.size()) {
      parent = Lookup(t, host.substr(0, slash));
      if (parent && !parent->Unmoved(check != MoveCheck::Now)) parent = nullptr;
    }
    const std::string path(host);
    if (parent) folder = OpenBelow(*parent, path, path.c_str() + slash + 1);
    if (!folder) {
      const int fd = parent ? ::openat(parent->fd, path.c_str() + slash + 1, O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      folder = Adopt(fd, path);
    }
    if (!folder) return nullptr;
    std::lock_guard<std::mutex> guard(t.lock);
    // A change of this process while the folder was opened may have moved it: keep nothing then.
    if (t.generation.load(std::memory_order_acquire) != generation) return nullptr;
    Keep(t, std::string(host), folder);
  }
  last.generation = generation;
  last.host.assign(host);
  last.folder = folder;
  return folder;
}

}  // namespace

NearHostPath::NearHostPath(const std::string& host, bool checkMoved) {
  const std::size_t slash = host.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view() : std::string_view(host).substr(slash + 1);
  if (slash != std::string::npos && slash > 0 && !name.empty() && name != "." && name != "..")
    folder_ = FolderOf(std::string_view(host).substr(0, slash), checkMoved ? MoveCheck::Recent : MoveCheck::None);
  name_ = folder_ ? std::string(name) : host;
}

NearHostPath::NearHostPath(std::string_view folder, std::string_view name, bool checkMoved) {
  if (!folder.empty() && !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos)
    folder_ = FolderOf(folder, checkMoved ? MoveCheck::Recent : MoveCheck::None);
  name_ = folder_ ? std::string(name) : JoinHost(folder, name);
}

int NearHostPath::dir() const { return folder_ ? folder_->fd : AT_FDCWD; }

std::string NearHostPath::Path() const { return folder_ ? folder_->prefix + name_ : name_; }

ssize_t ListHostXattrs(const NearHostPath& path, char* list, std::size_t size) {
#ifdef SYS_listxattrat
  static std::atomic<bool> missing{false};
  if (!missing.load(std::memory_order_relaxed)) {
    const long n = ::syscall(SYS_listxattrat, path.dir(), path.name(), 0u, list, size);
    if (n >= 0 || errno != ENOSYS) return n;
    missing = true;
  }
#endif
  return ::listxattr(path.Path().c_str(), list, size);
}

ssize_t GetHostXattr(const NearHostPath& path, const char* name, void* value, std::size_t size) {
#ifdef SYS_getxattrat
  static std::atomic<bool> missing{false};
  if (!missing.load(std::memory_order_relaxed)) {
    struct {
      std::uint64_t value;
      std::uint32_t size;
      std::uint32_t flags;
    } args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
    const long n = ::syscall(SYS_getxattrat, path.dir(), path.name(), 0u, name, &args, sizeof args);
    if (n >= 0 || errno != ENOSYS) return n;
    missing = true;
  }
#endif
  return ::getxattr(path.Path().c_str(), name, value, size);
}

int OpenFolderForListing(const std::string& hostFolder) {
  // A listing is made once per folder, while its files are looked up one by one: it checks now.
  const auto folder = FolderOf(hostFolder, MoveCheck::Now);
  if (!folder) return ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return ::openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void ForgetOpenFolders() {
  FolderTable& t = Table();
  decltype(t.folders) forgotten;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.generation.fetch_add(1, std::memory_order_acq_rel);
    forgotten.swap(t.folders);
  }
}

}  // namespace winsim::internal
