/*
 * Joins the modules of one process to a common ring of per-thread error records and copies system,
 * C runtime and library error codes into them. AcquireSharedStore sets g_store; while it is null,
 * GetThreadRecord answers null and the recording calls store nothing. GetThreadRecord takes the
 * short way through the thread-local slot, and otherwise searches the ring under the store's
 * mutex, prunes it, links a record if needed and fills the slot. The capturing calls save the last
 * error and errno before that lookup, because the lookup itself can change them.
 */
#include "core/ErrorTrace.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "winsim/debug.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/heap.h"
#include "winsim/sync.h"
#include "winsim/thread.h"

namespace pellan3::ErrorTrace {
namespace {

// Marks a store without a slot, so that DestroyStore knows there is nothing to give to TlsFree.
constexpr DWORD kNoSlot = 0xFFFFFFFF;

// This module's view of the store: joined when the module loads, left when it unloads; a module
// that never joined (or whose set-up failed) records nothing.
std::mutex g_moduleLock;
// Atomic because GetThreadRecord reads it without g_moduleLock, while joining and leaving write it
// under that lock.
std::atomic<SharedStore*> g_store{nullptr};
// Set only in the module that placed the marker; a module that joined an existing store keeps null
// here.
HeapMarker* g_marker = nullptr;

// Keeps the caller's last error and errno across a call that may touch them.
class ErrorStateKeeper {
 public:
  // The values are taken at construction, so a keeper has to be declared before the first call
  // that could change them.
  ErrorStateKeeper() : lastError_(GetLastError()), errno_(errno) {}
  ~ErrorStateKeeper() {
    SetLastError(lastError_);
    errno = errno_;
  }
  ErrorStateKeeper(const ErrorStateKeeper&) = delete;
  ErrorStateKeeper& operator=(const ErrorStateKeeper&) = delete;
  DWORD lastError() const { return lastError_; }
  int runtimeError() const { return errno_; }

 private:
  const DWORD lastError_;
  const int errno_;
};

// For process id 1234 the name is the base name, a space and "1234", so modules of the same
// process meet at one mutex and other processes do not.
std::u16string MutexName() {
  std::u16string name = kMutexBaseName;
  name += u' ';
  for (char c : std::to_string(GetCurrentProcessId())) name += static_cast<char16_t>(c);
  return name;
}

// An empty ring is a head that points to itself. Walks therefore end on reaching the head, and
// linking or unlinking never meets a null neighbour.
void MakeRingEmpty(SharedStore* store) {
  std::memset(&store->head, 0, sizeof store->head);
  store->head.next = &store->head;
  store->head.previous = &store->head;
  store->cursor = &store->head;
}

// The record's own links stay as they were, so a walk must fetch the next record before it unlinks
// this one.
void Unlink(ThreadRecord* record) {
  record->previous->next = record->next;
  record->next->previous = record->previous;
}

// Frees every thread record, the slot, the mutex handle and the store itself.
void DestroyStore(SharedStore* store) {
  // Both callers release the mutex before coming here, since its handle is closed below. The
  // records need their own loop because TlsFree does not free what the slots point to.
  HANDLE heap = GetProcessHeap();
  if (store->tlsIndex != kNoSlot) TlsFree(store->tlsIndex);
  if (store->mutex != nullptr) CloseHandle(store->mutex);
  for (ThreadRecord* r = store->head.next; r != &store->head;) {
    ThreadRecord* next = r->next;
    HeapFree(heap, 0, r);
    r = next;
  }
  HeapFree(heap, 0, store);
}

// Frees the marker found on the heap, or else the one this module placed.
void RemoveMarker() {
  HANDLE heap = GetProcessHeap();
  // The heap is searched first because the last module to leave need not be the one that placed
  // the marker.
  if (HeapMarker* found = FindHeapMarker()) {
    HeapFree(heap, 0, found);
  } else if (g_marker != nullptr) {
    HeapFree(heap, 0, g_marker);
  }
  g_marker = nullptr;
}

SharedStore* AcquireLocked() {
  g_store = nullptr;
  const std::u16string name = MutexName();
  // Asking for initial ownership lets a creator build the store before anyone else can look for
  // it. When the mutex already exists that request has no effect, hence the wait below.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  if (mutex == nullptr) return nullptr;
  if (GetLastError() == ERROR_ALREADY_EXISTS) WaitForSingleObject(mutex, INFINITE);

  // The marker decides, not the mutex: the mutex can still exist after the last user removed the
  // marker, and then a new store is built.
  if (HeapMarker* marker = FindHeapMarker()) {
    SharedStore* store = marker->store;
    ++store->userCount;
    ReleaseMutex(mutex);
    CloseHandle(mutex);  // the store keeps its creator's handle
    g_store = store;
    return store;
  }

  HANDLE heap = GetProcessHeap();
  auto* store = static_cast<SharedStore*>(HeapAlloc(heap, 0, sizeof(SharedStore)));
  std::int32_t error = 0;
  if (store == nullptr) {
    error = kStoreNoMemory;
  } else {
    // Set before anything can fail, so the clean-up below can tell what was obtained.
    store->tlsIndex = kNoSlot;
    store->mutex = nullptr;
    MakeRingEmpty(store);
    store->userCount = 0;
    const DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) {
      error = kStoreNoSlot;
    } else {
      store->tlsIndex = slot;
      // From here the store owns the handle, and DestroyStore closes it.
      store->mutex = mutex;
    }
  }
  if (error == 0) {
    auto* marker = static_cast<HeapMarker*>(HeapAlloc(heap, 0, sizeof(HeapMarker)));
    if (marker == nullptr) {
      error = kStoreNoMarker;
    } else {
      marker->magic1 = kMarkerMagic1;
      marker->magic2 = kMarkerMagic2;
      marker->size = sizeof(HeapMarker);
      marker->store = store;
      g_marker = marker;
    }
  }
  if (error == 0) {
    ++store->userCount;
    ReleaseMutex(mutex);
    g_store = store;
    return store;
  }
  // Set-up failed: leave nothing behind and record nothing from now on.
  if (g_marker != nullptr) RemoveMarker();
  ReleaseMutex(mutex);
  if (store != nullptr) {
    // The handle is closed exactly once: here when no slot was had and the store never took it,
    // otherwise inside DestroyStore.
    if (store->mutex == nullptr) CloseHandle(mutex);
    DestroyStore(store);
  } else {
    CloseHandle(mutex);
  }
  return nullptr;
}

// The texts are emptied by their first character only, and kind and code are left for the caller
// to set. Offsets 662 and 666 are not multiples of four, so the values are cleared by memcpy;
// bytes 660 and 661 lie between them and keep their content.
void ResetBody(ErrorRecordBody& body) {
  body.resetWord = 0;
  body.text1[0] = 0;
  body.text2[0] = 0;
  body.value140 = 0;
  body.text3[0] = 0;
  constexpr DWORD zero = 0;
  for (std::size_t offset : {656u, 662u, 666u})
    std::memcpy(reinterpret_cast<BYTE*>(&body) + offset, &zero, sizeof zero);
}

}  // namespace

SharedStore* AcquireSharedStore() {
  std::lock_guard<std::mutex> guard(g_moduleLock);
  return AcquireLocked();
}

void ReleaseSharedStore() {
  std::lock_guard<std::mutex> guard(g_moduleLock);
  SharedStore* store = g_store;
  if (store == nullptr) return;
  g_store = nullptr;
  const DWORD wait = WaitForSingleObject(store->mutex, INFINITE);
  // An abandoned mutex is accepted because that wait result also grants ownership.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return;
  const DWORD remaining = --store->userCount;
  // The marker goes while the mutex is still held, so the next module to join cannot find a store
  // about to be freed. With two users the count falls to 1 and the store stays for the other.
  if (remaining == 0) RemoveMarker();
  g_marker = nullptr;
  ReleaseMutex(store->mutex);
  if (remaining == 0) DestroyStore(store);
}

SharedStore* ModuleStore() { return g_store; }

HeapMarker* FindHeapMarker() {
  HANDLE heap = GetProcessHeap();
  // The lock is held for the whole walk, so a block cannot be freed between being listed and being
  // read.
  if (!HeapLock(heap)) return nullptr;
  HeapMarker* found = nullptr;
  PROCESS_HEAP_ENTRY entry;
  std::memset(&entry, 0, sizeof entry);
  constexpr WORD kSkipped = PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE |
                            PROCESS_HEAP_ENTRY_MOVEABLE | PROCESS_HEAP_ENTRY_DDESHARE;
  while (HeapWalk(heap, &entry)) {
    if ((entry.wFlags & kSkipped) != 0) continue;
    // The size test comes before the magic numbers are read, which keeps that read inside the
    // block.
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0 || entry.cbData < sizeof(HeapMarker)) continue;
    auto* candidate = static_cast<HeapMarker*>(entry.lpData);
    if (candidate->magic1 == kMarkerMagic1 && candidate->magic2 == kMarkerMagic2) {
      found = candidate;
      break;
    }
  }
  HeapUnlock(heap);
  return found;
}

ThreadRecord* NewRecord(SharedStore* store) {
  auto* record = static_cast<ThreadRecord*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadRecord)));
  if (record == nullptr) return nullptr;
  record->threadId = 0;
  record->unused = 0;
  std::memset(&record->body, 0, sizeof record->body);
  // Inserts between the head and its old first record: head, A becomes head, new, A. The caller
  // must hold the store's mutex.
  record->previous = &store->head;
  record->next = store->head.next;
  store->head.next->previous = record;
  store->head.next = record;
  record->threadId = GetCurrentThreadId();
  return record;
}

ThreadRecord* FindOrPruneRecords(SharedStore* store) {
  const DWORD self = GetCurrentThreadId();
  ThreadRecord* mine = nullptr;
  // The cursor runs one record ahead, so the record in hand may be freed.
  store->cursor = store->head.next;
  while (store->cursor != &store->head) {
    ThreadRecord* record = store->cursor;
    store->cursor = record->next;
    // The walk goes on after a match so that the records behind it are pruned too.
    if (record->threadId == self) {
      mine = record;
      continue;
    }
    if (HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, record->threadId)) {
      CloseHandle(thread);
    } else if (GetLastError() == ERROR_INVALID_PARAMETER) {
      // Only ERROR_INVALID_PARAMETER is taken to mean that the thread id no longer exists. After
      // any other failure, such as denied access, the thread may still run, so its record is kept.
      Unlink(record);
      HeapFree(GetProcessHeap(), 0, record);
    } else {
      OutputDebugStringW(u"****** 其它错误 ******\n");
    }
  }
  store->cursor = &store->head;
  return mine;
}

ThreadRecord* GetThreadRecord() {
  SharedStore* store = g_store;
  if (store == nullptr) return nullptr;
  // No mutex is needed here, as the slot's value belongs to the calling thread. The slow way below
  // normally runs once per thread, until the slot is filled.
  if (store->tlsIndex != kNoSlot)
    if (auto* record = static_cast<ThreadRecord*>(TlsGetValue(store->tlsIndex))) return record;
  if (store->mutex == nullptr) return nullptr;
  const DWORD wait = WaitForSingleObject(store->mutex, INFINITE);
  if (wait != WAIT_OBJECT_0) {
    // An abandoned mutex is owned now; give it back rather than hold it for ever.
    if (wait == WAIT_ABANDONED) ReleaseMutex(store->mutex);
    return nullptr;
  }
  ThreadRecord* record = FindOrPruneRecords(store);
  if (record == nullptr) record = NewRecord(store);
  if (record == nullptr) {
    // The mutex is released before each throw; otherwise this thread would keep it and block the
    // others.
    ReleaseMutex(store->mutex);
    throw kStoreNoMemory;
  }
  if (!TlsSetValue(store->tlsIndex, record)) {
    ReleaseMutex(store->mutex);
    throw kStoreSlotRefused;
  }
  ReleaseMutex(store->mutex);
  return record;
}

ErrorRecordBody* CurrentRecord() {
  ErrorStateKeeper keep;
  ThreadRecord* record = GetThreadRecord();
  return record == nullptr ? nullptr : &record->body;
}

ErrorRecordBody* CaptureError(const char* tag) {
  ErrorStateKeeper keep;
  ThreadRecord* record = GetThreadRecord();
  if (record == nullptr) return nullptr;
  ErrorRecordBody& body = record->body;
  ResetBody(body);
  if (tag != nullptr && std::strcmp(tag, "__crt") == 0) {
    body.kind = kThreadErrorRuntime;
    // The saved values are used because the lookup may have overwritten the live ones; a
    // successful TlsGetValue, for one, sets the last error to zero.
    body.code = static_cast<DWORD>(keep.runtimeError());
  } else {
    body.kind = kThreadErrorSystem;
    body.code = keep.lastError();
  }
  return &body;
}

void RestoreError(const ErrorRecordBody* body) {
  if (body == nullptr) return;
  if (body->kind == kThreadErrorSystem) SetLastError(body->code);
  if (body->kind == kThreadErrorRuntime) errno = static_cast<int>(body->code);
}

std::int32_t RecordError(const char* tag) {
  ErrorRecordBody* body = CaptureError(tag);
  if (body == nullptr) return kThreadErrorNoRecord;
  RestoreError(body);
  return static_cast<std::int32_t>(body->kind);
}

std::int32_t SetLibraryError(DWORD code) {
  ErrorStateKeeper keep;
  ThreadRecord* record = GetThreadRecord();
  if (record == nullptr) return kThreadErrorNoRecord;
  ResetBody(record->body);
  record->body.kind = kThreadErrorLibrary;
  record->body.code = code;
  return kThreadErrorLibrary;
}

std::int32_t ReportError(DWORD, DWORD, const char* tag, DWORD) { return RecordError(tag); }

std::int32_t ReportLibraryError(DWORD, DWORD, DWORD code) { return SetLibraryError(code); }

void ThrowRecordedError(DWORD, DWORD, const char* tag) {
  // The exception has the enum type, so a handler for std::int32_t, which fits the store failures,
  // does not catch it.
  throw static_cast<THREADERRORTYPE>(RecordError(tag));
}

void ThrowOutOfMemory() {
  // With no tag this is recorded as kind 1 with the code ERROR_NOT_ENOUGH_MEMORY, and
  // kThreadErrorSystem is thrown; without a record, kThreadErrorNoRecord is thrown instead.
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  ThrowRecordedError(0, 0, nullptr);
}

}  // namespace pellan3::ErrorTrace
