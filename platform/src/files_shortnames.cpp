// Generated 8.3 names. The host keeps none, so they are derived from the folder's entries each
// time, the same way every time: stem (six valid characters, upper-cased) + "~N" + up to three
// extension characters, N counting the entries that share the stem in name order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

#include "files_internal.h"
#include "files_text.h"
#include "winsim/hostnames.h"
#include "winsim/utf.h"

namespace winsim::internal {
namespace {

bool Valid83Char(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) return true;
  return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

std::u16string ValidPrefix(std::u16string_view text, std::size_t count) {
  std::u16string out;
  for (char16_t c : text) {
    if (out.size() == count) break;
    if (Valid83Char(c) && c != u'.') out += UpperAscii(c);
  }
  return out;
}

struct Parts {
  std::u16string stem;  // up to six characters
  std::u16string ext;   // up to three characters
};

Parts SplitForShortName(std::u16string_view name) {
  const std::size_t dot = name.rfind(u'.');
  std::u16string_view base = dot == std::u16string_view::npos ? name : name.substr(0, dot);
  std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
  Parts p{ValidPrefix(base, 6), ValidPrefix(ext, 3)};
  if (p.stem.empty()) {  // ".profile" and the like: the extension supplies the stem
    p.stem = ValidPrefix(ext, 6);
    p.ext.clear();
  }
  if (p.stem.empty()) p.stem.push_back(u'_');
  return p;
}

std::u16string Compose(const Parts& p, unsigned n) {
  const std::u16string number = Utf8ToUtf16(std::to_string(n));
  const std::size_t room = 8 - 1 - std::min<std::size_t>(number.size(), 6);
  std::u16string out = p.stem.substr(0, std::min(room, p.stem.size())) + u"~" + number;
  if (!p.ext.empty()) out += u"." + p.ext;
  return out;
}

// A folded 8.3 name as a key of fixed size: every character of one is ASCII, and a generated
// name has at most sixteen (one stem character, "~", ten digits, ".", three of extension).
using ShortKey = std::array<char, 16>;

ShortKey KeyOf(std::u16string_view name) {
  ShortKey key{};
  for (std::size_t i = 0; i < name.size() && i < key.size(); ++i) key[i] = static_cast<char>(FoldNameChar(name[i]));
  return key;
}

struct ShortKeyHash {
  std::size_t operator()(const ShortKey& key) const noexcept {
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
  }
};

// A stem (at most six ASCII characters) as one number that orders as its text does.
std::uint64_t StemKey(std::u16string_view stem) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) key = (key << 8) | (i < stem.size() ? (stem[i] & 0xFFu) : 0u);
  return key;
}

}  // namespace

bool IsValid83Name(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  const std::size_t dot = name.find(u'.');
  if (dot != std::u16string_view::npos && name.find(u'.', dot + 1) != std::u16string_view::npos)
    return false;
  std::u16string_view base = dot == std::u16string_view::npos ? name : name.substr(0, dot);
  std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::u16string_view::npos && ext.empty()) return false;
  for (char16_t c : base)
    if (!Valid83Char(c)) return false;
  for (char16_t c : ext)
    if (!Valid83Char(c)) return false;
  return true;
}

std::vector<std::uint32_t> NumberShortNames(const FolderNames& names) {
  std::vector<std::uint32_t> numbers(names.size(), 0);
  std::unordered_set<ShortKey, ShortKeyHash> taken;  // folded names already used by the folder
  // The entries that need a generated name, by stem and, within a stem, in name order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byStem;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (IsValid83Name(names[i])) {
      taken.insert(KeyOf(names[i]));
    } else {
      byStem.emplace_back(StemKey(SplitForShortName(names[i]).stem), static_cast<std::uint32_t>(i));
    }
  }
  std::sort(byStem.begin(), byStem.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return NameLess(names[a.second], names[b.second]);
  });
  taken.reserve(taken.size() + byStem.size());
  for (std::size_t at = 0; at < byStem.size();) {
    const std::uint64_t stem = byStem[at].first;
    unsigned n = 1;
    for (; at < byStem.size() && byStem[at].first == stem; ++at) {
      const std::uint32_t index = byStem[at].second;
      const Parts parts = SplitForShortName(names[index]);
      while (!taken.insert(KeyOf(Compose(parts, n))).second) ++n;
      numbers[index] = n++;
    }
  }
  return numbers;
}

std::u16string ShortNameFor(std::u16string_view name, std::uint32_t number) {
  return number == 0 ? std::u16string() : Compose(SplitForShortName(name), number);
}

std::vector<std::u16string> BuildShortNames(const std::vector<std::u16string>& names) {
  FolderNames folder;
  for (const auto& name : names) folder.Add(name);
  const std::vector<std::uint32_t> numbers = NumberShortNames(folder);
  std::vector<std::u16string> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = ShortNameFor(names[i], numbers[i]);
  return out;
}

std::uint32_t ShortNameNumberOf(const std::string& hostDir, const std::string& onDiskName) {
  const std::u16string wideName = HostNameToWindows(onDiskName);
  if (IsValid83Name(wideName)) return 0;
  const auto names = ListHostDir(hostDir);
  FolderNames wide;
  std::size_t self = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    wide.Add(HostNameToWindows(names[i]));
    if (names[i] == onDiskName) self = i;
  }
  if (self == names.size()) wide.Add(wideName);  // not listed (should not happen): a name of its own
  return NumberShortNames(wide)[self];
}

std::u16string ShortNameOf(const std::string& hostDir, const std::string& onDiskName) {
  const std::u16string wideName = HostNameToWindows(onDiskName);
  if (IsValid83Name(wideName)) return wideName;
  return ShortNameFor(wideName, ShortNameNumberOf(hostDir, onDiskName));
}

}  // namespace winsim::internal
