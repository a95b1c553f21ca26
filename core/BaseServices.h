// Fixed-form services over the suite's base library: memory and file digests through its hash
// objects, the trace write and the stream digest through its numbered functions. Each call creates
// or fetches what it needs afresh and keeps no state: safe from any thread.
#pragma once

#include <cstdint>

#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

// Digests of a memory block into `out` (16, 20 or 32 bytes). 1 on success; 0 when the object
// cannot be created or the hash fails. BaseDigestSha256 also answers 0 when the SHA-256 object's
// capability query fails or reports a level below 65535 (nothing is hashed then).
int BaseDigestMd5(const void* data, DWORD size, BYTE* out);
int BaseDigestSha1(const void* data, DWORD size, BYTE* out);
int BaseDigestSha256(const void* data, DWORD size, BYTE* out);
// MD5 of a file (16 bytes): the file hash with flags 1, again with flags 0 when that fails.
// 1 on success, else 0.
int BaseDigestFileMd5(const char16_t* path, BYTE* out);

// Function 6 with ("DEEPSCAN", text): its answer; E_NOTIMPL (0x80004001) when it is missing.
HRESULT BaseTraceWrite(const char16_t* text);

// Function 9, the stream digest: its answer; E_FAIL when it is missing.
HRESULT BaseFunction9(void* stream, BSTR* oidText, ULONGLONG* information, std::uintptr_t provider);

}  // namespace pellan3
