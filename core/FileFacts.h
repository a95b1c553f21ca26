// File facts answered by the suite's base library: a file's fixed version, its signature status
// and signer texts, MD5 / SHA-1 digests, a regular-expression match and the two identifier texts.
// Each call creates its base-library object, uses it once and releases it; no state is kept, so
// every call is safe from any thread. Nothing is traced: failures are only the answers below.
#pragma once

#include <cstddef>

#include "pellan3/BaseLibraryObjects.h"
#include "winsim/types.h"

namespace pellan3 {

// Signer facts of a file, zeroed before they are read. The layout is the one the rule functions
// read (three texts, three times, a text, the problem flag).
inline constexpr std::size_t kSignerTextChars = 128;
struct FileSignerRecord {
  char16_t text0[kSignerTextChars];      // signer text of selector 0
  char16_t publisher[kSignerTextChars];  // selector 3: compared with publisher lists
  char16_t text4[kSignerTextChars];      // selector 4
  FILETIME time0;                        // times of selectors 0, 1 and 2
  FILETIME time1;
  FILETIME time2;
  char16_t text7[kSignerTextChars];      // selector 7
  DWORD problem;                         // 1 when a status nibble at bits 8-11, 12-15 or 16-19 is 3
};
static_assert(sizeof(FileSignerRecord) == 4 * kSignerTextChars * 2 + 3 * 8 + 4);

// Open flags and status kind the signer questions use.
inline constexpr DWORD kFileFactsOpenFlags = 1;
inline constexpr DWORD kSignatureStatusAll = 0x81;
// Characters GetFileSignerName writes at most (terminator included).
inline constexpr std::size_t kSignerNameChars = 200;

// Signature status word of the open file (slot 21 with `flags`), with any exception the library
// raises caught. True with *word read; false when the library answered 0 or raised.
bool TryGetSignatureStatus(IBaseFileInfo* info, DWORD flags, DWORD* word);
// Signer object `index` of the open file (slot 22), exceptions caught. True with *signer holding one
// reference (the caller's); false (and *signer null) when the library failed, gave none or raised.
bool TryGetSignerCertificate(IBaseFileInfo* info, DWORD index, IBaseSigner** signer);

// Signature facts of `path`. True when the file opened (flags 1) and its status word (kind 0x81)
// was read; false when the object cannot be created, the file cannot be opened or the status read
// fails or raises (the record is then zeroed but nothing else). With a record: it is zeroed; the
// problem flag is set when a nibble at bits 8-11, 12-15 or 16-19 is 3; for a signature kind of 2 or
// 3 (the low nibble as a signed 4-bit number, or the next nibble when the low one is 0) the first
// signer's texts 0, 3, 4, 7 and times 0, 2, 1 are read into it. A kind of 0 reads no signer.
bool GetFileSignerDetails(const char16_t* path, FileSignerRecord* record);

// The publisher text (selector 3) of signer `index` of `path`, opened with `openFlags`, copied into
// `buffer` (kSignerNameChars characters, always terminated once a signer came). `reserved` is not
// read. *signerState (when given) receives the signer's state word (slot 3 with 0). The answer is
// the text read's (non-zero when the signer had the text); 0 when the object, the file or the signer
// is missing (a signer read that raises counts as missing) or `buffer` is null.
BOOL GetFileSignerName(const char16_t* path, char16_t* buffer, const void* reserved, DWORD openFlags,
                       DWORD index, DWORD* signerState);

// Text 3 of signer `signerIndex` of `path` opened with `openFlags`, at most 199 characters and a
// terminator into `buffer` (kSignerNameChars characters); *status (when given) receives the
// signer's state word. The answer is the text read's; 0 when the path or the buffer is null, or
// the object, the file or the signer is missing.
BOOL GetFileInfoText(const char16_t* path, char16_t* buffer, DWORD openFlags, DWORD signerIndex, DWORD* status);

// The fixed file version of `path`: true with *versionMS / *versionLS (the record's file version
// dwords) when the version object filled the record; false when the object cannot be created, the
// file cannot be opened, it has no version object or no version record (both outputs then 0 when
// the version object answered, else untouched). Null outputs answer false.
bool GetFixedFileVersion(const char16_t* path, DWORD* versionMS, DWORD* versionLS);
// The same, false at once for a null path.
bool GetFileVersion(const char16_t* path, DWORD* versionMS, DWORD* versionLS);

// "a.b.c.d" (decimal, most significant part first) of the fixed file version into `buffer` of
// `size` characters, which is zeroed first and truncated (terminated) when too small. True when the
// version was read; false otherwise with the buffer left zeroed. A null buffer or size 0: false.
bool FormatFileVersionW(const char16_t* path, char16_t* buffer, std::size_t size);

// A new hash object into *hash (one reference, the caller's). True when the library answered S_OK
// with an object.
bool CreateHashObject(IBaseHash** hash);
// MD5 of a file (16 bytes into `out`). True when the hash answered S_OK; false for null arguments,
// a missing object or a failed hash.
bool HashFileMd5(const char16_t* path, BYTE* out);
// MD5 of `size` bytes at `data` (16 bytes into `out`). True when the hash answered S_OK; false
// when any of the three is null / zero, the object is missing or the hash fails.
bool HashBufferMd5(const void* data, DWORD size, BYTE* out);
// MD5 (16 bytes) and SHA-1 (20 bytes) of a file through the hash object's digest record.
bool HashFileMd5Sha1(const char16_t* path, BYTE* md5, BYTE* sha1);
// The digest record read of HashFileMd5Sha1 with an existing hash object: the 66-byte record is
// zeroed with its size word 66 and accepted only when the call answered S_OK, it holds at least two
// entries, entry 1 is at least 16 bytes long at an offset below 50 and entry 2 at least 20 bytes
// at an offset below 46. True with the bytes copied; false otherwise (outputs untouched).
inline constexpr DWORD kDigestRecordSize = 66;
bool HashReadMd5Sha1Record(IBaseHash* hash, const char16_t* path, BYTE* md5, BYTE* sha1);

// True when `pattern` (UTF-8 compiled with multiline and UTF-8 options, caseless when asked)
// matches somewhere in `subject`; false when either is null, the object is missing, the pattern
// does not compile or nothing matches.
bool BaseRegexMatch(const char16_t* subject, const char16_t* pattern, bool caseless);

// The two identifier texts: 1 when source A filled `bufferA` (`sizeA` characters), else 0. When
// `bufferB` is given (kSignerTextChars characters), *filledB (when given) is cleared and set to 1
// when source B filled it.
int QueryBaseLibraryObjectPair(char16_t* bufferA, DWORD sizeA, char16_t* bufferB, DWORD* filledB);

}  // namespace pellan3
