// 16-byte GUIDs (class and interface identifiers): comparison, text form "{XXXXXXXX-XXXX-XXXX-
// XXXX-XXXXXXXXXXXX}" in both directions, random GUIDs and COM task memory.
// Pure functions and plain data: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "winsim/types.h"

using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using UUID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPCLSID = CLSID*;
using LPIID = IID*;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b ? TRUE : FALSE; }
inline BOOL IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID IID_NULL = GUID_NULL;
inline constexpr GUID CLSID_NULL = GUID_NULL;

namespace winsim {

namespace detail {
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr std::uint64_t HexField(std::string_view s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = HexDigit(s[at + i]);
    if (d < 0) throw std::invalid_argument("bad GUID text");
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}
}  // namespace detail

// A GUID from its text, with or without braces; usable in constant expressions, where a
// malformed text is a compile-time error:
//   constexpr GUID kId = winsim::MakeGuid("AFFA64BB-1DC8-4A7C-A205-331E89D956DD");
constexpr GUID MakeGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw std::invalid_argument("bad GUID text");
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(detail::HexField(text, 0, 8));
  g.Data2 = static_cast<std::uint16_t>(detail::HexField(text, 9, 4));
  g.Data3 = static_cast<std::uint16_t>(detail::HexField(text, 14, 4));
  g.Data4[0] = static_cast<std::uint8_t>(detail::HexField(text, 19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(detail::HexField(text, 21, 2));
  for (std::size_t i = 0; i < 6; ++i)
    g.Data4[2 + i] = static_cast<std::uint8_t>(detail::HexField(text, 24 + 2 * i, 2));
  return g;
}

// For unordered containers keyed by GUID.
struct GuidHash {
  std::size_t operator()(const GUID& g) const noexcept;
};
// A strict order (by the 16 bytes as laid out) for ordered containers.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const noexcept;
};

}  // namespace winsim

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits of either case; braces required).
// S_OK with the GUID; a null text gives GUID_NULL and S_OK; a malformed text CO_E_CLASSSTRING
// with GUID_NULL stored; E_INVALIDARG for a null output.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);

// Writes the braced upper-case text (38 characters and the terminator). Returns 39, or 0 when
// `count` is below 39 (nothing written).
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int count);
// The same text in task memory (free with CoTaskMemFree). S_OK; E_OUTOFMEMORY; E_INVALIDARG for
// a null output.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);

// A new random (version 4) GUID. S_OK; E_INVALIDARG for a null output.
HRESULT CoCreateGuid(GUID* guid);
#define RPC_S_OK 0
// The same as an RPC call: RPC_S_OK.
LONG UuidCreate(UUID* uuid);

// COM task memory (malloc-compatible, freeing null does nothing).
void* CoTaskMemAlloc(SIZE_T bytes);
void* CoTaskMemRealloc(void* block, SIZE_T bytes);
void CoTaskMemFree(void* block);
