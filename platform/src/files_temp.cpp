// The temporary folder and temporary file names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "own_changes.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace {

using namespace winsim::internal;

// TMP is tried before TEMP, and a variable that is unset or empty is passed over. The value may be
// relative, so it is made absolute against the current directory, and the result ends in a
// backslash: TMP set to D:/work gives D:\work\.
std::u16string TempFolderText() {
  const std::u16string cwd = CurrentDirectoryText();
  for (const char16_t* variable : {u"TMP", u"TEMP"}) {
    if (auto value = EnvironmentValue(variable); value && !value->empty()) {
      if (auto full = FullPathText(*value, cwd)) {
        if (full->back() != u'\\') *full += u'\\';
        return *full;
      }
    }
  }
  std::u16string profile;
  if (auto value = EnvironmentValue(u"USERPROFILE"); value && !value->empty()) {
    profile = *value;
  } else {
    profile = u"C:\\Users\\" + winsim::Utf8ToUtf16(winsim::MachineSettingOr("machine", "username", "User"));
  }
  while (!profile.empty() && profile.back() == u'\\') profile.pop_back();
  return profile + u"\\AppData\\Local\\Temp\\";
}

// Upper-case digits without leading zeros: 0x1A3 gives 1A3. The do-while makes zero come out as 0
// instead of an empty text.
std::u16string Hex(unsigned value) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// The counter starts from the clock mixed with the process id. All threads share it, and the
// atomic increment gives concurrent calls different starting numbers.
unsigned NextSeed() {
  static std::atomic<unsigned> counter{static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (::getpid() << 8))};
  return counter.fetch_add(1);
}

}  // namespace

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  if (auto e = TakeFault("GetTempPathW")) {
    SetLastError(*e);
    return 0;
  }
  return CopyOut(TempFolderText(), buffer, size);
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
  if (auto e = TakeFault("GetTempFileNameW")) {
    SetLastError(*e);
    return 0;
  }
  if (path == nullptr || tempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Resolved folder;
  struct stat st{};
  if (ResolveForCall(path, &folder, true) != 0 || ::stat(folder.host.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  std::u16string base(path);
  if (!IsSeparator(base.back())) base += u'\\';
  if (prefix != nullptr) base += std::u16string_view(prefix).substr(0, 3);

  auto compose = [&](unsigned n) { return base + Hex(n) + u".TMP"; };
  // A number from the caller only composes a name: no file is created and none is looked for. The
  // low 16 bits count, so 0x12345 ends the name in 2345.TMP.
  if (unique != 0) {
    const unsigned n = unique & 0xFFFFu;
    const std::u16string name = compose(n);
    // The terminator needs a unit too, so the longest name accepted has MAX_PATH - 1 units.
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    CopyOut(name, tempFileName, MAX_PATH);
    return n;
  }
  const unsigned seed = NextSeed();
  // Tries each 16-bit number once, starting at the seed and wrapping. Zero is left out because a
  // return value of 0 means failure.
  for (unsigned i = 0; i < 0x10000u; ++i) {
    const unsigned n = (seed + i) & 0xFFFFu;
    if (n == 0) continue;
    const std::u16string name = compose(n);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    Resolved target;
    if (DWORD error = ResolveForCall(name.c_str(), &target, false)) {
      SetLastError(error);
      return 0;
    }
    if (target.exists) continue;
    const CountedChange created;
    const int fd = ::open(target.host.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      // O_EXCL makes the check and the creation one step, so a file that appeared after the name
      // was resolved ends up here and the next number is tried.
      if (errno == EEXIST) continue;
      SetLastError(ErrnoToWin32(errno));
      return 0;
    }
    ::close(fd);
    StoreAttributes(target.host, FILE_ATTRIBUTE_ARCHIVE, false);
    CopyOut(name, tempFileName, MAX_PATH);
    return n;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}
