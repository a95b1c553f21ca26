/*
 * Binds the exports of a cloud query library into a table of function pointers and builds
 * scan-item operations on top of it. Load fills the table and Reset empties it; while an entry is
 * null, its wrapper answers 0 or does nothing. Item operations walk from the item through its file
 * information and deep interface to a file record, hand that to the library, then carry the
 * outcome back to the item as a trust mark and level snapshot. Record-store look-ups identify a
 * file by content digest, path or key digest, and one switch governs both them and the trust mark.
 */
#include "report/SpyQuery.h"

#include "report/UploadFile.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/BaseServices.h"
#include "core/Fsapi.h"
#include "core/ItemQueries.h"
#include "core/SystemFolders.h"
#include "core/TrustedLoad.h"
#include "core/Wow64Helper.h"
#include "pellan3/ComPtr.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"
#include "winsim/format.h"
#include "winsim/time.h"
#include "winsim/utf.h"

namespace pellan3 {

namespace {

// An empty range counts as all zero. IsFileInXD uses this to reject a digest buffer that is still
// blank although the getter answered S_OK.
bool AllZero(const BYTE* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// A record-store record with its size set and every other field zero; frees its texts when it
// goes (the library may leave an answer text in either).
struct OwnedRecord {
  // Zeroed so that both text pointers start null. SysFreeString accepts null, so the destructor is
  // valid on a record whose texts were never set.
  RecordStoreRecord record{};
  OwnedRecord() { record.size = sizeof(RecordStoreRecord); }
  // Any text stored in the record must come from SysAllocString or its relatives, because it is
  // released here as a BSTR.
  ~OwnedRecord() {
    SysFreeString(record.text);
    SysFreeString(record.answerText);
  }
  // A copy would hold the same two BSTRs, and both destructors would free them.
  OwnedRecord(const OwnedRecord&) = delete;
  OwnedRecord& operator=(const OwnedRecord&) = delete;
};

}  // namespace

// Load walks its own table of names and slots, so a name added or moved here needs the same change
// there for the two to agree.
const char* const CSpyQuery::kRequiredExports[15] = {
    kSmartCacheCreateExport,       kSmartCacheCloseExport,        kSmartCacheQueryExport,
    kSmartNetQueryCancelExport,    kSmartUploadCreateExport,      kSmartUploadWithExtInfoExport,
    kSmartUploadCancelExport,      kSmartUploadCloseExport,       kSmartUploadSetNetTimeoutExport,
    kSetVerifyFilePathExport,      kSmartCachePETimeExport,       kSetComOptionExport,
    kSmartSetOptionExport,         kSmartNetQueryEx2Export,       kSmartNetQueryExExport,
};

// The array size is fixed: removing a name without lowering 17 would leave a null pointer at the
// end.
const char* const CSpyQuery::kOptionalExports[17] = {
    kSmartCacheClearFileCacheExport, kSmartCacheDelFilesExport, kSmartUploadSetOptionExport,
    kSmartUploadGetErrorExport,      kSmartIsFileInXDExport,    kCheckCloudServerStateExport,
    kSmartNetAddrQueryExport,        kGetBestZorDnsExport,      kGetIspDnsExport,
    kSmartDomainHijackQueryExport,   kSmartGetOptionExport,     kSmartCacheQueryHipsExport,
    kXDOpenExport,                   kXDCloseExport,            kXDAddRecordsExExport,
    kXDAddRecordsExport,             kSmartIsMD5InXDExport,
};

// Null information, a refused interface and an absent record all end as null, so PrepareQueryItem
// needs a single check.
FileRecord* FileRecordOf(IFileInfo* info) {
  if (info == nullptr) return nullptr;
  ComPtr<IDeepFileInfo> deep;
  if (FAILED(info->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid())) || !deep) return nullptr;
  return deep->GetRecord();  // lives with the file information, which outlives this reference
}

// The numbers follow the path without separators or padding: path "C:\a.iso", size 200000000, low
// half 5 and high half 7 give "C:\a.iso20000000057". This text is what gets digested, so any
// change in its format yields different keys.
std::u16string FormatItemKeyText(LPCWSTR path, ULONGLONG size, const FILETIME& time) {
  // The longest result is 20 digits for the size, 10 for each half of the time and a terminator,
  // 41 characters in all.
  char16_t numbers[3 * 24];
  swprintf(numbers, std::size(numbers), u"%llu%u%u", size, time.dwLowDateTime, time.dwHighDateTime);
  return std::u16string(path != nullptr ? path : u"") + numbers;
}

// The text is stored only once the digest is made, so a key must not be used after a false return.
bool MakeFileKey(LPCWSTR path, ItemKey* key) {
  if (path == nullptr || path[0] == 0 || key == nullptr) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!FsapiGetFileAttributesEx(path, &data)) return false;
  // The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined. A
  // high half of 1 with a low half of 0 gives 4294967296.
  const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  std::u16string text = FormatItemKeyText(path, size, data.ftLastWriteTime);
  // Cut before digesting, so that the digest and the stored text cover the same characters.
  if (text.size() > MAX_PATH) text.resize(MAX_PATH);
  // The length is passed in bytes without the terminator: 100 characters are 200 bytes.
  if (BaseDigestMd5(text.data(), static_cast<DWORD>(text.size() * sizeof(char16_t)), key->digest) == 0) return false;
  key->text = std::move(text);
  return true;
}

CSpyQuery::~CSpyQuery() { Reset(); }

// The chosen DNS server, the look-up switch and the digest function are not touched and carry over
// to a later Load.
void CSpyQuery::Reset() {
  entries_ = Entries{};
  module_ = nullptr;
}

DWORD CSpyQuery::Load(LPCWSTR libraryPath) {
  if (libraryPath == nullptr) return 0;
  module_ = LoadModuleTrusted(libraryPath);
  if (module_ == nullptr) return 0;
  Entries& e = entries_;
  // Required, in order: the first one missing ends the binding.
  const std::pair<const char*, void*> required[] = {
      {kSmartCacheCreateExport, &e.smartCacheCreate},
      {kSmartCacheCloseExport, &e.smartCacheClose},
      {kSmartCacheQueryExport, &e.smartCacheQuery},
      {kSmartNetQueryCancelExport, &e.smartNetQueryCancel},
      {kSmartUploadCreateExport, &e.smartUploadCreate},
      {kSmartUploadWithExtInfoExport, &e.smartUploadWithExtInfo},
      {kSmartUploadCancelExport, &e.smartUploadCancel},
      {kSmartUploadCloseExport, &e.smartUploadClose},
      {kSmartUploadSetNetTimeoutExport, &e.smartUploadSetNetTimeout},
      {kSetVerifyFilePathExport, &e.setVerifyFilePath},
      {kSmartCachePETimeExport, &e.smartCachePETime},
      {kSetComOptionExport, &e.setComOption},
      {kSmartSetOptionExport, &e.smartSetOption},
      {kSmartNetQueryEx2Export, &e.smartNetQueryEx2},
      {kSmartNetQueryExExport, &e.smartNetQueryEx},
  };
  for (const auto& [name, slot] : required) {
    FARPROC entry = GetProcAddress(module_, name);
    // Leaves at once, before any optional export is looked up. If the third name is missing, for
    // example, just the create and close entries have been filled by this call.
    if (entry == nullptr) return 0;
    // The slot is the address of a typed function pointer passed as void*. Copying the bytes
    // avoids writing through a mismatched pointer type, and relies on each entry being as large as
    // a FARPROC.
    std::memcpy(slot, &entry, sizeof entry);
  }
  const std::pair<const char*, void*> optional[] = {
      {kSmartCacheClearFileCacheExport, &e.smartCacheClearFileCache},
      {kSmartCacheDelFilesExport, &e.smartCacheDelFiles},
      {kSmartUploadSetOptionExport, &e.smartUploadSetOption},
      {kSmartUploadGetErrorExport, &e.smartUploadGetError},
      {kSmartIsFileInXDExport, &e.smartIsFileInXD},
      {kCheckCloudServerStateExport, &e.checkCloudServerState},
      {kSmartNetAddrQueryExport, &e.smartNetAddrQuery},
      {kGetBestZorDnsExport, &e.getBestZorDns},
      {kGetIspDnsExport, &e.getIspDns},
      {kSmartDomainHijackQueryExport, &e.smartDomainHijackQuery},
      {kSmartGetOptionExport, &e.smartGetOption},
      {kSmartCacheQueryHipsExport, &e.smartCacheQueryHips},
      {kXDOpenExport, &e.xdOpen},
      {kXDCloseExport, &e.xdClose},
      {kXDAddRecordsExExport, &e.xdAddRecordsEx},
      {kXDAddRecordsExport, &e.xdAddRecords},
      {kSmartIsMD5InXDExport, &e.smartIsMD5InXD},
  };
  for (const auto& [name, slot] : optional) {
    FARPROC entry = GetProcAddress(module_, name);
    // A missing optional export is stored as null, which is what the wrappers test for; it also
    // replaces a pointer left by an earlier Load.
    std::memcpy(slot, &entry, sizeof entry);
  }
  // Seeds the fallback choice in GetBestDnsServer. The generator belongs to the C runtime, not to
  // this object.
  std::srand(static_cast<unsigned>(GetTickCount()));
  return 1;
}

// ---- Wrappers ----------------------------------------------------------------------------------

SmartCacheHandle CSpyQuery::SmartCacheCreate(const SmartCacheCreateBlock* block, DWORD* inOut) {
  return entries_.smartCacheCreate != nullptr ? entries_.smartCacheCreate(block, inOut) : 0;
}
DWORD CSpyQuery::SmartCacheQuery(SmartCacheHandle cache, FileRecord* record) {
  return entries_.smartCacheQuery != nullptr ? entries_.smartCacheQuery(cache, record) : 0;
}
void CSpyQuery::SmartCacheClose(SmartCacheHandle cache) {
  if (entries_.smartCacheClose != nullptr) entries_.smartCacheClose(cache);
}
// The 1 says that the export was called, not that a query was cancelled.
DWORD CSpyQuery::SmartNetQueryCancel(SmartCacheHandle cache) {
  if (entries_.smartNetQueryCancel == nullptr) return 0;
  entries_.smartNetQueryCancel(cache);
  return 1;
}
DWORD CSpyQuery::SmartNetQueryEx(SmartCacheHandle cache, FileRecord** records, DWORD count, ULONG_PTR argument) {
  return entries_.smartNetQueryEx != nullptr ? entries_.smartNetQueryEx(cache, records, count, argument, 0) : 0;
}
DWORD CSpyQuery::SmartNetQueryEx2(SmartCacheHandle cache, FileRecord** records, DWORD count) {
  if (entries_.smartNetQueryEx2 == nullptr) return 0;
  // Any non-zero answer is folded to 1. The rule-log text is null here, whereas NetQueryItems
  // passes an empty string and reaches the export through NetQueryItemsBody.
  return entries_.smartNetQueryEx2(cache, records, count, nullptr, 0, kNetQueryExtension) != 0 ? 1 : 0;
}
DWORD CSpyQuery::SmartNetAddrQuery(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d) {
  return entries_.smartNetAddrQuery != nullptr ? entries_.smartNetAddrQuery(a, b, c, 9, d) : 0;
}
DWORD CSpyQuery::SmartDomainHijackQuery(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d) {
  return entries_.smartDomainHijackQuery != nullptr ? entries_.smartDomainHijackQuery(a, b, c, d, 0, 0) : 0;
}
SmartUploadHandle CSpyQuery::SmartUploadCreate(const UploadSessionBlock* settings) {
  return entries_.smartUploadCreate != nullptr ? entries_.smartUploadCreate(settings) : 0;
}
DWORD CSpyQuery::SmartUploadWithExtInfo(SmartUploadHandle upload, const UploadFileBlock* file, LPCWSTR kind,
                                        LPCWSTR extension, void* context) {
  if (entries_.smartUploadWithExtInfo == nullptr) return 0;
  return entries_.smartUploadWithExtInfo(upload, file, 1, kind, extension, &UploadProgressCallback, context);
}
DWORD CSpyQuery::SmartUploadCancel(SmartUploadHandle upload) {
  return entries_.smartUploadCancel != nullptr ? entries_.smartUploadCancel(upload) : 0;
}
void CSpyQuery::SmartUploadClose(SmartUploadHandle upload) {
  if (entries_.smartUploadClose != nullptr) entries_.smartUploadClose(upload);
}
void CSpyQuery::SmartUploadSetOption(SmartUploadHandle upload, const void* value) {
  if (entries_.smartUploadSetOption != nullptr) entries_.smartUploadSetOption(upload, 1, value);
}
void CSpyQuery::SmartUploadGetError(SmartUploadHandle upload, void* a, void* b) {
  if (entries_.smartUploadGetError != nullptr) entries_.smartUploadGetError(upload, a, b);
}
DWORD CSpyQuery::SetVerifyFilePath(LPCWSTR path) {
  if (entries_.setVerifyFilePath == nullptr) return 0;
  entries_.setVerifyFilePath(path);
  return 1;
}
void CSpyQuery::SetComOption(DWORD id, const void* value) {
  if (entries_.setComOption != nullptr) entries_.setComOption(id, value);
}
void CSpyQuery::SmartSetOption(SmartCacheHandle cache, DWORD id, const void* value) {
  if (entries_.smartSetOption != nullptr) entries_.smartSetOption(cache, id, value);
}
DWORD CSpyQuery::SmartGetOption(SmartCacheHandle cache) {
  return entries_.smartGetOption != nullptr ? entries_.smartGetOption(cache, 2, 0, 0) : 0;
}
DWORD CSpyQuery::SmartCacheClearFileCache(SmartCacheHandle cache) {
  return entries_.smartCacheClearFileCache != nullptr ? entries_.smartCacheClearFileCache(cache) : 0;
}
DWORD CSpyQuery::SmartIsFileInXD(SmartCacheHandle cache, LPCWSTR path, DWORD* found) {
  // When the export is unbound or look-ups are off, *found is not written, so the caller has to
  // give it a value beforehand. SmartIsMD5InXD behaves the same way.
  if (entries_.smartIsFileInXD == nullptr || !RecordStoreLookups()) return 0;
  return entries_.smartIsFileInXD(cache, path, found);
}
DWORD CSpyQuery::SmartIsMD5InXD(SmartCacheHandle cache, const BYTE* md5, DWORD* found) {
  if (entries_.smartIsMD5InXD == nullptr || !RecordStoreLookups()) return 0;
  return entries_.smartIsMD5InXD(cache, md5, found);
}
RecordStoreHandle CSpyQuery::XDOpen(LPCWSTR product, LPCWSTR component, LPCWSTR path) {
  // The caller owns the handle and gives it back through XDClose; neither Reset nor the destructor
  // closes it.
  return entries_.xdOpen != nullptr ? entries_.xdOpen(product, component, path) : 0;
}
void CSpyQuery::XDClose(RecordStoreHandle store) {
  if (entries_.xdClose != nullptr) entries_.xdClose(store);
}
DWORD CSpyQuery::GetIspDns(LPWSTR buffer, DWORD size) {
  return entries_.getIspDns != nullptr ? entries_.getIspDns(buffer, size) : 0;
}
DWORD CSpyQuery::SmartCacheQueryHips(ULONG_PTR a, ULONG_PTR b) {
  return entries_.smartCacheQueryHips != nullptr ? entries_.smartCacheQueryHips(a, b) : 0;
}

// ---- Composite operations ----------------------------------------------------------------------

bool CSpyQuery::IsRedirectedItem(IDSScanResultItem* item) {
  if (item == nullptr) return false;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return false;
  LPCWSTR path = info->GetPath();
  if (path == nullptr || path[0] == 0) return false;
  // File-system redirection concerns 32-bit processes on 64-bit Windows, so elsewhere a SysNative
  // path has no special meaning and the item counts as ordinary.
  if (!CWow64Helper::Instance().isWow64) return false;
  return ItemBoolProperty(item, kItemPropNoRedirection) && IsPathInSysNativeDir(path);
}

// The item must not be null; both callers check that first. A redirected item keeps the mark it
// already had.
void CSpyQuery::SetClearMark(IDSScanResultItem* item, const FileRecord& record) {
  ComPtr<IDSScanResultItem> scanItem;
  if (FAILED(item->QueryInterface(IID_IDSScanResultItem, scanItem.ReceiveVoid())) || !scanItem) return;
  if (IsRedirectedItem(item)) return;
  // With look-ups off, 0 is written, which removes an earlier mark instead of leaving it in place.
  scanItem->SetTrustMark(RecordStoreLookups() ? record.recordStore : 0);
}

DWORD CSpyQuery::QueryItemCache(SmartCacheHandle cache, IDSScanResultItem* item, DWORD* answer) {
  // Cleared first, so that each early return below leaves a defined answer.
  if (answer != nullptr) *answer = 0;
  if (cache == 0 || item == nullptr) return 0;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return 0;
  ComPtr<IDeepFileInfo> deep;
  if (FAILED(info->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid())) || !deep) return 0;
  FileRecord* record = deep->GetRecord();
  if (record == nullptr) return 0;
  const DWORD result = SmartCacheQuery(cache, record);
  // Has to follow the query, because the mark is taken from the record the library has just worked
  // on.
  SetClearMark(item, *record);
  if (answer != nullptr) *answer = record->answer;
  if (record->answer == 0) deep->SnapshotLevel();
  return result;
}

DWORD CSpyQuery::PrepareQueryItem(IDSScanResultItem* const* items, DWORD count, FileRecord** records) {
  if (items == nullptr || records == nullptr) return 0;
  for (DWORD i = 0; i < count; ++i) {
    if (items[i] == nullptr) return 0;
    FileRecord* record = FileRecordOf(items[i]->GetFileInfo());
    if (record == nullptr) return 0;
    // The flag is ORed in, so the record's other flags survive; nothing here clears it again.
    if (ItemBoolProperty(items[i], kItemPropNoRedirection)) record->itemFlags |= kItemFlagPastRedirection;
    // The pointers are borrowed from the items' file information, so the items must stay alive as
    // long as the array is in use. After a 0 return the array may be partly filled.
    records[i] = record;
  }
  return 1;
}

DWORD CSpyQuery::NetQueryItems(SmartCacheHandle cache, IDSScanResultItem* const* items, DWORD count, ULONG_PTR,
                               ULONG_PTR unused, LPCWSTR extension) {
  if (count == 0) return 0;
  std::vector<FileRecord*> records(count, nullptr);
  if (PrepareQueryItem(items, count, records.data()) == 0) return 0;
  // The items go along with their records so that the body can write the outcome back to them.
  return NetQueryItemsBody(cache, records.data(), count, u"", unused, extension, items);
}

DWORD CSpyQuery::NetQueryItemsBody(SmartCacheHandle cache, FileRecord** records, DWORD count, LPCWSTR ruleLog,
                                   ULONG_PTR, LPCWSTR extension, IDSScanResultItem* const* items) {
  if (entries_.smartNetQueryEx2 == nullptr) return 0;
  if (entries_.smartNetQueryEx2(cache, records, count, ruleLog, 0, extension) == 0) return 0;
  // A null item array skips the write-back, and the result is still 1. The items only receive
  // results; the query itself runs on the records.
  for (DWORD i = 0; items != nullptr && i < count; ++i) {
    IDSScanResultItem* item = items[i];
    // An item that cannot be updated is skipped without failing the batch, since the query has
    // already succeeded.
    if (item == nullptr || item->GetFileInfo() == nullptr) continue;
    ComPtr<IDeepFileInfo> deep;
    if (FAILED(item->GetFileInfo()->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid())) || !deep) continue;
    // Taken for each item here, whereas QueryItemCache takes it only when the record's answer is
    // 0.
    deep->SnapshotLevel();
    if (FileRecord* record = deep->GetRecord()) SetClearMark(item, *record);
  }
  return 1;
}

DWORD CSpyQuery::IsFileInXD(SmartCacheHandle cache, IDSScanResultItem* item, DWORD* found, LPCWSTR path) {
  std::u16string target;
  // A given path wins over the item's own. If both are passed they should name the same file,
  // because the path decides the size test while the digest below comes from the item.
  if (path != nullptr && path[0] != 0) {
    target = path;
  } else if (item != nullptr && item->GetFileInfo() != nullptr && item->GetFileInfo()->GetPath() != nullptr) {
    target = item->GetFileInfo()->GetPath();
  }
  if (target.empty()) return 0;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!FsapiGetFileAttributesEx(target.c_str(), &data)) return 0;
  // A file of 104,857,599 bytes takes this branch and one of 104,857,600 does not. The high half
  // must be tested too: a file of 4 GB plus 10 bytes has a low half of 10 and would otherwise look
  // small.
  if (data.nFileSizeHigh == 0 && data.nFileSizeLow < kRecordStoreDigestSizeLimit) {
    if (cache == 0) return 0;
    BYTE md5[16] = {};
    DWORD size = sizeof md5;
    if (item != nullptr && item->GetFileInfo() != nullptr &&
        item->GetFileInfo()->GetDigest(kDigestMd5, md5, &size) == S_OK && !AllZero(md5, sizeof md5)) {
      return SmartIsMD5InXD(cache, md5, found);
    }
    // Reached without an item, or when its digest fails or is all zero; the library then gets the
    // path instead.
    return SmartIsFileInXD(cache, target.c_str(), found);
  }
  // The key covers path, size and last-write time, so moving or rewriting a large file changes the
  // key it is looked up by.
  ItemKey key;
  if (!MakeFileKey(target.c_str(), &key)) return 0;
  return SmartIsMD5InXD(cache, key.digest, found);
}

DWORD CSpyQuery::XDAddRecords(RecordStoreHandle store, IDSScanResultItem* item) {
  // The item digest keys items without a file too (by the data their enumeration item gives),
  // and is the digest the item's later look-ups ask for.
  BYTE digest[16] = {};
  char16_t text[MAX_PATH] = {};
  if (item == nullptr || itemDigest_ == nullptr || !itemDigest_(item, digest, text, MAX_PATH)) return 0;
  if (entries_.xdAddRecords == nullptr) return 0;
  // Guarantees an end within the buffer, as SysAllocString reads up to the first terminator.
  text[MAX_PATH - 1] = 0;
  OwnedRecord record;
  record.record.text = SysAllocString(text);
  std::memcpy(record.record.digest, digest, sizeof digest);
  // A separate record receives what the library returns; its texts are freed when it goes out of
  // scope, whatever the result.
  OwnedRecord answer;
  const DWORD result = entries_.xdAddRecords(store, &record.record, 1, &answer.record);
  // Both 0 and 1 count as success, so an answer of 2, for instance, becomes 0.
  return result == 0 || result == 1 ? 1 : 0;
}

DWORD CSpyQuery::XDAddRecordsEx(RecordStoreHandle store, LPCWSTR path) {
  if (store == 0 || path == nullptr || entries_.xdAddRecordsEx == nullptr) return 0;
  OwnedRecord record;
  // The path is copied whole, without the 260-character limit of XDAddRecords; the digest field
  // stays zero.
  record.record.text = SysAllocString(path);
  OwnedRecord answer;
  const DWORD result = entries_.xdAddRecordsEx(store, &record.record, &answer.record);
  return result == 0 || result == 1 ? 1 : 0;
}

// The first call settles the choice. If that happens before Load, a built-in server is picked and
// a later Load does not replace it. The reference points at a member and must not outlive the
// object.
const std::u16string& CSpyQuery::GetBestDnsServer() {
  if (!bestDns_.empty()) return bestDns_;
  if (entries_.getBestZorDns != nullptr) {
    char16_t buffer[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (entries_.getBestZorDns(buffer, &size) != 0) {
      buffer[MAX_PATH - 1] = 0;
      // Shorter texts are dropped: "1.1" has 3 characters and leads to the built-in list.
      if (winsim::WideLength(buffer) >= 4) bestDns_ = buffer;
    }
  }
  // The remainder by 4 gives an index from 0 to 3, matching the four built-in servers.
  if (bestDns_.empty()) bestDns_ = kBuiltInDnsServers[static_cast<unsigned>(std::rand()) % 4];
  return bestDns_;
}

}  // namespace pellan3
