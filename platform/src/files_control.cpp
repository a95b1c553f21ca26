// Test control of the file system and the machine-bound stores behind it (reparse kinds of links
// and marked paths, deferred renames). Both stores belong to the selected machine and empty when it
// changes.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include "files_internal.h"
#include "own_changes.h"
#include "winsim/filectl.h"
#include "winsim/hostnames.h"
#include "winsim/machine.h"

namespace winsim::internal {
namespace {

// Holds two lists behind one mutex, marks on host paths and recorded renames, with calls to fill,
// read and clear them. Code that reads or adds to a list takes the lock and runs Sync first, so
// nothing left from the machine selected before is seen or mixed in. Marks are stored and looked
// up under the result of NormalHostPath, and both sides must keep using it. The remaining calls
// translate paths or set and read facts of a host file, and leave the lists alone.
struct ControlStore {
  std::mutex lock;
  std::string machineRoot;
  std::map<std::string, test::ReparseKind> reparseKinds;  // host path -> how it presents itself
  std::vector<std::pair<std::u16string, std::u16string>> pendingRenames;
  // Whether any path is marked: every attribute query asks for a mark, and while none is set
  // (all but a few tests) it answers without the lock.
  std::atomic<bool> anyMarked{false};

  // Call with the lock held: forgets everything that belonged to another machine.
  void Sync() {
    const std::string root = MachineRoot();
    if (root == machineRoot) return;
    machineRoot = root;
    reparseKinds.clear();
    pendingRenames.clear();
    MarksChanged();
  }
  // Call with the lock held, after reparseKinds changed.
  void MarksChanged() { anyMarked.store(!reparseKinds.empty(), std::memory_order_release); }
};

// Created on first use and never deleted, so it can still be used while static objects are
// destroyed at exit.
ControlStore& Store() {
  static auto* s = new ControlStore;
  return *s;
}

}  // namespace

std::optional<test::ReparseKind> MarkedReparseKind(const std::string& host) {
  auto& s = Store();
  // A clear flag answers for whichever machine is selected, since no mark exists at all; a set one
  // may stem from marks of the former machine, which Sync drops before the look-up.
  if (!s.anyMarked.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> guard(s.lock);
  s.Sync();
  auto it = s.reparseKinds.find(NormalHostPath(host));
  if (it == s.reparseKinds.end()) return std::nullopt;
  return it->second;
}

bool IsMarkedMountPoint(const std::string& linkHost) {
  return MarkedReparseKind(linkHost) == test::ReparseKind::Junction;
}

void RecordPendingRename(std::u16string source, std::u16string target) {
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Sync();
  s.pendingRenames.emplace_back(std::move(source), std::move(target));
}

}  // namespace winsim::internal

namespace winsim::test {

void SetMountPoint(std::u16string_view link, bool mountPoint) {
  SetReparseKind(link, mountPoint ? ReparseKind::Junction : ReparseKind::SymbolicLink);
}

bool SetReparseKind(std::u16string_view path, ReparseKind kind) {
  DWORD error = 0;
  auto r = internal::Resolve(path, &error);
  if (!r || r->isDevice || !r->exists) return false;
  struct stat st{};
  // lstat looks at the entry itself, so a link counts as a link whatever it points to. Only such
  // an entry may be marked Junction, while Other also fits a plain file or folder.
  if (::lstat(r->host.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode) && kind == ReparseKind::Junction) return false;
  auto& s = internal::Store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Sync();
  const std::string key = internal::NormalHostPath(r->host);
  // A symbolic link needs no mark: it presents itself as one.
  if (kind == ReparseKind::SymbolicLink) s.reparseKinds.erase(key);
  else s.reparseKinds[key] = kind;
  s.MarksChanged();
  // A mark changes what a query answers though the host file stays untouched; noting it as an own
  // change makes open listings read their entries' facts again.
  internal::OwnChanges::Note();
  return true;
}

bool SetStoredCreationTime(std::u16string_view windowsPath, const FILETIME& creation) {
  DWORD error = 0;
  auto r = internal::Resolve(windowsPath, &error);
  return r && !r->isDevice && r->exists && internal::StoreCreationTime(r->host, creation);
}

bool SetStoredChangeTime(std::u16string_view windowsPath, const FILETIME& change) {
  DWORD error = 0;
  auto r = internal::Resolve(windowsPath, &error);
  return r && !r->isDevice && r->exists && internal::StoreChangeTime(r->host, change);
}

std::vector<std::pair<std::u16string, std::u16string>> PendingRenames() {
  auto& s = internal::Store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Sync();
  return s.pendingRenames;
}

void ClearPendingRenames() {
  auto& s = internal::Store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.pendingRenames.clear();
}

std::string HostPathOf(std::u16string_view windowsPath) {
  DWORD error = 0;
  auto r = internal::Resolve(windowsPath, &error);
  // Existence is not required, so a path about to be created can be translated too; a device or an
  // unresolved path gives an empty string.
  return r && !r->isDevice ? r->host : std::string();
}

std::u16string WindowsPathOfHostFile(std::string_view hostPath) {
  for (char16_t letter = u'Z'; letter >= u'A'; --letter) {
    auto folder = internal::DriveHostFolder(letter);
    if (folder && *folder == "/") {
      return std::u16string{letter, u':'} + HostPathToWindows(internal::NormalHostPath(std::string(hostPath)));
    }
  }
  return {};
}

std::string HostPathOfHostFile(std::u16string_view windowsPath) {
  if (windowsPath.size() < 2 || windowsPath[1] != u':') return {};
  auto folder = internal::DriveHostFolder(windowsPath[0]);
  if (!folder) return {};
  const std::string root = internal::NormalHostPath(MachineRoot());
  // The character after the root must be a slash: with root /m/box, /m/box/c lies inside the
  // machine, but /m/boxes does not, as an e follows the shared text.
  const bool machineDrive = *folder == root || (folder->size() > root.size() &&
                                                folder->compare(0, root.size(), root) == 0 &&
                                                (*folder)[root.size()] == '/');
  return machineDrive ? std::string() : HostPathOf(windowsPath);
}

bool QueryFileIdentity(std::u16string_view windowsPath, FileIdentity* identity) {
  DWORD error = 0;
  auto r = internal::Resolve(windowsPath, &error);
  if (!r || !r->exists || r->isDevice || identity == nullptr) return false;
  struct stat own {};
  struct stat st {};
  // Two views are needed: lstat tells whether the path itself is a link, stat gives the facts of
  // what it leads to. A link without a target fails here.
  if (::lstat(r->host.c_str(), &own) != 0 || ::stat(r->host.c_str(), &st) != 0) return false;
  // realpath allocates its result, hence the free after copying. Nothing is written to identity
  // until the host calls have succeeded, so a failure leaves it as it was.
  char* final = ::realpath(r->host.c_str(), nullptr);
  if (final == nullptr) return false;
  identity->finalHostPath = final;
  std::free(final);
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  identity->size = static_cast<ULONGLONG>(st.st_size);
  identity->changeSeconds = st.st_ctim.tv_sec;
  identity->changeNanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  identity->linked = S_ISLNK(own.st_mode);
  return true;
}

bool SetStoredAttributes(std::u16string_view windowsPath, DWORD attributes) {
  DWORD error = 0;
  auto r = internal::Resolve(windowsPath, &error);
  if (!r || !r->exists || r->isDevice) return false;
  auto facts = internal::QueryHost(r->host, false, &error);
  if (!facts || facts->isLink) return false;
  return internal::StoreAttributes(r->host, attributes, facts->isDir);
}

}  // namespace winsim::test
