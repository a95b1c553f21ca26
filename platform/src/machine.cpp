/*
 * Keeps the selected machine: a host directory and the settings from its machine.ini, which the
 * rest of the platform asks for by section and key. Selecting a machine or changing a setting
 * builds a new immutable snapshot and publishes it under the store's lock; readers work on a
 * per-thread copy of the pointer and take the lock only when a newer snapshot is out. Look-ups
 * first make sure a machine is selected, if need be from the environment. Separate counters tell
 * callers when settings or the selected machine changed.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "machine_state.h"
#include "winsim/machine.h"
#include "winsim/testctl.h"

namespace fs = std::filesystem;

namespace winsim {
namespace {

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes pass through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Lowers `s` into `buffer` when it fits (the usual short section or key name), else into `spill`.
template <std::size_t N>
std::string_view LowerView(std::string_view s, char (&buffer)[N], std::string& spill) {
  // A name of exactly N characters still fits, as the view needs no terminating zero. The result
  // points into `buffer` or `spill`, so both must outlive it.
  if (s.size() > N) {
    spill = Lower(s);
    return spill;
  }
  for (std::size_t i = 0; i < s.size(); ++i)
    buffer[i] = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
  return std::string_view(buffer, s.size());
}

// Section -> key -> value; keys lowered for look-up, original spelling kept for writing back.
struct Settings {
  using Keys = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;
  // The transparent comparison lets a look-up use a string_view without building a string.
  std::map<std::string, Keys, std::less<>> sections;
  std::map<std::string, std::string> sectionNames;

  void Set(std::string_view section, std::string_view key, std::string_view value) {
    const std::string s = Lower(section);
    // Keeps the first spelling of a section, whereas the next line replaces a key's spelling along
    // with its value.
    sectionNames.emplace(s, std::string(section));
    sections[s][Lower(key)] = {std::string(key), std::string(value)};
  }
  // The pointer is valid only as long as this Settings object lives and is not changed.
  const Keys* Section(std::string_view section) const {
    char buffer[64];
    std::string spill;
    auto it = sections.find(LowerView(section, buffer, spill));
    return it == sections.end() ? nullptr : &it->second;
  }
  const std::string* Value(std::string_view section, std::string_view key) const {
    const Keys* keys = Section(section);
    if (keys == nullptr) return nullptr;
    char buffer[64];
    std::string spill;
    auto it = keys->find(LowerView(key, buffer, spill));
    return it == keys->end() ? nullptr : &it->second.second;
  }
  // Writes sections and keys in the order of their lowered names; comments and layout of a file
  // read earlier are not kept.
  std::string Serialize() const {
    std::ostringstream out;
    for (const auto& [s, keys] : sections) {
      out << '[' << sectionNames.at(s) << "]\n";
      for (const auto& [k, kv] : keys) out << kv.first << '=' << kv.second << '\n';
      out << '\n';
    }
    return out.str();
  }
};

// The facts of a new machine; CreateMachine's settings override them.
const test::Setting kDefaults[] = {
    {"machine", "os.major", "10"},
    {"machine", "os.minor", "0"},
    {"machine", "os.build", "19045"},
    {"machine", "os.spmajor", "0"},
    {"machine", "os.spminor", "0"},
    {"machine", "os.csdversion", ""},
    {"machine", "os.producttype", "1"},
    {"machine", "os.suitemask", "256"},
    {"machine", "wow64", "1"},
    {"machine", "native", "amd64"},
    {"machine", "uilanguage", "2052"},
    {"machine", "systemlanguage", "2052"},
    {"machine", "ansicodepage", "65001"},
    {"machine", "oemcodepage", "65001"},
    {"machine", "username", "User"},
    {"machine", "computername", "PELLAN-PC"},
    {"machine", "usersid", "S-1-5-21-1004336348-1177238915-682003330-1001"},
    {"machine", "windir", "C:\\Windows"},
    {"machine", "hostexe", "C:\\Program Files (x86)\\ZorSuite\\ZorHost.exe"},
    {"machine", "timezone.bias", "0"},
    {"drives", "C", "drive_c"},
    {"drives", "Z", "/"},
    {"drivetypes", "C", "3"},
    {"drivetypes", "Z", "3"},
};

// Relative to the machine's root, where "drive_c" is the default C drive. The list is fixed:
// another "username" setting does not rename "Users/User".
const char* const kStandardFolders[] = {
    "drive_c/Windows/System32/drivers/etc",
    "drive_c/Windows/System32/config",
    "drive_c/Windows/SysWOW64",
    "drive_c/Windows/Temp",
    "drive_c/Program Files/Common Files",
    "drive_c/Program Files (x86)/Common Files",
    "drive_c/ProgramData",
    "drive_c/Users/Public",
    "drive_c/Users/User/AppData/Roaming",
    "drive_c/Users/User/AppData/Local/Temp",
    "drive_c/Users/User/AppData/Local/Microsoft/Windows/INetCache",
    "drive_c/Users/User/Desktop",
};

// The system's own programs that callers run from the system folders ("route.exe", "net.exe"):
// files, so a started program resolves; what runs is the platform's simulated process, whose
// command line goes to the record of started processes (winsim/processctl.h).
const char* const kSystemPrograms[] = {
    "drive_c/Windows/System32/route.exe",
    "drive_c/Windows/System32/net.exe",
    "drive_c/Windows/SysWOW64/route.exe",
    "drive_c/Windows/SysWOW64/net.exe",
};
constexpr char kSystemProgramStub[] = "MZ simulated system program";

// The selected machine: its root and settings, never changed once published (a change publishes a
// new one), so that the many readers (every path resolution, every stand-in's look-up of a fact)
// share it without the lock.
struct Snapshot {
  // Empty while no machine is selected.
  std::string root;
  Settings settings;
};

struct MachineStore {
  std::mutex lock;
  // Never null: it starts as an empty snapshot, so readers need no check.
  std::shared_ptr<const Snapshot> current = std::make_shared<const Snapshot>();
  // Limits the look at the environment to one attempt, and rules it out once UseMachine was
  // called.
  bool triedEnvironment = false;

  void PublishLocked(std::shared_ptr<const Snapshot> next);
};

MachineStore& Store() {
  static auto* s = new MachineStore;
  return *s;
}

// Goes up on every selection and every changed setting; the next one goes up on selections only.
std::atomic<std::uint64_t> g_generation{1};
std::atomic<std::uint64_t> g_selection{0};
std::atomic<std::uint64_t> g_published{1};  // counts the snapshots published
std::atomic<bool> g_selected{false};        // a machine is selected (for good: none is unselected)

// The caller holds the lock. The pointer is replaced before the count goes up, so a thread that
// sees the new count finds the new snapshot.
void MachineStore::PublishLocked(std::shared_ptr<const Snapshot> next) {
  current = std::move(next);
  if (!current->root.empty()) g_selected.store(true, std::memory_order_release);
  g_published.fetch_add(1, std::memory_order_release);
}

// This thread's copy of the current snapshot, refreshed when another one was published.
struct SnapshotCache {
  // The published count starts at 1, so 0 marks a cache that was never filled.
  std::uint64_t published = 0;
  std::shared_ptr<const Snapshot> snapshot;
  ~SnapshotCache();
};

// Set once the thread's cache is gone (plain data, valid while the thread's objects are destroyed).
thread_local bool t_snapshotCacheGone = false;

// Objects destroyed later in the same thread may still ask for settings; the flag sends them to
// the locked path instead of the dead cache.
SnapshotCache::~SnapshotCache() { t_snapshotCacheGone = true; }

// Runs `read` on the current snapshot: this thread's copy while no other was published since,
// else (and while the thread ends) the store's under the lock.
template <class Read>
auto ReadSnapshot(Read read) {
  // `read` must not call back into this function: on the locked path that would deadlock, and on
  // the other a refresh could free the snapshot it is reading. The result is returned by value, so
  // nothing refers to the snapshot afterwards.
  auto& s = Store();
  if (!t_snapshotCacheGone) {
    thread_local SnapshotCache cache;
    if (cache.published != g_published.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> guard(s.lock);
      // Pointer and count are taken under the same lock that publishing holds, so they belong
      // together and the relaxed load is enough.
      cache.snapshot = s.current;
      cache.published = g_published.load(std::memory_order_relaxed);
    }
    // No lock is held here; the cache's own reference keeps the snapshot alive if another thread
    // publishes meanwhile.
    return read(*cache.snapshot);
  }
  std::lock_guard<std::mutex> guard(s.lock);
  return read(*s.current);
}

Settings Parse(const std::string& text) {
  Settings out;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    // Trimming also takes off the carriage return of files with Windows line ends.
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = Trim(std::string_view(t).substr(1, t.size() - 2));
      continue;
    }
    // Only the first '=' splits the line: "a = b=c" gives key "a" and value "b=c".
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Keys before any section header go into the section with the empty name, and a repeated key
    // takes its last value.
    out.Set(section, Trim(std::string_view(t).substr(0, eq)), Trim(std::string_view(t).substr(eq + 1)));
  }
  return out;
}

// The caller holds the lock. With no machine selected there is no file to write.
void SaveLocked(MachineStore& s) {
  if (s.current->root.empty()) return;
  std::ofstream out(fs::path(s.current->root) / "machine.ini", std::ios::binary | std::ios::trunc);
  out << s.current->settings.Serialize();
}

bool UseMachineLocked(MachineStore& s, const std::string& hostRoot) {
  std::error_code ec;
  // A refused directory leaves the current selection as it was.
  if (hostRoot.empty() || !fs::is_directory(hostRoot, ec)) return false;
  std::ifstream in(fs::path(hostRoot) / "machine.ini", std::ios::binary);
  std::ostringstream text;
  // A directory without machine.ini is accepted and runs on the defaults alone.
  if (in) text << in.rdbuf();
  Settings parsed = Parse(text.str());
  // Facts missing from an older or hand-written machine.ini take their defaults.
  Settings merged;
  // Defaults go in first so that the file's values replace them; names match without regard to
  // case. The merged result is not written back here.
  for (const auto& d : kDefaults) merged.Set(d.section, d.key, d.value);
  for (const auto& [sec, keys] : parsed.sections)
    for (const auto& [k, kv] : keys) merged.Set(parsed.sectionNames.at(sec), kv.first, kv.second);
  auto next = std::make_shared<Snapshot>();
  // Made absolute so that a later change of the working directory does not move the machine.
  next->root = fs::absolute(hostRoot, ec).lexically_normal().string();
  while (next->root.size() > 1 && next->root.back() == '/') next->root.pop_back();
  next->settings = std::move(merged);
  s.PublishLocked(std::move(next));
  // Raised after publishing, so code that sees the new number already reads the new settings.
  g_generation.fetch_add(1);
  g_selection.fetch_add(1);
  return true;
}

}  // namespace

bool UseMachine(const std::string& hostRoot) {
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  // Set even if the selection then fails, so an explicit choice is not followed by one from the
  // environment.
  s.triedEnvironment = true;
  return UseMachineLocked(s, hostRoot);
}

std::string MachineRoot() {
  internal::EnsureMachine();
  return ReadSnapshot([](const Snapshot& snapshot) { return snapshot.root; });
}

// Tells a missing setting (no value) from one that is present but empty.
std::optional<std::string> MachineSetting(std::string_view section, std::string_view key) {
  internal::EnsureMachine();
  return ReadSnapshot([&](const Snapshot& snapshot) -> std::optional<std::string> {
    const std::string* value = snapshot.settings.Value(section, key);
    if (value == nullptr) return std::nullopt;
    return *value;
  });
}

std::string MachineSettingOr(std::string_view section, std::string_view key, std::string_view fallback) {
  auto v = MachineSetting(section, key);
  // A setting that is present but empty gives the empty string, not the fallback.
  return v ? *v : std::string(fallback);
}

long long MachineSettingInt(std::string_view section, std::string_view key, long long fallback) {
  auto v = MachineSetting(section, key);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  // Base 0 follows the prefix: "0x10" is 16 and "010" is 8. Trailing text as in "12x" gives the
  // fallback, and a number out of range is clamped to the nearest long long.
  long long n = std::strtoll(v->c_str(), &end, 0);
  return (end != nullptr && *end == 0) ? n : fallback;
}

// Returns the keys in their original spelling, ordered by their lowered form; an unknown section
// gives an empty list.
std::vector<std::pair<std::string, std::string>> MachineSection(std::string_view section) {
  internal::EnsureMachine();
  return ReadSnapshot([&](const Snapshot& snapshot) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const Settings::Keys* keys = snapshot.settings.Section(section))
      for (const auto& [lowered, kv] : *keys) out.push_back(kv);
    return out;
  });
}

namespace internal {

std::uint64_t MachineGeneration() { return g_generation.load(); }

std::uint64_t MachineSelection() { return g_selection.load(); }

bool EnsureMachine() {
  // The usual way out, without the lock; the flag never goes back to false.
  if (g_selected.load(std::memory_order_acquire)) return true;
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  // Another thread may have selected a machine while this one waited for the lock.
  if (!s.current->root.empty()) return true;
  if (!s.triedEnvironment) {
    s.triedEnvironment = true;
    // Calls the locked form, as UseMachine would take the same mutex again and deadlock.
    if (const char* env = std::getenv("PELLAN3_MACHINE")) UseMachineLocked(s, env);
  }
  return !s.current->root.empty();
}

}  // namespace internal

namespace test {

bool CreateMachine(const std::string& hostDir, const std::vector<Setting>& settings) {
  std::error_code ec;
  // Everything already in the directory is deleted, so it must not hold anything worth keeping.
  fs::remove_all(hostDir, ec);
  fs::create_directories(hostDir, ec);
  if (ec) return false;
  for (const char* folder : kStandardFolders) fs::create_directories(fs::path(hostDir) / folder, ec);
  for (const char* program : kSystemPrograms) {
    std::ofstream stub(fs::path(hostDir) / program, std::ios::binary | std::ios::trunc);
    stub << kSystemProgramStub;
  }
  Settings initial;
  for (const auto& d : kDefaults) initial.Set(d.section, d.key, d.value);
  for (const auto& o : settings) initial.Set(o.section, o.key, o.value);
  {
    // The block closes the stream, which flushes it, before UseMachine reads the file back.
    std::ofstream out(fs::path(hostDir) / "machine.ini", std::ios::binary | std::ios::trunc);
    out << initial.Serialize();
    if (!out) return false;
  }
  return UseMachine(hostDir);
}

// With no machine selected the change lives in memory only, and the next selection discards it.
void SetMachineSetting(std::string_view section, std::string_view key, std::string_view value) {
  internal::EnsureMachine();
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  // Works on a copy, because other threads may be reading the published snapshot without the lock.
  auto next = std::make_shared<Snapshot>(*s.current);
  next->settings.Set(section, key, value);
  s.PublishLocked(std::move(next));
  // Has to come after publishing, since it writes out the current snapshot.
  SaveLocked(s);
  g_generation.fetch_add(1);
}

}  // namespace test
}  // namespace winsim
