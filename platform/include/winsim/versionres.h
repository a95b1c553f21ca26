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

// The version facts an ELF module carries in its section ".winsim.version", so that its version
// resource can be read from the file without loading it (GetFileVersionInfoW of a file that is
// not loaded builds the block from it). A module declares one with WINSIM_EMBEDDED_VERSION and
// registers the same facts as its version resource when it loads.
inline constexpr char kEmbeddedVersionSection[] = ".winsim.version";
inline constexpr char kEmbeddedVersionMagic[16] = "winsim-version1";
struct EmbeddedVersion {
  char magic[16];
  DWORD fileVersionMS;
  DWORD fileVersionLS;
  DWORD productVersionMS;
  DWORD productVersionLS;
};
static_assert(sizeof(EmbeddedVersion) == 32);
// The record of an ELF64 image's ".winsim.version" section: true with *out filled when the image
// holds a well-formed section header table, that section, at least 32 bytes in it and the magic.
// Every read is checked against `size`.
bool ReadEmbeddedVersion(const std::uint8_t* image, std::size_t size, EmbeddedVersion* out);
// The version facts of an embedded record (a dynamic library's). A module passes its own record,
// which is read where it lies (a patched file's record is the one that counts).
VersionFacts EmbeddedVersionFacts(const EmbeddedVersion& embedded);

// One string-table block (16 length-prefixed UTF-16 texts; empty entries for missing ones).
std::vector<std::uint8_t> BuildStringTableBlock(const std::u16string (&texts)[16]);

}  // namespace winsim

// Declares the module's embedded version (file and product version alike): major.minor.build.rev.
#define WINSIM_EMBEDDED_VERSION(name, major, minor, build, revision)                                    \
  extern "C" __attribute__((section(".winsim.version"), used, visibility("default")))                  \
  const winsim::EmbeddedVersion name = {"winsim-version1", ((major) << 16) | (minor),                  \
                                        ((build) << 16) | (revision), ((major) << 16) | (minor),       \
                                        ((build) << 16) | (revision)}
