// Module signature verification: whether a PE file carries a valid signature of the suite's maker
// in one of its three carriers (a certificate-table record, an embedded RT_RCDATA resource record,
// a trailer record before the certificate table), checked with the compiled-in public keys.
// Each check owns its own context; VerifyFileSignature is safe from any thread (callers must not
// share one information block between threads).
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/types.h"

namespace pellan3 {

// The caller's information block. Word numbers of the original 32-bit layout are kept as the field
// order; pointer words are pointer-sized here.
struct SignatureInfo {
  DWORD status;               // word 0: one of the kSignatureStatus* values
  DWORD method;               // word 1: one of the kSignatureMethod* values
  const BYTE* texts[4];       // words 2-5: attributes 4-7 (UTF-16, zero-terminated) in `buffer`,
                              //   null when absent; not necessarily 2-byte aligned
  ULONGLONG value;            // words 6-7: attribute 8
  ULONGLONG expiry;           // words 8-9: attribute 9, a FILETIME value (0 when absent)
  DWORD recordSize;           // word 10: size of the record read, or needed (status 2)
  BYTE* buffer;               // word 11: the caller's record buffer
  DWORD bufferSize;           // word 12: its size in bytes
};

inline constexpr DWORD kSignatureStatusRead = 0;       // a carrier was found and read
inline constexpr DWORD kSignatureStatusWorking = 1;    // no carrier read (also: no carrier found)
inline constexpr DWORD kSignatureStatusSmall = 2;      // buffer too small; recordSize = size needed
inline constexpr DWORD kSignatureStatusNoBuffer = 3;   // the block gave no buffer

inline constexpr DWORD kSignatureMethodCertKind1 = 0;  // certificate-table record, kinds 1-3
inline constexpr DWORD kSignatureMethodCertKind2 = 1;
inline constexpr DWORD kSignatureMethodCertKind3 = 2;
inline constexpr DWORD kSignatureMethodResource = 3;   // embedded resource record
inline constexpr DWORD kSignatureMethodTrailer = 4;    // trailer record

inline constexpr DWORD kSignatureVerdictNone = 0;      // no carrier
inline constexpr DWORD kSignatureVerdictBad = 1;       // signature, checksum or padding failed
inline constexpr DWORD kSignatureVerdictExpired = 2;   // verified, but attribute 9 has passed
inline constexpr DWORD kSignatureVerdictValid = 3;     // verified

namespace ModuleSignature {

// Checks the open file (read access; the handle stays the caller's).
// Answers 1 when the check ran: *verdict (when given) gets a kSignatureVerdict* value and `info`
// (when given) words 0-10. Answers 0 when it could not run: the image is unreadable or malformed
// (a read failure, a bad header, a certificate table its entries do not fill exactly, more than
// 256 entries), the block has no buffer (status 3) or a buffer smaller than the record (status 2,
// recordSize the size needed), or memory ran out; the thread's signature error record says why.
// Without `info` an internal 8 KiB buffer is used; without `verdict` only the block is filled and
// no signature is verified.
int VerifyFileSignature(HANDLE file, DWORD* verdict, SignatureInfo* info);

}  // namespace ModuleSignature
}  // namespace pellan3
