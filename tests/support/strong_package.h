// The strong-mode test package (tests/strongmode/strong_package.lua as its script member),
// signed with the build's package key as the build's own packages are, under the file and entry
// name "strong.sign" the checker looks for beside the library.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "csppack/CspPackage.h"

namespace pellan3::testing {

inline constexpr char16_t kStrongPackageName[] = u"strong.sign";

// The package image; empty with *error set when the source, the key or the packer fails.
inline std::string BuildStrongModeTestPackage(std::string* error) {
  std::ifstream in(PELLAN3_STRONG_PACKAGE_SOURCE, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (source.empty()) {
    *error = "the test package's source is missing";
    return {};
  }
  auto key = pkgsign::LoadBuildPackageKey(error);
  if (!key) return {};
  csppack::Bytes archive;
  if (!csppack::BuildArchive({{"kdrvscan.dat", csppack::Bytes(source.begin(), source.end())}}, &archive, error))
    return {};
  pkgsign::PackageOptions options;
  options.innerName = kStrongPackageName;
  csppack::Bytes image;
  if (!pkgsign::BuildPackage(archive, options, *key, &image, error)) return {};
  return std::string(image.begin(), image.end());
}

}  // namespace pellan3::testing
