/*
 * Finds the program file a command line starts by trying candidate names cut from its text.
 * ResolveAppPath passes each candidate to FindProgram, which asks the search path first and the
 * App Paths registration second; unquoted text is retried with longer candidates.
 * NormalizeCommandLine builds a quoted line from that result. No state is kept between calls.
 */
#include "core/CommandLine.h"

#include <string_view>

#include "core/Fsapi.h"
#include "core/WideText.h"
#include "winsim/registry.h"

namespace pellan3 {
namespace {

constexpr DWORD kAppPathCapacity = 520;  // characters
constexpr DWORD kLongNameCapacity = 1024;

bool IsSeparator(char16_t c) { return c == u' ' || c == u'\t' || c == u',' || c == u'\r' || c == u'\n'; }

// Index of the first separator at or after `from`, or the text's size.
std::size_t NextSeparator(std::u16string_view line, std::size_t from) {
  while (from < line.size() && !IsSeparator(line[from])) ++from;
  return from;
}

// The program registered under App Paths for a bare program name.
std::u16string AppPathsLookup(const std::u16string& candidate) {
  // A colon or slash means the candidate carries a path, and App Paths keys are looked up by bare
  // file name only.
  if (candidate.find_first_of(u":\\/") != std::u16string::npos) return {};
  std::u16string name;
  const std::size_t dot = candidate.rfind(u'.');
  // "notepad" becomes "notepad.exe", "Tool.EXE" is kept, and "tool.com" is given up. dot is only
  // used once a dot is known to exist.
  if (candidate.find(u'.') == std::u16string::npos) {
    name = candidate + u".exe";
  } else if (EqualsNoCase(std::u16string_view(candidate).substr(dot), u".exe")) {
    name = candidate;
  } else {
    return {};
  }
  const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
  char16_t value[kAppPathCapacity] = {};
  DWORD type = 0;
  // The size goes in and comes back in bytes, not characters.
  DWORD size = sizeof value;
  if (SHGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, &type, value, &size) != ERROR_SUCCESS) return {};
  if (size >= kAppPathCapacity) return {};  // the stored value must be shorter than 520 bytes
  value[kAppPathCapacity - 1] = 0;
  if (value[0] == 0 || !IsExistingFile(value)) return {};
  return value;
}

// The file that `candidate` names, or "" when there is none.
std::u16string FindProgram(const std::u16string& candidate) {
  std::u16string found;
  char16_t buffer[MAX_PATH] = {};
  const DWORD length = FsapiSearchPath(candidate.c_str(), buffer);
  // A length of MAX_PATH or more means the path did not fit the buffer, so it is treated like a
  // miss.
  if (length != 0 && length < MAX_PATH) {
    found.assign(buffer, length);
  } else {
    found = AppPathsLookup(candidate);
  }
  if (!found.empty()) {
    const DWORD attributes = FsapiGetFileAttributes(found.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it is ruled out
    // first; a path whose attributes can't be read is kept.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) found.clear();
  }
  return found;
}

void Store(std::u16string* out, std::u16string value) {
  if (out != nullptr) *out = std::move(value);
}

}  // namespace

bool ResolveAppPath(LPCWSTR commandLine, std::u16string* program, std::u16string* fixedCommandLine,
                    std::u16string* arguments) {
  // The outputs are cleared before the line is copied, so commandLine must not point into one of
  // them.
  Store(program, {});
  Store(fixedCommandLine, {});
  Store(arguments, {});
  if (commandLine == nullptr) return false;
  const std::u16string line(commandLine);

  if (!line.empty() && line[0] == u'"') {
    const std::size_t close = line.find(u'"', 1);
    if (close == std::u16string::npos) return false;
    std::u16string found = FindProgram(line.substr(1, close - 1));
    if (found.empty()) return false;
    Store(program, std::move(found));
    Store(fixedCommandLine, line);
    Store(arguments, line.substr(close + 1));
    return true;
  }

  // For C:\Program Files\x.exe a, the first candidate ends at index 10, "C:\Program". If that
  // finds nothing, end moves to 22 and the candidate is "C:\Program Files\x.exe"; the line is
  // rebuilt with quotes around it and the arguments are "a".
  std::size_t end = NextSeparator(line, 0);
  bool extended = false;
  for (;;) {
    const std::u16string candidate = line.substr(0, end);
    std::u16string found = FindProgram(candidate);
    if (!found.empty()) {
      Store(program, std::move(found));
      Store(fixedCommandLine, extended ? u"\"" + candidate + u"\"" + line.substr(end) : line);
      // The separator itself is dropped here, while the quoted form above keeps the text right
      // after the closing quote, leading space included.
      Store(arguments, end < line.size() ? line.substr(end + 1) : std::u16string());
      return true;
    }
    // The whole line has been tried, so no longer candidate is left.
    if (end >= line.size()) return false;
    end = NextSeparator(line, end + 1);
    extended = true;
  }
}

bool NormalizeCommandLine(LPCWSTR commandLine, std::u16string& out) {
  std::u16string program;
  std::u16string arguments;
  if (!ResolveAppPath(commandLine, &program, nullptr, &arguments)) return false;
  // A tilde hints at a short 8.3 name; if the expansion fails or does not fit, the path stays as
  // found.
  if (program.find(u'~') != std::u16string::npos) {
    char16_t buffer[kLongNameCapacity];
    const DWORD length = FsapiGetLongPathName(program.c_str(), buffer, kLongNameCapacity);
    if (length != 0 && length < kLongNameCapacity) program.assign(buffer, length);
  }
  std::size_t start = 0;
  while (start < arguments.size() && IsWideSpace(arguments[start])) ++start;
  out = u"\"" + program + u"\"";
  if (start < arguments.size()) out += u" " + arguments.substr(start);
  return true;
}

}  // namespace pellan3
