/*
 * Loads the cloud scan library, looks up its exports by name and forwards calls to the pointers
 * found. Bind fills one table slot per export and counts holders; the last Unbind empties the
 * table and frees the module. In between, a call-through asks Get for its slot as a typed function
 * pointer and passes its arguments on, for some entries with fixed values added. The module handle
 * and the holder count are guarded by bindLock_, while the bound flag and the slots are atomics
 * that the call-throughs read without it.
 */
#include "core/CloudQueryApi.h"

#include "core/TrustedLoad.h"
#include "winsim/module.h"

namespace pellan3 {
namespace {

// The names are made from the same macro list as the Entry enumerators, so the name at index i
// belongs to the enumerator of value i. Bind relies on this match; a new export goes into the
// macro list, not here.
constexpr const char* kEntryNames[] = {
#define PELLAN3_ENTRY_NAME(name) #name,
    PELLAN3_CLOUD_SCAN_ENTRIES(PELLAN3_ENTRY_NAME)
#undef PELLAN3_ENTRY_NAME
};
static_assert(std::size(kEntryNames) == CloudQueryApi::kEntryCount);

constexpr char16_t kApkFileType[] = u"apk";

}  // namespace

// Initialisation of the local static runs once even when several threads make the first call
// together, so they all get the same table.
CloudQueryApi& GetCloudQueryApi() {
  // Lives until the process ends: wrappers of a host may still hold bindings at exit.
  static CloudQueryApi* api = new CloudQueryApi();
  return *api;
}

// While the table is bound, a further caller joins it whatever path it passes: the path is then
// neither compared nor checked for null.
DWORD CloudQueryApi::Bind(LPCWSTR path) {
  std::lock_guard<std::mutex> guard(bindLock_);
  if (bound_.load()) {
    ++holders_;
    return 1;
  }
  if (path == nullptr) return 0;
  HMODULE module = LoadModuleTrusted(path);
  if (module == nullptr) return 0;
  module_ = module;
  // A missing export stores null and does not fail the bind; it shows up later in Has or in the
  // fallback answer of its call-through.
  for (unsigned i = 0; i < kEntryCount; ++i)
    entries_[i].store(reinterpret_cast<void*>(GetProcAddress(module, kEntryNames[i])));
  holders_ = 1;
  // Set only after the slots are filled, because readers test this flag first and take no lock.
  // Set earlier, it would let them find null slots in a table that claims to be bound.
  bound_.store(true);
  return 1;
}

DWORD CloudQueryApi::Unbind() {
  std::lock_guard<std::mutex> guard(bindLock_);
  // With two holders the first Unbind only lowers the count to 1; the second one goes on to the
  // teardown below.
  if (holders_ > 1) {
    --holders_;
    return 1;
  }
  // Also reached when nobody holds a binding: the count stays 0 instead of wrapping around, and
  // the null module_ skips FreeLibrary.
  holders_ = 0;
  // The flag drops first, then the slots, and the module goes last, so no slot still points into
  // the library once it is freed.
  bound_.store(false);
  ClearEntries();
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
  return 1;
}

// Has is false for an unbound table, so one missing export or no binding at all makes the whole
// answer false.
bool CloudQueryApi::HasModelEntries() const {
  return Has(kCloudQuerySetItemFileInfoVyxInfo) && Has(kCloudQuerySetItemFileInfoVyxInfoID) &&
         Has(kCloudQuerySetItemFileInfoVyxInfoTarnBuf) && Has(kCloudQueryGetItemFileInfoVyxInfoScore);
}

unsigned CloudQueryApi::HolderCount() const {
  // holders_ is a plain integer that Bind and Unbind change under this lock, so reading it needs
  // the lock too.
  std::lock_guard<std::mutex> guard(bindLock_);
  return holders_;
}

void CloudQueryApi::ClearEntries() {
  for (auto& entry : entries_) entry.store(nullptr);
}

DWORD CloudQueryApi::InitNetBase(LPCWSTR netBasePath) const {
  auto fn = Get<InitZorNetBaseDllFn>(kInitZorNetBaseDll);
  return fn != nullptr ? fn(netBasePath) : 0;
}
CloudQueryHandle CloudQueryApi::CreateContext() const {
  auto fn = Get<CloudQueryCreateFn>(kCloudQueryCreate);
  // Handle 0 stands for "no context" here, as it stands for "no array" and "no item" in the other
  // creating calls.
  return fn != nullptr ? fn() : 0;
}
void CloudQueryApi::DestroyContext(CloudQueryHandle context) const {
  if (auto fn = Get<CloudQueryDestroyFn>(kCloudQueryDestroy)) fn(context);
}
CloudQueryHandle CloudQueryApi::CreateItemArray() const {
  auto fn = Get<CloudQueryCreateItemArrayFn>(kCloudQueryCreateItemArray);
  return fn != nullptr ? fn() : 0;
}
void CloudQueryApi::DestroyItemArray(CloudQueryHandle array) const {
  if (auto fn = Get<CloudQueryDestroyItemArrayFn>(kCloudQueryDestroyItemArray)) fn(array);
}
DWORD CloudQueryApi::Append(CloudQueryHandle array, CloudQueryHandle item) const {
  auto fn = Get<CloudQueryAppendItemArrayFn>(kCloudQueryAppendItemArray);
  return fn != nullptr ? fn(array, item) : 0;
}
LONG CloudQueryApi::NetQuery(CloudQueryHandle context, CloudQueryHandle array, DWORD timeoutMs) const {
  auto fn = Get<CloudQueryNetQueryFn>(kCloudQueryNetQuery);
  // The fallback is -1 instead of 0, so a caller can tell a query that was never sent from an
  // answer of 0.
  return fn != nullptr ? fn(context, array, timeoutMs) : -1;
}
DWORD CloudQueryApi::SetHeader(CloudQueryHandle context) const {
  auto fn = Get<CloudQuerySetRequestHeaderOptionFn>(kCloudQuerySetRequestHeaderOption);
  return fn != nullptr ? fn(context, kCloudQueryHeaderOptionProduct, kCloudQueryHeaderText) : 0;
}
CloudQueryHandle CloudQueryApi::ItemAt(CloudQueryHandle array, DWORD index) const {
  auto fn = Get<CloudQueryGetItemHandleFromItemArrayFn>(kCloudQueryGetItemHandleFromItemArray);
  return fn != nullptr ? fn(array, index) : 0;
}
DWORD CloudQueryApi::ArraySize(CloudQueryHandle array) const {
  auto fn = Get<CloudQueryGetItemArraySizeFn>(kCloudQueryGetItemArraySize);
  return fn != nullptr ? fn(array) : 0;
}
CloudQueryHandle CloudQueryApi::CreateItem() const {
  auto fn = Get<CloudQueryCreateQueryItemFn>(kCloudQueryCreateQueryItem);
  return fn != nullptr ? fn() : 0;
}
void CloudQueryApi::DestroyItem(CloudQueryHandle item) const {
  if (auto fn = Get<CloudQueryDestroyQueryItemFn>(kCloudQueryDestroyQueryItem)) fn(item);
}
DWORD CloudQueryApi::SetQueryType(CloudQueryHandle item) const {
  // CloudQuerySetItemValueFn is shared by the four setters that take an item and one DWORD. The
  // enumerator alone selects the export, so a wrong one still compiles.
  auto fn = Get<CloudQuerySetItemValueFn>(kCloudQuerySetItemQueryType);
  return fn != nullptr ? fn(item, 1) : 0;
}
DWORD CloudQueryApi::SetQueryFlag(CloudQueryHandle item) const {
  auto fn = Get<CloudQuerySetItemValueFn>(kCloudQuerySetItemQueryFlag);
  return fn != nullptr ? fn(item, 1) : 0;
}
DWORD CloudQueryApi::SetPathAndSize(CloudQueryHandle item, LPCWSTR path, ULONGLONG size) const {
  auto fn = Get<CloudQuerySetItemFileInfoFilePathAndSizeFn>(kCloudQuerySetItemFileInfoFilePathAndSize);
  // The size travels as two DWORDs, low half first: 0x123456789 is passed as 0x23456789 and 0x1.
  return fn != nullptr ? fn(item, path, static_cast<DWORD>(size), static_cast<DWORD>(size >> 32)) : 0;
}
DWORD CloudQueryApi::SetQueryFlags(CloudQueryHandle item) const {
  auto fn = Get<CloudQuerySetItemFileInfoQueryFlagsFn>(kCloudQuerySetItemFileInfoQueryFlags);
  return fn != nullptr ? fn(item, 0, 0) : 0;
}
DWORD CloudQueryApi::NetLevel(CloudQueryHandle item, DWORD* level, DWORD* second) const {
  auto fn = Get<CloudQueryGetItemFileInfoNetLevelFn>(kCloudQueryGetItemFileInfoNetLevel);
  // Without the entry, level and second are left as they were, so the caller sets them beforehand
  // or tests the answer.
  return fn != nullptr ? fn(item, level, second) : 0;
}
DWORD CloudQueryApi::SoftClass(CloudQueryHandle item, LPWSTR buffer, DWORD capacity, DWORD* length) const {
  auto fn = Get<CloudQueryGetItemTextFn>(kCloudQueryGetItemFileInfoSoftClass);
  // The same holds for the text calls: a missing entry writes neither buffer nor length.
  return fn != nullptr ? fn(item, buffer, capacity, length) : 0;
}
DWORD CloudQueryApi::Description(CloudQueryHandle item, LPWSTR buffer, DWORD capacity, DWORD* length) const {
  auto fn = Get<CloudQueryGetItemTextFn>(kCloudQueryGetItemFileInfoDesc);
  return fn != nullptr ? fn(item, buffer, capacity, length) : 0;
}
DWORD CloudQueryApi::SetCustomDigest(CloudQueryHandle item, const BYTE* sha1, const BYTE* fingerprint,
                                     DWORD length) const {
  auto fn = Get<CloudQuerySetItemCustomSha1AndCustomFingerPrintFn>(kCloudQuerySetItemCustomSha1AndCustomFingerPrint);
  return fn != nullptr ? fn(item, sha1, fingerprint, length) : 0;
}
DWORD CloudQueryApi::FileDigest(LPCWSTR path, BYTE* sha1, BYTE** fingerprint, DWORD* length) const {
  auto fn = Get<CloudQueryCalcFileMfSha1AndFingerprintWFn>(kCloudQueryCalcFileMfSha1AndFingerprintW);
  // The 20 is the size given for sha1, so the caller's buffer must hold at least 20 bytes.
  return fn != nullptr ? fn(path, sha1, 20, fingerprint, length) : 0;
}
void CloudQueryApi::FreeData(void* data) const {
  // The release is done by the library's own export, so it has to happen while a binding is still
  // held; after the last Unbind this call does nothing.
  if (auto fn = Get<ApkFreeDataFn>(kApkFreeData)) fn(data);
}
DWORD CloudQueryApi::SetModelInfo(CloudQueryHandle item, ULONGLONG size) const {
  auto fn = Get<CloudQuerySetItemFileInfoVyxInfoFn>(kCloudQuerySetItemFileInfoVyxInfo);
  // The size is split low half first as in SetPathAndSize; the three remaining arguments are fixed
  // zeros.
  return fn != nullptr ? fn(item, static_cast<DWORD>(size), static_cast<DWORD>(size >> 32), 0, 0, 0) : 0;
}
DWORD CloudQueryApi::SetApkFileType(CloudQueryHandle item) const {
  auto fn = Get<CloudQuerySetItemFileInfoApkInfoFileTypeFn>(kCloudQuerySetItemFileInfoApkInfoFileType);
  return fn != nullptr ? fn(item, kApkFileType) : 0;
}
DWORD CloudQueryApi::SetApkId(CloudQueryHandle item, DWORD id) const {
  auto fn = Get<CloudQuerySetItemValueFn>(kCloudQuerySetItemFileInfoApkInfoID);
  return fn != nullptr ? fn(item, id) : 0;
}
DWORD CloudQueryApi::UploadFlag(CloudQueryHandle item) const {
  auto fn = Get<CloudQueryGetItemValueFn>(kCloudQueryGetItemFileInfoApkInfoUploadFlag);
  return fn != nullptr ? fn(item) : 0;
}
DWORD CloudQueryApi::SetModelId(CloudQueryHandle item, DWORD id) const {
  auto fn = Get<CloudQuerySetItemValueFn>(kCloudQuerySetItemFileInfoVyxInfoID);
  return fn != nullptr ? fn(item, id) : 0;
}
DWORD CloudQueryApi::SetModelFeatures(CloudQueryHandle item, const BYTE* buffer, DWORD length) const {
  auto fn = Get<CloudQuerySetItemFileInfoVyxInfoTarnBufFn>(kCloudQuerySetItemFileInfoVyxInfoTarnBuf);
  return fn != nullptr ? fn(item, 1, buffer, length, 0) : 0;
}
DWORD CloudQueryApi::ModelScore(CloudQueryHandle item) const {
  auto fn = Get<CloudQueryGetItemValueFn>(kCloudQueryGetItemFileInfoVyxInfoScore);
  // A 0 can be the library's score or a missing entry; HasModelEntries, asked beforehand, tells
  // the two apart.
  return fn != nullptr ? fn(item) : 0;
}

}  // namespace pellan3
