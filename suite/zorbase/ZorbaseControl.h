// Test control of the base-library stand-ins ("zorbase.dll", and "zorconf.dll" which shares it):
// exported C functions a test looks up with GetProcAddress on the loaded module. They switch the
// stand-in's failure modes and read back what it recorded (calls, trace lines, statistics
// records). Every function is safe from any thread; the state is the module's own.
//
// Formats the stand-in uses: function 1/2 are zlib compress2 (level 6)/uncompress; function 4
// decodes the LZMA "alone" format through liblzma; the regular-expression object uses std::regex
// (ECMAScript grammar) over UTF-8 bytes; file trust rates a file trusted when it is a regular host
// file that only root or the stand-in file's owner can write, in a folder only they can write.
#pragma once

#include "winsim/guid.h"
#include "winsim/types.h"

extern "C" {
// Clears every switch and record.
using StandinResetFn = void (*)();
// Creation of objects of `iid` fails with `hr` (S_OK clears the switch).
using StandinSetObjectFailureFn = void (*)(const GUID* iid, HRESULT hr);
// The count "InitLibs" hands back (above 256: the full table).
using StandinSetFunctionCountFn = void (*)(DWORD count);
// Leaves function `index` null in the table (isNull 0 restores it).
using StandinSetFunctionNullFn = void (*)(DWORD index, int isNull);
// The level the SHA-256 object's capability query reports (default 65535).
using StandinSetSha256LevelFn = void (*)(DWORD level);
// Status word the file-information object reports for `kind` (any file); clear with
// StandinReset. Without one, kind 4 reports 0x2000 for a trusted file and 0 otherwise.
using StandinSetStatusWordFn = void (*)(DWORD kind, DWORD word);
// Signer objects (slot 22 of the file-information object), the same for every file: a signer
// exists at `index` once a test set anything for it. Its state word (slot 3) is `state`; its text
// of `selector` (slot 6; a null text removes it) and its time of `selector` (slot 5, a FILETIME
// value; 0 when unset, selectors above 2 answer E_INVALIDARG). Texts not set answer FALSE.
// Without any signer set, slot 22 answers E_FAIL for an open file.
using StandinSetSignerStateFn = void (*)(DWORD index, DWORD state);
using StandinSetSignerTextFn = void (*)(DWORD index, DWORD selector, const char16_t* text);
using StandinSetSignerTimeFn = void (*)(DWORD index, DWORD selector, ULONGLONG time);
// Signature operations that raise a C++ exception instead of answering (the library faulting on
// a damaged file): a mix of these bits; 0 clears.
enum : DWORD { kSignatureFaultStatus = 1, kSignatureFaultSigner = 2 };
using StandinSetSignatureFaultFn = void (*)(DWORD which);
// Digest records (hash slot 5) get this entry count and these entries (16-bit offset and length
// of each) instead of the stand-in's own 2 / (16, 16) / (32, 20); the digest bytes still go to 16
// and 32. A count of 0 restores the stand-in's layout.
using StandinSetDigestRecordEntriesFn = void (*)(DWORD count, WORD offset1, WORD length1, WORD offset2,
                                                 WORD length2);
// File hashes asked with flags 1 fail (the caller's retry with flags 0 then works).
using StandinFailFileHashWithFlagFn = void (*)(int fail);
// Number of calls of an export or operation ("CreateObject", "InitLibs", "Function6",
// "HashBuffer", "HashFile", "QueryCapability", "StatInit", "StatRecord", "StatFlush", ...).
using StandinCallCountFn = long (*)(const char* name);
// Trace lines written through function 6, oldest first: the text into `buffer` (capacity in
// units, terminated), the answer its full length; -1 when there is no such line.
using StandinTraceLineFn = int (*)(int index, char16_t* buffer, int capacity);
using StandinTraceComponentFn = int (*)(int index, char16_t* buffer, int capacity);
using StandinTraceCountFn = int (*)();
// Statistics records taken by reporter objects (Record), in order; same shape as the trace.
using StandinStatRecordFn = int (*)(int index, char16_t* buffer, int capacity);
using StandinStatRecordCountFn = int (*)();
// The product block of the last reporter Init (2,068 bytes into `out`); 0 when none came.
using StandinStatBlockFn = int (*)(BYTE* out);
// Objects alive (created and not yet released to zero).
using StandinLiveObjectsFn = long (*)();
}
