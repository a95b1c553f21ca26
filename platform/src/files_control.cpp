// Test control of the file system and the machine-bound stores behind it (links shown as mount
// points, deferred renames). Both stores belong to the selected machine and empty when it changes.
#include <mutex>
#include <set>

#include "files_internal.h"
#include "winsim/filectl.h"
#include "winsim/machine.h"

namespace winsim::internal {
namespace {

struct ControlStore {
  std::mutex lock;
  std::string machineRoot;
  std::set<std::string> mountPoints;  // host paths of links shown as mount points
  std::vector<std::pair<std::u16string, std::u16string>> pendingRenames;

  // Call with the lock held: forgets everything that belonged to another machine.
  void Sync() {
    const std::string root = MachineRoot();
    if (root == machineRoot) return;
    machineRoot = root;
    mountPoints.clear();
    pendingRenames.clear();
  }
};

ControlStore& Store() {
  static auto* s = new ControlStore;
  return *s;
}

}  // namespace

bool IsMarkedMountPoint(const std::string& linkHost) {
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Sync();
  return s.mountPoints.count(NormalHostPath(linkHost)) != 0;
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
  const std::string host = HostPathOf(link);
  if (host.empty()) return;
  auto& s = internal::Store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Sync();
  if (mountPoint) s.mountPoints.insert(internal::NormalHostPath(host));
  else s.mountPoints.erase(internal::NormalHostPath(host));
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
  return r && !r->isDevice ? r->host : std::string();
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
