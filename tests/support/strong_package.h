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

// A package of `source` as its script; empty with *error set when the key or the packer fails.
inline std::string BuildStrongModePackage(const std::string& source, std::string* error) {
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

// The test package; empty with *error set when its source is missing or packing fails.
inline std::string BuildStrongModeTestPackage(std::string* error) {
  std::ifstream in(PELLAN3_STRONG_PACKAGE_SOURCE, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (source.empty()) {
    *error = "the test package's source is missing";
    return {};
  }
  return BuildStrongModePackage(source, error);
}

}  // namespace pellan3::testing
