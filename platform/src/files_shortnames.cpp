// Generated 8.3 names. The host keeps none, so they are derived from the folder's entries each
// time, the same way every time: stem (six valid characters, upper-cased) + "~N" + up to three
// extension characters, N counting the entries that share the stem in name order.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "files_internal.h"
#include "files_text.h"
#include "winsim/hostnames.h"

namespace winsim::internal {
namespace {

bool Valid83Char(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) return true;
  return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// The first `count` valid characters of `text` but dots, upper-cased (all of them ASCII).
std::string ValidPrefix(std::u16string_view text, std::size_t count) {
  std::string out;
  for (char16_t c : text) {
    if (out.size() == count) break;
    if (Valid83Char(c) && c != u'.') out += static_cast<char>(UpperAscii(c));
  }
  return out;
}

struct Parts {
  std::string stem;  // up to six characters
  std::string ext;   // up to three characters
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
  if (p.stem.empty()) p.stem.push_back('_');
  return p;
}

// An 8.3 name, folded, in an array of fixed size padded with zeros: every character of one is
// ASCII, and a generated name has at most sixteen (one stem character, "~", ten digits, ".",
// three of extension). It is also the key by which a folder's names are told apart.
using ShortText = std::array<char, 16>;

ShortText Compose(const Parts& p, unsigned n) {
  char digits[10];
  const std::size_t count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  const std::size_t room = 8 - 1 - std::min<std::size_t>(count, 6);
  ShortText out{};
  auto at = std::copy_n(p.stem.begin(), std::min(room, p.stem.size()), out.begin());
  *at++ = '~';
  at = std::copy_n(digits, count, at);
  if (!p.ext.empty()) {
    *at++ = '.';
    std::copy(p.ext.begin(), p.ext.end(), at);
  }
  return out;
}

ShortText KeyOf(std::u16string_view name) {
  ShortText key{};
  for (std::size_t i = 0; i < name.size() && i < key.size(); ++i) key[i] = static_cast<char>(FoldNameChar(name[i]));
  return key;
}

// The folded names a folder's generated names must not meet (its 8.3 names and the names
// generated so far), each with a hint that spares walking a long run of taken numbers again: a
// generated name "P~N.E" with hint H says that "P~M.E" is taken for every M from N to H - 1 (0:
// nothing known). The table has room for a fixed number of names, given when it is made.
class TakenNames {
 public:
  struct Slot {
    ShortText text{};  // all zeros: a free slot (no name starts with a zero)
    std::uint32_t hint = 0;
  };

  explicit TakenNames(std::size_t most) : slots_(most + most / 3 + 1) {}

  // The slot of `text`; true when the name was not yet taken (it is now, without a hint).
  std::pair<Slot*, bool> Take(const ShortText& text) {
    std::size_t at = Home(text);
    while (slots_[at].text[0] != 0) {
      if (slots_[at].text == text) return {&slots_[at], false};
      if (++at == slots_.size()) at = 0;
    }
    slots_[at].text = text;
    return {&slots_[at], true};
  }

 private:
  std::size_t Home(const ShortText& text) const {
    std::uint64_t low = 0, high = 0;
    std::memcpy(&low, text.data(), 8);
    std::memcpy(&high, text.data() + 8, 8);
    std::uint64_t hash = (low ^ (high * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 31;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  }

  std::vector<Slot> slots_;
};

// The first number from `n` on that gives `parts` a name not yet taken, which it then takes.
// `crossed` is scratch room for the taken names met on the way, which get their hints.
unsigned TakeFreeNumber(TakenNames& taken, const Parts& parts, unsigned n,
                        std::vector<TakenNames::Slot*>& crossed) {
  crossed.clear();
  while (true) {
    const auto [slot, fresh] = taken.Take(Compose(parts, n));
    if (fresh) break;
    crossed.push_back(slot);
    n = slot->hint > n ? slot->hint : n + 1;
  }
  // Every number crossed was taken. The room left for the stem only shrinks as numbers grow, so
  // every entry that meets one of the names crossed would meet the same names after it.
  for (TakenNames::Slot* slot : crossed) slot->hint = n;
  return n;
}

// A stem (at most six ASCII characters) as one number that orders as its text does.
std::uint64_t StemKey(std::string_view stem) {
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

namespace {

// The first eight folded characters of a name, a byte each, so that names whose keys differ are
// in NameLess order by their keys alone: a character past one byte and everything after it are
// 0xFF (names whose keys are equal are compared whole), a name shorter than eight is padded with
// 0 (no character of a name is 0).
std::uint64_t OrderKey(std::u16string_view name) {
  std::uint64_t key = 0;
  bool clamped = false;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t byte = 0;
    if (clamped) {
      byte = 0xFF;
    } else if (i < name.size()) {
      const char16_t folded = FoldNameChar(name[i]);
      clamped = folded >= 0xFF;
      byte = clamped ? 0xFF : folded;
    }
    key = key << 8 | byte;
  }
  return key;
}

}  // namespace

std::vector<std::uint32_t> NameOrder(const FolderNames& names) {
  // Sorted by key first: most comparisons of a large folder then stay in one array instead of
  // reaching two names far apart in the folder's text.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(names.size());
  for (std::uint32_t i = 0; i < keyed.size(); ++i) keyed[i] = {OrderKey(names[i]), i};
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return NameLess(names[a.second], names[b.second]);
  });
  std::vector<std::uint32_t> order(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  return order;
}

std::vector<std::uint32_t> NumberShortNames(const FolderNames& names) { return NumberShortNames(names, NameOrder(names)); }

std::vector<std::uint32_t> NumberShortNames(const FolderNames& names, const std::vector<std::uint32_t>& byName) {
  std::vector<std::uint32_t> numbers(names.size(), 0);
  TakenNames taken(names.size());  // each entry takes one name at most
  // The entries that need a generated name, by stem and, within a stem, in name order: taken in
  // name order, then put in stem order keeping that order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byStem;
  std::size_t valid = 0;
  for (std::size_t i = 0; i < names.size(); ++i) valid += IsValid83Name(names[i]) ? 1 : 0;
  byStem.reserve(names.size() - valid);
  for (const std::uint32_t i : byName) {
    if (IsValid83Name(names[i])) {
      taken.Take(KeyOf(names[i]));
    } else {
      byStem.emplace_back(StemKey(SplitForShortName(names[i]).stem), i);
    }
  }
  std::stable_sort(byStem.begin(), byStem.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TakenNames::Slot*> crossed;
  for (std::size_t at = 0; at < byStem.size();) {
    const std::uint64_t stem = byStem[at].first;
    unsigned n = 1;
    for (; at < byStem.size() && byStem[at].first == stem; ++at) {
      const std::uint32_t index = byStem[at].second;
      n = TakeFreeNumber(taken, SplitForShortName(names[index]), n, crossed);
      numbers[index] = n++;
    }
  }
  return numbers;
}

std::u16string ShortNameFor(std::u16string_view name, std::uint32_t number) {
  if (number == 0) return std::u16string();
  const ShortText text = Compose(SplitForShortName(name), number);
  return std::u16string(text.begin(), std::find(text.begin(), text.end(), 0));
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
