// Packer of the engine configuration package "csp.sign": a ZIP archive (libzip) of "engcfg.xml"
// and the compiled dispatch script "bytecode.dat", wrapped as a signed data package whose inner
// name is "csp.sign". Pure functions over caller-owned values; a signing key is used from one
// thread at a time.
#pragma once

#include <string>
#include <vector>

#include "pkgsign/PackageWriter.h"

namespace pellan3::csppack {

using pkgsign::Bytes;

struct ArchiveMember {
  std::string name;  // 8-bit member name, stored as given
  Bytes content;
};

// A ZIP archive holding `members` in order (deflated). False with *error set when libzip fails
// or a name is empty or repeated.
bool BuildArchive(const std::vector<ArchiveMember>& members, Bytes* archive, std::string* error);

// The signed package of an archive of `members` with inner name "csp.sign" (any member set, so
// tests can leave a member out). False with *error set when archiving or signing fails.
bool BuildSignedArchive(const std::vector<ArchiveMember>& members, const modsign::SigningKey& key,
                        Bytes* image, std::string* error);

// The engine configuration package of `engcfgXml` and `bytecode`.
bool BuildEngineConfigPackage(const Bytes& engcfgXml, const Bytes& bytecode, const modsign::SigningKey& key,
                              Bytes* image, std::string* error);

}  // namespace pellan3::csppack
