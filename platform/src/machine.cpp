#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "machine_state.h"
#include "winsim/machine.h"
#include "winsim/testctl.h"

namespace fs = std::filesystem;

namespace winsim {
namespace {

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

// Section -> key -> value; keys lowered for look-up, original spelling kept for writing back.
struct Settings {
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> sections;
  std::map<std::string, std::string> sectionNames;

  void Set(std::string_view section, std::string_view key, std::string_view value) {
    const std::string s = Lower(section);
    sectionNames.emplace(s, std::string(section));
    sections[s][Lower(key)] = {std::string(key), std::string(value)};
  }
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

struct MachineStore {
  std::mutex lock;
  std::string root;
  Settings settings;
  bool triedEnvironment = false;
};

MachineStore& Store() {
  static auto* s = new MachineStore;
  return *s;
}

std::atomic<std::uint64_t> g_generation{1};
std::atomic<std::uint64_t> g_selection{0};

Settings Parse(const std::string& text) {
  Settings out;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = Trim(std::string_view(t).substr(1, t.size() - 2));
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    out.Set(section, Trim(std::string_view(t).substr(0, eq)), Trim(std::string_view(t).substr(eq + 1)));
  }
  return out;
}

void SaveLocked(MachineStore& s) {
  if (s.root.empty()) return;
  std::ofstream out(fs::path(s.root) / "machine.ini", std::ios::binary | std::ios::trunc);
  out << s.settings.Serialize();
}

bool UseMachineLocked(MachineStore& s, const std::string& hostRoot) {
  std::error_code ec;
  if (hostRoot.empty() || !fs::is_directory(hostRoot, ec)) return false;
  std::ifstream in(fs::path(hostRoot) / "machine.ini", std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  Settings parsed = Parse(text.str());
  // Facts missing from an older or hand-written machine.ini take their defaults.
  Settings merged;
  for (const auto& d : kDefaults) merged.Set(d.section, d.key, d.value);
  for (const auto& [sec, keys] : parsed.sections)
    for (const auto& [k, kv] : keys) merged.Set(parsed.sectionNames.at(sec), kv.first, kv.second);
  s.root = fs::absolute(hostRoot, ec).lexically_normal().string();
  while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  s.settings = std::move(merged);
  g_generation.fetch_add(1);
  g_selection.fetch_add(1);
  return true;
}

}  // namespace

bool UseMachine(const std::string& hostRoot) {
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.triedEnvironment = true;
  return UseMachineLocked(s, hostRoot);
}

std::string MachineRoot() {
  internal::EnsureMachine();
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.root;
}

std::optional<std::string> MachineSetting(std::string_view section, std::string_view key) {
  internal::EnsureMachine();
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  auto sec = s.settings.sections.find(Lower(section));
  if (sec == s.settings.sections.end()) return std::nullopt;
  auto k = sec->second.find(Lower(key));
  if (k == sec->second.end()) return std::nullopt;
  return k->second.second;
}

std::string MachineSettingOr(std::string_view section, std::string_view key, std::string_view fallback) {
  auto v = MachineSetting(section, key);
  return v ? *v : std::string(fallback);
}

long long MachineSettingInt(std::string_view section, std::string_view key, long long fallback) {
  auto v = MachineSetting(section, key);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v->c_str(), &end, 0);
  return (end != nullptr && *end == 0) ? n : fallback;
}

std::vector<std::pair<std::string, std::string>> MachineSection(std::string_view section) {
  internal::EnsureMachine();
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<std::pair<std::string, std::string>> out;
  auto sec = s.settings.sections.find(Lower(section));
  if (sec == s.settings.sections.end()) return out;
  for (const auto& [lowered, kv] : sec->second) out.push_back(kv);
  return out;
}

namespace internal {

std::uint64_t MachineGeneration() { return g_generation.load(); }

std::uint64_t MachineSelection() { return g_selection.load(); }

bool EnsureMachine() {
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.root.empty()) return true;
  if (!s.triedEnvironment) {
    s.triedEnvironment = true;
    if (const char* env = std::getenv("PELLAN3_MACHINE")) UseMachineLocked(s, env);
  }
  return !s.root.empty();
}

}  // namespace internal

namespace test {

bool CreateMachine(const std::string& hostDir, const std::vector<Setting>& settings) {
  std::error_code ec;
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
    std::ofstream out(fs::path(hostDir) / "machine.ini", std::ios::binary | std::ios::trunc);
    out << initial.Serialize();
    if (!out) return false;
  }
  return UseMachine(hostDir);
}

void SetMachineSetting(std::string_view section, std::string_view key, std::string_view value) {
  internal::EnsureMachine();
  auto& s = Store();
  std::lock_guard<std::mutex> guard(s.lock);
  s.settings.Set(section, key, value);
  SaveLocked(s);
  g_generation.fetch_add(1);
}

}  // namespace test
}  // namespace winsim
