// The cloud model query: the client interface a host gets from the library's table (IVyxScan2),
// the sample record it fills, the communication client of "skycomm2.dll" that carries the
// requests ("CreateZorCommXClient"), its configuration block and callback, and the 68-byte
// feature table of the model feature library "zorvyx.dll" ("TarnFeaturesInitialize").
// One client serves one query at a time; the communication library calls the callback on a
// thread of its own.
#pragma once

#include <cstddef>

#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

// ---- The sample record ---------------------------------------------------------------------

inline constexpr DWORD kVyxSourceBuffer = 0x1;    // content in memory: `content`, `size`
inline constexpr DWORD kVyxSourceFeatures = 0x2;  // feature data prepared: `features`, `featureLength`
inline constexpr DWORD kVyxSourceDigest = 0x4;    // feature digest computed: `digest`, `digestLength` (16)
inline constexpr DWORD kVyxSourceObject = 0x8;    // content reached through the object at `content`

inline constexpr DWORD kVyxStatusNotSent = 0x1;
inline constexpr DWORD kVyxStatusFeaturesFailed = 0x2;
inline constexpr DWORD kVyxStatusDigestFailed = 0x4;

// One file of a model query (fields in their fixed order, pointer-sized pointers).
struct VyxSampleRecord {
  DWORD recordSize;        // sizeof(VyxSampleRecord), set by the caller
  DWORD sources;           // kVyxSource* bits; none: the feature library reads `path`
  DWORD size;              // the file's or buffer's size; sent as field 2
  BYTE level;              // answer
  BYTE subLevel;           // answer
  WORD unused14;
  void* content;           // buffer (bit 1) or object (bit 8)
  const BYTE* features;    // bit 2
  DWORD featureLength;
  const BYTE* digest;      // bit 4
  DWORD digestLength;      // must be 16
  WORD value;              // answer
  WORD unused38;
  DWORD status;            // kVyxStatus* bits, only ever set by the query
  BYTE md5[16];            // sent as field 0; answers are matched by it
  BYTE sha1[20];           // sent as field 9
  LPCWSTR path;            // required
  BSTR secondText;         // answer
  BSTR firstText;          // answer
  LPCWSTR lastField;       // sent as the last field (may be null)
  BSTR thirdText;          // answer
  DWORD unused100;
};

// One entry of the extra-digest array beside the records.
struct VyxExtraDigest {
  DWORD present;
  BYTE sha256[32];
};
static_assert(sizeof(VyxExtraDigest) == 36);

// ---- The client -----------------------------------------------------------------------------

inline constexpr DWORD kVyxOptionQueryUrl = 1;
inline constexpr DWORD kVyxOptionProduct = 2;
inline constexpr DWORD kVyxOptionCombo = 3;
inline constexpr DWORD kVyxOptionSwitch = 4;     // a decimal text
inline constexpr DWORD kVyxOptionTimeout = 5;    // a pointer to a DWORD, not a text
inline constexpr DWORD kVyxOptionConfUrl1 = 6;
inline constexpr DWORD kVyxOptionConfUrl2 = 7;
inline constexpr DWORD kVyxOptionMachineId = 0;  // stored; replaces the machine id at the next query
inline constexpr DWORD kVyxOptionSecondMachineValue = 1000;

// Last errors.
inline constexpr LONG kVyxErrorNoClient = 1;
inline constexpr LONG kVyxErrorSend = 2;
inline constexpr LONG kVyxErrorConfigure = 3;
inline constexpr LONG kVyxErrorAnswer = 4;

struct IVyxScan2 {
  virtual BOOL IsReady() = 0;                                                                   // 0
  virtual DWORD Init(LPCWSTR featureLibraryFolder) = 0;                                        // 1: 1 or 0
  virtual bool Query(VyxSampleRecord* records, DWORD count, LPCWSTR appExt, BOOL copy) = 0;    // 2
  virtual DWORD Reserved3(DWORD, DWORD, DWORD, DWORD) = 0;                                     // 3: 0
  virtual DWORD Reserved4() = 0;                                                               // 4: 0
  virtual DWORD Reserved5() = 0;                                                               // 5: 0
  virtual DWORD Cancel() = 0;                                                                  // 6: 0
  virtual LONG* GetLastError(LONG* out) = 0;                                                   // 7
  virtual void SetOption(DWORD id, LPCWSTR text) = 0;                                          // 8
  virtual LPCWSTR GetOption(DWORD id) = 0;                                                     // 9
  virtual void Release() = 0;                                                                  // 10
  virtual DWORD Reserved11() = 0;                                                              // 11: 1
  virtual ~IVyxScan2() = default;                                                              // 12
};

// ---- The communication client of skycomm2.dll ----------------------------------------------------

inline constexpr char kCreateZorCommXClientExport[] = "CreateZorCommXClient";
inline constexpr DWORD kCommOptionQueryUrl = 2;
inline constexpr DWORD kServerConfigKind = 1;

// The configuration block (1,144 bytes; texts zero-terminated and cut to their field).
struct CommConfigBlock {
  DWORD size;                 // 0: 1144
  WCHAR product[16];          // 4
  WCHAR combo[16];            // 36
  WCHAR version[16];          // 68
  WCHAR confUrl1[256];        // 100
  WCHAR confUrl2[256];        // 612
  DWORD constant1124;         // 2
  DWORD constant1128;         // 3
  DWORD constant1132;         // 2
  DWORD timeoutMs;            // 1136
  DWORD switchOn;             // 1140
};
static_assert(sizeof(CommConfigBlock) == 1144);
static_assert(offsetof(CommConfigBlock, confUrl1) == 100);
static_assert(offsetof(CommConfigBlock, confUrl2) == 612);
static_assert(offsetof(CommConfigBlock, timeoutMs) == 1136);

// The server configuration sink: (kind, length in units, text not necessarily terminated) -> 0.
struct IZorCommXCallback {
  virtual LONG OnConfig(DWORD kind, DWORD length, LPCWSTR text) = 0;
};

// Statuses: negative is a failure.
struct IZorCommXClient {
  virtual void Release() = 0;                                              // 0
  virtual LONG Configure(const CommConfigBlock* block) = 0;                // 1
  virtual LONG SetCallback(IZorCommXCallback* callback) = 0;               // 2
  virtual LONG SetOption(DWORD id, LPCWSTR text) = 0;                      // 3
  virtual LONG Reserved4() = 0;                                            // 4
  virtual LONG Reserved5() = 0;                                            // 5
  virtual LONG Send(const BYTE* bytes, DWORD length) = 0;                  // 6
  virtual LONG Reserved7() = 0;                                            // 7
  virtual LONG Receive(BYTE* buffer, DWORD* size) = 0;                     // 8: size in/out
  virtual LONG Cancel() = 0;                                               // 9
};
using CreateZorCommXClientFn = IZorCommXClient* (*)();

// ---- The model feature library zorvyx.dll -------------------------------------------------------

inline constexpr char16_t kVyxFeatureLibraryFileName[] = u"zorvyx.dll";
using VyxHandle = ULONG_PTR;
// Seventeen pointer-sized entries; entry 0 is the table's size, set before the call.
struct VyxFeatureTable {
  ULONG_PTR size;
  VyxHandle (*create)();                                                                   // 1
  void (*destroy)(VyxHandle);                                                              // 2
  DWORD (*number2)(VyxHandle);                                                             // 3
  void* unused4;
  LONG (*featuresFromFile)(VyxHandle, LPCWSTR path, BYTE** data, DWORD* length);           // 5
  LONG (*featuresFromBuffer)(VyxHandle, const BYTE* buffer, DWORD size, BYTE** data, DWORD* length);  // 6
  DWORD (*number1)(VyxHandle);                                                             // 7
  void* unused8;
  LONG (*digestFromFile)(VyxHandle, LPCWSTR path, BYTE* digest);                           // 9
  LONG (*digestFromBuffer)(VyxHandle, const BYTE* buffer, DWORD size, BYTE* digest);       // 10
  void* unused11;
  void* unused12;
  void* unused13;
  LONG (*featuresFromObject)(VyxHandle, void* object, BYTE** data, DWORD* length);         // 14
  LONG (*digestFromObject)(VyxHandle, void* object, BYTE* digest);                         // 15
  void* unused16;
};
static_assert(sizeof(VyxFeatureTable) == 17 * sizeof(ULONG_PTR));
using VyxFeaturesInitializeFn = LONG (*)(VyxFeatureTable* table);

}  // namespace pellan3
