#include "registry_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "machine_state.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace winsim::internal::reg {
namespace {

// Keys every registry has: the targets of the predefined roots and the usual top-level trees.
KeyPath SkeletonPath(std::initializer_list<const char16_t*> names) {
  KeyPath out;
  for (const char16_t* n : names) out.emplace_back(n);
  return out;
}

std::vector<KeyPath> SkeletonPaths(const std::u16string& sid) {
  return {
      SkeletonPath({u"MACHINE", u"Software", u"Classes"}),
      SkeletonPath({u"MACHINE", u"Software", u"Microsoft", u"Windows", u"CurrentVersion"}),
      SkeletonPath({u"MACHINE", u"Software", u"WOW6432Node", u"Microsoft", u"Windows", u"CurrentVersion"}),
      SkeletonPath({u"MACHINE", u"System", u"CurrentControlSet", u"Control"}),
      SkeletonPath({u"MACHINE", u"System", u"CurrentControlSet", u"Services"}),
      SkeletonPath({u"MACHINE", u"System", u"CurrentControlSet", u"Hardware Profiles", u"Current"}),
      SkeletonPath({u"MACHINE", u"HARDWARE", u"DESCRIPTION", u"System"}),
      SkeletonPath({u"USER", u".DEFAULT", u"Software"}),
      KeyPath{u"USER", sid, u"Software"},
  };
}

// A flock held for the lifetime of the object.
class FileLock {
 public:
  FileLock(int fd, int mode) : fd_(fd) { Take(mode); }
  ~FileLock() {
    if (held_) flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }
  // Converts to another mode; the conversion is not atomic, so state read before must be checked
  // again afterwards.
  bool Take(int mode) {
    int rc;
    do rc = flock(fd_, mode);
    while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
    return held_;
  }

 private:
  int fd_;
  bool held_ = false;
};

struct Store {
  std::mutex lock;
  std::string root;  // machine root the open file belongs to
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<Tree> tree;
  std::uint64_t epoch = 1;
  std::uint64_t settingsGeneration = 0;
  std::u16string userSid;
  bool wow64 = false;
  bool skeletonChecked = false;
};

Store& TheStore() {
  static auto* s = new Store;
  return *s;
}

void CloseFile(Store& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.tree.reset();
  ++s.epoch;
}

// Opens the file of the selected machine and picks up changed machine settings.
LSTATUS Prepare(Store& s) {
  if (!EnsureMachine()) return ERROR_NOT_READY;
  const std::string root = MachineRoot();
  bool reopen = s.fd < 0 || root != s.root;
  if (!reopen) {
    struct stat st {};
    reopen = stat(s.path.c_str(), &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino;
  }
  if (reopen) {
    CloseFile(s);
    s.root = root;
    s.path = root + "/registry.dat";
    s.fd = open(s.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (s.fd < 0) return ERROR_REGISTRY_IO_FAILED;
    struct stat st {};
    if (fstat(s.fd, &st) != 0) {
      CloseFile(s);
      return ERROR_REGISTRY_IO_FAILED;
    }
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.settingsGeneration = 0;
  }
  if (s.settingsGeneration != MachineGeneration()) {
    s.settingsGeneration = MachineGeneration();
    s.userSid = Utf8ToUtf16(MachineSettingOr("machine", "usersid", "S-1-5-21-0-0-0-1001"));
    s.wow64 = MachineSettingInt("machine", "wow64", 0) == 1;
    s.skeletonChecked = false;
  }
  return ERROR_SUCCESS;
}

bool ReadAt(int fd, std::string& out, std::size_t size, off_t offset) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

// Reloads the tree when the file's generation differs from the one held. Lock held.
LSTATUS Refresh(Store& s) {
  std::string header;
  if (!ReadAt(s.fd, header, Tree::HeaderSize(), 0)) return ERROR_REGISTRY_IO_FAILED;
  const auto generation = Tree::ParseGeneration(header);
  if (generation && s.tree && *generation == s.tree->generation) return ERROR_SUCCESS;
  struct stat st {};
  if (fstat(s.fd, &st) != 0) return ERROR_REGISTRY_IO_FAILED;
  std::string text;
  if (!ReadAt(s.fd, text, static_cast<std::size_t>(st.st_size), 0)) return ERROR_REGISTRY_IO_FAILED;
  auto parsed = Tree::Parse(text);
  if (!parsed) {
    // Whatever is read once the file is repaired, handles opened before cannot be trusted.
    s.tree.reset();
    ++s.epoch;
    return ERROR_BADDB;
  }
  // A generation that went back means the file was started afresh: older handles are stale.
  if (s.tree && parsed->generation < s.tree->generation) ++s.epoch;
  s.tree = std::move(*parsed);
  s.skeletonChecked = false;
  return ERROR_SUCCESS;
}

LSTATUS Save(Store& s) {
  s.tree->generation++;
  const std::string text = s.tree->Serialize();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = pwrite(s.fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s.tree.reset();  // the file no longer matches what is held: reload next time
      return ERROR_REGISTRY_IO_FAILED;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ftruncate(s.fd, static_cast<off_t>(text.size())) != 0) {
    s.tree.reset();
    return ERROR_REGISTRY_IO_FAILED;
  }
  return ERROR_SUCCESS;
}

bool SkeletonComplete(const Store& s) {
  for (const auto& path : SkeletonPaths(s.userSid))
    if (s.tree->Find(path) == nullptr) return false;
  return true;
}

// Creates missing skeleton keys; true when something was added. Exclusive lock held.
bool AddSkeleton(Store& s) {
  bool added = false;
  const std::uint64_t now = NowFileTime();
  for (const auto& path : SkeletonPaths(s.userSid)) {
    if (s.tree->Find(path) != nullptr) continue;
    s.tree->Ensure(path, now);
    added = true;
  }
  s.skeletonChecked = true;
  return added;
}

}  // namespace

LSTATUS Read(const std::function<LSTATUS(const Session&)>& work) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  if (LSTATUS rc = Prepare(s)) return rc;
  FileLock lock(s.fd, LOCK_SH);
  if (!lock.held()) return ERROR_REGISTRY_IO_FAILED;
  if (LSTATUS rc = Refresh(s)) return rc;
  if (!s.skeletonChecked) {
    if (SkeletonComplete(s)) {
      s.skeletonChecked = true;
    } else {
      // A new registry: lay out its standard keys once, for every process to share.
      if (!lock.Take(LOCK_EX)) return ERROR_REGISTRY_IO_FAILED;
      if (LSTATUS rc = Refresh(s)) return rc;
      if (AddSkeleton(s))
        if (LSTATUS rc = Save(s)) return rc;
    }
  }
  const Session session{*s.tree, s.epoch, s.userSid, s.wow64};
  return work(session);
}

LSTATUS Write(const std::function<LSTATUS(Session&, bool& changed)>& work) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  if (LSTATUS rc = Prepare(s)) return rc;
  FileLock lock(s.fd, LOCK_EX);
  if (!lock.held()) return ERROR_REGISTRY_IO_FAILED;
  if (LSTATUS rc = Refresh(s)) return rc;
  bool changed = !s.skeletonChecked && AddSkeleton(s);
  Session session{*s.tree, s.epoch, s.userSid, s.wow64};
  const LSTATUS rc = work(session, changed);
  if (changed)
    if (LSTATUS saved = Save(s)) return saved;
  return rc;
}

bool IsPredefinedRoot(HKEY key) {
  const auto v = reinterpret_cast<std::uintptr_t>(key);
  return v >= 0x80000000u && v <= 0x80000006u;
}

std::optional<KeyPath> PredefinedRootPath(HKEY root, const std::u16string& userSid) {
  if (root == HKEY_LOCAL_MACHINE) return KeyPath{u"MACHINE"};
  if (root == HKEY_USERS) return KeyPath{u"USER"};
  if (root == HKEY_CURRENT_USER) return KeyPath{u"USER", userSid};
  if (root == HKEY_CLASSES_ROOT) return KeyPath{u"MACHINE", u"Software", u"Classes"};
  if (root == HKEY_CURRENT_CONFIG)
    return KeyPath{u"MACHINE", u"System", u"CurrentControlSet", u"Hardware Profiles", u"Current"};
  return std::nullopt;
}

}  // namespace winsim::internal::reg
