// The SHA-1 thumbprint of the certificate that signed a PE file: the file's certificate table is
// read through a read-only file mapping, its PKCS#7 SignedData entry parsed with OpenSSL and the
// signer's certificate (DER) digested. Pure functions over the file or the bytes given; safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>

#include "winsim/types.h"

namespace pellan3 {

// Files are mapped up to this many bytes; a certificate table beyond it is not read.
inline constexpr std::size_t kSignerThumbprintMapLimit = 10u * 1024u * 1024u;
// WIN_CERTIFICATE fields of the Authenticode entry.
inline constexpr WORD kWinCertRevision2 = 0x0200;
inline constexpr WORD kWinCertTypePkcsSignedData = 0x0002;

// The thumbprint of the signer of the PE image held in `image` (`size` bytes), as 40 upper-case
// hexadecimal digits into `hex`. True when the image has a certificate table (data-directory
// entry 4) inside the bytes given, an entry of revision 0x200 and type 2 whose length fits, and
// that entry is PKCS#7 SignedData naming a signer whose certificate it carries. False otherwise
// (`hex` then empty). Every field is bounds-checked before it is read.
bool SignerThumbprintFromImage(const BYTE* image, std::size_t size, std::u16string& hex);

// The same for the file `path`, mapped read-only (at most kSignerThumbprintMapLimit bytes).
// False when the file cannot be opened or mapped (empty files included), or as above.
bool SignerThumbprintOfFile(LPCWSTR path, std::u16string& hex);

}  // namespace pellan3
