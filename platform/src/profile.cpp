// INI files: read on every call, changed by rewriting the whole file in its own encoding.
#include <fstream>
#include <mutex>
#include <sstream>

#include "fault.h"
#include "files_internal.h"
#include "own_changes.h"
#include "paths.h"
#include "winsim/codepage.h"
#include "winsim/error.h"
#include "winsim/profile.h"
#include "winsim/strings.h"

namespace winsim::internal {
namespace {

// Works without a cache: a call that gets past its argument checks loads the file into a list of
// decoded lines, scans it for the section and then the key, and copies the result to the caller's
// buffer. A write takes the same path under one lock, changes the list and saves it whole, so
// untouched lines, comments included, keep their text and order. The encoding found while loading
// travels with the lines and decides how they are written back. A missing file loads as an empty
// list, which lets readers fall through to their defaults and a writer create the file.
enum class Encoding { Ansi, Utf16, Utf8Bom };

// One loaded profile. Section names and entries are handed out as views into its lines, so it must
// outlive them, and changing a line invalidates the views into that line.
struct ProfileFile {
  std::string host;
  bool exists = false;
  Encoding encoding = Encoding::Ansi;  // what a new file is written in, as Windows does
  std::vector<std::u16string> lines;   // without line ends
};

// Serialises the load, change and save of a write within this process. The mutex is allocated once
// and never freed, so it stays usable while static objects are being destroyed.
std::mutex& WriteLock() {
  static auto* m = new std::mutex;
  return *m;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The result points into the caller's text; input made only of spaces and tabs gives an empty
// view.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Picks the encoding from the byte order mark and leaves the mark out of the text: FF FE is
// little-endian UTF-16, EF BB BF is UTF-8, and no mark falls back to the ANSI code page.
std::u16string Decode(const std::string& bytes, Encoding* encoding) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    *encoding = Encoding::Utf16;
    std::u16string text;
    text.reserve(bytes.size() / 2);
    // Starts after the mark and joins bytes low first, so 41 00 becomes 0x0041. The i + 1 test
    // drops an odd last byte instead of reading past the end.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8);
    return text;
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    *encoding = Encoding::Utf8Bom;
    return MultiByteToWide(CP_UTF8, std::string_view(bytes).substr(3));
  }
  *encoding = Encoding::Ansi;
  return MultiByteToWide(CP_ACP, bytes);
}

// Puts the byte order mark back, so that the next Decode recognises the same encoding.
std::string Encode(const std::u16string& text, Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf16: {
      std::string out = "\xFF\xFE";
      for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
      }
      return out;
    }
    case Encoding::Utf8Bom:
      return "\xEF\xBB\xBF" + WideToMultiByte(CP_UTF8, text);
    case Encoding::Ansi:
      break;
  }
  return WideToMultiByte(CP_ACP, text);
}

// The Windows path of a profile: a bare file name lives in the Windows folder.
std::u16string ProfilePath(LPCWSTR fileName) {
  // A slash, backslash or colon anywhere makes the name a path: "a.ini" goes to the Windows
  // folder, while ".\a.ini" is kept as given.
  const std::u16string_view name(fileName);
  if (name.find_first_of(u"\\/:") != std::u16string_view::npos) return std::u16string(name);
  return WindowsDirText() + u"\\" + std::u16string(name);
}

// Reads the file; false with *error when its path cannot be resolved. A missing file is empty.
bool LoadProfile(LPCWSTR fileName, ProfileFile* file, DWORD* error) {
  auto resolved = ResolveWindowsPath(ProfilePath(fileName), error);
  // A device path does resolve, so this branch has to supply the error code itself.
  if (!resolved || resolved->isDevice) {
    if (resolved) *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  file->host = resolved->host;
  std::ifstream in(file->host, std::ios::binary);
  // The host path is already stored, so a writer can still create the file after this early
  // success.
  if (!resolved->exists || !in) return true;
  file->exists = true;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::u16string text = Decode(bytes.str(), &file->encoding);
  std::size_t pos = 0;
  // Splits at line feeds and drops one carriage return before each. After "a\r\n" pos equals the
  // text size, so a final line end adds no empty line.
  while (pos < text.size()) {
    std::size_t end = text.find(u'\n', pos);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    file->lines.push_back(std::move(line));
    pos = end + 1;
  }
  return true;
}

// Each line gets CR LF, so a file with bare line feeds is converted as a whole by its first write,
// and the last line ends up terminated too.
DWORD SaveProfile(const ProfileFile& file) {
  std::u16string text;
  for (const auto& line : file.lines) text += line + u"\r\n";
  const CountedChange change;
  // Binary mode keeps newline translation from altering the CR LF pairs and the UTF-16 bytes.
  std::ofstream out(file.host, std::ios::binary | std::ios::trunc);
  if (!out) return ERROR_ACCESS_DENIED;
  const std::string bytes = Encode(text, file.encoding);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream, so a failure of the buffered write shows up in the test below.
  out.close();
  return out ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

// The section name of a header line ("[name]"), or nullopt for other lines.
std::optional<std::u16string_view> SectionName(std::u16string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != u'[') return std::nullopt;
  line.remove_prefix(1);
  const std::size_t close = line.find(u']');
  // Text after the bracket is ignored and a missing bracket is tolerated: "[ Main ] x" and "[Main"
  // both give "Main".
  return Trim(close == std::u16string_view::npos ? line : line.substr(0, close));
}

struct Entry {
  std::u16string_view key;
  std::u16string_view value;
};

// The key and value of a line inside a section; nullopt for blank lines and comments.
std::optional<Entry> EntryOf(std::u16string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == u';') return std::nullopt;
  // Splits at the first equals sign, so "a = b = c" gives the key "a" and the value "b = c". A
  // line without one is a key with an empty value.
  const std::size_t eq = line.find(u'=');
  if (eq == std::u16string_view::npos) return Entry{line, {}};
  return Entry{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
}

// Line range [first, end) of a section's body; first is 0 when the section is missing.
struct SectionRange {
  std::size_t header = 0;
  std::size_t first = 0;
  std::size_t end = 0;
  bool found = false;
};

// Only the first section with a matching name counts, ignoring case. Its body runs to the next
// header, whatever that is called, or to the end of the file. For the lines "[a]", "x=1", "[b]",
// section a has header 0, first 1 and end 2.
SectionRange FindSection(const ProfileFile& file, std::u16string_view section) {
  SectionRange range;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    auto name = SectionName(file.lines[i]);
    if (!name) continue;
    if (range.found) {
      range.end = i;
      return range;
    }
    if (EqualsNoCase(*name, section)) {
      range = SectionRange{i, i + 1, file.lines.size(), true};
    }
  }
  return range;
}

// Index of the key's line in the section, or nullopt.
std::optional<std::size_t> FindKey(const ProfileFile& file, const SectionRange& range, std::u16string_view key) {
  // The first match wins. For a missing section first and end are both 0, so the loop does not
  // run.
  for (std::size_t i = range.first; i < range.end; ++i) {
    auto entry = EntryOf(file.lines[i]);
    if (entry && EqualsNoCase(entry->key, key)) return i;
  }
  return std::nullopt;
}

// Removes one pair of matching single or double quotes. The length test leaves a lone quote alone,
// since it is both front and back.
std::u16string_view Unquote(std::u16string_view value) {
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// Needs a size of at least 1, because size - 1 would wrap at 0. Longer text is cut: "hello" into a
// size of 4 gives "hel" and returns 3.
DWORD CopyText(std::u16string_view text, LPWSTR buffer, DWORD size) {
  const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

// Names each terminated, then one more terminator; cut and double-terminated when too long.
DWORD CopyList(const std::vector<std::u16string>& names, LPWSTR buffer, DWORD size) {
  std::u16string list;
  for (const auto& n : names) list += n + u'\0';
  // The names "ab" and "c" make a list of 5 characters and need a size of 6; the returned 5 leaves
  // out the final terminator.
  if (list.size() + 1 <= size) {
    std::copy(list.begin(), list.end(), buffer);
    buffer[list.size()] = 0;
    return static_cast<DWORD>(list.size());
  }
  if (size < 2) {
    buffer[0] = 0;
    return 0;
  }
  // With a size of 5 the list of "ab" and "c" keeps "ab" and its terminator, gets two more
  // terminators, and 3 is returned.
  std::copy(list.begin(), list.begin() + (size - 2), buffer);
  buffer[size - 2] = 0;
  buffer[size - 1] = 0;
  return size - 2;
}

std::vector<std::u16string> SectionNames(const ProfileFile& file) {
  std::vector<std::u16string> out;
  for (const auto& line : file.lines)
    if (auto name = SectionName(line)) out.emplace_back(*name);
  return out;
}

// Looks a key up; nullopt (with last error ERROR_FILE_NOT_FOUND) when the file, section or key is
// missing or the path cannot be resolved.
std::optional<std::u16string> LookUp(LPCWSTR section, LPCWSTR key, LPCWSTR fileName) {
  ProfileFile file;
  DWORD error = 0;
  if (fileName != nullptr && LoadProfile(fileName, &file, &error)) {
    const SectionRange range = FindSection(file, section);
    if (range.found) {
      if (auto line = FindKey(file, range, key)) {
        // Cleared so that a caller can tell a stored value, even an empty one, from the default.
        SetLastError(ERROR_SUCCESS);
        // Copied because the views point into the local file, which ends with this call.
        return std::u16string(Unquote(EntryOf(file.lines[*line])->value));
      }
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return std::nullopt;
}

}  // namespace
}  // namespace winsim::internal

using namespace winsim::internal;

// A null section lists the section names, a null key lists the keys of the section, and otherwise
// one value or the default is copied.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName) {
  if (auto e = TakeFault("GetPrivateProfileStringW")) {
    SetLastError(*e);
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    return 0;
  }
  // CopyText and CopyList write at least one character, so an empty buffer has to be turned away
  // first.
  if (buffer == nullptr || size == 0) return 0;
  if (section == nullptr || key == nullptr) {
    ProfileFile file;
    DWORD error = 0;
    if (fileName == nullptr || !LoadProfile(fileName, &file, &error)) {
      SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : error);
      return CopyList({}, buffer, size);
    }
    // Carries on after setting the error: no lines were loaded, so the list below comes out empty.
    if (!file.exists) SetLastError(ERROR_FILE_NOT_FOUND);
    if (section == nullptr) return CopyList(SectionNames(file), buffer, size);
    std::vector<std::u16string> keys;
    const SectionRange range = FindSection(file, section);
    for (std::size_t i = range.first; range.found && i < range.end; ++i)
      if (auto entry = EntryOf(file.lines[i])) keys.emplace_back(entry->key);
    return CopyList(keys, buffer, size);
  }
  if (auto value = LookUp(section, key, fileName)) return CopyText(*value, buffer, size);
  // Only trailing blanks are cut from the default: "  a  " becomes "  a".
  std::u16string_view fallback = defaultValue != nullptr ? std::u16string_view(defaultValue) : u"";
  while (!fallback.empty() && IsBlank(fallback.back())) fallback.remove_suffix(1);
  const DWORD copied = CopyText(fallback, buffer, size);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return copied;
}

// The default stands in for a missing or empty value, but not for text that is no number: "abc"
// gives 0.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
  if (auto e = TakeFault("GetPrivateProfileIntW")) {
    SetLastError(*e);
    return static_cast<UINT>(defaultValue);
  }
  if (section == nullptr || key == nullptr) return static_cast<UINT>(defaultValue);
  auto value = LookUp(section, key, fileName);
  if (!value || value->empty()) return static_cast<UINT>(defaultValue);
  // Decimal only, as Windows reads it: "0x10" is 0, "12abc" is 12.
  std::u16string_view digits = *value;
  const bool negative = !digits.empty() && digits.front() == u'-';
  if (negative) digits.remove_prefix(1);
  UINT number = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') break;
    // Unsigned arithmetic wraps on overflow, so "4294967297" gives 1.
    number = number * 10 + static_cast<UINT>(c - u'0');
  }
  // The result is unsigned: "-5" comes back as 4294967291, which is -5 again once converted to
  // INT.
  return negative ? 0u - number : number;
}

// Rebuilds the entries from their trimmed parts: "a =  b" becomes "a=b", comments and blank lines
// are dropped, and quotes stay. A null name, a failed load or a missing section gives an empty
// list.
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  if (auto e = TakeFault("GetPrivateProfileSectionW")) {
    SetLastError(*e);
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    return 0;
  }
  if (buffer == nullptr || size == 0) return 0;
  ProfileFile file;
  DWORD error = 0;
  std::vector<std::u16string> lines;
  if (section != nullptr && fileName != nullptr && LoadProfile(fileName, &file, &error)) {
    const SectionRange range = FindSection(file, section);
    for (std::size_t i = range.first; range.found && i < range.end; ++i) {
      auto entry = EntryOf(file.lines[i]);
      if (!entry) continue;
      std::u16string line(entry->key);
      // EntryOf returns the same empty value for "a" and "a=", so the raw line is searched to keep
      // the two apart.
      if (file.lines[i].find(u'=') != std::u16string::npos) line += u"=" + std::u16string(entry->value);
      lines.push_back(std::move(line));
    }
  }
  return CopyList(lines, buffer, size);
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  if (auto e = TakeFault("GetPrivateProfileSectionNamesW")) {
    SetLastError(*e);
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    return 0;
  }
  if (buffer == nullptr || size == 0) return 0;
  ProfileFile file;
  DWORD error = 0;
  if (fileName == nullptr || !LoadProfile(fileName, &file, &error)) return CopyList({}, buffer, size);
  return CopyList(SectionNames(file), buffer, size);
}

// A null key removes the section and a null value removes the key; otherwise the value is set,
// adding the key and the section where needed.
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) {
  if (auto e = TakeFault("WritePrivateProfileStringW")) {
    SetLastError(*e);
    return FALSE;
  }
  // Changes go to the file within the call that makes them, so the all-null call has nothing to
  // flush.
  if (section == nullptr && key == nullptr && value == nullptr) return TRUE;
  if (section == nullptr || fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Held from load to save; otherwise two writers could start from the same lines and the later
  // save would undo the earlier change.
  std::lock_guard<std::mutex> guard(WriteLock());
  ProfileFile file;
  DWORD error = 0;
  if (!LoadProfile(fileName, &file, &error)) {
    SetLastError(error);
    return FALSE;
  }
  const SectionRange range = FindSection(file, section);
  auto& lines = file.lines;
  if (key == nullptr) {
    // Removing what is not there succeeds without a save, so a missing file is not created.
    if (!range.found) return TRUE;
    // Takes the header and everything up to the next header, comments and blank lines included.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(range.header),
                lines.begin() + static_cast<std::ptrdiff_t>(range.end));
  } else if (value == nullptr) {
    auto line = range.found ? FindKey(file, range, key) : std::nullopt;
    if (!line) return TRUE;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*line));
  } else if (!range.found) {
    // Appended at the end of the file; for a file that does not exist yet, these two lines become
    // its whole content.
    lines.push_back(u"[" + std::u16string(section) + u"]");
    lines.push_back(std::u16string(key) + u"=" + std::u16string(value));
  } else if (auto line = FindKey(file, range, key)) {
    // The key keeps the spelling it has in the file.
    lines[*line] = std::u16string(EntryOf(lines[*line])->key) + u"=" + std::u16string(value);
  } else {
    // After the section's last entry, before the blank lines that separate it from the next.
    std::size_t at = range.end;
    while (at > range.first && Trim(lines[at - 1]).empty()) --at;
    // For "[a]", "x=1", "", "[b]" the range ends at 3 and at steps back to 2, so the new key lands
    // directly below "x=1".
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                 std::u16string(key) + u"=" + std::u16string(value));
  }
  if (DWORD rc = SaveProfile(file)) {
    SetLastError(rc);
    return FALSE;
  }
  return TRUE;
}
