// The binary contract of the suite's base and configuration libraries ("zorbase.dll",
// "zorconf.dll"): their two exports, the function table "InitLibs" fills, and the shapes of the
// numbered functions in use. Shared by the engine and the stand-in modules; plain declarations.
#pragma once

#include <cstdint>

#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

// Numbers of the base library's functions in use.
inline constexpr unsigned kBaseFunctionCompress = 1;
inline constexpr unsigned kBaseFunctionDecompress = 2;
inline constexpr unsigned kBaseFunctionDecompressStream = 4;
inline constexpr unsigned kBaseFunctionTraceWrite = 6;
inline constexpr unsigned kBaseFunctionStreamDigest = 9;
inline constexpr unsigned kBaseFunctionFileTrust = 10;

// The function table handed to "InitLibs": the caller zeroes it and sets `count` to
// kBaseFunctionSlots; the library fills up to that many entries and may lower the count.
// Function n is functions[n]. Slots are pointer-sized.
inline constexpr DWORD kBaseFunctionSlots = 256;
struct BaseFunctionTable {
  DWORD count;
  void* functions[kBaseFunctionSlots];
};

// Export "CreateObject": S_OK with a new object (one reference, the caller's) for a known interface
// identifier; E_NOINTERFACE for one the library does not know; E_POINTER for null arguments; any
// other failure code the object's creation gives. *object is null on failure.
using BaseCreateObjectEntry = HRESULT (*)(const IID* iid, void** object);
inline constexpr char kBaseCreateObjectName[] = "CreateObject";

// Export "InitLibs": fills the table; S_OK, E_POINTER for a null table.
using BaseInitLibsEntry = HRESULT (*)(BaseFunctionTable* table);
inline constexpr char kBaseInitLibsName[] = "InitLibs";

// Functions 1, 2 and 4: (destination, destination length in/out, source, source length) -> status,
// 0 on success, else a zlib-style negative status (-5 destination too small or input truncated,
// -3 corrupt input, -2 bad arguments, -4 out of memory).
// 1 compresses with zlib, 2 decompresses zlib data, 4 decompresses the LZMA "alone" format
// (5 property bytes, 8-byte little-endian decoded size, then the stream).
using BaseCodecFunction = int (*)(unsigned char* destination, unsigned long* destinationLength,
                                  const unsigned char* source, unsigned long sourceLength);

// Function 6: writes one trace line `text` for `component` ("DEEPSCAN"); S_OK when written.
using BaseTraceWriteFunction = HRESULT (*)(const char16_t* component, const char16_t* text);

// Function 9: the stream digest. (read stream over a file, out text of the digest algorithm's OID,
// out 64-bit information whose low half is the base library's digest kind, cryptographic provider
// or null) -> S_OK when the file carries an embedded signature; a failure code otherwise.
using BaseStreamDigestFunction = HRESULT (*)(void* stream, BSTR* oidText, ULONGLONG* information,
                                             std::uintptr_t provider);

// Function 10: the file trust query. (path, out level) -> non-zero when the library rates the file
// as trusted (level then 1 or more); 0 when it does not, *level 0xFFFFFFFF.
using BaseFileTrustFunction = int (*)(const char16_t* path, DWORD* level);

// The digest kinds of the base library's hash and digest objects.
inline constexpr DWORD kBaseDigestMd5 = 1;
inline constexpr DWORD kBaseDigestSha1 = 2;
inline constexpr DWORD kBaseDigestMd5Sha1Record = 3;
inline constexpr DWORD kBaseDigestSha256 = 8;

}  // namespace pellan3
