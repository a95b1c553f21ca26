// Objects the suite's base library hands out through "CreateObject": their interface identifiers
// and operation tables. Slots count from 0 with the three IUnknown operations first; each
// interface notes its slot numbers. Thread-safety: each object may be used from any thread, but
// one object is not to be shared between threads unless its comment says so.
#pragma once

#include "winsim/guid.h"
#include "winsim/unknown.h"

namespace pellan3 {

// Hash object (MD5, SHA-1, file MD5). Kinds: kBaseDigest* of BaseLibraryAbi.h.
inline constexpr IID IID_BaseHash = {0xED6E1482, 0xD92A, 0x418A,
                                     {0xB9, 0x10, 0x77, 0x5B, 0x9E, 0xEE, 0x04, 0xC0}};
// SHA-256 hash object: the hash object's slots plus a capability query.
inline constexpr IID IID_BaseSha256Hash = {0xCDAFC7FD, 0x61E0, 0x40EF,
                                           {0x97, 0x15, 0xB5, 0x10, 0x97, 0xA1, 0x3A, 0x28}};
// Authenticode (catalog) hash object, IBaseAuthenticodeHash.
inline constexpr IID IID_BaseDigest = {0x4B629477, 0xEF03, 0x418B,
                                       {0x8A, 0x56, 0x7C, 0x63, 0x1D, 0x69, 0x17, 0xCC}};
// Streaming digest object, IBaseDigest.
inline constexpr IID IID_BaseStreamDigest = {0x4D162886, 0x7E53, 0x441B,
                                             {0x94, 0x03, 0x2F, 0xA4, 0xD1, 0x52, 0x83, 0x00}};
// Statistics reporter.
inline constexpr IID IID_BaseStatReporter = {0x51EB7516, 0x13A7, 0x4C7F,
                                             {0xA5, 0x78, 0x8B, 0xCD, 0x62, 0x95, 0xFA, 0xCC}};
// File-information object.
inline constexpr IID IID_BaseFileInfo = {0x6066F80A, 0x4B6D, 0x4D49,
                                         {0xB5, 0xDC, 0xDB, 0x9D, 0x1D, 0xD0, 0x72, 0x53}};
// Regular-expression object.
inline constexpr IID IID_BaseRegex = {0xB6B4A2D7, 0x2F27, 0x4DA8,
                                      {0x8B, 0x13, 0xAF, 0xF6, 0xA5, 0xF8, 0xF3, 0x80}};
// Identifier sources A and B.
inline constexpr IID IID_BaseIdentifierA = {0x5A3479B1, 0x5FDD, 0x438F,
                                            {0x9D, 0xC5, 0x99, 0x1F, 0x34, 0xC3, 0xEE, 0xB1}};
inline constexpr IID IID_BaseIdentifierB = {0x88D6FFD4, 0x88B6, 0x4943,
                                            {0xAF, 0x29, 0xC5, 0xCA, 0x67, 0xBA, 0xFC, 0xD1}};

// Hash object, slots 3-6.
struct IBaseHash : IUnknown {
  // 3: digest of a memory block into `out` (outSize at least the digest's size: 16 MD5, 20 SHA-1,
  // 32 SHA-256). S_OK; E_POINTER for null data with a non-zero size or a null out; E_INVALIDARG
  // for an unknown kind; 0x8007007A when outSize is too small.
  virtual HRESULT HashBuffer(const void* data, DWORD size, DWORD kind, DWORD reserved, BYTE* out,
                             DWORD outSize) = 0;
  // 4: digest of a file by path. `flags` 1 reads the file with WOW64 redirection left as the
  // thread has it, 0 the same (kept for the callers' retry). Codes as HashBuffer, plus
  // HRESULT_FROM_WIN32 of the open or read error.
  virtual HRESULT HashFile(const char16_t* path, DWORD kind, DWORD reserved, BYTE* out, DWORD outSize,
                           DWORD flags) = 0;
  // 5: digest record of a file (kind kBaseDigestMd5Sha1Record): the 66-byte record whose first
  // word the caller set to 66; it receives the entry count 2, entry 1 (offset, length 16) and
  // entry 2 (offset, length 20) with the MD5 and SHA-1 bytes after them. S_OK; E_INVALIDARG for
  // another kind or a record whose size word is not 66.
  virtual HRESULT HashFileRecord(const char16_t* path, DWORD kind, DWORD reserved, BYTE* record,
                                 DWORD flags) = 0;
  // 6: digest of an open file handle (read from its start; the handle stays the caller's);
  // *outSize in: capacity, out: digest size. Codes as HashFile.
  virtual HRESULT HashHandle(HANDLE file, DWORD kind, DWORD reserved, BYTE* out, DWORD* outSize,
                             DWORD fromAccessLibrary) = 0;
};

// The answer of the SHA-256 object's capability query: word 2 is the capability level; the
// object digests SHA-256 when it is at least kSha256CapabilityLevel.
struct BaseHashCapability {
  DWORD size;  // 16
  DWORD kind;
  DWORD level;
  DWORD reserved;
};
inline constexpr DWORD kSha256CapabilityLevel = 65535;

// SHA-256 object: slots 3-6 as IBaseHash, 7 the capability query.
struct IBaseSha256Hash : IBaseHash {
  // 7: capabilities for `kind` (2 asks for the digest capability). S_OK with *answer filled;
  // E_POINTER for null.
  virtual HRESULT QueryCapability(DWORD kind, BaseHashCapability* answer) = 0;
};

// Streaming digest object, slots 3-5.
struct IBaseDigest : IUnknown {
  // 3: starts a digest of `kind` (1 MD5, 2 SHA-1, 8 SHA-256). S_OK; E_INVALIDARG for another kind.
  virtual HRESULT Begin(DWORD kind, DWORD reserved) = 0;
  // 4: adds bytes. S_OK; E_UNEXPECTED before Begin; E_POINTER for null data with a size.
  virtual HRESULT Update(const void* data, DWORD size) = 0;
  // 5: finishes into `out`; *size in: capacity, out: digest size. S_OK; 0x8007007A when too
  // small (*size the size needed); E_UNEXPECTED before Begin. The object may begin again.
  virtual HRESULT Finish(BYTE* out, DWORD* size) = 0;
};

// Authenticode hash object, slots 3-5: the hash under which a signed catalog lists a file, fed
// the whole file in order. For a PE image the checksum field, the certificate-table directory
// entry and the certificate table are left out, and an unsigned image is padded with zeros to a
// multiple of 8 bytes; any other content is not hashed.
struct IBaseAuthenticodeHash : IUnknown {
  // 3: starts a hash with the digest kind (kBaseDigest*: 1, 2 or 8; as two 32-bit halves, low
  // first) for a file of the given size (two halves, low first). S_OK; E_INVALIDARG for another
  // kind.
  virtual HRESULT Begin(DWORD kindLow, DWORD kindHigh, DWORD sizeLow, DWORD sizeHigh) = 0;
  // 4: the next bytes of the file. S_OK; E_UNEXPECTED before Begin or past the size Begin gave;
  // E_POINTER for null data with a size; 0x800B0003 (TRUST_E_SUBJECT_FORM_UNKNOWN) once the
  // content shows it is not a PE image (the hash is then unusable).
  virtual HRESULT Update(const void* data, DWORD size) = 0;
  // 5: finishes into `out`; *size in: capacity, out: digest size. S_OK; 0x8007007A when too
  // small (*size the size needed); E_UNEXPECTED before Begin, before all the bytes of the size
  // came, or for content that is not a PE image.
  virtual HRESULT Finish(BYTE* out, DWORD* size) = 0;
};
inline constexpr HRESULT kTrustSubjectFormUnknown = MakeHresult(0x800B0003u);

// Statistics reporter, slots 3-7. Record and Flush are safe from several threads at once.
inline constexpr DWORD kStatProductBlockSize = 2068;
struct IBaseStatReporter : IUnknown {
  // 3: initialisation with the 2,068-byte product block (word 0 = 2068). S_OK; E_INVALIDARG for a
  // null block or a wrong size word.
  virtual HRESULT Init(const BYTE* productBlock) = 0;
  // 4, 5: not used by the engine; E_NOTIMPL.
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  // 6: queues one statistics record. S_OK; E_UNEXPECTED before Init; E_POINTER for null.
  virtual HRESULT Record(const char16_t* text) = 0;
  // 7: sends what is queued. S_OK.
  virtual HRESULT Flush() = 0;
};

// Fixed file version record, laid out as the system's 52-byte VS_FIXEDFILEINFO.
struct BaseFixedFileInfo {
  DWORD signature;  // 0xFEEF04BD
  DWORD structVersion;
  DWORD fileVersionMS;
  DWORD fileVersionLS;
  DWORD productVersionMS;
  DWORD productVersionLS;
  DWORD fileFlagsMask;
  DWORD fileFlags;
  DWORD fileOS;
  DWORD fileType;
  DWORD fileSubtype;
  DWORD fileDateMS;
  DWORD fileDateLS;
};
static_assert(sizeof(BaseFixedFileInfo) == 52);

// Version-information object (from the file-information object's slot 15), slots 3-4.
struct IBaseVersionInfo : IUnknown {
  // 3: fills the fixed version record. Non-zero on success; 0 when the file has no version.
  virtual BOOL GetFixedVersion(BaseFixedFileInfo* out) = 0;
  // 4: the version text `id` (1 company, 2 description, 3 file version, 4 internal name,
  // 7 original file name, 9 product name) into `buffer` (capacity in characters, always
  // terminated). Non-zero when found.
  virtual BOOL GetText(DWORD id, char16_t* buffer, DWORD capacity) = 0;
};

// Signer object (from the file-information object's slot 22), slots 3-6.
struct IBaseSigner : IUnknown {
  // 3: the signer's state word for `selector` (0).
  virtual DWORD GetState(DWORD selector) = 0;
  // 4: reserved; 0.
  virtual DWORD Reserved4() = 0;
  // 5: a time of the signer (selector 0-2) as a FILETIME value. S_OK; E_INVALIDARG.
  virtual HRESULT GetTime(DWORD selector, ULONGLONG* time) = 0;
  // 6: a text of the signer (selector 0, 3, 4, 7) into a buffer of `capacity` characters.
  // Non-zero when found.
  virtual BOOL GetText(DWORD selector, char16_t* buffer, DWORD capacity) = 0;
};

// Signature status words (file-information object slot 21) by kind, and the nibbles the engine
// reads: kind 4 bits 12-15 (2 or 3: signed by a trusted maker), kind 3 bits 8-11 (3), kind 5
// bits 16-19 (3).
inline constexpr DWORD kFileStatusKindCatalog = 3;
inline constexpr DWORD kFileStatusKindMaker = 4;
inline constexpr DWORD kFileStatusKindSystem = 5;

// Image flag bit of a 64-bit image (file-information object slot 4).
inline constexpr DWORD kFileImage64 = 2;

// File-information object, slots 3-22 (slots not listed answer E_NOTIMPL / 0).
struct IBaseFileInfo : IUnknown {
  // 3: opens the file at `path` (flags 0 or 1). Non-zero when open; 0 when it does not exist or
  // cannot be read. Opening again closes the previous file.
  virtual BOOL Open(const char16_t* path, DWORD flags) = 0;
  // 4: image flags of the open file (kFileImage64); 0 when not a PE image or nothing is open.
  virtual DWORD GetImageFlags() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  // 7: closes the open file (nothing when none).
  virtual void Close() = 0;
  // 8: a file check: non-zero when the open file is an executable image (it starts with "MZ"); 0
  //    for any other file and when none is open.
  virtual DWORD CheckFile() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  virtual HRESULT Reserved14() = 0;
  // 15: the version-information object of the open file (one reference, the caller's).
  // S_OK; E_UNEXPECTED when nothing is open; E_POINTER for null.
  virtual HRESULT GetVersionInfo(IBaseVersionInfo** out) = 0;
  virtual HRESULT Reserved16() = 0;
  virtual HRESULT Reserved17() = 0;
  virtual HRESULT Reserved18() = 0;
  virtual HRESULT Reserved19() = 0;
  virtual HRESULT Reserved20() = 0;
  // 21: the signature status word of `kind` (kFileStatusKind*; other kinds, such as 0x81, give
  // the combined word). Non-zero when read; 0 when nothing is open.
  virtual BOOL GetSignatureStatus(DWORD kind, DWORD* word) = 0;
  // 22: the signer object `index` (one reference, the caller's). S_OK; E_FAIL when the file has
  // no such signer; E_UNEXPECTED when nothing is open.
  virtual HRESULT GetSigner(IBaseSigner** out, DWORD index) = 0;
};

// Regular-expression object, slots 3-4 (PCRE-style calls over UTF-8 texts).
inline constexpr DWORD kRegexCaseless = 0x1;
inline constexpr DWORD kRegexMultiline = 0x2;
inline constexpr DWORD kRegexUtf8 = 0x800;
struct IBaseRegex : IUnknown {
  // 3: compiles `pattern` (zero-terminated UTF-8) with kRegex* options. 0 on success; otherwise a
  // non-zero error with *errorText (when given) a static message and *errorOffset (when given) 0.
  virtual int Compile(const char* pattern, DWORD options, const char** errorText, int* errorOffset,
                      const void* reserved) = 0;
  // 4: matches the compiled pattern against `subject` (length bytes) from `start`. The number of
  // captured pairs + 1 (at least 1) on a match, with byte offsets in `vector` (pairs); -1 when it
  // does not match; -2 when nothing is compiled or an argument is bad.
  virtual int Match(const char* subject, int length, int start, DWORD options, int* vector,
                    int vectorCount, const void* reserved) = 0;
};

// Identifier sources A and B, slot 3: fills `buffer` (capacity in characters, always
// terminated) with the source's identifier text. S_OK; E_POINTER; 0x8007007A when too small.
struct IBaseIdentifierSource : IUnknown {
  virtual HRESULT GetText(char16_t* buffer, DWORD capacity) = 0;
};

}  // namespace pellan3
