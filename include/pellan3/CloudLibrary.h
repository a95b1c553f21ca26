// The cloud communication library's binary contract ("skycomm2.dll"): the exports the rule
// functions bind, their call forms, and the fixed-layout blocks passed through them.
// Declarations only; the library is expected to accept calls from any thread.
#pragma once

#include <cstddef>

#include "pellan3/FileInfo.h"
#include "winsim/types.h"
#include "winsim/unknown.h"

namespace pellan3 {

inline constexpr char16_t kCloudLibraryFileName[] = u"skycomm2.dll";

// Handles the library hands out; 0 means none.
using SmartCacheHandle = ULONG_PTR;
using MisKillHandle = ULONG_PTR;

// ---- Blocks ------------------------------------------------------------------------------------

// The smart-cache creation block (first argument of SmartCacheCreate), 4,308 bytes, zero except
// the fields a caller sets. Texts are zero-terminated UTF-16 and cut to their field less one unit.
struct SmartCacheCreateBlock {
  DWORD size;                     // 0: 4308
  WCHAR product[30];              // 4
  WCHAR component[30];            // 64
  DWORD maxPeSize;                // 124
  DWORD cacheExpirySeconds;       // 128
  WCHAR cachePath[260];           // 132: the cache database file
  BYTE reserved652[520];          // 652
  WCHAR whiteListPath[260];       // 1172
  BYTE reserved1692[520];         // 1692
  WCHAR popupListPath[260];       // 2212
  BYTE reserved2732[1040];        // 2732
  DWORD netTimeout;               // 3772: milliseconds
  DWORD mode;                     // 3776: 2 for a one-shot cache, else 0
  BYTE reserved3780[528];         // 3780
};
inline constexpr DWORD kSmartCacheCreateBlockSize = 4308;
static_assert(sizeof(SmartCacheCreateBlock) == kSmartCacheCreateBlockSize);
static_assert(offsetof(SmartCacheCreateBlock, product) == 4);
static_assert(offsetof(SmartCacheCreateBlock, component) == 64);
static_assert(offsetof(SmartCacheCreateBlock, maxPeSize) == 124);
static_assert(offsetof(SmartCacheCreateBlock, cacheExpirySeconds) == 128);
static_assert(offsetof(SmartCacheCreateBlock, cachePath) == 132);
static_assert(offsetof(SmartCacheCreateBlock, whiteListPath) == 1172);
static_assert(offsetof(SmartCacheCreateBlock, popupListPath) == 2212);
static_assert(offsetof(SmartCacheCreateBlock, netTimeout) == 3772);
static_assert(offsetof(SmartCacheCreateBlock, mode) == 3776);

// The in/out value the rule functions hand to SmartCacheCreate beside the block.
inline constexpr DWORD kSmartCacheCreateRuleFuncMode = 3;

// The mis-kill information block that MisKillJudgeWhiteEx fills (also the shape of the
// communication option 32): 792 bytes, its size in the first dword. The body is the library's
// own; a fresh block has the dwords at 784 and 788 at 0 and -17.
struct MisKillInfoBlock {
  DWORD size;            // 0: 792
  BYTE body[780];        // 4
  DWORD value784;        // 784
  DWORD value788;        // 788
};
inline constexpr DWORD kMisKillInfoBlockSize = 792;
inline constexpr DWORD kMisKillInfoBlockTail = 0xFFFFFFEFu;  // -17, the fresh value at 788
static_assert(sizeof(MisKillInfoBlock) == kMisKillInfoBlockSize);
// Makes `info` a fresh block: zeroes, its size first, the tail value at 788.
inline void ResetMisKillInfoBlock(MisKillInfoBlock& info) {
  info = MisKillInfoBlock{};
  info.size = kMisKillInfoBlockSize;
  info.value788 = kMisKillInfoBlockTail;
}
static_assert(offsetof(MisKillInfoBlock, value784) == 784);
static_assert(offsetof(MisKillInfoBlock, value788) == 788);

// The large-file request of SmartCacheQueryHips, in and out. The first two fields and the path
// are the caller's; the answer's layout is this project's own: `flags` bit 0x100 says `digest`
// (a 16-byte digest of the file's sampled parts) and `ratio` (a whole number) are valid.
struct LargeFileQueryBlock {
  DWORD size;            // 0: 192
  DWORD kind;            // 4: 256
  BSTR path;             // 8: the file
  DWORD flags;           // 16: out
  BYTE digest[16];       // 20: out
  LONG ratio;            // 36: out
  BYTE reserved40[152];  // 40
};
inline constexpr DWORD kLargeFileQueryBlockSize = 192;
inline constexpr DWORD kLargeFileQueryKind = 256;
inline constexpr DWORD kLargeFileAnswerDigest = 0x100;
static_assert(sizeof(LargeFileQueryBlock) == kLargeFileQueryBlockSize);

// The digest a stream-trust request carries: 16 bytes on this platform.
struct StreamTrustDigest {
  const BYTE* bytes;  // 0: the digest, `length` bytes
  DWORD length;       // 8: 16 (MD5), 20 (SHA-1) or 32 (SHA-256)
  DWORD algorithm;    // 12: kDigestMd5, kDigestSha1 or kDigestSha256 of pellan3/FileInfo.h
};
static_assert(sizeof(StreamTrustDigest) == 16);

// Request kinds of CheckStreamTrust.
inline constexpr DWORD kStreamTrustKindStream = 10;   // the stream's own digest
inline constexpr DWORD kStreamTrustKindCatalog = 11;  // a member of a system catalog

// The stream-trust request (second argument of CheckStreamTrust), 64 bytes, zero except:
//   kind 10: size, kind, the digest of the stream passed beside it;
//   kind 11: size, kind, the digest, the catalog file that lists it and the member tag (the
//     digest as upper-case hexadecimal, "%02X" per byte); the stream may be null.
struct StreamTrustRequest {
  DWORD size;                 // 0: 64
  DWORD kind;                 // 4
  StreamTrustDigest digest;   // 8
  LPCWSTR catalogPath;        // 24
  LPCWSTR memberTag;          // 32
  BYTE reserved40[24];        // 40
};
inline constexpr DWORD kStreamTrustRequestSize = 64;
static_assert(sizeof(StreamTrustRequest) == kStreamTrustRequestSize);
static_assert(offsetof(StreamTrustRequest, digest) == 8);
static_assert(offsetof(StreamTrustRequest, catalogPath) == 24);
static_assert(offsetof(StreamTrustRequest, memberTag) == 32);

// ---- Option and match kinds --------------------------------------------------------------------

// SmartSetOption id the rule functions send with a null value when they empty their caches.
inline constexpr DWORD kSmartOptionResetFileCache = 103;
// SmartSetOption id whose value is an extension text (".crx").
inline constexpr DWORD kSmartOptionQueryExtension = 105;

// SigMatch kinds.
inline constexpr DWORD kSigMatchSignerName = 1;
inline constexpr DWORD kSigMatchThumbprint = 9;  // SHA-1 of the signer certificate, hex, any case

// ---- Exports -----------------------------------------------------------------------------------
// Answers are 32-bit; "yes" is non-zero unless said otherwise.

// (block, in/out value) -> a new smart-cache handle; 0 on failure.
inline constexpr char kSmartCacheCreateExport[] = "SmartCacheCreate";
using SmartCacheCreateFunction = SmartCacheHandle (*)(const SmartCacheCreateBlock* block, DWORD* inOut);
// (handle): closes a handle from SmartCacheCreate.
inline constexpr char kSmartCacheCloseExport[] = "SmartCacheClose";
using SmartCacheCloseFunction = void (*)(SmartCacheHandle cache);
// (handle, path, out found) -> non-zero when answered; *found non-zero when the record store
// holds the file. The rule functions forward their own two arguments as path and out.
inline constexpr char kSmartIsFileInXDExport[] = "SmartIsFileInXD";
using SmartIsFileInXDFunction = DWORD (*)(SmartCacheHandle cache, LPCWSTR path, DWORD* found);
// (handle, option id, value): value is the option's own (a pointer to a 32-bit value, a text, or
// null).
inline constexpr char kSmartSetOptionExport[] = "SmartSetOption";
using SmartSetOptionFunction = void (*)(SmartCacheHandle cache, DWORD id, const void* value);
// (handle, file record) -> non-zero when the cache answered; the answer is the record's answer
// field (0 = none).
inline constexpr char kSmartCacheQueryExport[] = "SmartCacheQuery";
using SmartCacheQueryFunction = DWORD (*)(SmartCacheHandle cache, FileRecord* record);
// (handle, records, count, rule-log text, reserved 0, extension text) -> non-zero when the cloud
// answered; the answers are in the records.
inline constexpr char kSmartNetQueryEx2Export[] = "SmartNetQueryEx2";
using SmartNetQueryEx2Function = DWORD (*)(SmartCacheHandle cache, FileRecord** records, DWORD count,
                                           LPCWSTR ruleLog, DWORD reserved, LPCWSTR extension);
// (handle) -> 1: cancels a net query in flight on the handle.
inline constexpr char kSmartNetQueryCancelExport[] = "SmartNetQueryCancel";
using SmartNetQueryCancelFunction = DWORD (*)(SmartCacheHandle cache);
// (handle, 16-byte MD5, out found, context) -> non-zero when answered; *found non-zero when the
// record store holds the digest. The context is passed through untouched.
inline constexpr char kSmartIsMD5FileInXDExport[] = "SmartIsMD5FileInXD";
using SmartIsMD5FileInXDFunction = DWORD (*)(SmartCacheHandle cache, const BYTE* md5, DWORD* found,
                                             void* context);
// (handle, callback, context) -> non-zero when done: the callback is called with (context, path)
// for each file the cache keeps; each file it answers non-zero for is deleted from the cache.
inline constexpr char kSmartCacheDelFilesExport[] = "SmartCacheDelFiles";
using SmartCacheFileCallback = DWORD (*)(void* context, LPCWSTR path);
using SmartCacheDelFilesFunction = DWORD (*)(SmartCacheHandle cache, SmartCacheFileCallback callback,
                                             void* context);
// (0) -> a new mis-kill handle; 0 on failure.
inline constexpr char kMisKillCreateExport[] = "MisKillCreate";
using MisKillCreateFunction = MisKillHandle (*)(DWORD reserved);
// (handle): closes a handle from MisKillCreate.
inline constexpr char kMisKillCloseExport[] = "MisKillClose";
using MisKillCloseFunction = void (*)(MisKillHandle handle);
// (handle, path, out value, out block) -> non-zero when the file is judged white (0 otherwise);
// *value is the judgement's kind, the block its details.
inline constexpr char kMisKillJudgeWhiteExExport[] = "MisKillJudgeWhiteEx";
using MisKillJudgeWhiteExFunction = DWORD (*)(MisKillHandle handle, LPCWSTR path, DWORD* value,
                                              MisKillInfoBlock* info);
// (path) -> the file's trust state; 0 = not trusted.
inline constexpr char kGetFileTrustStateExport[] = "GetFileTrustState";
using GetFileTrustStateFunction = DWORD (*)(LPCWSTR path);
// (handle, out verdict, path, a, b) -> non-zero when answered; *verdict non-zero for a system file.
// The rule functions pass (1, 1); the process-file step (1, 0).
inline constexpr char kMisKillGetIsSystemFileNameExport[] = "MisKillGetIsSystemFileName";
using MisKillGetIsSystemFileNameFunction = DWORD (*)(MisKillHandle handle, DWORD* verdict, LPCWSTR path,
                                                     DWORD a, DWORD b);
// (handle, out value, path) -> non-zero when the file's signer is on the dangerous-file signer
// white list; *value the list's mark for it.
inline constexpr char kMisKillCheckDangerFileSignWhitListExport[] = "MisKillCheckDangerFileSignWhitList";
using MisKillCheckDangerFileSignWhitListFunction = DWORD (*)(MisKillHandle handle, DWORD* value, LPCWSTR path);
// (text, kind) -> 1 when the text is on the signature list of that kind (kSigMatch*), else 0.
inline constexpr char kSigMatchExport[] = "SigMatch";
using SigMatchFunction = DWORD (*)(LPCWSTR text, DWORD kind);
// (stream or null, request, high-level flag) -> non-zero when the content is trusted.
inline constexpr char kCheckStreamTrustExport[] = "CheckStreamTrust";
using CheckStreamTrustFunction = DWORD (*)(IUnknown* stream, const StreamTrustRequest* request, BOOL highLevel);

// ---- Further exports: the cloud binding of the engines and the controller -------------------
// Call forms the cloud binding (report/SpyQuery.h) fixes; arguments typed ULONG_PTR are the
// library's own and passed through unchanged.

// Handles of the sample upload and of the record store; 0 means none.
using SmartUploadHandle = ULONG_PTR;
using RecordStoreHandle = ULONG_PTR;

// (handle, records, count, argument, 0) -> non-zero when the cloud answered each record.
inline constexpr char kSmartNetQueryExExport[] = "SmartNetQueryEx";
using SmartNetQueryExFunction = DWORD (*)(SmartCacheHandle cache, FileRecord** records, DWORD count,
                                          ULONG_PTR argument, ULONG_PTR reserved);
// (a, b, c, 9, d) -> the library's answer (the DNS protection's address query).
inline constexpr char kSmartNetAddrQueryExport[] = "SmartNetAddrQuery";
using SmartNetAddrQueryFunction = DWORD (*)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, DWORD kind, ULONG_PTR d);
// (a, b, c, d, 0, 0) -> the library's answer (the DNS protection's hijack query).
inline constexpr char kSmartDomainHijackQueryExport[] = "SmartDomainHijackQuery";
using SmartDomainHijackQueryFunction = DWORD (*)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d,
                                                 ULONG_PTR reserved1, ULONG_PTR reserved2);
// One server address of SmartNetAddrQuery (session, records, count, 9, option text): an array of
// these. The library writes the 16-bit verdict (-1: not answered) and may set the two texts.
struct NetAddrQueryRecord {
  DWORD size;      // sizeof(NetAddrQueryRecord)
  BSTR address;
  SHORT verdict;   // -1 on the way in
  SHORT value10;
  DWORD value12;
  BSTR text16;     // null on the way in
  DWORD value20;
  BSTR text24;     // null on the way in
};
// One host of SmartDomainHijackQuery (session, records, count, comma-joined server addresses).
struct DomainHijackRecord {
  DWORD size;      // sizeof(DomainHijackRecord)
  BSTR hostName;
  BSTR addresses;  // the addresses the host resolved to, comma-joined
  SHORT value12;   // -1
  SHORT value14;   // -1
  DWORD value16;
  DWORD value20;
  DWORD value24;
  DWORD value28;
};
// (handle, value): bound, not called by this library.
inline constexpr char kSmartCachePETimeExport[] = "SmartCachePETime";
using SmartCachePETimeFunction = DWORD (*)(SmartCacheHandle cache, ULONG_PTR value);
// The upload session block handed to SmartUploadCreate: 2,084 bytes, zero except the fields
// below. Texts are zero-terminated UTF-16, cut to their field less one unit.
struct UploadSessionBlock {
  DWORD size;               // 0: 2084
  WCHAR product[260];       // 4: "zor.product"
  WCHAR combination[260];   // 524: "zor.combo"
  WCHAR version[260];       // 1044: the file version of the uploading library, as text
  BYTE reserved1564[520];   // 1564
};
inline constexpr DWORD kUploadSessionBlockSize = 2084;
static_assert(sizeof(UploadSessionBlock) == kUploadSessionBlockSize);
static_assert(offsetof(UploadSessionBlock, product) == 4);
static_assert(offsetof(UploadSessionBlock, combination) == 524);
static_assert(offsetof(UploadSessionBlock, version) == 1044);

// The block of one file's upload handed to SmartUploadWithExtInfo: 4,716 bytes, zero except the
// fields below.
struct UploadFileBlock {
  DWORD size;               // 0: 4716
  BYTE reserved4[588];      // 4
  WCHAR path[260];          // 592: the file's path
  WCHAR engineTag[32];      // 1112: "NT_%u" of the deciding engine, or empty
  BYTE reserved1176[3540];  // 1176
};
inline constexpr DWORD kUploadFileBlockSize = 4716;
static_assert(sizeof(UploadFileBlock) == kUploadFileBlockSize);
static_assert(offsetof(UploadFileBlock, path) == 592);
static_assert(offsetof(UploadFileBlock, engineTag) == 1112);

// The kind texts of an upload.
inline constexpr char16_t kUploadKindSpecimen[] = u"specimen";
inline constexpr char16_t kUploadKindScript[] = u"script";
// Progress events the library reports during an upload; event 5 carries two values.
inline constexpr DWORD kUploadEventProgress = 5;

// (session block) -> a new upload handle; 0 on failure.
inline constexpr char kSmartUploadCreateExport[] = "SmartUploadCreate";
using SmartUploadCreateFunction = SmartUploadHandle (*)(const UploadSessionBlock* settings);
// The upload progress callback the library calls during an upload, on any thread:
// (event 1-5, value 1, value 2, context) -> 0.
using SmartUploadProgressCallback = DWORD (*)(DWORD event, DWORD value1, DWORD value2, void* context);
// (upload, file block, 1, kind text, extension text, progress callback, context) -> non-zero
// when the file was sent.
inline constexpr char kSmartUploadWithExtInfoExport[] = "SmartUploadWithExtInfo";
using SmartUploadWithExtInfoFunction = DWORD (*)(SmartUploadHandle upload, const UploadFileBlock* file, DWORD one,
                                                 LPCWSTR kind, LPCWSTR extension,
                                                 SmartUploadProgressCallback progress, void* context);
// (upload) -> non-zero when a running upload was cancelled.
inline constexpr char kSmartUploadCancelExport[] = "SmartUploadCancel";
using SmartUploadCancelFunction = DWORD (*)(SmartUploadHandle upload);
// (upload): closes an upload handle.
inline constexpr char kSmartUploadCloseExport[] = "SmartUploadClose";
using SmartUploadCloseFunction = void (*)(SmartUploadHandle upload);
// (upload, milliseconds): bound, not called by this library.
inline constexpr char kSmartUploadSetNetTimeoutExport[] = "SmartUploadSetNetTimeout";
using SmartUploadSetNetTimeoutFunction = void (*)(SmartUploadHandle upload, DWORD milliseconds);
// (upload, 1, value).
inline constexpr char kSmartUploadSetOptionExport[] = "SmartUploadSetOption";
using SmartUploadSetOptionFunction = void (*)(SmartUploadHandle upload, DWORD id, const void* value);
// (upload, out error code, out second code): the reason of the session's last failed upload.
inline constexpr char kSmartUploadGetErrorExport[] = "SmartUploadGetError";
using SmartUploadGetErrorFunction = void (*)(SmartUploadHandle upload, void* a, void* b);
// (path): the file the library verifies its answers with.
inline constexpr char kSetVerifyFilePathExport[] = "SetVerifyFilePath";
using SetVerifyFilePathFunction = void (*)(LPCWSTR path);
// (id, value): a communication option; value is the option's own (a block, a 32-bit value).
inline constexpr char kSetComOptionExport[] = "SetComOption";
using SetComOptionFunction = void (*)(DWORD id, const void* value);
// (handle, 2, 0, 0) -> the handle's option value.
inline constexpr char kSmartGetOptionExport[] = "SmartGetOption";
using SmartGetOptionFunction = DWORD (*)(SmartCacheHandle cache, DWORD id, ULONG_PTR a, ULONG_PTR b);
// (handle) -> non-zero when the cache's file cache was emptied.
inline constexpr char kSmartCacheClearFileCacheExport[] = "SmartCacheClearFileCache";
using SmartCacheClearFileCacheFunction = DWORD (*)(SmartCacheHandle cache);
// (cache handle, large-file block) -> non-zero when answered; the answer is written into the block.
inline constexpr char kSmartCacheQueryHipsExport[] = "SmartCacheQueryHips";
using SmartCacheQueryHipsFunction = DWORD (*)(ULONG_PTR a, ULONG_PTR b);
// (buffer, in/out size in characters) -> non-zero with the best server's address text.
inline constexpr char kGetBestZorDnsExport[] = "GetBestZorDns";
using GetBestZorDnsFunction = DWORD (*)(LPWSTR buffer, DWORD* size);
// (buffer, size in characters) -> the library's answer.
inline constexpr char kGetIspDnsExport[] = "GetIspDns";
using GetIspDnsFunction = DWORD (*)(LPWSTR buffer, DWORD size);
// () -> the cloud servers' state: bound, not called by this library.
inline constexpr char kCheckCloudServerStateExport[] = "CheckCloudServerState";
using CheckCloudServerStateFunction = DWORD (*)();
// (handle, 16-byte MD5, out found) -> non-zero when answered; *found non-zero when the record
// store holds the digest.
inline constexpr char kSmartIsMD5InXDExport[] = "SmartIsMD5InXD";
using SmartIsMD5InXDFunction = DWORD (*)(SmartCacheHandle cache, const BYTE* md5, DWORD* found);

// The record-store record: one trusted file (or item key) going in, the library's answer coming
// back. Its texts are pointers, so it keeps its field order with pointer-sized texts and natural
// alignment; the size field holds sizeof(RecordStoreRecord). Both texts are BSTRs the caller
// frees after the call (the library may leave an answer text in the second).
struct RecordStoreRecord {
  DWORD size;          // sizeof(RecordStoreRecord)
  BSTR text;           // the file path or the item's key text
  BYTE digest[16];     // the MD5 of the item, or zero
  BYTE reserved[16];   // zero
  BSTR answerText;     // null on the way in
  DWORD reserved2;     // zero
};
static_assert(offsetof(RecordStoreRecord, text) < offsetof(RecordStoreRecord, digest));
static_assert(offsetof(RecordStoreRecord, digest) + 32 <= offsetof(RecordStoreRecord, answerText));
static_assert(offsetof(RecordStoreRecord, answerText) < offsetof(RecordStoreRecord, reserved2));

// (product, component, store file) -> a record-store handle; 0 on failure.
inline constexpr char kXDOpenExport[] = "XDOpen";
using XDOpenFunction = RecordStoreHandle (*)(LPCWSTR product, LPCWSTR component, LPCWSTR path);
// (handle): closes a record store.
inline constexpr char kXDCloseExport[] = "XDClose";
using XDCloseFunction = void (*)(RecordStoreHandle store);
// (handle, record, answer) -> 0 or 1 when added (1: it was there already); else a failure.
inline constexpr char kXDAddRecordsExExport[] = "XDAddRecordsEx";
using XDAddRecordsExFunction = DWORD (*)(RecordStoreHandle store, RecordStoreRecord* record,
                                         RecordStoreRecord* answer);
// (handle, records, count, answer) -> 0 or 1 when added; else a failure.
inline constexpr char kXDAddRecordsExport[] = "XDAddRecords";
using XDAddRecordsFunction = DWORD (*)(RecordStoreHandle store, RecordStoreRecord* records, DWORD count,
                                       RecordStoreRecord* answer);
// (handle, records, count) -> 0 when deleted; else a failure.
inline constexpr char kXDDeleteRecordsExport[] = "XDDeleteRecords";
using XDDeleteRecordsFunction = DWORD (*)(RecordStoreHandle store, RecordStoreRecord* records, DWORD count);
// The store's enumeration, bound by the record-store binding and not called by this library.
inline constexpr char kXDGetFirstExport[] = "XDGetFirst";
inline constexpr char kXDGetNextExport[] = "XDGetNext";
inline constexpr char kXDGetCountsExport[] = "XDGetCounts";
inline constexpr char kXDGetLastFlagExport[] = "XDGetLastFlag";
using XDEnumFunction = DWORD (*)(RecordStoreHandle store, RecordStoreRecord* record);

// The exports the rule functions cannot work without; the others they bind when present.
inline constexpr const char* kCloudLibraryRequiredExports[] = {
    kSmartCacheCreateExport,      kSmartCacheCloseExport,    kSmartIsFileInXDExport,
    kSmartIsMD5FileInXDExport,    kMisKillJudgeWhiteExExport, kMisKillCreateExport,
    kMisKillCloseExport,          kMisKillCheckDangerFileSignWhitListExport,
    kGetFileTrustStateExport,     kMisKillGetIsSystemFileNameExport,
    kSigMatchExport,
};
inline constexpr const char* kCloudLibraryOptionalExports[] = {
    kSmartSetOptionExport,     kSmartCacheQueryExport,    kSmartNetQueryEx2Export,
    kSmartNetQueryCancelExport, kSmartCacheDelFilesExport, kCheckStreamTrustExport,
};

}  // namespace pellan3
