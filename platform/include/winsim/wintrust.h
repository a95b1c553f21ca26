// The system catalogs of the simulated machine ("wintrust.dll" catalog administration): which
// catalog file lists a file digest, from the machine's catalog table
// "<machine root>/catalogs.txt", one entry a line (UTF-8): the digest in hexadecimal (any case),
// one space or tab, the catalog file's full Windows path. A digest may be listed by several
// catalogs; they are found in table order. Callers reach the entries through GetProcAddress of
// "wintrust.dll", so a test can make any of them absent (winsim/modulectl.h).
// Thread-safe; the table is read when a search starts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "winsim/guid.h"
#include "winsim/types.h"

using HCATADMIN = HANDLE;
using HCATINFO = HANDLE;

struct CATALOG_INFO {
  DWORD cbStruct;  // the caller sets sizeof(CATALOG_INFO)
  WCHAR wszCatalogFile[MAX_PATH];
};

// The hash algorithms of CryptCATAdminAcquireContext2.
inline constexpr char16_t BCRYPT_SHA1_ALGORITHM[] = u"SHA1";
inline constexpr char16_t BCRYPT_SHA256_ALGORITHM[] = u"SHA256";

// A catalog administration context for SHA-1 digests. TRUE with *admin set; FALSE with
// ERROR_INVALID_PARAMETER for a null out pointer or flags other than 0. The subsystem GUID may be
// null (the driver-verification subsystem) and is otherwise not checked.
BOOL CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* subsystem, DWORD flags);
// The same for the hash algorithm named (null: SHA-1; "SHA1" or "SHA256"); the strong-signing
// policy may be null and is not checked. FALSE with ERROR_INVALID_PARAMETER for another
// algorithm, a null out pointer or flags other than 0.
BOOL CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID* subsystem, LPCWSTR hashAlgorithm,
                                  const void* strongHashPolicy, DWORD flags);
// The next catalog that lists the digest: with `previous` null or holding null, the first one;
// otherwise the one after *previous, which is released (and must not be released again).
// A catalog context on success. Null with ERROR_NOT_FOUND when no (further) catalog lists it;
// with ERROR_INVALID_PARAMETER for an admin context that is not open, a null digest or size 0,
// or a previous context that is not one of this admin context's.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, const BYTE* hash, DWORD hashSize, DWORD flags,
                                          HCATINFO* previous);
// The catalog file of a catalog context into info->wszCatalogFile. TRUE; FALSE with
// ERROR_INVALID_PARAMETER for a context that is not open, a null info or info->cbStruct smaller
// than sizeof(CATALOG_INFO).
BOOL CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, DWORD flags);
// Releases a catalog context of `admin`. TRUE; FALSE with ERROR_INVALID_PARAMETER when either is
// not open or the catalog belongs to another admin context.
BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, DWORD flags);
// Releases an admin context and the catalog contexts it still has. TRUE; FALSE with
// ERROR_INVALID_PARAMETER when it is not open.
BOOL CryptCATAdminReleaseContext(HCATADMIN admin, DWORD flags);

// The subject-interface packages of catalog hashing: PE images, cabinets and flat files.
inline constexpr GUID kSipSubjectPeImage = {0xC689AAB8, 0x8E78, 0x11D0, {0x8C, 0x47, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
inline constexpr GUID kSipSubjectCabinet = {0xC689AABA, 0x8E78, 0x11D0, {0x8C, 0x47, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
inline constexpr GUID kSipSubjectFlat = {0xDE351A42, 0x8E59, 0x11D0, {0x8C, 0x47, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

// The subject GUID under which a catalog lists the file `fileName` (or the open file `file`, read
// from its start; its position moves): a PE image ("MZ", "PE\0\0" at the header offset), a
// cabinet ("MSCF") or else a flat file. TRUE with *subject set; FALSE with ERROR_INVALID_PARAMETER
// for a null subject or neither a name nor a handle, or the open or read error.
BOOL CryptSIPRetrieveSubjectGuidForCatalogFile(LPCWSTR fileName, HANDLE file, GUID* subject);

namespace winsim::test {
struct CatalogEntry {
  std::vector<BYTE> digest;
  std::u16string catalogPath;
};
// Replaces the machine's catalog table (an empty table removes the file).
void SetCatalogTable(const std::vector<CatalogEntry>& entries);
// Admin contexts and catalog contexts open in this process.
std::size_t OpenCatalogAdminContexts();
std::size_t OpenCatalogContexts();
}  // namespace winsim::test
