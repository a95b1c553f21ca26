/*
 * Scans texts for fixed markers and tagged sections. The pointer finders answer a position inside
 * the caller's own text, so a result lives only as long as that text. FindLastArrow and
 * FindLastApkExt share the backward scan of FindLast and differ only in the part and the case
 * rule.
 */
#include "core/TextSearch.h"

#include <cstring>

#include "core/WideText.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Last occurrence of `part` in `text`; `caseless` compares with the system's lowering.
const char16_t* FindLast(const char16_t* text, std::u16string_view part, bool caseless) {
  if (text == nullptr) return nullptr;
  const std::u16string_view view(text);
  // Keeps the unsigned subtraction below from wrapping when the part is longer than the text.
  if (view.size() < part.size()) return nullptr;
  // Tests i before lowering it, so start 0 is still tried: 6 units and a 2-unit part give starts 4
  // down to 0.
  for (std::size_t i = view.size() - part.size() + 1; i-- > 0;) {
    const std::u16string_view here = view.substr(i, part.size());
    if (caseless ? EqualsNoCase(here, part) : here == part) return text + i;
  }
  return nullptr;
}

}  // namespace

const char* FindUtf8Tag(const char* text) {
  if (text == nullptr) return nullptr;
  static constexpr char kTag[] = "utf-8";
  const std::size_t tagLength = sizeof kTag - 1;
  for (const char* p = text; *p != 0; ++p) {
    std::size_t i = 0;
    while (i < tagLength && p[i] != 0 && AsciiLower(p[i]) == kTag[i]) ++i;
    if (i == tagLength) return p;
  }
  return nullptr;
}

const char16_t* WcsStrNoCase(const char16_t* text, const char16_t* part) {
  if (text == nullptr || part == nullptr) return nullptr;
  if (part[0] == 0) return text;
  for (const char16_t* p = text; *p != 0; ++p) {
    std::size_t i = 0;
    while (part[i] != 0 && p[i] != 0 && ToLowerW(p[i]) == ToLowerW(part[i])) ++i;
    // Reaching the part's end means a full match, even when the text ends at the same unit.
    if (part[i] == 0) return p;
  }
  return nullptr;
}

const char16_t* FindLastArrow(const char16_t* text) { return FindLast(text, u"=>", false); }

const char16_t* FindLastApkExt(const char16_t* text) { return FindLast(text, u".apk", true); }

bool ExtractTaggedSection(std::u16string_view text, std::u16string_view tag, std::u16string& out) {
  // The output is emptied before the text is read, so neither view may point into `out`.
  out.clear();
  const std::u16string open = u"<" + std::u16string(tag) + u">";
  const std::u16string close = u"</" + std::u16string(tag) + u">";
  const std::size_t start = FindNoCase(text, open);
  if (start == std::u16string_view::npos) return false;
  // Searching from the opening tag skips an earlier closing tag. "<a>x</a>" gives start 0 and end
  // 4, so `out` is "<a>x".
  const std::size_t end = FindNoCase(text, close, start);
  if (end == std::u16string_view::npos) return false;
  out.assign(text.substr(start, end - start));
  return true;
}

bool StrChrBool(LPCWSTR text, char16_t unit) {
  if (text == nullptr) return false;
  for (const char16_t* p = text; *p != 0; ++p) {
    if (*p == unit) return true;
  }
  return false;
}

}  // namespace pellan3
