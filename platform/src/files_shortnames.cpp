// Generated 8.3 names. The host keeps none, so they are derived from the folder's entries each
// time, the same way every time: stem (six valid characters, upper-cased) + "~N" + up to three
// extension characters, N counting the entries that share the stem in name order.
#include <algorithm>
#include <map>
#include <set>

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

std::vector<std::u16string> BuildShortNames(const std::vector<std::u16string>& names) {
  std::vector<std::u16string> out(names.size());
  std::set<std::u16string> taken;  // folded names already used by the folder
  std::map<std::u16string, std::vector<std::size_t>> byStem;
  std::map<std::size_t, Parts> parts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (IsValid83Name(names[i])) {
      taken.insert(FoldName(names[i]));
      continue;
    }
    Parts p = SplitForShortName(names[i]);
    byStem[p.stem].push_back(i);
    parts.emplace(i, std::move(p));
  }
  for (auto& [stem, members] : byStem) {
    std::sort(members.begin(), members.end(),
              [&](std::size_t a, std::size_t b) { return NameLess(names[a], names[b]); });
    unsigned n = 1;
    for (std::size_t index : members) {
      std::u16string candidate = Compose(parts.at(index), n);
      while (taken.count(FoldName(candidate)) != 0) candidate = Compose(parts.at(index), ++n);
      taken.insert(FoldName(candidate));
      out[index] = std::move(candidate);
      ++n;
    }
  }
  return out;
}

std::u16string ShortNameOf(const std::string& hostDir, const std::string& onDiskName) {
  const std::u16string wideName = HostNameToWindows(onDiskName);
  if (IsValid83Name(wideName)) return wideName;
  const auto names = ListHostDir(hostDir);
  std::vector<std::u16string> wide;
  wide.reserve(names.size());
  std::size_t self = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    wide.push_back(HostNameToWindows(names[i]));
    if (names[i] == onDiskName) self = i;
  }
  if (self == names.size()) {  // not listed (should not happen): give it a name of its own
    wide.push_back(wideName);
    self = wide.size() - 1;
  }
  return BuildShortNames(wide)[self];
}

}  // namespace winsim::internal
