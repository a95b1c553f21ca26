// Stand-in of the suite's cloud communication library "skycomm2.dll": the exports the rule
// functions bind (pellan3/CloudLibrary.h), answering from machine settings instead of a cloud.
//
// Settings (section [skycomm2], read on every call; lists are separated by ';', paths compare
// without regard to case, "path|N" gives an entry its own out value N, default 1):
//   create = 1: 0 makes SmartCacheCreate answer 0 (and write 1 into its in/out value); it also
//     answers 0 for a null block or a size field other than 4308. Success writes 0 there;
//   miskill = 1: 0 makes MisKillCreate answer 0;
//   systemfiles: paths MisKillGetIsSystemFileName calls system files (verdict 1);
//   systemanswer = 1: 0 makes MisKillGetIsSystemFileName answer 0 (not answered);
//   white: "path|N" judged white by MisKillJudgeWhiteEx (answer 1, out value N; else 0 and 0);
//   trust: "path|N" whose GetFileTrustState is N (others 0);
//   signwhite: "path|N" on MisKillCheckDangerFileSignWhitList (answer 1, out value N);
//   signers: signer names SigMatch kind 1 matches (without regard to case);
//   thumbprints: SHA-1 thumbprints, hexadecimal, SigMatch kind 9 matches (without regard to case);
//   streamtrust: "digest|N", digests hexadecimal (any case): CheckStreamTrust kind 10 answers N
//     for a listed digest (0 for others);
//   catalogtrust: member tags CheckStreamTrust kind 11 trusts when a catalog path is given
//     (compared exactly: catalogs keep their tags in upper case);
//   xdfiles: paths SmartIsFileInXD finds; xdmd5: MD5 digests (hex) SmartIsMD5FileInXD finds;
//   cachedfiles: the paths SmartCacheDelFiles offers its callback.
//   verdicts = C:\skycomm2_verdicts.txt: the Windows path of the cloud's verdict table, one row
//     a line "<md5 hex> <level>[/<upload flag>] [<result> [<answer text>]]" ('#' starts a comment
//     line); an upload flag asks for the file: it goes into the answered record's upload flag; a
//     digest written "<md5 hex>@n" (n at least 2) gives the row that answers from the file's n-th
//     net query on (earlier queries take the digest's plain row, or stay unanswered without one);
//     the table is read again only when its size, attributes or last-write time moved, or while
//     the file was written less than two seconds before it was read;
//   netquery = 1: 0 makes SmartNetQueryEx and SmartNetQueryEx2 fail (answer 0, records alone);
//   netdelay = 0: milliseconds each net query takes; SmartNetQueryCancel on the handle ends a
//     waiting query at once, and it then fails;
//   cachequery = 1: 0 makes SmartCacheQuery answer 0 (not looked up);
//   getoption = 0: what SmartGetOption answers for an open handle;
//   bestdns, ispdns: the texts GetBestZorDns and GetIspDns answer (empty: they answer 0);
//   serverstate = 1: CheckCloudServerState's answer;
//   upload = 1, xdopen = 1: 0 makes SmartUploadCreate, XDOpen answer 0 (SmartUploadCreate also
//     answers 0 for a null block or a size field other than 2084);
//   uploadsend = 1: 0 makes every SmartUploadWithExtInfo fail (answer 0); uploadfail: paths whose
//     upload fails; uploaderror = 1: the code SmartUploadGetError gives after a failed upload;
//   uploadevents: "event,value1,value2" entries each upload reports through its progress
//     callback, in order, before it answers;
//   largefiles: "name|md5 hex|ratio" rows SmartCacheQueryHips answers (the request and answer layout
//     of pellan3::LargeFileQueryBlock, fixed by this project): flags 0x100, the digest and the
//     ratio for a path ending with the name; other well-formed requests on an open cache get
//     flags 0 (answer 1); a bad request or cache answers 0;
//   xdadd = 1: 0 makes XDAddRecords and XDAddRecordsEx refuse (answer 2);
//   addrverdicts: "address|N" entries: SmartNetAddrQuery writes verdict N into the record of that
//     server address (compared without regard to case); unlisted records keep their verdict. It
//     answers 1 for an open handle and records (0 otherwise, or with addrquery = 0);
//   SmartDomainHijackQuery answers 1 for an open handle; its records are only kept for the record.
//   Both read their records only on an open handle (the record of the last query too).
// Net queries: each record is known by the MD5 of its file (read through the machine's file
// calls and written into the record's MD5), else by the MD5 the record carries; a file of
// 104,857,600 bytes or more is known by the MD5 of its key text instead (the UTF-16 text
// "%s%llu%u%u" of its path, size and last-write time halves, low first, cut to 260 characters:
// the record store's key), so the table lists such a file under that digest. A row of the
// table answers the record (answer field 1, security level, result, the answer text into the
// answer-text field; the query fields are left alone) and the smart cache learns it; unknown records stay unanswered, and the query
// still answers 1. SmartCacheQuery answers 1 for an open handle and a record (0 otherwise) and
// fills the record only from what the cache learned; SmartCacheClearFileCache forgets it.
// Record store: XDAddRecords(Ex) keep the records' digests and texts (0 added, 1 known already,
// 2 refused: a store not open, a size other than sizeof(RecordStoreRecord), no digest and no
// text), XDAddRecordsEx also the MD5 of the file its text names; SmartIsMD5InXD and SmartIsFileInXD (and SmartIsMD5FileInXD) find what was added besides
// what the settings list; XDDeleteRecords forgets (0 removed, 1 nothing to remove); the
// enumeration exports list nothing.
// Calls on a handle that is not open answer 0 (SmartNetQueryCancel too).
// A missing export is made with winsim::test::SetModuleEntryHidden("skycomm2.dll", name, true);
// an unloadable library with winsim::test::SetModuleHidden("skycomm2.dll", true).
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe; kept
// while the module stays loaded; a reset forgets counts, last values, the learned smart cache and
// the record store, not open handles):
#pragma once

#include "pellan3/CloudLibrary.h"
#include "pellan3/ModelQuery.h"
#include "winsim/types.h"

// "Skycomm2StandinCallCount": how often the export `name` was called since the last reset.
using Skycomm2StandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kSkycomm2StandinCallCount[] = "Skycomm2StandinCallCount";
// "Skycomm2StandinResetCalls": forgets every recorded call and last value.
using Skycomm2StandinResetCallsFunction = void (*)();
inline constexpr char kSkycomm2StandinResetCalls[] = "Skycomm2StandinResetCalls";

// "Skycomm2StandinOpenHandles": handles of a kind handed out and not yet closed.
inline constexpr DWORD kSkycomm2HandleSmartCache = 0;
inline constexpr DWORD kSkycomm2HandleMisKill = 1;
inline constexpr DWORD kSkycomm2HandleUpload = 2;
inline constexpr DWORD kSkycomm2HandleRecordStore = 3;
using Skycomm2StandinOpenHandlesFunction = unsigned (*)(DWORD kind);
inline constexpr char kSkycomm2StandinOpenHandles[] = "Skycomm2StandinOpenHandles";

// "Skycomm2StandinLastPath": copies the path of the last call of export `name` that took one (at
// most size - 1 characters and a terminator); answers its full length, 0 when none was recorded.
using Skycomm2StandinLastPathFunction = DWORD (*)(const char* name, LPWSTR buffer, DWORD size);
inline constexpr char kSkycomm2StandinLastPath[] = "Skycomm2StandinLastPath";

// "Skycomm2StandinLastCreate": the block and the in value of the last SmartCacheCreate with a
// block; FALSE when there was none since the reset.
using Skycomm2StandinLastCreateFunction = BOOL (*)(pellan3::SmartCacheCreateBlock* block, DWORD* inValue);
inline constexpr char kSkycomm2StandinLastCreate[] = "Skycomm2StandinLastCreate";

// What the last call of an export with plain number arguments passed.
struct Skycomm2StandinValues {
  ULONG_PTR values[5];
  DWORD count;
};
// "Skycomm2StandinLastValues": the arguments of the last call of `name`, for SmartSetOption
// (cache, id, value), MisKillGetIsSystemFileName (handle, a, b), SigMatch (kind) and
// SmartIsMD5FileInXD (cache, context), SetComOption (id, value pointer, the first dword at it),
// SmartNetQueryEx2 (cache, count, reserved), SmartNetQueryEx (cache, count, argument, reserved),
// SmartNetAddrQuery (a, b, c, kind, d), SmartGetOption (cache, id, a, b), the upload exports and
// the record-store exports (their handle first); FALSE when it was not called since the reset.
using Skycomm2StandinLastValuesFunction = BOOL (*)(const char* name, Skycomm2StandinValues* values);
inline constexpr char kSkycomm2StandinLastValues[] = "Skycomm2StandinLastValues";

// What the last CheckStreamTrust was asked.
struct Skycomm2StandinStreamTrust {
  DWORD size;         // the request's size field
  DWORD kind;
  DWORD algorithm;
  DWORD digestLength;
  BYTE digest[32];    // the first min(length, 32) bytes
  WCHAR catalogPath[MAX_PATH];
  WCHAR memberTag[2 * 32 + 1];
  BOOL highLevel;
  BOOL hadStream;
};
// "Skycomm2StandinLastStreamTrust": FALSE when CheckStreamTrust was not called with a request
// since the reset.
using Skycomm2StandinLastStreamTrustFunction = BOOL (*)(Skycomm2StandinStreamTrust* seen);
inline constexpr char kSkycomm2StandinLastStreamTrust[] = "Skycomm2StandinLastStreamTrust";

// What the last net query (SmartNetQueryEx2 or SmartNetQueryEx) was asked.
struct Skycomm2StandinNetQuery {
  ULONG_PTR cache;
  DWORD count;
  BOOL hadRuleLog;
  WCHAR ruleLog[MAX_PATH];
  BOOL hadExtension;
  WCHAR extension[MAX_PATH];
  WCHAR exportName[32];
};
// One SmartUploadWithExtInfo on an open session, as it was handed in.
struct Skycomm2StandinUpload {
  ULONG_PTR session;
  DWORD one;                       // the third argument
  pellan3::UploadFileBlock block;  // the file block's bytes
  WCHAR kind[16];
  WCHAR extension[2048];           // cut to 2047 characters
  DWORD extensionLength;           // the full length
  BOOL succeeded;                  // what the upload answered
};
// "Skycomm2StandinUploadCount": uploads on open sessions since the reset.
using Skycomm2StandinUploadCountFunction = DWORD (*)();
inline constexpr char kSkycomm2StandinUploadCount[] = "Skycomm2StandinUploadCount";
// "Skycomm2StandinUploadAt": the upload `index` (0 the first); FALSE past the last.
using Skycomm2StandinUploadAtFunction = BOOL (*)(DWORD index, Skycomm2StandinUpload* seen);
inline constexpr char kSkycomm2StandinUploadAt[] = "Skycomm2StandinUploadAt";
// "Skycomm2StandinLastSession": the block of the last accepted SmartUploadCreate; FALSE when none.
using Skycomm2StandinLastSessionFunction = BOOL (*)(pellan3::UploadSessionBlock* block);
inline constexpr char kSkycomm2StandinLastSession[] = "Skycomm2StandinLastSession";

// "Skycomm2StandinLastNetQuery": FALSE when no net query was asked since the reset.
using Skycomm2StandinLastNetQueryFunction = BOOL (*)(Skycomm2StandinNetQuery* seen);
inline constexpr char kSkycomm2StandinLastNetQuery[] = "Skycomm2StandinLastNetQuery";

// What the last SmartNetAddrQuery was asked.
struct Skycomm2StandinAddrQuery {
  DWORD count;
  WCHAR option[64];       // the option text ("qv:N" or empty)
  WCHAR addresses[1024];  // the records' addresses, comma-joined
};
// "Skycomm2StandinLastAddrQuery": FALSE when none was asked since the reset.
using Skycomm2StandinLastAddrQueryFunction = BOOL (*)(Skycomm2StandinAddrQuery* seen);
inline constexpr char kSkycomm2StandinLastAddrQuery[] = "Skycomm2StandinLastAddrQuery";

// What the last SmartDomainHijackQuery was asked.
struct Skycomm2StandinHijackQuery {
  DWORD count;
  WCHAR hosts[1024];    // "host=addresses" per record, joined by ';'
  WCHAR servers[1024];  // the comma-joined server addresses
};
// "Skycomm2StandinLastHijackQuery": FALSE when none was asked since the reset.
using Skycomm2StandinLastHijackQueryFunction = BOOL (*)(Skycomm2StandinHijackQuery* seen);
inline constexpr char kSkycomm2StandinLastHijackQuery[] = "Skycomm2StandinLastHijackQuery";

// ---- The communication client ("CreateZorCommXClient", pellan3/ModelQuery.h) ----
// Send unpacks the request (a big-endian length, then zlib data) and records its text; Receive
// answers it packed the same way: the file named by setting "vyxreply" (default
// C:\skycomm2_vyx_reply.txt) as the whole answer text when it exists, else "errno=0\r\n" and one
// line "sample_<i>=<md5>=<level>=<value>=<first>=<second>\r\n" per requested sample whose MD5 the
// table "vyxverdicts" (default C:\skycomm2_vyx.txt; lines "<md5> <level> <value> <first>
// [<second>]") lists. SetCallback starts a thread that hands the text of the file named by
// "vyxserverconfig" (default C:\skycomm2_vyx_config.txt; none: no thread) to the callback twice
// as kind 1; Release waits for it. Switches (1 = works): vyxcreate, vyxconfigure, vyxoption,
// vyxsend, vyxreceive. The record survives a reset of the other records.
using Skycomm2StandinVyxRequestCountFunction = DWORD (*)();
inline constexpr char kSkycomm2StandinVyxRequestCount[] = "Skycomm2StandinVyxRequestCount";
// The unpacked request `index` into buffer (up to capacity bytes): its full length; 0 past the last.
using Skycomm2StandinVyxRequestFunction = DWORD (*)(DWORD index, char* buffer, DWORD capacity);
inline constexpr char kSkycomm2StandinVyxRequest[] = "Skycomm2StandinVyxRequest";
using Skycomm2StandinVyxConfigFunction = BOOL (*)(pellan3::CommConfigBlock* block);
inline constexpr char kSkycomm2StandinVyxConfig[] = "Skycomm2StandinVyxConfig";
using Skycomm2StandinVyxQueryUrlFunction = DWORD (*)(char16_t* buffer, DWORD capacity);
inline constexpr char kSkycomm2StandinVyxQueryUrl[] = "Skycomm2StandinVyxQueryUrl";
using Skycomm2StandinVyxCancelsFunction = DWORD (*)();
inline constexpr char kSkycomm2StandinVyxCancels[] = "Skycomm2StandinVyxCancels";
using Skycomm2StandinVyxLiveClientsFunction = DWORD (*)();
inline constexpr char kSkycomm2StandinVyxLiveClients[] = "Skycomm2StandinVyxLiveClients";
