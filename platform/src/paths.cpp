// Windows paths of the simulated machine -> host paths: drive map, current directory, WOW64
// redirection and the case-insensitive walk over host folders.
#include "paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "files_internal.h"
#include "files_text.h"
#include "machine_state.h"
#include "open_folders.h"
#include "settings_copy.h"
#include "winsim/hostnames.h"
#include "winsim/machine.h"
#include "winsim/sysdir.h"
#include "winsim/utf.h"

namespace winsim::internal {
namespace {

struct DriveMap {
  std::mutex lock;
  std::uint64_t generation = 0;
  std::array<std::optional<std::string>, 26> folders;
};

DriveMap& Drives() {
  static auto* d = new DriveMap;
  return *d;
}

void RefreshDrivesLocked(DriveMap& d) {
  const std::uint64_t gen = MachineGeneration();
  if (d.generation == gen) return;
  const std::string root = MachineRoot();
  for (int i = 0; i < 26; ++i) {
    const std::string letter(1, static_cast<char>('A' + i));
    auto value = MachineSetting("drives", letter);
    if (!value || value->empty() || root.empty()) {
      // A mapped network drive without a folder of its own reaches its share's folder.
      auto remote = MachineSetting("netdrives", letter);
      d.folders[i] = remote && !remote->empty() ? NetworkShareHostFolder(Utf8ToUtf16(*remote)) : std::nullopt;
      continue;
    }
    std::string folder = (*value)[0] == '/' ? *value : root + "/" + *value;
    d.folders[i] = NormalHostPath(folder);
  }
  d.generation = gen;
}

struct CurrentDirectory {
  std::mutex lock;
  std::string machineRoot;  // the machine the text belongs to
  std::u16string text;
};

CurrentDirectory& Cwd() {
  static auto* c = new CurrentDirectory;
  return *c;
}

// The host executable's folder when it exists, else the root of C:.
std::u16string DefaultCurrentDirectory() {
  std::u16string exe = Utf8ToUtf16(MachineSettingOr("machine", "hostexe", ""));
  auto full = FullPathText(exe, u"C:\\");
  if (full) {
    std::size_t slash = full->rfind(u'\\');
    if (slash != std::u16string::npos && slash >= 3) {
      std::u16string folder = full->substr(0, slash);
      DWORD error = 0;
      auto r = Resolve(folder, &error);
      struct stat st{};
      if (r && r->exists && ::stat(r->host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
    }
  }
  return u"C:\\";
}

bool IsExemptBelowSystem32(std::u16string_view rest) {
  // rest starts after "System32\"
  static const char16_t* const kExempt[] = {u"catroot", u"catroot2", u"drivers\\etc", u"logfiles",
                                            u"spool"};
  for (const char16_t* e : kExempt) {
    std::u16string_view ev(e);
    if (StartsWithNoCase(rest, ev) && (rest.size() == ev.size() || rest[ev.size()] == u'\\'))
      return true;
  }
  return false;
}

// Replaces `from` (a folder right below windir) by `to` when the path lies in it.
bool MapBelowWindir(std::u16string& path, std::u16string_view windir, std::u16string_view from,
                    std::u16string_view to, bool exemptions) {
  std::u16string prefix = std::u16string(windir) + u"\\" + std::u16string(from);
  if (!StartsWithNoCase(path, prefix)) return false;
  if (path.size() > prefix.size() && path[prefix.size()] != u'\\') return false;
  if (exemptions && path.size() > prefix.size() + 1 &&
      IsExemptBelowSystem32(std::u16string_view(path).substr(prefix.size() + 1)))
    return false;
  path = std::u16string(windir) + u"\\" + std::u16string(to) + path.substr(prefix.size());
  return true;
}

// The folders of the path this thread resolved last, with their host paths, so that the next
// path below one of them (the usual order of a folder walk) resolves only its new components:
// resolving stays linear in the depth instead of walking every prefix again.
struct ResolvedChain {
  std::string machineRoot;
  std::uint64_t generation = 0;
  std::string base;                       // host folder of the drive or share
  std::vector<std::u16string> components; // folders below it, exactly as they were asked for
  std::vector<std::size_t> hostEnds;      // host path of components[0..k] = host.substr(0, hostEnds[k])
  std::string host;

  // How many leading folders of `asked` (never its last component) this chain already holds,
  // with `current` set to the host path of the deepest; 0 (current untouched) when none.
  std::size_t Reuse(const std::string& folder, const std::vector<std::u16string>& asked, std::string& current) {
    if (machineRoot != MachineRoot() || generation != MachineGeneration() || base != folder) return 0;
    std::size_t shared = 0;
    const std::size_t limit = std::min(components.size(), asked.empty() ? 0 : asked.size() - 1);
    while (shared < limit && components[shared] == asked[shared]) ++shared;
    if (shared == 0) return 0;
    // The host may have changed since: the deepest folder must still be a folder.
    struct stat st{};
    const std::string deepest = host.substr(0, hostEnds[shared - 1]);
    const NearHostPath near(deepest, true);
    if (::fstatat(near.dir(), near.name(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return 0;
    current = deepest;
    return shared;
  }

  // Restarts the chain after its first `kept` folders (on the drive or share `folder`).
  void KeepFirst(std::size_t kept, const std::string& folder) {
    if (kept == 0) {
      machineRoot = MachineRoot();
      generation = MachineGeneration();
      base = folder;
      host = folder;
    } else {
      host.resize(hostEnds[kept - 1]);
    }
    components.resize(kept);
    hostEnds.resize(kept);
  }

  void Add(const std::u16string& component, const std::string& hostPath) {
    components.push_back(component);
    host = hostPath;
    hostEnds.push_back(host.size());
  }
};

ResolvedChain& ThreadChain() {
  thread_local ResolvedChain chain;
  return chain;
}

// The host path of the components of `below` (a Windows text below the drive or share whose host
// folder is `folder`) spelled exactly as asked, when it exists: one statx answers the usual look-up
// (a path the walk of a folder produced), instead of two calls per component, and its answer (the
// entry itself, a link not followed) serves the facts the call asks for next. Nothing when it does
// not exist as spelled, or a component is not a valid name: then the walk that matches names
// without regard to case, and reports the errors, decides. A folder on the way that is a link is
// followed, as the walk follows it; an entry that is not a folder ends the look-up with an error.

// The host spelling of the folder text this thread asked for last. It follows from the text alone
// (no host state), so it never goes stale; the files of one folder come one after another, and
// each would otherwise split, check and convert every component of a deep path again.
struct SpelledFolder {
  std::string root;        // host folder of the drive or share
  std::u16string windows;  // the folder's text below it, as asked
  std::string host;        // its host path, spelled as asked
  bool valid = false;
};

SpelledFolder& ThreadSpelledFolder() {
  thread_local SpelledFolder spelled;
  return spelled;
}

// The host spelling of the folder text `windows` below `root`; false when a component is not a
// valid name.
bool SpellFolder(const std::string& root, std::u16string_view windows, std::string& host) {
  host = root;
  for (std::size_t i = 0; i < windows.size();) {
    std::size_t j = windows.find(u'\\', i);
    if (j == std::u16string_view::npos) j = windows.size();
    const std::u16string_view component = windows.substr(i, j - i);
    i = j + 1;
    if (component.empty()) continue;
    if (!IsValidComponent(component)) return false;
    if (host.empty() || host.back() != '/') host += '/';
    host += WindowsNameToHost(component);
  }
  return true;
}

// Fills r's host, last name and facts from the look-up of the exact spelling; false (r untouched)
// when it does not exist as spelled.
bool ResolveExactSpelling(const std::string& folder, std::u16string_view below, Resolved& r) {
  while (!below.empty() && below.back() == u'\\') below.remove_suffix(1);
  const std::size_t cut = below.rfind(u'\\');
  const std::u16string_view parentText = cut == std::u16string_view::npos ? std::u16string_view() : below.substr(0, cut);
  const std::u16string_view name = cut == std::u16string_view::npos ? below : below.substr(cut + 1);
  if (name.empty() || !IsValidComponent(name)) return false;
  SpelledFolder& spelled = ThreadSpelledFolder();
  if (!spelled.valid || spelled.root != folder || !SameText(spelled.windows, parentText)) {
    spelled.valid = false;
    if (!SpellFolder(folder, parentText, spelled.host)) return false;
    spelled.root = folder;
    spelled.windows.assign(parentText);
    spelled.valid = true;
  }
  const std::string hostName = WindowsNameToHost(name);
  const NearHostPath near(spelled.host, hostName, true);
  struct statx seen;
  if (::statx(near.dir(), near.name(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &seen) != 0)
    return false;
  r.host = JoinHost(spelled.host, hostName);
  r.lastName.assign(name);
  r.exists = true;
  r.seen = seen;
  return true;
}

}  // namespace

std::string NormalHostPath(const std::string& path) {
  std::error_code ec;
  std::string out = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (out.empty()) out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

struct DriveMapTag;
using DriveFolders = std::array<std::optional<std::string>, 26>;

std::optional<std::string> DriveHostFolder(char16_t letter) {
  if (!IsDriveLetter(letter)) return std::nullopt;
  const std::size_t index = UpperDrive(letter) - u'A';
  auto& d = Drives();
  const auto* copy = SettingsCopy<DriveMapTag, DriveFolders>::Get([&d] {
    std::lock_guard<std::mutex> guard(d.lock);
    RefreshDrivesLocked(d);
    return d.folders;
  });
  if (copy != nullptr) return (*copy)[index];
  std::lock_guard<std::mutex> guard(d.lock);
  RefreshDrivesLocked(d);
  return d.folders[index];
}

std::optional<std::string> NetworkShareHostFolder(std::u16string_view shareRoot) {
  // "\\server\share" or "\\server\share\" -> the [netshares] key "server\share".
  std::u16string key(shareRoot.size() >= 2 ? shareRoot.substr(2) : std::u16string_view());
  while (!key.empty() && key.back() == u'\\') key.pop_back();
  const std::size_t slash = key.find(u'\\');
  if (key.empty() || slash == 0 || slash == std::u16string::npos || slash + 1 == key.size()) return std::nullopt;
  auto value = MachineSetting("netshares", Utf16ToUtf8(key));
  const std::string root = MachineRoot();
  if (!value || value->empty() || root.empty()) return std::nullopt;
  return NormalHostPath((*value)[0] == '/' ? *value : root + "/" + *value);
}

DWORD MappedDriveMask() {
  auto& d = Drives();
  std::lock_guard<std::mutex> guard(d.lock);
  RefreshDrivesLocked(d);
  DWORD mask = 0;
  for (int i = 0; i < 26; ++i)
    if (d.folders[i]) mask |= 1u << i;
  return mask;
}

std::u16string CurrentDirectoryText() {
  const std::string root = MachineRoot();
  auto& c = Cwd();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.machineRoot == root && !c.text.empty()) return c.text;
  }
  // Computed outside the lock: the default resolves a path, which reads the current directory.
  std::u16string fresh = DefaultCurrentDirectory();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.machineRoot != root || c.text.empty()) {
    c.machineRoot = root;
    c.text = fresh;
  }
  return c.text;
}

void SetCurrentDirectoryText(std::u16string text) {
  const std::string root = MachineRoot();
  auto& c = Cwd();
  std::lock_guard<std::mutex> guard(c.lock);
  c.machineRoot = root;
  c.text = std::move(text);
}

std::u16string ApplyFsRedirection(std::u16string path) {
  if (!IsFsRedirectionActive()) return path;
  const std::u16string windir = WindowsDirText();
  if (!StartsWithNoCase(path, windir)) return path;  // the usual path: nowhere near the system folders
  if (MapBelowWindir(path, windir, u"System32", u"SysWOW64", true)) return path;
  MapBelowWindir(path, windir, u"Sysnative", u"System32", false);
  return path;
}

std::string JoinHost(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());  // one allocation: the paths are long when deep
  joined.append(dir);
  if (!dir.empty() && dir.back() != '/') joined += '/';
  joined.append(name);
  return joined;
}

std::vector<std::string> ListHostDir(const std::string& hostDir, DWORD* error) {
  std::vector<std::string> names;
  const int fd = OpenFolderForListing(hostDir);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (error != nullptr) *error = ErrnoToWin32(errno);
    if (fd >= 0) ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dir);
  return names;
}

std::optional<std::string> FindEntry(const std::string& hostDir, std::u16string_view name) {
  const std::string exact = WindowsNameToHost(name);
  struct stat st{};
  const NearHostPath near(JoinHost(hostDir, exact), true);
  if (::fstatat(near.dir(), near.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
  std::optional<std::string> best;
  const auto names = ListHostDir(hostDir);
  for (const auto& n : names)
    if (NamesEqual(HostNameToWindows(n), name) && (!best || n < *best)) best = n;
  if (best) return best;
  if (name.find(u'~') == std::u16string_view::npos || !IsValid83Name(name)) return std::nullopt;
  std::vector<std::u16string> wide;
  wide.reserve(names.size());
  for (const auto& n : names) wide.push_back(HostNameToWindows(n));
  const auto shorts = BuildShortNames(wide);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!shorts[i].empty() && NamesEqual(shorts[i], name)) return names[i];
  return std::nullopt;
}

std::optional<Resolved> Resolve(std::u16string_view windowsPath, DWORD* error, bool redirect) {
  DWORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (!EnsureMachine()) {
    *error = ERROR_NOT_READY;
    return std::nullopt;
  }
  std::u16string_view text = windowsPath;
  std::u16string rewritten;  // the text, when a prefix form is rewritten to its plain form
  if (text.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  // "\\.\NAME" is the device namespace unless NAME is a drive path ("\\.\C:\x").
  if (text.size() >= 4 && IsSeparator(text[0]) && IsSeparator(text[1]) && text[2] == u'.' &&
      IsSeparator(text[3])) {
    const std::u16string_view rest = text.substr(4);
    if (HasDrivePrefix(rest) && rest.size() > 2 && IsSeparator(rest[2])) {
      text = rest;
    } else {
      Resolved r;
      r.isDevice = true;
      r.windows.assign(rest);
      r.host = Utf16ToUtf8(rest);
      r.exists = FindDevice(r.windows) != nullptr;
      return r;
    }
  }
  // "\??\X:\..." and "\\?\X:\..." name the same file as "X:\...".
  if (text.size() >= 4 && (text.substr(0, 4) == u"\\??\\" || text.substr(0, 4) == u"\\\\?\\")) {
    const std::u16string_view rest = text.substr(4);
    if (StartsWithNoCase(rest, u"UNC\\")) {
      rewritten = u"\\\\" + std::u16string(rest.substr(4));  // "\\?\UNC\server\share" is "\\server\share"
      text = rewritten;
    } else if (!HasDrivePrefix(rest)) {
      *error = ERROR_INVALID_NAME;
      return std::nullopt;
    } else {
      text = rest;
    }
  }
  // An absolute path needs no current directory (which may itself be resolving right now).
  const bool absolute = HasDrivePrefix(text) && text.size() > 2 && IsSeparator(text[2]);
  auto full = FullPathText(text, absolute ? std::u16string() : CurrentDirectoryText());
  if (!full) {
    *error = ERROR_INVALID_NAME;
    return std::nullopt;
  }
  Resolved r;
  std::optional<std::string> folder;
  std::u16string_view below;  // the part of r.windows after the drive or the share
  if (!HasDrivePrefix(*full)) {
    // UNC: only the shares the machine settings name exist; there is no redirection on a share.
    const std::size_t rootLength = RootLength(*full);
    r.windows = std::move(*full);
    folder = rootLength != 0 ? NetworkShareHostFolder(std::u16string_view(r.windows).substr(0, rootLength))
                             : std::nullopt;
    if (!folder) {
      *error = ERROR_BAD_NETPATH;
      return std::nullopt;
    }
    r.trailingSeparator = r.windows.size() > rootLength && r.windows.back() == u'\\';
    below = std::u16string_view(r.windows).substr(std::min(rootLength, r.windows.size()));
  } else {
    r.trailingSeparator = full->size() > 3 && full->back() == u'\\';
    r.windows = redirect ? ApplyFsRedirection(std::move(*full)) : std::move(*full);
    folder = DriveHostFolder(r.windows[0]);
    if (!folder) {
      *error = ERROR_INVALID_DRIVE;
      return std::nullopt;
    }
    below = std::u16string_view(r.windows).substr(2);
  }
  if (ResolveExactSpelling(*folder, below, r)) return r;
  const auto components = SplitComponents(below);
  for (const auto& c : components)
    if (!IsValidComponent(c)) {
      *error = ERROR_INVALID_NAME;
      return std::nullopt;
    }
  std::string current = *folder;
  ResolvedChain& chain = ThreadChain();
  const std::size_t reused = chain.Reuse(*folder, components, current);
  chain.KeepFirst(reused, *folder);
  for (std::size_t i = reused; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    auto entry = FindEntry(current, components[i]);
    if (!entry) {
      if (!last) {
        *error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
      }
      r.lastName = components[i];
      r.host = JoinHost(current, WindowsNameToHost(components[i]));
      r.exists = false;
      return r;
    }
    std::string next = JoinHost(current, *entry);
    if (!last) {
      struct stat st{};
      const NearHostPath near(next, true);
      if (::fstatat(near.dir(), near.name(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
        *error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
      }
      chain.Add(components[i], next);
    } else {
      r.lastName = components[i];
    }
    current = std::move(next);
  }
  r.host = current;
  r.exists = true;
  r.isRoot = components.empty();
  return r;
}

DWORD ResolveForCall(LPCWSTR name, Resolved* out, bool mustExist, bool redirect) {
  if (name == nullptr || name[0] == 0) return ERROR_PATH_NOT_FOUND;
  DWORD error = 0;
  auto r = Resolve(name, &error, redirect);
  if (!r) return error == ERROR_INVALID_DRIVE ? ERROR_PATH_NOT_FOUND : error;
  if (r->isDevice) return ERROR_FILE_NOT_FOUND;  // only CreateFileW reaches devices
  if (mustExist && !r->exists) return ERROR_FILE_NOT_FOUND;
  *out = std::move(*r);
  return 0;
}

std::optional<HostPath> ResolveWindowsPath(std::u16string_view windowsPath, DWORD* error,
                                           bool redirect) {
  auto r = Resolve(windowsPath, error, redirect);
  if (!r) return std::nullopt;
  return HostPath{r->host, r->exists, r->isDevice};
}

std::u16string HostToWindowsPath(const std::string& hostPath) {
  const std::string host = NormalHostPath(hostPath);
  int bestLetter = -1;
  std::size_t bestLength = 0;
  for (int i = 0; i < 26; ++i) {
    auto folder = DriveHostFolder(static_cast<char16_t>(u'A' + i));
    if (!folder) continue;
    const std::string& f = *folder;
    const bool inside = f == "/" || host == f ||
                        (host.size() > f.size() && host.compare(0, f.size(), f) == 0 &&
                         host[f.size()] == '/');
    if (inside && (bestLetter < 0 || f.size() > bestLength)) {
      bestLetter = i;
      bestLength = f.size();
    }
  }
  if (bestLetter < 0) return {};
  std::string rest = host.substr(std::min(bestLength, host.size()));
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  std::u16string out{static_cast<char16_t>(u'A' + bestLetter), u':', u'\\'};
  return out + HostPathToWindows(rest);
}

}  // namespace winsim::internal
