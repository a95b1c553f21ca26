// The display name of the signer of an embedded Authenticode signature: one certificate-table
// entry of a PE file (WIN_CERTIFICATE: length, revision, type, then the PKCS#7 SignedData bytes)
// is decoded with OpenSSL, the first signer's certificate looked up by issuer and serial number
// among the certificates the signature carries, and its simple display name taken. Pure; safe
// from any thread.
#pragma once

#include <cstddef>

#include "winsim/types.h"

namespace pellan3 {

inline constexpr HRESULT kCryptBadMessage = static_cast<HRESULT>(0x80096004u);       // TRUST_E_NOSIGNATURE
inline constexpr HRESULT kCertNotFound = static_cast<HRESULT>(0x800B010Bu);          // signer not in the store
inline constexpr std::size_t kSignerNameCapacity = 200;                              // characters, terminator included

// Writes the signer's name into `name` (200 characters, always emptied first) and answers 0; also
// 0 without a name when the entry or its size is missing or the certificate has no display name.
// 0x80096004 when the entry's length is below 8 or beyond `size`, its type is not 2, the bytes do
// not decode as SignedData or there is no signer information; 0x800B010B when the signer's
// certificate is not among the signature's certificates. The display name is the subject's CN,
// else its O, else its OU, else its e-mail address, cut to 199 characters.
HRESULT GetSignerNameFromBlob(const BYTE* entry, DWORD size, char16_t* name);

}  // namespace pellan3
