// libFuzzer target: the tagged texts of a file record. The first input byte splits the rest (read
// as UTF-8, invalid bytes becoming U+FFFD) into the tagged digest text and the second tagged text.
// A found element must lie between its tags inside the text, a refused decode must leave its
// buffer alone, an accepted one must re-encode to its digits, and the object's digests must agree
// with those decodes and never write past the digest sizes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/HexText.h"
#include "pellan3/ComPtr.h"
#include "scan/FileInfo.h"
#include "winsim/utf.h"

namespace {

constexpr BYTE kCanary = 0xEE;

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// The decoded digest of `tag` in `text` when it is well formed, as the object must see it.
bool ExpectedDigest(std::u16string_view text, std::u16string_view tag, BYTE* out,
                    std::size_t size) {
  std::u16string value = u"unchanged";
  if (!pellan3::ExtractTaggedValue(text, tag, value)) {
    if (value != u"unchanged") std::abort();
    return false;
  }
  if (value.size() >= text.size()) std::abort();
  if (text.find(value) == std::u16string_view::npos) std::abort();

  std::array<BYTE, 40> buffer;
  buffer.fill(kCanary);
  const bool decoded = pellan3::DecodeHexDigest(value, buffer.data(), size);
  if (std::any_of(buffer.begin() + static_cast<std::ptrdiff_t>(decoded ? size : 0), buffer.end(),
                  [](BYTE b) { return b != kCanary; })) {
    std::abort();  // written although refused, or past the digest
  }
  if (!decoded) return false;
  if (value.size() != 2 * size) std::abort();
  char16_t hex[2 * 32 + 1];
  pellan3::BytesToHexW(hex, buffer.data(), size);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (hex[i] != Lower(value[i])) std::abort();
  }
  std::memcpy(out, buffer.data(), size);
  return true;
}

bool AllZero(const BYTE* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](BYTE b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::u16string whole =
      winsim::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::size_t split = std::min<std::size_t>(data[0], whole.size());
  // The record's texts are zero-terminated copies.
  const std::u16string first = whole.substr(0, split).c_str();
  const std::u16string second = whole.substr(split).c_str();

  BYTE sha1First[pellan3::kSha1Size] = {};
  BYTE sha1Second[pellan3::kSha1Size] = {};
  BYTE sha256[pellan3::kSha256Size] = {};
  const bool haveSha1First =
      ExpectedDigest(first, u"sha1", sha1First, sizeof sha1First) && !AllZero(sha1First, 20);
  const bool haveSha1Second = ExpectedDigest(second, u"sha1", sha1Second, sizeof sha1Second);
  const bool haveSha256 = ExpectedDigest(first, u"sha256", sha256, sizeof sha256);
  ExpectedDigest(whole, u"md5", sha256, 16);  // any tag, any size: only the checks inside count

  pellan3::ComPtr<pellan3::IFileInfo> info(pellan3::CFileInfoImp::Create());
  if (!info.Get()) return 0;
  info->SetTaggedInfo(first.c_str());
  info->SetTaggedInfo2(second.c_str());

  std::array<BYTE, 40> buffer;
  buffer.fill(kCanary);
  DWORD got = pellan3::kSha1Size;
  if (info->GetDigest(pellan3::kDigestSha1, buffer.data(), &got) != S_OK || got != 20) std::abort();
  if (buffer[20] != kCanary) std::abort();
  if (haveSha1First && std::memcmp(buffer.data(), sha1First, 20) != 0) std::abort();
  if (!haveSha1First && !haveSha1Second && !AllZero(buffer.data(), 20)) std::abort();
  if (!haveSha1First && haveSha1Second && std::memcmp(buffer.data(), sha1Second, 20) != 0) {
    std::abort();
  }

  buffer.fill(kCanary);
  got = 16;
  if (info->GetDigest(pellan3::kDigestSha256, buffer.data(), &got) != E_OUTOFMEMORY || got != 32) {
    std::abort();
  }
  if (buffer[0] != kCanary) std::abort();
  const HRESULT hr = info->GetDigest(pellan3::kDigestSha256, buffer.data(), &got);
  if (buffer[32] != kCanary) std::abort();
  if (first.empty()) {
    if (hr != S_OK || !AllZero(buffer.data(), 32)) std::abort();
  } else if (haveSha256) {
    if (hr != S_OK || std::memcmp(buffer.data(), sha256, 32) != 0) std::abort();
  } else if (hr != E_FAIL) {
    std::abort();
  }
  return 0;
}
