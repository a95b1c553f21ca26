/*
 * Converts text between byte code pages and UTF-16, both as Windows calls with error codes and as
 * lenient string helpers. Each conversion first turns a symbolic page into a real page number,
 * then sends UTF-8 through the winsim UTF helpers and other pages through iconv; page 0 marks an
 * unusable page and is turned away before iconv. The page settings and the iconv descriptors are
 * kept per thread, so conversions on different threads do not share them. The Windows calls end in
 * one common step that answers a size query or copies the result.
 */
#include "winsim/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "fault.h"
#include "machine_state.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace {

constexpr char16_t kDefaultUnicodeChar = u'?';

// A value outside 1-65535 counts as UTF-8. In particular 0 must not get through, because
// ResolvePage uses 0 for a page that cannot be used.
UINT ReadMachinePage(const char* key) {
  const long long v = winsim::MachineSettingInt("machine", key, CP_UTF8);
  return (v > 0 && v < 0x10000) ? static_cast<UINT>(v) : static_cast<UINT>(CP_UTF8);
}

// The machine's two pages as the calling thread last read them. Conversions run for every item
// of a scan, so they read the settings (under the machine's lock) only after a settings change.
struct MachinePages {
  std::uint64_t generation = 0;  // no machine generation is 0
  UINT ansi = CP_UTF8;
  UINT oem = CP_UTF8;
};

// The reference is to the calling thread's own copy; its values can change at that thread's next
// call after a settings change.
const MachinePages& CurrentMachinePages() {
  thread_local MachinePages pages;
  // Taken before the read: a change while reading leaves the pages stale by one generation, so
  // the next call reads them again.
  const std::uint64_t generation = winsim::internal::MachineGeneration();
  if (pages.generation != generation) {
    pages.ansi = ReadMachinePage("ansicodepage");
    pages.oem = ReadMachinePage("oemcodepage");
    pages.generation = generation;
  }
  return pages;
}

// The real page behind the symbolic ones; 0 for a page that cannot be used.
UINT ResolvePage(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP: return CurrentMachinePages().ansi;
    case CP_OEMCP: return CurrentMachinePages().oem;
    // IconvName turns this number into "MACINTOSH".
    case CP_MACCP: return 10000;
    case 42: return 0;  // the symbol page has no text mapping here
    default: return codePage;
  }
}

std::string IconvName(UINT page) {
  // The ISO pages are numbered on from 28591, so 28591 gives "ISO-8859-1" and 28605 gives
  // "ISO-8859-15".
  if (page >= 28591 && page <= 28606) return "ISO-8859-" + std::to_string(page - 28590);
  switch (page) {
    case CP_UTF7: return "UTF-7";
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 20932:
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    case 50220: return "ISO-2022-JP";
    case 10000: return "MACINTOSH";
    case 1200:
    case 1201:
    case 12000:
    case 12001: return "";  // UTF-16/32 pages are not byte code pages for these calls
    // Page 1252 becomes "CP1252"; a number that iconv does not know is found out when the
    // descriptor is opened.
    default: return "CP" + std::to_string(page);
  }
}

// Conversion descriptors of the calling thread, opened once per page and direction.
class IconvCache {
 public:
  IconvCache() = default;
  // A copy would close the same descriptors a second time.
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() {
    for (auto& [key, cd] : open_)
      if (cd != kInvalid) iconv_close(cd);
  }
  // Null when iconv does not know the page.
  iconv_t Get(UINT page, bool toWide) {
    auto key = std::make_pair(page, toWide);
    auto it = open_.find(key);
    if (it == open_.end()) {
      const std::string name = IconvName(page);
      // A page without a name and a failed open are both stored as kInvalid, so an unknown page is
      // tried once per thread and direction. Naming the byte order keeps iconv from writing a byte
      // order mark and matches char16_t in memory on a little-endian host.
      iconv_t cd = name.empty() ? kInvalid
                                : (toWide ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-16LE"));
      it = open_.emplace(key, cd).first;
    }
    if (it->second == kInvalid) return nullptr;
    iconv(it->second, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    return it->second;
  }

 private:
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
  // The key's bool is true for bytes to UTF-16 and false for the way back.
  std::map<std::pair<UINT, bool>, iconv_t> open_;
};

// An iconv descriptor carries shift state and must not be used by two threads at once, hence one
// cache per thread; it closes its descriptors when the thread ends.
IconvCache& Cache() {
  thread_local IconvCache cache;
  return cache;
}

// The lead byte gives the length and the top bits, and each continuation byte adds six more. E2 82
// AC starts with 2, becomes 0x82 and then 0x20AC, which needs three bytes and is valid.
bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // C0 and C1 are left out of this range because they could only begin overlong forms of
      // ASCII.
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
    // inside the view.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and encoded surrogates. E0 80 80, for
    // instance, decodes to 0, which is below 0x800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool HasLoneSurrogate(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        // Steps over the low half, so that the next round does not take it for a lone surrogate.
        ++i;
        continue;
      }
      return true;
    }
    if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) return true;
  }
  return false;
}

// Decodes through iconv; an invalid byte becomes the default character (or fails when strict).
std::optional<std::u16string> IconvToWide(UINT page, std::string_view in, bool strict, bool* invalid) {
  iconv_t cd = Cache().Get(page, true);
  if (cd == nullptr) return std::nullopt;
  std::u16string out;
  char16_t chunk[256];
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  while (srcLeft > 0) {
    char* dst = reinterpret_cast<char*>(chunk);
    std::size_t dstLeft = sizeof chunk;
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(chunk, (sizeof chunk - dstLeft) / sizeof(char16_t));
    // E2BIG only means that the chunk is full; its content is already in `out`, and the next round
    // goes on from `src`.
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    *invalid = true;
    // Both a malformed sequence and one cut short at the end of the input arrive here. The partial
    // text is of no use to a strict caller, which has to look at *invalid.
    if (strict) return out;
    out.push_back(kDefaultUnicodeChar);
    // Only one byte is given up, so a valid character starting right after it is still decoded.
    ++src;
    --srcLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a pending shift sequence (stateful pages).
  char* dst = reinterpret_cast<char*>(chunk);
  std::size_t dstLeft = sizeof chunk;
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(chunk, (sizeof chunk - dstLeft) / sizeof(char16_t));
  return out;
}

// An empty optional means that iconv lacks the page. A character without a mapping is no failure:
// it becomes `defaultChar` and sets *usedDefault.
std::optional<std::string> IconvFromWide(UINT page, std::u16string_view in, const std::string& defaultChar,
                                         bool* usedDefault) {
  iconv_t cd = Cache().Get(page, false);
  if (cd == nullptr) return std::nullopt;
  std::string out;
  char chunk[512];
  char* src = reinterpret_cast<char*>(const_cast<char16_t*>(in.data()));
  // iconv counts bytes, not units.
  std::size_t srcLeft = in.size() * sizeof(char16_t);
  while (srcLeft > 0) {
    char* dst = chunk;
    std::size_t dstLeft = sizeof chunk;
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(chunk, sizeof chunk - dstLeft);
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // The unit (or surrogate pair) has no mapping in the page.
    *usedDefault = true;
    out += defaultChar;
    std::size_t skip = sizeof(char16_t);
    char16_t unit = 0, next = 0;
    std::memcpy(&unit, src, sizeof unit);
    // A surrogate pair is skipped whole, so it yields one default character instead of two: D83D
    // DE00 skips 4 bytes, a D83D without its low half skips 2.
    if (unit >= 0xD800 && unit <= 0xDBFF && srcLeft >= 4) {
      std::memcpy(&next, src + 2, sizeof next);
      if (next >= 0xDC00 && next <= 0xDFFF) skip = 4;
    }
    if (skip > srcLeft) skip = srcLeft;
    src += skip;
    srcLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = chunk;
  std::size_t dstLeft = sizeof chunk;
  // Without input, iconv writes the sequence that returns to the initial shift state, which text
  // in a stateful page such as ISO-2022-JP needs at its end.
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(chunk, sizeof chunk - dstLeft);
  return out;
}

// Both directions share the argument rules and the size-query/copy tail.
template <class Out>
int Deliver(const Out& result, typename Out::value_type* dst, int dstCount) {
  // The size is returned as an int, so a longer result could not be reported.
  if (result.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int n = static_cast<int>(result.size());
  // A count of 0 is a size query; `dst` may be null then and is not touched.
  if (dstCount == 0) return n;
  // A buffer that is too small receives nothing, not even the part that would fit.
  if (n > dstCount) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, result.data(), result.size() * sizeof(typename Out::value_type));
  return n;
}

}  // namespace

UINT GetACP() { return CurrentMachinePages().ansi; }
UINT GetOEMCP() { return CurrentMachinePages().oem; }

BOOL IsValidCodePage(UINT codePage) {
  if (codePage == CP_UTF8) return TRUE;
  // The symbolic numbers are refused here although the conversions accept them.
  if (codePage <= CP_THREAD_ACP || codePage == 42) return FALSE;
  // The page has to open in both directions; the descriptors stay cached for later conversions.
  return Cache().Get(codePage, true) != nullptr && Cache().Get(codePage, false) != nullptr ? TRUE : FALSE;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstCount) {
  if (auto e = winsim::internal::TakeFault("MultiByteToWideChar")) {
    SetLastError(*e);
    return 0;
  }
  // -1 is the only negative length accepted, and `dst` may be null only in a size query.
  if (src == nullptr || srcLength == 0 || srcLength < -1 || dstCount < 0 || (dst == nullptr && dstCount > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const UINT page = ResolvePage(codePage);
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  // The flags are judged by the resolved page, so what CP_ACP accepts depends on the machine's
  // setting.
  const DWORD allowed = (page == CP_UTF8 || page == CP_UTF7)
                            ? MB_ERR_INVALID_CHARS
                            : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
  if ((flags & ~allowed) != 0 || ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the terminator is converted too, so "ab" counts as 3 and the output is terminated; an
  // explicit length adds no terminator.
  const std::size_t n = srcLength < 0 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLength);
  const std::string_view in(src, n);
  std::u16string out;
  if (page == CP_UTF8) {
    if (strict && !IsValidUtf8(in)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    out = winsim::Utf8ToUtf16(in);
  } else {
    bool invalid = false;
    // Page 0 fails below in the same way as a page iconv does not know.
    auto converted = page == 0 ? std::nullopt : IconvToWide(page, in, strict, &invalid);
    if (!converted) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (strict && invalid) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    out = std::move(*converted);
  }
  return Deliver(out, dst, dstCount);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstCount,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) {
  if (auto e = winsim::internal::TakeFault("WideCharToMultiByte")) {
    SetLastError(*e);
    return 0;
  }
  if (src == nullptr || srcLength == 0 || srcLength < -1 || dstCount < 0 || (dst == nullptr && dstCount > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const UINT page = ResolvePage(codePage);
  const bool unicodePage = (page == CP_UTF8 || page == CP_UTF7);
  // This too looks at the resolved page: CP_ACP takes neither argument while the machine's ANSI
  // page is UTF-8.
  if (unicodePage && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD allowed = unicodePage ? WC_ERR_INVALID_CHARS
                                    : (WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                                       WC_NO_BEST_FIT_CHARS);
  if ((flags & ~allowed) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const std::size_t n = srcLength < 0 ? winsim::WideLength(src) + 1 : static_cast<std::size_t>(srcLength);
  const std::u16string_view in(src, n);
  std::string out;
  if (page == CP_UTF8) {
    if ((flags & WC_ERR_INVALID_CHARS) && HasLoneSurrogate(in)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    out = winsim::Utf16ToUtf8(in);
  } else {
    bool used = false;
    // An empty default string counts as none given.
    const std::string fallback = (defaultChar != nullptr && defaultChar[0] != 0) ? std::string(defaultChar) : "?";
    auto converted = page == 0 ? std::nullopt : IconvFromWide(page, in, fallback, &used);
    if (!converted) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // Set before the buffer size is checked, so a size query or a buffer that is too small reports
    // it as well.
    if (usedDefaultChar != nullptr) *usedDefaultChar = used ? TRUE : FALSE;
    out = std::move(*converted);
  }
  return Deliver(out, dst, dstCount);
}

namespace winsim {

// Bytes that iconv cannot decode become "?". An unusable page gives an empty string, which the
// caller cannot tell from the result for empty text.
std::u16string MultiByteToWide(UINT codePage, std::string_view text) {
  const UINT page = ResolvePage(codePage);
  if (page == CP_UTF8) return Utf8ToUtf16(text);
  bool invalid = false;
  auto out = page == 0 ? std::nullopt : IconvToWide(page, text, false, &invalid);
  return out ? std::move(*out) : std::u16string();
}

// Characters missing from the page become "?"; an unusable page gives an empty string here as
// well.
std::string WideToMultiByte(UINT codePage, std::u16string_view text) {
  const UINT page = ResolvePage(codePage);
  if (page == CP_UTF8) return Utf16ToUtf8(text);
  bool used = false;
  auto out = page == 0 ? std::nullopt : IconvFromWide(page, text, "?", &used);
  return out ? std::move(*out) : std::string();
}

}  // namespace winsim
