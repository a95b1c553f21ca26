// Shared by the front-fix tests: the machine's server addresses, a winipsec.dll fixture with a
// chosen file version, transport filters and a small registry key helper.
#pragma once

#include <cstdint>
#include <string>

#include "pebuilder/PeBuilder.h"
#include "winsim/registry.h"
#include "winsim/versionres.h"
#include "winsim/winipsec.h"
#include "winsim/winsock.h"

namespace pellan3::testing {

// A PE file whose version resource carries file version a.b.c.d.
inline std::string VersionedLibrary(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  winsim::VersionFacts facts;
  facts.fileVersionMS = static_cast<DWORD>(a) << 16 | b;
  facts.fileVersionLS = static_cast<DWORD>(c) << 16 | d;
  facts.productVersionMS = facts.fileVersionMS;
  facts.productVersionLS = facts.fileVersionLS;
  pe::PeBuilder builder;
  builder.AddSection(".text", pe::Bytes(16, 0));
  builder.AddResource(pe::ResourceName::Id(16), pe::ResourceName::Id(1), 0x0409, winsim::BuildVersionResource(facts));
  const pe::Bytes image = builder.Build();
  return std::string(image.begin(), image.end());
}

// A transport filter of interface type `type` with a destination and a source (address type 1
// unless given), passing neither way.
inline TRANSPORT_FILTER Filter(DWORD type, const char* destination, const char* source, DWORD destType = 1,
                               DWORD sourceType = 1) {
  TRANSPORT_FILTER filter{};
  filter.interfaceType = type;
  filter.destAddrType = destType;
  filter.destAddress = inet_addr(destination);
  filter.destMask = 0xFFFFFFFFu;
  filter.sourceAddrType = sourceType;
  filter.sourceAddress = inet_addr(source);
  filter.sourceMask = 0xFFFFFFFFu;
  return filter;
}

// Creates the key (and its parents) in the caller's view; true when it exists afterwards.
inline bool CreateKey(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}
inline bool KeyExists(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace pellan3::testing
