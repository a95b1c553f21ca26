// Builds version resources (VS_VERSIONINFO blocks) and string-table blocks as bytes, for modules
// that register their resources and for tests that put resources into PE fixtures.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "winsim/types.h"

namespace winsim {

struct VersionFacts {
  DWORD fileVersionMS = 0;     // major << 16 | minor
  DWORD fileVersionLS = 0;     // build << 16 | revision
  DWORD productVersionMS = 0;
  DWORD productVersionLS = 0;
  DWORD fileType = 1;          // VFT_APP
  WORD language = 0x0409;
  WORD codePage = 1200;
  // Texts of the StringFileInfo table: ("CompanyName", "..."), ("FileVersion", "..."), ...
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};
// A VS_VERSIONINFO block in the layout Windows uses: the fixed info, a StringFileInfo with one
// table for the language and code page (when there are strings) and a VarFileInfo translation.
std::vector<std::uint8_t> BuildVersionResource(const VersionFacts& facts);

// One string-table block (16 length-prefixed UTF-16 texts; empty entries for missing ones).
std::vector<std::uint8_t> BuildStringTableBlock(const std::u16string (&texts)[16]);

}  // namespace winsim
