#include "winsim/hostnames.h"

#include <cstdint>

namespace winsim {
namespace {

constexpr char16_t kMappedBase = 0xF000;
constexpr char16_t kByteBase = 0xDC00;

// Characters that cannot stand in a Windows name wherever they are.
bool ForbiddenAnywhere(char32_t c) {
  if (c >= 1 && c < 0x20)
    return true;
  switch (c) {
  case U'"':
  case U'*':
  case U':':
  case U'<':
  case U'>':
  case U'?':
  case U'\\':
  case U'|':
    return true;
  default:
    return false;
  }
}

// Refused only as the last character: "x." becomes x, 0xF02E, while the dot in "x.y" stays.
bool ForbiddenAtEnd(char32_t c) { return c == U'.' || c == U' '; }

// Whether a Windows character is the private-use stand-in of a moved character.
bool IsMappedStandIn(char32_t c) {
  if (c < kMappedBase || c > kMappedBase + 0x7F)
    return false;
  const char32_t code = c - kMappedBase;
  return ForbiddenAnywhere(code) || ForbiddenAtEnd(code);
}

// The strict UTF-8 decoding of the sequence at `text[at]`: the code point and
// its length, or a length of 0 when the bytes there are not valid UTF-8
// (overlong forms and surrogates included).
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

Decoded DecodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(text[i]);
  };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80)
    return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  // Leads 0xC0 and 0xC1 could only begin overlong forms, and those from 0xF5 up only codes above
  // 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (at + length > text.size())
    return {};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80)
      return {};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (next & 0x3F);
  }
  // E0 80 80 gets through the loop but decodes to 0, below the 0x800 minimum, and is refused here.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return {};
  return {code, length};
}

void AppendUtf16(std::u16string &out, char32_t code) {
  if (code < 0x10000) {
    out += static_cast<char16_t>(code);
    return;
  }
  // 0x1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
  code -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (code >> 10));
  out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
}

void AppendUtf8(std::string &out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

} // namespace

std::u16string HostNameToWindows(std::string_view hostName) {
  std::u16string out;
  out.reserve(hostName.size());
  std::size_t at = 0;
  while (at < hostName.size()) {
    const Decoded decoded = DecodeUtf8(hostName, at);
    if (decoded.length == 0 || IsMappedStandIn(decoded.code)) {
      // Bytes that are no UTF-8, or that spell a stand-in themselves, keep
      // their value.
      const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
      // A host name that holds U+F02E (EF 80 AE) becomes 0xDCEF, 0xDC80, 0xDCAE, so the way back
      // does not take it for a moved dot.
      for (std::size_t i = 0; i < length; ++i)
        out += static_cast<char16_t>(
            kByteBase + static_cast<std::uint8_t>(hostName[at + i]));
      at += length;
      continue;
    }
    const bool last = at + decoded.length == hostName.size();
    if (ForbiddenAnywhere(decoded.code) ||
        (last && ForbiddenAtEnd(decoded.code)))
      out += static_cast<char16_t>(kMappedBase + decoded.code);
    else
      AppendUtf16(out, decoded.code);
    at += decoded.length;
  }
  return out;
}

std::u16string HostPathToWindows(std::string_view hostPath) {
  std::u16string out;
  out.reserve(hostPath.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = hostPath.find('/', start);
    // Each component is converted by itself so that the end-of-name rule applies to it: in "a./b"
    // the dot is moved.
    out += HostNameToWindows(hostPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += u'\\';
    start = slash + 1;
  }
  return out;
}

std::string WindowsNameToHost(std::u16string_view windowsName) {
  std::string out;
  out.reserve(windowsName.size());
  for (std::size_t i = 0; i < windowsName.size(); ++i) {
    const char16_t unit = windowsName[i];
    if (unit >= kByteBase + 0x80 && unit <= kByteBase + 0xFF) {
      out += static_cast<char>(unit - kByteBase);
    } else if (IsMappedStandIn(unit)) {
      out += static_cast<char>(unit - kMappedBase);
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < windowsName.size() &&
               windowsName[i + 1] >= 0xDC00 && windowsName[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (windowsName[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A lone surrogate has no UTF-8 form; it becomes U+FFFD and its value is lost.
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

} // namespace winsim
