// Writer of the local emp list "libemp.dat": the content (format byte 1, then each (MD5, SHA-1)
// pair scrambled with the build's list key) in a signed data package with inner name
// "libemp.sign". Pure functions: safe from any thread.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "pkgsign/PackageWriter.h"

namespace pellan3::pkgsign {

struct EmpListPair {
  std::array<std::uint8_t, 16> md5{};
  std::array<std::uint8_t, 20> sha1{};
};

// The package content: format byte 1 and the scrambled records in order.
Bytes BuildEmpListContent(const std::vector<EmpListPair>& pairs);
// The signed package image of the list. False with *error set when packaging fails.
bool BuildEmpListPackage(const std::vector<EmpListPair>& pairs, const modsign::SigningKey& key, Bytes* image,
                         std::string* error);

}  // namespace pellan3::pkgsign
