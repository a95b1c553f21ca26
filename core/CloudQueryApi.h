// The process-wide entry table of the cloud scan library (pellan3/CloudScanLibrary.h): every
// entry bound by name, and one call-through per entry the system uses, each answering 0 (the net
// query -1) when the table is unbound or the entry missing, so a partly exported library degrades
// to an empty answer. Bindings are counted: each successful Bind is matched by one Unbind, and the
// library is freed only when the last holder unbinds, so one wrapper's Uninit never pulls the
// table from under another wrapper's query. Bind and Unbind are serialised by a lock; the
// call-throughs take none (a holder keeps the table bound while it calls).
#pragma once

#include <atomic>
#include <mutex>

#include "pellan3/CloudScanLibrary.h"
#include "winsim/types.h"

namespace pellan3 {

class CloudQueryApi {
 public:
  enum Entry : unsigned {
#define PELLAN3_ENTRY_ID(name) k##name,
    PELLAN3_CLOUD_SCAN_ENTRIES(PELLAN3_ENTRY_ID)
#undef PELLAN3_ENTRY_ID
    kEntryCount
  };

  // Takes one binding: when already bound, 1 at once (the library is not loaded again).
  // Otherwise loads `path` through the trusted loader and resolves every entry (missing ones stay
  // null): 1 when the library loaded, 0 when it did not or `path` is null (no binding taken).
  DWORD Bind(LPCWSTR path);
  // Gives one binding back; the last one clears every entry and frees the library. 1.
  DWORD Unbind();
  bool IsBound() const { return bound_.load(); }
  bool Has(Entry entry) const { return IsBound() && entries_[entry].load() != nullptr; }
  // The four model entries (information, id, feature buffer, score) are all bound.
  bool HasModelEntries() const;
  // Bindings held (tests).
  unsigned HolderCount() const;

  // ---- Call-throughs ----
  DWORD InitNetBase(LPCWSTR netBasePath) const;
  CloudQueryHandle CreateContext() const;
  void DestroyContext(CloudQueryHandle context) const;
  CloudQueryHandle CreateItemArray() const;
  void DestroyItemArray(CloudQueryHandle array) const;
  DWORD Append(CloudQueryHandle array, CloudQueryHandle item) const;
  LONG NetQuery(CloudQueryHandle context, CloudQueryHandle array, DWORD timeoutMs) const;  // -1 unbound
  DWORD SetHeader(CloudQueryHandle context) const;  // option 11, "zorsafe.nimbus_sweep"
  CloudQueryHandle ItemAt(CloudQueryHandle array, DWORD index) const;
  DWORD ArraySize(CloudQueryHandle array) const;
  CloudQueryHandle CreateItem() const;
  void DestroyItem(CloudQueryHandle item) const;
  DWORD SetQueryType(CloudQueryHandle item) const;  // 1
  DWORD SetQueryFlag(CloudQueryHandle item) const;  // 1
  DWORD SetPathAndSize(CloudQueryHandle item, LPCWSTR path, ULONGLONG size) const;
  DWORD SetQueryFlags(CloudQueryHandle item) const;  // (0, 0)
  DWORD NetLevel(CloudQueryHandle item, DWORD* level, DWORD* second) const;
  DWORD SoftClass(CloudQueryHandle item, LPWSTR buffer, DWORD capacity, DWORD* length) const;
  DWORD Description(CloudQueryHandle item, LPWSTR buffer, DWORD capacity, DWORD* length) const;
  DWORD SetCustomDigest(CloudQueryHandle item, const BYTE* sha1, const BYTE* fingerprint, DWORD length) const;
  DWORD FileDigest(LPCWSTR path, BYTE* sha1, BYTE** fingerprint, DWORD* length) const;  // 20-byte SHA-1
  void FreeData(void* data) const;
  DWORD SetModelInfo(CloudQueryHandle item, ULONGLONG size) const;
  DWORD SetApkFileType(CloudQueryHandle item) const;  // "apk"
  DWORD SetApkId(CloudQueryHandle item, DWORD id) const;
  DWORD UploadFlag(CloudQueryHandle item) const;
  DWORD SetModelId(CloudQueryHandle item, DWORD id) const;
  DWORD SetModelFeatures(CloudQueryHandle item, const BYTE* buffer, DWORD length) const;
  DWORD ModelScore(CloudQueryHandle item) const;

 private:
  template <class Fn>
  Fn Get(Entry entry) const {
    return IsBound() ? reinterpret_cast<Fn>(entries_[entry].load()) : nullptr;
  }
  void ClearEntries();

  mutable std::mutex bindLock_;
  std::atomic<bool> bound_{false};
  HMODULE module_ = nullptr;
  unsigned holders_ = 0;
  std::atomic<void*> entries_[kEntryCount] = {};
};

// The process-wide table.
CloudQueryApi& GetCloudQueryApi();

}  // namespace pellan3
