// The engine group manager: CAutoruns binds one deep-scan library by path and calls through its
// entry table; CGroupManager is the process-wide holder of the binding the controller and the
// host table use. CGroupManager::EnsureInit is serialised by the manager's lock; it publishes the
// binding only once the library is loaded, initialised and opened, and never changes it again, so
// the call-throughs take no lock (the library accepts calls from any thread) and never see a
// table being written. A CAutoruns itself is not thread-safe while it is being loaded, opened,
// closed or destroyed.
#pragma once

#include <atomic>
#include <string>

#include "pellan3/EngineLibrary.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

class CAutoruns {
 public:
  CAutoruns();
  // Frees the module when one is held and zeroes the table (closing is the owner's business).
  virtual ~CAutoruns();
  CAutoruns(const CAutoruns&) = delete;
  CAutoruns& operator=(const CAutoruns&) = delete;

  // Loads the library at `path` through the trusted loader and runs its "EngLib_Init" on a
  // zeroed table whose slot 0 holds the table's size. Non-zero (the initialiser's answer) on
  // success, after entry 72 was stored into the process-wide path-matching callback slot.
  // 0 when the module does not load, has no "EngLib_Init", or the initialiser answers 0; a
  // failed load keeps nothing: the module is freed and the table is all zero, so no entry a
  // failing initialiser wrote can be called. "GetModErrCode" is looked up too and may be
  // missing. Load is meant to run once per object.
  DWORD Load(LPCWSTR path);

  // Calls the open entry with 1 and keeps its handle. TRUE when a non-zero handle is held
  // (FALSE without the entry).
  BOOL Open();
  // With a handle and the close entry, calls it with the handle; the handle is 0 afterwards.
  void Close();
  // With a handle and the entry: entry 43 (handle, first, 0, 0, callback, context) and its
  // answer; 0 otherwise. The callback receives each record and gives it back with FreeRecord.
  ULONG_PTR Enumerate(ULONG_PTR first, EngineRecordCallback callback, void* context);
  // With the entry: entry 22 (7, record) and its answer. Without it: frees the record's five
  // texts and the record itself (process heap) and answers 1; a null record answers 1.
  ULONG_PTR FreeRecord(EngineAutorunRecord* record);
  // Entry 40 (first, second); 0 without the entry.
  ULONG_PTR SetOption(ULONG_PTR first, ULONG_PTR second);
  // With a handle: entry 58 (handle, 12, buffer); 0 without a handle or the entry.
  ULONG_PTR QueryInfo(void* buffer);

  // The entries below answer the entry's answer, 0 when the entry is missing.
  ULONG_PTR CallEntry44(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c);
  ULONG_PTR CallEntry45(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d);
  ULONG_PTR CallEntry46(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e);
  ULONG_PTR CallEntry47(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f);
  ULONG_PTR CallEntry52(ULONG_PTR a);
  ULONG_PTR CallEntry53(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f,
                        ULONG_PTR g);
  ULONG_PTR CallEntry59(ULONG_PTR a, ULONG_PTR b);
  ULONG_PTR CallEntry79(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c);
  // Pass-through entries 50, 51, 56 and 60: the host's values handed on unchanged.
  ULONG_PTR PassThrough(EngineEntryNumber entry, const ULONG_PTR (&values)[kEnginePassThroughValues]);

  // The library's "GetModErrCode": its answer (writing *detail when not null); 0 and a zero
  // detail when the library has no such export or is not loaded.
  DWORD LibraryErrorCode(DWORD* detail) const;

  // The handle of the open entry (0 = not open) and the module (null = none held).
  ULONG_PTR Handle() const { return handle_; }
  HMODULE Module() const { return module_; }
  const EngineLibraryTable& Table() const { return table_; }

 private:
  // Frees the bound module (if any), clearing the path-matching slot when the module unloads.
  void FreeModule();
  GetModErrCodeFunction getModErrCode_ = nullptr;
  ULONG_PTR handle_ = 0;
  HMODULE module_ = nullptr;
  EngineLibraryTable table_{};
};

class CGroupManager {
 public:
  CGroupManager();
  virtual ~CGroupManager();
  CGroupManager(const CGroupManager&) = delete;
  CGroupManager& operator=(const CGroupManager&) = delete;

  // The process-wide manager, made on first call; it lives as long as the process.
  static CGroupManager& Instance();

  // 1 when bound. Not bound yet: a null path gives 0; otherwise the path is remembered, the
  // library loaded (failure: 0, the manager stays unbound and a later call may try another
  // path) and opened (whatever the open answers), and the manager is bound. Bound already: 1,
  // the path is not looked at.
  DWORD EnsureInit(LPCWSTR path);
  bool IsBound() const { return Bound() != nullptr; }
  // The path given to the last EnsureInit that tried to bind (empty before).
  std::u16string LibraryPath() const;
  // The binding itself, for inspection; calls from code that may run beside EnsureInit go through
  // the forwards below.
  CAutoruns& Autoruns() { return autoruns_; }

  // Call-throughs of the published binding: the entry's answer, 0 when it is missing or the
  // manager is not bound (before binding there is no entry to call).
  ULONG_PTR SetOption(ULONG_PTR first, ULONG_PTR second);
  ULONG_PTR QueryInfo(void* buffer);
  ULONG_PTR ForwardEntry79(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c);
  // Host-table forwards, the same way.
  ULONG_PTR ForwardEntry44(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c);
  ULONG_PTR ForwardEntry45(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d);
  ULONG_PTR ForwardEntry46(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e);
  ULONG_PTR ForwardEntry47(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f);
  ULONG_PTR ForwardEntry50(const ULONG_PTR (&values)[kEnginePassThroughValues]);
  ULONG_PTR ForwardEntry51(const ULONG_PTR (&values)[kEnginePassThroughValues]);
  ULONG_PTR ForwardEntry52(ULONG_PTR a);
  ULONG_PTR ForwardEntry53(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f,
                           ULONG_PTR g);
  ULONG_PTR ForwardEntry56(const ULONG_PTR (&values)[kEnginePassThroughValues]);
  ULONG_PTR ForwardEntry59(ULONG_PTR a, ULONG_PTR b);
  ULONG_PTR ForwardEntry60(const ULONG_PTR (&values)[kEnginePassThroughValues]);

 private:
  // The published binding (null until bound); once set it never changes.
  CAutoruns* Bound() const { return published_.load(std::memory_order_acquire); }
  // `call` on the published binding; 0 when not bound.
  template <class Call>
  ULONG_PTR ThroughBinding(Call call) const {
    CAutoruns* bound = Bound();
    return bound != nullptr ? call(*bound) : 0;
  }

  CAutoruns autoruns_;  // written only by EnsureInit, under the lock, before it is published
  std::atomic<CAutoruns*> published_{nullptr};
  std::u16string path_;
  mutable CRITICAL_SECTION lock_;
};

}  // namespace pellan3
