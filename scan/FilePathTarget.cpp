/*
 * Splits a target's text into folder, pattern, flags and user mark, and replaces a mapped drive
 * letter with its network name. Parsing keeps no state, while the drive names sit in one
 * process-wide map that the first expansion fills and later ones reuse until it is reset. Both
 * expansion and reset hold the map's lock throughout.
 */
#include "scan/FilePathTarget.h"

#include <map>
#include <mutex>

#include "core/WideText.h"
#include "winsim/mpr.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

struct NetworkDriveMap {
  std::mutex lock;
  bool built = false;
  std::map<std::u16string, std::u16string> remotes;  // "x:" -> remote name
};

NetworkDriveMap& NetworkDrives() {
  // Never deleted, so the map stays usable while other statics are destroyed at exit.
  static auto* map = new NetworkDriveMap;
  return *map;
}

// Asks the drives c: to z: for their remote names, once.
void BuildNetworkDriveMap(NetworkDriveMap& map) {
  if (map.built) return;
  // Set before the queries, so drives that give no name are not asked again until a reset.
  map.built = true;
  for (char16_t letter = u'c'; letter <= u'z'; ++letter) {
    const char16_t local[3] = {letter, u':', 0};
    char16_t remote[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    if (WNetGetConnectionW(local, remote, &length) != NO_ERROR) continue;
    remote[MAX_PATH - 1] = 0;
    if (remote[0] != 0) map.remotes.emplace(local, remote);
  }
}

}  // namespace

// Only the last comma is tried: "c:\a,@12" gives its position, but "c:\a,b" gives npos, so that
// comma stays in the path. A comma with nothing after it counts too, and leads to flags 0.
std::size_t FindTargetCountComma(std::u16string_view target) {
  const std::size_t comma = target.rfind(u',');
  if (comma == std::u16string_view::npos) return comma;
  std::u16string_view count = target.substr(comma + 1);
  if (!count.empty() && count.front() == u'@') count.remove_prefix(1);
  for (char16_t unit : count)
    if (unit < u'0' || unit > u'9') return std::u16string_view::npos;
  return comma;
}

FilePathTarget ParseFilePathTarget(std::u16string_view target) {
  FilePathTarget parsed;
  parsed.wholeDrive = target.size() == 5;
  if (target.size() > kTargetTextUnits) target = target.substr(0, kTargetTextUnits);
  std::u16string_view path = target;
  const std::size_t comma = FindTargetCountComma(target);
  if (comma != std::u16string_view::npos) {
    path = target.substr(0, comma);
    std::u16string_view rest = target.substr(comma + 1);
    if (!rest.empty() && rest.front() == u'@') {
      parsed.asUser = true;
      rest.remove_prefix(1);
    }
    DWORD n = 0;
    // FindTargetCountComma has admitted digits only, so "12" goes 1, then 12; larger values wrap
    // at 32 bits.
    for (char16_t unit : rest) n = n * 10 + static_cast<DWORD>(unit - u'0');
    parsed.flags = n;
  }
  if (path.size() > kTargetPathUnits) path = path.substr(0, kTargetPathUnits);
  parsed.keyPath = EqualsNoCase(path, kKeyPathTarget);
  // "c:\docs\*.txt" becomes path "c:\docs\", which keeps its backslash, and pattern "*.txt".
  const std::size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos) {
    parsed.path = path;
  } else {
    parsed.path = path.substr(0, slash + 1);
    parsed.pattern = path.substr(slash + 1, kTargetPatternUnits);
  }
  return parsed;
}

bool ExpandNetworkItem(std::u16string_view path, std::u16string& out) {
  out.clear();
  NetworkDriveMap& map = NetworkDrives();
  std::lock_guard<std::mutex> hold(map.lock);
  BuildNetworkDriveMap(map);
  if (path.size() < 2) return false;
  // The keys were built in lower case, so "Z:\a" must be folded to find "z:"; the rest, "\a", is
  // then appended to the remote name.
  const auto found = map.remotes.find(winsim::ToLower(path.substr(0, 2)));
  if (found == map.remotes.end()) return false;
  out = found->second;
  out += path.substr(2);
  return true;
}

void ResetNetworkDriveMap() {
  NetworkDriveMap& map = NetworkDrives();
  std::lock_guard<std::mutex> hold(map.lock);
  map.built = false;
  // Emptied as well as unmarked, because emplace would keep an old name for a drive that was since
  // remapped.
  map.remotes.clear();
}

}  // namespace pellan3
