// The cloud scan library "skyprobe.dll": plain exports for cloud look-ups of files by path (the
// "CloudQuery" entries), a release entry for data it hands out and sample-upload entries. Handles
// (query context, item array, query item) are opaque values, 0 for failure. The library is
// expected to accept calls from any thread; one item array is used by one caller at a time.
// Also the APK scan wrapper's interface and record, which a host reaches through its own table.
#pragma once

#include <cstddef>

#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kCloudScanLibraryFileName[] = u"skyprobe.dll";

using CloudQueryHandle = ULONG_PTR;

// Export names in the binding table's order.
#define PELLAN3_CLOUD_SCAN_ENTRIES(X)                                                                     \
  X(InitZorNetBaseDll) X(CloudQueryCreate) X(CloudQueryDestroy) X(CloudQueryCancel)                        \
  X(CloudQuerySetCloudServer) X(CloudQueryCreateItemArray) X(CloudQueryDestroyItemArray)                   \
  X(CloudQueryAppendItemArray) X(CloudQueryNetQuery) X(CloudQuerySetRequestHeaderOption)                   \
  X(CloudQueryGetItemHandleFromItemArray) X(CloudQueryGetItemArraySize) X(CloudQueryCreateQueryItem)       \
  X(CloudQueryDestroyQueryItem) X(CloudQuerySetItemQueryType) X(CloudQuerySetItemQueryFlag)                \
  X(CloudQuerySetItemFileInfoFilePathAndSize) X(CloudQuerySetItemFileInfoScanType)                         \
  X(CloudQuerySetItemFileInfoQueryFlags) X(CloudQueryGetItemFileInfoCanDelete)                             \
  X(CloudQueryGetItemFileInfoCanReplace) X(CloudQueryGetItemFileInfoNetLevel)                              \
  X(CloudQueryGetItemFileInfoTrojanName) X(CloudQueryGetItemFileInfoSoftClass)                             \
  X(CloudQueryGetItemFileInfoExtInfo) X(CloudQueryGetItemFileInfoDesc) X(CloudQuerySetItemUseFileOrMem)    \
  X(CloudQuerySetItemCustomSha1WhenUseMemFile) X(CloudQuerySetItemCustomSha1AndCustomFingerPrint)          \
  X(CloudQueryCalcBufferMfSha1AndFingerprint) X(CloudQueryCalcFileMfSha1AndFingerprintW) X(ApkFreeData)    \
  X(CloudQuerySetItemFileInfoApkInfo) X(CloudQuerySetItemFileInfoVyxInfo)                                  \
  X(CloudQuerySetItemFileInfoReallocApkInfoOrVyxInfo) X(CloudQuerySetItemFileInfoApkInfoFileType)          \
  X(CloudQuerySetItemFileInfoApkInfoID) X(CloudQueryGetItemFileNameAndSize)                                \
  X(CloudQueryGetItemFileInfoApkInfoUploadFlag) X(CloudQueryGetItemFileInfoVyxInfoLevel)                   \
  X(CloudQuerySetItemFileInfoVyxInfoID) X(CloudQuerySetItemFileInfoVyxInfoTarnBuf)                         \
  X(CloudQueryGetItemFileInfoVyxInfoScore) X(SoUploadCreate) X(SoUploadDestroy) X(SoUploadSetOption)       \
  X(SoUploadCancel) X(SoUploadSetUsingMemoryBuffer) X(SoUploadDoUpload) X(SoUploadSetPath)                 \
  X(SoUploadSetUsingMemFileAlias)

// Call forms of the entries the system calls.
using InitZorNetBaseDllFn = DWORD (*)(LPCWSTR netBaseLibraryPath);  // 1 on success
using CloudQueryCreateFn = CloudQueryHandle (*)();
using CloudQueryDestroyFn = void (*)(CloudQueryHandle context);
using CloudQueryCreateItemArrayFn = CloudQueryHandle (*)();
using CloudQueryDestroyItemArrayFn = void (*)(CloudQueryHandle array);
// Appends a copy of `item`; non-zero on success.
using CloudQueryAppendItemArrayFn = DWORD (*)(CloudQueryHandle array, CloudQueryHandle item);
// The number of items answered; negative on failure.
using CloudQueryNetQueryFn = LONG (*)(CloudQueryHandle context, CloudQueryHandle array, DWORD timeoutMs);
using CloudQuerySetRequestHeaderOptionFn = DWORD (*)(CloudQueryHandle context, DWORD option, LPCWSTR text);
using CloudQueryGetItemHandleFromItemArrayFn = CloudQueryHandle (*)(CloudQueryHandle array, DWORD index);
using CloudQueryGetItemArraySizeFn = DWORD (*)(CloudQueryHandle array);
using CloudQueryCreateQueryItemFn = CloudQueryHandle (*)();
using CloudQueryDestroyQueryItemFn = void (*)(CloudQueryHandle item);
using CloudQuerySetItemValueFn = DWORD (*)(CloudQueryHandle item, DWORD value);  // query type, flag, ids
using CloudQuerySetItemFileInfoFilePathAndSizeFn = DWORD (*)(CloudQueryHandle item, LPCWSTR path, DWORD sizeLow,
                                                              DWORD sizeHigh);
using CloudQuerySetItemFileInfoQueryFlagsFn = DWORD (*)(CloudQueryHandle item, DWORD a, DWORD b);
// Non-zero when the item has an answer; the level 0-255 and the second value.
using CloudQueryGetItemFileInfoNetLevelFn = DWORD (*)(CloudQueryHandle item, DWORD* level, DWORD* second);
// A UTF-16 text of at most `capacity` units (terminator included) and its length in units.
using CloudQueryGetItemTextFn = DWORD (*)(CloudQueryHandle item, LPWSTR buffer, DWORD capacity, DWORD* length);
using CloudQuerySetItemCustomSha1AndCustomFingerPrintFn = DWORD (*)(CloudQueryHandle item, const BYTE* sha1,
                                                                     const BYTE* fingerprint, DWORD length);
// Non-zero on success; *fingerprint is the library's, freed with ApkFreeData.
using CloudQueryCalcFileMfSha1AndFingerprintWFn = DWORD (*)(LPCWSTR path, BYTE* sha1, DWORD sha1Size,
                                                             BYTE** fingerprint, DWORD* length);
using ApkFreeDataFn = void (*)(void* data);
using CloudQuerySetItemFileInfoVyxInfoFn = DWORD (*)(CloudQueryHandle item, DWORD sizeLow, DWORD sizeHigh, DWORD a,
                                                      DWORD b, DWORD c);
using CloudQuerySetItemFileInfoApkInfoFileTypeFn = DWORD (*)(CloudQueryHandle item, LPCWSTR type);
using CloudQueryGetItemValueFn = DWORD (*)(CloudQueryHandle item);  // upload flag, score
using CloudQuerySetItemFileInfoVyxInfoTarnBufFn = DWORD (*)(CloudQueryHandle item, DWORD one, const BYTE* buffer,
                                                             DWORD length, DWORD zero);

// The header option that carries the product and combo text.
inline constexpr DWORD kCloudQueryHeaderOptionProduct = 11;
inline constexpr char16_t kCloudQueryHeaderText[] = u"zorsafe.nimbus_sweep";
inline constexpr DWORD kCloudQueryTextUnits = 512;

// ---- The APK scan wrapper ------------------------------------------------------------------------

// One file of an APK query, filled by the wrapper. Records of one call all have the size written
// in the first one's `size`: kApkRecordSizeBasic (no out fields past the texts),
// kApkRecordSizeUpload (with the upload flag) or kApkRecordSizeFull (all fields). The array's
// stride is that size; fields past it are neither read nor written.
struct ApkQueryRecord {
  DWORD size;
  LPCWSTR path;      // zero-terminated; null counts as empty
  LONG verdict;      // out: 1 level 70 or more, 0 below; unchanged without an answer
  DWORD unused12;
  BSTR softClass;    // out: replaces (and frees) the old value
  BSTR description;  // out: likewise
  DWORD unused24;
  DWORD unused28;
  DWORD uploadFlag;  // out, APK mode: the service asks for the sample
  BYTE level;        // out: the answered level
  BYTE second;       // out: the second answer value
  DWORD score;       // out, model mode: the model score
};
inline constexpr DWORD kApkRecordSizeBasic = offsetof(ApkQueryRecord, uploadFlag);
inline constexpr DWORD kApkRecordSizeUpload = offsetof(ApkQueryRecord, level);
inline constexpr DWORD kApkRecordSizeFull = sizeof(ApkQueryRecord);

inline constexpr DWORD kApkModeApk = 0;
inline constexpr DWORD kApkModeModel = 1;
inline constexpr DWORD kApkOptionSetMode = 1;
inline constexpr DWORD kApkOptionGetMode = 2;

// The wrapper; not reference counted (Release destroys it). One caller at a time; Cancel from any
// thread.
struct IApkScanEng {
  // Binds skyprobe.dll from `folder` and initialises the net-base library: 1 when both succeed.
  virtual DWORD Init(LPCWSTR folder) = 0;                              // 0
  virtual DWORD Uninit() = 0;                                          // 1: 0
  virtual DWORD Release() = 0;                                         // 2: destroys the wrapper, 0
  // 0 answered; 1 nothing answered; E_FAIL not bound (model mode: model entries missing);
  // 0x800704C7 cancelled; E_INVALIDARG bad records or mode.
  virtual HRESULT Query(ApkQueryRecord* records, DWORD count) = 0;     // 3
  virtual DWORD Cancel() = 0;                                          // 4: sticky; 0
  virtual DWORD SetTimeout(DWORD milliseconds) = 0;                    // 5: the value
  virtual DWORD SetProductCombo(LPCWSTR product, LPCWSTR combo) = 0;   // 6: 0
  // Id 1 sets the mode (a DWORD 0 or 1), id 2 writes it; size 4 and a buffer needed
  // (E_INVALIDARG); other ids E_NOTIMPL.
  virtual HRESULT Option(DWORD id, void* buffer, DWORD size) = 0;      // 7
  virtual ~IApkScanEng() = default;                                    // 8
};

inline constexpr HRESULT kHresultCancelled = MakeHresult(0x800704C7u);

}  // namespace pellan3
