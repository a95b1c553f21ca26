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
//   streamtrust: digests, hexadecimal, CheckStreamTrust kind 10 trusts (any case);
//   catalogtrust: member tags CheckStreamTrust kind 11 trusts when a catalog path is given
//     (compared exactly: catalogs keep their tags in upper case);
//   xdfiles: paths SmartIsFileInXD finds; xdmd5: MD5 digests (hex) SmartIsMD5FileInXD finds;
//   cachedfiles: the paths SmartCacheDelFiles offers its callback.
// Calls on a handle that is not open answer 0 (SmartNetQueryCancel too). SmartCacheQuery and
// SmartNetQueryEx2 answer 0 and leave the records alone: this library holds no cloud verdicts.
// A missing export is made with winsim::test::SetModuleEntryHidden("skycomm2.dll", name, true);
// an unloadable library with winsim::test::SetModuleHidden("skycomm2.dll", true).
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe; kept
// while the module stays loaded; a reset forgets counts and last values, not open handles):
#pragma once

#include "pellan3/CloudLibrary.h"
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
// SmartIsMD5FileInXD (cache, context); FALSE when it was not called since the reset.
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
