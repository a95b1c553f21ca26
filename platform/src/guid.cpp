/*
 * Converts GUIDs to and from braced hexadecimal text, hashes and orders them, generates random
 * ones, and supplies the task allocator on top of the C heap. Both parsing entry points share one
 * strict parser, and both string-returning ones allocate a task block and fill it through
 * StringFromGUID2. A TakeFault result, looked up by call name, makes parsing or generation fail
 * before its arguments are examined.
 */
#include "winsim/guid.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "fault.h"

namespace {

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Writes the result only when all digits are valid. Each digit shifts the total by four bits, so
// "1F" gives 1, then 1 * 16 + 15 = 31.
bool ReadHex(const char16_t* text, std::size_t count, std::uint64_t* value) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int d = HexValue(text[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  *value = v;
  return true;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" exactly, terminator right after the brace.
bool ParseBraced(const char16_t* text, GUID* out) {
  // Must run before the fixed offsets are read: finding no terminator in the first 38 characters
  // keeps a short string from being read past its end.
  for (int i = 0; i < 38; ++i)
    if (text[i] == 0) return false;
  if (text[38] != 0 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
      text[19] != u'-' || text[24] != u'-')
    return false;
  std::uint64_t v = 0;
  GUID g{};
  if (!ReadHex(text + 1, 8, &v)) return false;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!ReadHex(text + 10, 4, &v)) return false;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(text + 15, 4, &v)) return false;
  g.Data3 = static_cast<std::uint16_t>(v);
  for (int i = 0; i < 2; ++i) {
    if (!ReadHex(text + 20 + 2 * i, 2, &v)) return false;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  for (int i = 0; i < 6; ++i) {
    if (!ReadHex(text + 25 + 2 * i, 2, &v)) return false;
    g.Data4[2 + i] = static_cast<std::uint8_t>(v);
  }
  *out = g;
  return true;
}

// Null text succeeds with GUID_NULL. Malformed text also leaves GUID_NULL, because the parser
// fills a local copy and assigns it only on success.
HRESULT FromString(const char* call, LPCOLESTR text, GUID* out) {
  if (auto e = winsim::internal::TakeFault(call)) return HRESULT_FROM_WIN32(*e);
  if (out == nullptr) return E_INVALIDARG;
  *out = GUID_NULL;
  if (text == nullptr) return S_OK;
  return ParseBraced(text, out) ? S_OK : CO_E_CLASSSTRING;
}

// The caller owns the block and releases it with CoTaskMemFree; 39 characters are 38 of text plus
// the terminator.
HRESULT ToTaskString(REFGUID guid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *text, 39);
  return S_OK;
}

}  // namespace

namespace winsim {

std::size_t GuidHash::operator()(const GUID& g) const noexcept {
  std::uint64_t words[2];
  std::memcpy(words, &g, sizeof words);
  // Multiplying one half first keeps GUIDs with equal halves from all cancelling to zero in the
  // XOR.
  return std::hash<std::uint64_t>()(words[0] * 0x9E3779B97F4A7C15ull ^ words[1]);
}

// Orders by raw bytes, not numerically: on a little-endian machine Data1 0x100 sorts before 0x1.
bool GuidLess::operator()(const GUID& a, const GUID& b) const noexcept {
  return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

}  // namespace winsim

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) { return FromString("CLSIDFromString", text, clsid); }
HRESULT IIDFromString(LPCOLESTR text, LPIID iid) { return FromString("IIDFromString", text, iid); }

// Returns 39, terminator included, or 0 with the buffer untouched when it is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int count) {
  if (buffer == nullptr || count < 39) return 0;
  static const char kDigits[] = "0123456789ABCDEF";
  int p = 0;
  auto put = [&](std::uint64_t v, int digits) {
    // Highest digit first with leading zeros kept: 0x1F in 4 digits becomes 001F.
    for (int i = digits - 1; i >= 0; --i) buffer[p++] = static_cast<OLECHAR>(kDigits[(v >> (4 * i)) & 0xF]);
  };
  buffer[p++] = u'{';
  put(guid.Data1, 8);
  buffer[p++] = u'-';
  put(guid.Data2, 4);
  buffer[p++] = u'-';
  put(guid.Data3, 4);
  buffer[p++] = u'-';
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  buffer[p++] = u'-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  buffer[p++] = u'}';
  buffer[p++] = 0;
  return p;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return ToTaskString(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return ToTaskString(iid, text); }

HRESULT CoCreateGuid(GUID* guid) {
  if (auto e = winsim::internal::TakeFault("CoCreateGuid")) return HRESULT_FROM_WIN32(*e);
  if (guid == nullptr) return E_INVALIDARG;
  unsigned char bytes[16];
  // A failed or short read replaces all 16 bytes.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::memcpy(guid, bytes, sizeof bytes);
  // Only the top four bits change: 0xABCD becomes 0x4BCD.
  guid->Data3 = static_cast<std::uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);    // version 4
  guid->Data4[0] = static_cast<std::uint8_t>((guid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return S_OK;
}

LONG UuidCreate(UUID* uuid) { return CoCreateGuid(uuid) == S_OK ? RPC_S_OK : static_cast<LONG>(ERROR_INVALID_PARAMETER); }

// A zero-byte request takes one byte, so null always means failure.
void* CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void* CoTaskMemRealloc(void* block, SIZE_T bytes) { return std::realloc(block, bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(void* block) { std::free(block); }
