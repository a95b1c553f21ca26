// CSpyQuery: the binding of the cloud communication library ("skycomm2.dll"): one thin wrapper per
// export, answering 0 (or doing nothing) when the export is not bound, and the composite
// operations that build the records the library expects from scan items.
// The object takes no lock: each owner uses its own object from one thread or under its own lock.
// The library itself may be called from any thread.
#pragma once

#include <string>

#include "pellan3/CloudLibrary.h"
#include "pellan3/FileInfo.h"
#include "pellan3/RuleFunc.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;
struct IFileInfo;

// Files at or above this size are looked up in the record store by their key text, not by their
// content digest.
inline constexpr ULONGLONG kRecordStoreDigestSizeLimit = 104857600;
// The extension text of SmartNetQueryEx2 and of the file query engine's net queries.
inline constexpr char16_t kNetQueryExtension[] = u"dsid:1||";
inline constexpr char16_t kFileQueryExtension[] = u"dsid:1";
// The built-in DNS servers one of which is kept when the library names none.
inline constexpr const char16_t* kBuiltInDnsServers[4] = {u"114.114.114.114", u"223.5.5.5",
                                                          u"119.29.29.29", u"180.76.76.76"};

// The key of a large file in the record store's look-ups: the text "%s%s%u%u" of the path, the
// 64-bit size in decimal and the low and high halves of the last-write time, and its MD5.
struct ItemKey {
  std::u16string text;  // at most 260 characters
  BYTE digest[16] = {};
};
// The key text "%s%s%u%u": `path` (null as empty), `size` in decimal, then the low and the high
// half of `time`. The record store keys by the last-write time, the item digest by the last-access
// time.
std::u16string FormatItemKeyText(LPCWSTR path, ULONGLONG size, const FILETIME& time);
// The key of the existing file `path` (its attributes through the access library): true when the
// attributes were read and the digest made.
bool MakeFileKey(LPCWSTR path, ItemKey* key);

class CSpyQuery {
 public:
  // The bound entries, in the binding's order; all null until Load binds them.
  struct Entries {
    SmartCacheCreateFunction smartCacheCreate = nullptr;
    SmartCacheCloseFunction smartCacheClose = nullptr;
    SmartCacheQueryFunction smartCacheQuery = nullptr;
    SmartNetQueryExFunction smartNetQueryEx = nullptr;
    SmartNetQueryEx2Function smartNetQueryEx2 = nullptr;
    SmartNetQueryCancelFunction smartNetQueryCancel = nullptr;
    SmartNetAddrQueryFunction smartNetAddrQuery = nullptr;
    SmartDomainHijackQueryFunction smartDomainHijackQuery = nullptr;
    SmartCachePETimeFunction smartCachePETime = nullptr;
    SmartUploadCreateFunction smartUploadCreate = nullptr;
    SmartUploadWithExtInfoFunction smartUploadWithExtInfo = nullptr;
    SmartUploadCancelFunction smartUploadCancel = nullptr;
    SmartUploadCloseFunction smartUploadClose = nullptr;
    SmartUploadSetNetTimeoutFunction smartUploadSetNetTimeout = nullptr;
    SetVerifyFilePathFunction setVerifyFilePath = nullptr;
    SetComOptionFunction setComOption = nullptr;
    SmartSetOptionFunction smartSetOption = nullptr;
    SmartGetOptionFunction smartGetOption = nullptr;
    SmartUploadSetOptionFunction smartUploadSetOption = nullptr;
    SmartUploadGetErrorFunction smartUploadGetError = nullptr;
    SmartCacheClearFileCacheFunction smartCacheClearFileCache = nullptr;
    SmartCacheDelFilesFunction smartCacheDelFiles = nullptr;
    SmartIsFileInXDFunction smartIsFileInXD = nullptr;
    SmartCacheQueryHipsFunction smartCacheQueryHips = nullptr;
    GetBestZorDnsFunction getBestZorDns = nullptr;
    GetIspDnsFunction getIspDns = nullptr;
    XDOpenFunction xdOpen = nullptr;
    XDCloseFunction xdClose = nullptr;
    XDAddRecordsExFunction xdAddRecordsEx = nullptr;
    XDAddRecordsFunction xdAddRecords = nullptr;
    CheckCloudServerStateFunction checkCloudServerState = nullptr;
    SmartIsMD5InXDFunction smartIsMD5InXD = nullptr;
  };

  // The export names Load requires, in binding order; the first missing one fails it.
  static const char* const kRequiredExports[15];
  // The export names Load binds when present.
  static const char* const kOptionalExports[17];

  CSpyQuery() = default;
  // Runs Reset (the library stays loaded: other owners may share it).
  virtual ~CSpyQuery();
  CSpyQuery(const CSpyQuery&) = delete;
  CSpyQuery& operator=(const CSpyQuery&) = delete;

  // Loads the library at `libraryPath` through the trusted loader and binds its exports by exact
  // name. 1 when every required export is bound (the optional ones when present); 0 when the
  // library cannot be loaded or a required export is missing (what was bound before the missing
  // one stays bound and usable).
  DWORD Load(LPCWSTR libraryPath);
  // Clears every entry and the module handle; the library is not freed.
  void Reset();

  // ---- Wrappers: the export's answer; 0 (or nothing) when it is not bound ----
  SmartCacheHandle SmartCacheCreate(const SmartCacheCreateBlock* block, DWORD* inOut);
  DWORD SmartCacheQuery(SmartCacheHandle cache, FileRecord* record);
  void SmartCacheClose(SmartCacheHandle cache);
  // 1 after the call.
  DWORD SmartNetQueryCancel(SmartCacheHandle cache);
  // (cache, records, count, argument, 0).
  DWORD SmartNetQueryEx(SmartCacheHandle cache, FileRecord** records, DWORD count, ULONG_PTR argument);
  // (cache, records, count, null, 0, "dsid:1||"): 1 when the export answers non-zero, else 0.
  DWORD SmartNetQueryEx2(SmartCacheHandle cache, FileRecord** records, DWORD count);
  // (a, b, c, 9, d).
  DWORD SmartNetAddrQuery(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d);
  // (a, b, c, d, 0, 0).
  DWORD SmartDomainHijackQuery(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d);
  SmartUploadHandle SmartUploadCreate(const UploadSessionBlock* settings);
  // (upload, file, 1, kind, extension, UploadProgressCallback of the sample upload, context).
  DWORD SmartUploadWithExtInfo(SmartUploadHandle upload, const UploadFileBlock* file, LPCWSTR kind,
                               LPCWSTR extension, void* context);
  DWORD SmartUploadCancel(SmartUploadHandle upload);
  void SmartUploadClose(SmartUploadHandle upload);
  // (upload, 1, value).
  void SmartUploadSetOption(SmartUploadHandle upload, const void* value);
  void SmartUploadGetError(SmartUploadHandle upload, void* a, void* b);
  // 1 after the call.
  DWORD SetVerifyFilePath(LPCWSTR path);
  void SetComOption(DWORD id, const void* value);
  void SmartSetOption(SmartCacheHandle cache, DWORD id, const void* value);
  // (cache, 2, 0, 0).
  DWORD SmartGetOption(SmartCacheHandle cache);
  DWORD SmartCacheClearFileCache(SmartCacheHandle cache);
  // Only when record-store look-ups are enabled; else 0 without a call.
  DWORD SmartIsFileInXD(SmartCacheHandle cache, LPCWSTR path, DWORD* found);
  DWORD SmartIsMD5InXD(SmartCacheHandle cache, const BYTE* md5, DWORD* found);
  RecordStoreHandle XDOpen(LPCWSTR product, LPCWSTR component, LPCWSTR path);
  void XDClose(RecordStoreHandle store);
  DWORD GetIspDns(LPWSTR buffer, DWORD size);
  DWORD SmartCacheQueryHips(ULONG_PTR a, ULONG_PTR b);

  // ---- Composite operations ----
  // The smart cache's answer for `item`: SmartCacheQuery's result (0 without handle, item, file
  // information or record; *answer 0 then). Sets the item's clear mark (trust mark) to the
  // record's record-store field (0 when look-ups are disabled) unless it is a redirected item;
  // *answer = the record's answer field, and without an answer the level snapshot is taken.
  DWORD QueryItemCache(SmartCacheHandle cache, IDSScanResultItem* item, DWORD* answer);
  // Fills records[i] with the file record of items[i], flagging 0x1000 for items read past
  // redirection (property 23): 1; 0 at the first item without file information, deep interface
  // or record.
  DWORD PrepareQueryItem(IDSScanResultItem* const* items, DWORD count, FileRecord** records);
  // PrepareQueryItem, then NetQueryItemsBody with an empty rule-log text: its result; 0 for a zero
  // count or when preparing fails.
  DWORD NetQueryItems(SmartCacheHandle cache, IDSScanResultItem* const* items, DWORD count, ULONG_PTR unused1,
                      ULONG_PTR unused2, LPCWSTR extension);
  // SmartNetQueryEx2(cache, records, count, ruleLog, 0, extension): 0 when it answers 0 (or is
  // not bound). Otherwise every item takes its level snapshot and has its clear mark set as in
  // QueryItemCache: 1.
  DWORD NetQueryItemsBody(SmartCacheHandle cache, FileRecord** records, DWORD count, LPCWSTR ruleLog,
                          ULONG_PTR unused, LPCWSTR extension, IDSScanResultItem* const* items);
  // Whether the record store holds the file `path` (or, when empty, the item's path): below
  // 104,857,600 bytes by its content MD5 (SmartIsMD5InXD) or else by path (SmartIsFileInXD);
  // larger files by the MD5 of their key text. The last export's answer; 0 when there is no
  // path, the attributes cannot be read, there is no handle, or no export was called.
  DWORD IsFileInXD(SmartCacheHandle cache, IDSScanResultItem* item, DWORD* found, LPCWSTR path);
  // Adds the item by its item digest and text (the function SetItemDigestFunction gave; text of
  // at most 260 characters) in one record to XDAddRecords: 1 when the export answers 0 or 1; 0
  // otherwise, without a digest function or when it makes no digest, or without the export.
  DWORD XDAddRecords(RecordStoreHandle store, IDSScanResultItem* item);
  // Adds the file `path` (XDAddRecordsEx, no digest): 1 when the export answers 0 or 1; 0
  // otherwise, without store, path or export.
  DWORD XDAddRecordsEx(RecordStoreHandle store, LPCWSTR path);
  // The best DNS server text: the library's answer (4 characters or more) on the first call,
  // else one of kBuiltInDnsServers at random; kept for the object's life.
  const std::u16string& GetBestDnsServer();

  // True for an item whose file information has a path, in a WOW64 process, read past
  // redirection (property 23), inside the Windows directory's SysNative folder.
  static bool IsRedirectedItem(IDSScanResultItem* item);
  // The item digest XDAddRecords keys an item by (null: none, the default). The owner sets it
  // before the binding is shared.
  void SetItemDigestFunction(ItemDigestFunction function) { itemDigest_ = function; }

  // Record-store look-ups: on from construction; an owner may turn them off.
  void SetRecordStoreLookups(bool enabled) { recordStoreLookups_ = enabled ? 1 : 0; }
  bool RecordStoreLookups() const { return recordStoreLookups_ != 0; }

  // What is bound (for the owner's checks and tests).
  const Entries& Bound() const { return entries_; }
  HMODULE Module() const { return module_; }

 private:
  // Sets the item's clear mark from its record unless it is a redirected item.
  void SetClearMark(IDSScanResultItem* item, const FileRecord& record);

  Entries entries_;
  std::u16string bestDns_;
  HMODULE module_ = nullptr;
  LONG recordStoreLookups_ = 1;
  ItemDigestFunction itemDigest_ = nullptr;
};

// The file record behind `info` (its deep interface), null when there is none.
FileRecord* FileRecordOf(IFileInfo* info);

}  // namespace pellan3
