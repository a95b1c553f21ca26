// CPublicLoadDll: the modules that the deep-scan library reports as loaded into every process
// (the records of its autorun groups whose ids lie in the configured library-type id ranges),
// gathered once per process and left out of the running-process files.
// Thread-safety: Collect holds the object's lock; Contains reads the set without it (the set does
// not change after the collection).
#pragma once

#include <functional>
#include <string>

#include "config/GroupManager.h"
#include "core/Locks.h"
#include "core/WideText.h"
#include "winsim/types.h"

namespace pellan3 {

class CPublicLoadDll {
 public:
  // Whether a group id lies in the library-type id ranges.
  using GroupFilter = std::function<bool(int groupId)>;

  CPublicLoadDll() = default;
  virtual ~CPublicLoadDll() = default;
  CPublicLoadDll(const CPublicLoadDll&) = delete;
  CPublicLoadDll& operator=(const CPublicLoadDll&) = delete;

  // The process-wide list: the deep-scan library of the engine group manager, the ranges of
  // "//dsconfig/tpdlltype/tp".
  static CPublicLoadDll& Instance();

  // Gathers the set once: 1 when it is not empty, else 0; later calls answer the stored outcome.
  DWORD Collect();
  // The same from the deep-scan library at `libraryPath` with the groups `filter` keeps.
  DWORD CollectFrom(LPCWSTR libraryPath, const GroupFilter& filter);
  // Whether the path, trimmed at both ends, is in the set (without regard to case).
  bool Contains(LPCWSTR path) const;

 private:
  // The record callback: kind-2 records of the full record size give a module path; every record
  // is given back (without the library's free entry only records of that size, whose layout is
  // known, are freed here). Answers 1 (go on).
  static ULONG_PTR OnAutorunEntry(ULONG_PTR kind, ULONG_PTR unused, EngineAutorunRecord* record, void* context);

  NoCaseStringSet modules_;
  _BaseModule::CCriticalSection lock_;
  bool collected_ = false;
  DWORD outcome_ = 0;
  CAutoruns* binding_ = nullptr;  // the library in use during a collection
};

}  // namespace pellan3
