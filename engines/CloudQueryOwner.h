// What the cloud engines need of their owner beyond IMainController: its cloud binding, its
// smart-cache handles, its caches in front of the net query. The controller answers this
// interface through QueryInterface(IID_ICloudQueryOwner); engines keep it beside the owner,
// without a reference, for the owner's life. Called from dispatching threads and task workers at
// the same time; the owner guards its own state.
#pragma once

#include "pellan3/CloudLibrary.h"
#include "pellan3/FileInfo.h"
#include "winsim/guid.h"
#include "winsim/types.h"
#include "winsim/unknown.h"

namespace pellan3 {

class CSpyQuery;
struct IDSScanResultItem;
struct IZorEnumItem;
struct IMainController;

inline constexpr IID IID_ICloudQueryOwner = winsim::MakeGuid("{5E0C2B7A-91D4-4C3E-A6F1-3B8D27C4E915}");

// Slots count from 0 with QueryInterface first.
struct ICloudQueryOwner : IUnknown {
  // 3: the owner's cloud binding (not owned by the caller; lives as long as the owner is
  //    initialised); null when the cloud library is not bound.
  virtual CSpyQuery* GetCloudClient() = 0;
  // 4: opens a new smart-cache handle with the owner's cache options into *handle, which the
  //    caller closes: 1 when one was created, else 0 (*handle 0).
  virtual DWORD OpenSmartCache(SmartCacheHandle* handle) = 0;
  // 5: looks `item` up in the per-scan memory cache, then in the smart cache. Answers the smart
  //    cache's status (0 after a memory-cache hit, or when the item has no file record); *found
  //    (when not null) is non-zero when the smart cache knew the item. A cache answer is left in
  //    the item's file information. So a net query is needed exactly when the answer is non-zero
  //    and *found is 0.
  virtual DWORD QueryItemCacheFirst(IDSScanResultItem* item, DWORD* found) = 0;
  // 6: keeps a copy of `record` in the per-scan memory cache when its flags and the item type
  //    qualify (item types 1 and 2).
  virtual void CacheItemRecord(DWORD itemType, const FileRecord* record) = 0;
  // 7: writes the "<sha1>" / "<sha256>" tags and digests that a package item (types 50 and 51)
  //    carries into `record`; other items leave the record unchanged.
  virtual void AppendDigestTags(IZorEnumItem* enumItem, FileRecord* record) = 0;
};

// The owner's cloud-query face: QueryInterface on `owner`, the reference given straight back (the
// engine keeps the owner without a reference). Null for a null owner or one without it.
ICloudQueryOwner* CloudQueryOwnerOf(IMainController* owner);

}  // namespace pellan3
