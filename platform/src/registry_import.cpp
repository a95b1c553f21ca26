// Test control: seeding the registry from text and reading a subtree back as text.
#include <cstdio>

#include "registry_ops.h"
#include "winsim/regctl.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace winsim::test {
namespace {

using internal::reg::Key;
using internal::reg::KeyPath;
using internal::reg::Session;
using internal::reg::Value;

struct RootName {
  std::u16string_view longName;
  std::u16string_view shortName;
  HKEY root;
};
const RootName kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", u"HKLM", HKEY_LOCAL_MACHINE},
    {u"HKEY_CURRENT_USER", u"HKCU", HKEY_CURRENT_USER},
    {u"HKEY_USERS", u"HKU", HKEY_USERS},
    {u"HKEY_CLASSES_ROOT", u"HKCR", HKEY_CLASSES_ROOT},
    {u"HKEY_CURRENT_CONFIG", u"HKCC", HKEY_CURRENT_CONFIG},
};

// "HKLM\Software\X" -> the path below the top key; nullopt for an unknown root.
std::optional<KeyPath> ParseKeyPath(std::u16string_view text, const Session& session) {
  KeyPath segments = internal::reg::SplitKeyPath(text);
  if (segments.empty()) return std::nullopt;
  for (const RootName& r : kRoots) {
    if (!EqualsNoCase(segments[0], r.longName) && !EqualsNoCase(segments[0], r.shortName)) continue;
    // The alias is replaced by its full path for the session's user, so text naming HKCU reaches
    // the same keys as the HKEY_CURRENT_USER handle.
    KeyPath path = *internal::reg::PredefinedRootPath(r.root, session.userSid);
    path.insert(path.end(), segments.begin() + 1, segments.end());
    return path;
  }
  return std::nullopt;
}

// Writes each unit low byte first, so u'A' (0x0041) becomes 41 00; `terminate` adds one zero unit.
std::vector<BYTE> Utf16Bytes(std::u16string_view text, bool terminate) {
  std::vector<BYTE> out;
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

// A quoted text at the start of `s` with \\ and \" escapes; advances `s` past it.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    // Only these two pairs are escapes. A backslash before another character stays as it is, so
    // "C:\dir" and "C:\\dir" give the same text.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out += s[++i];
    } else if (s[i] == '"') {
      // `s` moves only on success; when the closing quote is missing it is left untouched and the
      // result is nullopt.
      s.remove_prefix(i + 1);
      return out;
    } else {
      out += s[i];
    }
  }
  return std::nullopt;
}

// The digit limit is also the overflow guard: the callers pass at most 16 digits, which fill 64
// bits exactly. Empty text is refused rather than read as 0.
std::optional<std::uint64_t> ParseHexNumber(std::string_view s, std::size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

// "0a, ff" gives the bytes 0A FF. Empty text gives an empty list, which is how zero-length data is
// read, while "0a,,ff" fails because the empty piece is not a number.
std::optional<std::vector<BYTE>> ParseHexList(std::string_view s) {
  std::vector<BYTE> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t e = s.find(',', i);
    if (e == std::string_view::npos) e = s.size();
    std::string_view segment = s.substr(i, e - i);
    while (!segment.empty() && segment.front() == ' ') segment.remove_prefix(1);
    while (!segment.empty() && segment.back() == ' ') segment.remove_suffix(1);
    auto byte = ParseHexNumber(segment, 2);
    if (!byte) return std::nullopt;
    out.push_back(static_cast<BYTE>(*byte));
    i = e + 1;
  }
  return out;
}

// A text shorter than the prefix is fine, since substr shortens the count instead of reading past
// the end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The data part of a value line: its type and bytes.
std::optional<std::pair<DWORD, std::vector<BYTE>>> ParseData(std::string_view s) {
  if (!s.empty() && s[0] == '"') {
    auto text = TakeQuoted(s);
    // TakeQuoted has moved `s` past the closing quote, so anything left over is stray text and
    // spoils the line.
    if (!text || !s.empty()) return std::nullopt;
    return std::make_pair(DWORD{REG_SZ}, Utf16Bytes(Utf8ToUtf16(*text), true));
  }
  if (StartsWith(s, "expand:")) {
    s.remove_prefix(7);
    auto text = TakeQuoted(s);
    if (!text || !s.empty()) return std::nullopt;
    return std::make_pair(DWORD{REG_EXPAND_SZ}, Utf16Bytes(Utf8ToUtf16(*text), true));
  }
  if (StartsWith(s, "multi:")) {
    s.remove_prefix(6);
    std::vector<BYTE> bytes;
    while (!s.empty()) {
      auto text = TakeQuoted(s);
      if (!text) return std::nullopt;
      // Each text brings its own terminator and the one added after the loop ends the list:
      // multi:"a","b" is stored as a\0b\0\0. A bare "multi:" stores just that last terminator.
      auto segment = Utf16Bytes(Utf8ToUtf16(*text), true);
      bytes.insert(bytes.end(), segment.begin(), segment.end());
      if (!s.empty()) {
        if (s[0] != ',') return std::nullopt;
        s.remove_prefix(1);
      }
    }
    bytes.insert(bytes.end(), {0, 0});
    return std::make_pair(DWORD{REG_MULTI_SZ}, bytes);
  }
  if (StartsWith(s, "dword:") || StartsWith(s, "qword:")) {
    // The width in bytes sets both the digit limit (8 or 16) and the number of bytes stored.
    const std::size_t width = s[0] == 'd' ? 4 : 8;
    auto v = ParseHexNumber(s.substr(6), width * 2);
    if (!v) return std::nullopt;
    std::vector<BYTE> bytes;
    // The lowest byte goes first, so dword:10 is stored as 10 00 00 00. DataText reads the bytes
    // back in the same order.
    for (std::size_t i = 0; i < width; ++i) bytes.push_back(static_cast<BYTE>(*v >> (8 * i)));
    return std::make_pair(DWORD{width == 4 ? REG_DWORD : REG_QWORD}, bytes);
  }
  if (StartsWith(s, "hex:")) {
    auto bytes = ParseHexList(s.substr(4));
    if (!bytes) return std::nullopt;
    return std::make_pair(DWORD{REG_BINARY}, *bytes);
  }
  if (StartsWith(s, "hex(")) {
    // The type between the brackets is hexadecimal too. In "hex(7):61,00" the bracket closes at
    // index 5, so the type is the one character at index 4 and the bytes start at index 7.
    const std::size_t close = s.find("):");
    if (close == std::string_view::npos) return std::nullopt;
    auto type = ParseHexNumber(s.substr(4, close - 4), 8);
    auto bytes = ParseHexList(s.substr(close + 2));
    if (!type || !bytes) return std::nullopt;
    return std::make_pair(static_cast<DWORD>(*type), *bytes);
  }
  return std::nullopt;
}

// The carriage return is stripped only at the end, which lets text with CRLF line ends be read
// after splitting at '\n'.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Applies one line; false when it cannot be read.
bool ApplyLine(std::string_view line, Session& session, Key*& current, bool& changed) {
  const std::uint64_t now = internal::reg::NowFileTime();
  // front() needs a line that is not empty; ImportRegistry trims each line and skips the blank
  // ones before calling.
  if (line.front() == '[') {
    if (line.back() != ']') return false;
    std::string_view inner = line.substr(1, line.size() - 2);
    const bool remove = !inner.empty() && inner[0] == '-';
    if (remove) inner.remove_prefix(1);
    auto path = ParseKeyPath(Utf8ToUtf16(inner), session);
    // Top-level keys can be neither created nor removed from text. The check also means that a key
    // found below has a parent to remove it from.
    if (!path || path->size() < 2) return false;
    if (remove) {
      // `current` may be the removed key or lie below it, so it is cleared in every case. Value
      // lines are then refused until the next section opens a key.
      current = nullptr;
      if (Key* key = session.tree.Find(*path)) {
        session.tree.RemoveSubkey(*key->parent, key->name);
        changed = true;
      }
      return true;
    }
    // This must be asked before Ensure, which creates what is missing. Naming a key that exists
    // does not by itself count as a change.
    if (session.tree.Find(*path) == nullptr) changed = true;
    current = &session.tree.Ensure(*path, now);
    return true;
  }
  if (current == nullptr) return false;
  std::string name;
  std::string_view rest = line;
  // '@' leaves `name` empty, and the empty name is the key's default value; ExportKey writes it
  // back as '@'.
  if (rest.front() == '@') {
    rest.remove_prefix(1);
  } else {
    auto quoted = TakeQuoted(rest);
    if (!quoted) return false;
    name = *quoted;
  }
  rest = Trim(rest);
  if (rest.empty() || rest[0] != '=') return false;
  rest = Trim(rest.substr(1));
  const std::u16string valueName = Utf8ToUtf16(name);
  // An unquoted dash deletes the value, while "-" in quotes is ordinary text. Deleting a value
  // that does not exist succeeds and changes nothing.
  if (rest == "-") {
    if (const Value* v = current->FindValue(valueName)) {
      // The pointer returned by FindValue points into `values`, so its distance from data() is the
      // index to erase. `v` must not be used afterwards.
      current->values.erase(current->values.begin() + (v - current->values.data()));
      changed = true;
    }
    return true;
  }
  auto data = ParseData(rest);
  if (!data) return false;
  // An existing value keeps its place and its stored name; only type and data are replaced. New
  // values go to the end, and export follows that order.
  if (Value* v = current->FindValue(valueName)) {
    v->type = data->first;
    v->data = std::move(data->second);
  } else {
    current->values.push_back(Value{valueName, data->first, std::move(data->second)});
  }
  current->lastWrite = now;
  changed = true;
  return true;
}

// ---- Export ----

std::string Quote(std::u16string_view text) {
  std::string out = "\"";
  // Escaping after the conversion to UTF-8 is sound because the bytes of a multi-byte character
  // never equal a quote or a backslash. TakeQuoted undoes exactly these escapes.
  for (char c : Utf16ToUtf8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The texts of string data when it can be written in the quoted forms; nullopt otherwise.
std::optional<std::vector<std::u16string>> StringsOf(const Value& v) {
  const auto& d = v.data;
  if (d.size() < 2 || d.size() % 2 != 0 || d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return std::nullopt;
  std::vector<std::u16string> out(1);
  for (std::size_t i = 0; i < d.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
    // Import splits the text at line ends before it looks at quotes, so such a string could not be
    // read back; DataText writes it as hex bytes instead.
    if (c == u'\n' || c == u'\r') return std::nullopt;
    if (c != 0) {
      out.back() += c;
    } else if (i + 2 < d.size()) {
      // An empty text inside the data is refused, so such data goes out as hex. For a\0b\0\0 the
      // loop collects "a", "b" and an empty text, which is dropped below.
      if (out.back().empty()) return std::nullopt;
      out.emplace_back();
    }
  }
  if (v.type == REG_MULTI_SZ) {
    // Needs "a\0b\0\0": the last text parsed is the empty one before the final terminator.
    if (out.size() < 2 || !out.back().empty()) return std::nullopt;
    out.pop_back();
  } else if (out.size() != 1) {
    return std::nullopt;
  }
  return out;
}

// Prefers the readable form and falls back to hex bytes when the data does not fit its type. A
// REG_DWORD of three bytes 01 02 03 becomes hex(4):01,02,03, which keeps both type and length when
// imported again.
std::string DataText(const Value& v) {
  char buffer[32];
  if (v.type == REG_DWORD && v.data.size() == 4) {
    std::snprintf(buffer, sizeof buffer, "dword:%08x",
                  static_cast<unsigned>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<unsigned>(v.data[3]) << 24));
    return buffer;
  }
  if (v.type == REG_QWORD && v.data.size() == 8) {
    unsigned long long q = 0;
    // Goes from the last byte to the first, since the highest byte is stored last.
    for (int i = 7; i >= 0; --i) q = q << 8 | v.data[static_cast<std::size_t>(i)];
    std::snprintf(buffer, sizeof buffer, "qword:%016llx", q);
    return buffer;
  }
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) {
    if (auto texts = StringsOf(v)) {
      std::string out = v.type == REG_SZ ? "" : v.type == REG_EXPAND_SZ ? "expand:" : "multi:";
      for (std::size_t i = 0; i < texts->size(); ++i) out += (i ? "," : "") + Quote((*texts)[i]);
      return out;
    }
  }
  std::string out;
  if (v.type == REG_BINARY) {
    out = "hex:";
  } else {
    std::snprintf(buffer, sizeof buffer, "hex(%x):", static_cast<unsigned>(v.type));
    out = buffer;
  }
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, "%s%02x", i ? "," : "", v.data[i]);
    out += buffer;
  }
  return out;
}

// Writes a key before its subkeys, with a blank line after each key's values. `name` is the full
// path as the caller spelled it, and the recursion extends it by one stored name per level.
void ExportKey(const Key& key, const std::string& name, std::string& out) {
  out += '[' + name + "]\n";
  for (const Value& v : key.values)
    out += (v.name.empty() ? std::string("@") : Quote(v.name)) + '=' + DataText(v) + '\n';
  out += '\n';
  for (const auto& [folded, sub] : key.subkeys) ExportKey(*sub, name + '\\' + Utf16ToUtf8(sub->name), out);
}

}  // namespace

bool ImportRegistry(std::string_view text, std::string* error) {
  int failedLine = 0;
  const LSTATUS rc = internal::reg::Write([&](Session& session, bool& changed) -> LSTATUS {
    Key* current = nullptr;
    int number = 0;
    std::size_t pos = 0;
    // The comparison includes text.size() so that a last line without '\n' is handled like the
    // others; `pos` then becomes size + 1 and the loop ends.
    while (pos <= text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = Trim(text.substr(pos, end - pos));
      pos = end + 1;
      // Counts blank and comment lines too, so the reported number matches the text, starting from
      // 1.
      ++number;
      if (line.empty() || line[0] == ';') continue;
      if (!ApplyLine(line, session, current, changed)) {
        // Setting this marks the failure as one of the text. If it stays 0, the error came from
        // Write itself and the message below gives the code instead.
        failedLine = number;
        return ERROR_INVALID_DATA;
      }
    }
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS && error != nullptr)
    *error = failedLine != 0 ? "cannot read line " + std::to_string(failedLine)
                             : "registry unavailable (error " + std::to_string(rc) + ")";
  return rc == ERROR_SUCCESS;
}

// An empty result means that the root is unknown, the key does not exist or the registry could not
// be read. A key that is found yields at least its header line.
std::string ExportRegistry(std::string_view keyPath) {
  std::string out;
  internal::reg::Read([&](const Session& session) -> LSTATUS {
    auto path = ParseKeyPath(Utf8ToUtf16(keyPath), session);
    if (!path) return ERROR_FILE_NOT_FOUND;
    const Key* key = session.tree.Find(*path);
    if (key == nullptr) return ERROR_FILE_NOT_FOUND;
    // Trailing backslashes are dropped so that subkey names are joined with a single one:
    // "HKLM\Software\" prints its subkey X as HKLM\Software\X.
    std::string name(keyPath);
    while (!name.empty() && name.back() == '\\') name.pop_back();
    ExportKey(*key, name, out);
    return ERROR_SUCCESS;
  });
  return out;
}

}  // namespace winsim::test
