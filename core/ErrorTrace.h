// Per-thread error records shared by every module of the suite loaded into one process. The store
// lives on the process heap, is found through a marker block, and is guarded by a named mutex of
// the process; each thread reaches its own record through a thread-local slot. The layouts below
// are shared through memory with other modules: field order is fixed, pointer-sized fields use the
// native size. Thread-safe: a thread writes only its own record; the ring changes under the mutex.
#pragma once

#include <cstdint>

#include "winsim/types.h"

namespace pellan3 {

// Kind of a recorded error; the recording calls answer kNoRecord when no record could be had.
enum THREADERRORTYPE : std::int32_t {
  kThreadErrorSystem = 1,   // a last error of the system
  kThreadErrorRuntime = 2,  // a C runtime error number (errno)
  kThreadErrorLibrary = 3,  // a library error code
  kThreadErrorNoRecord = 5,
};

namespace ErrorTrace {

inline constexpr DWORD kMarkerMagic1 = 0x20120919;
inline constexpr DWORD kMarkerMagic2 = 0x58781234;
inline constexpr char16_t kMutexBaseName[] = u"4217C4FB-C0B8-1d0b-438C-E711BC399DAF";

// Protocol failures, thrown as a std::int32_t.
inline constexpr std::int32_t kStoreNoMemory = 1;      // a store or thread record could not be allocated
inline constexpr std::int32_t kStoreNoSlot = 2;        // no thread-local slot
inline constexpr std::int32_t kStoreNoMarker = 3;      // the marker block could not be allocated
inline constexpr std::int32_t kStoreSlotRefused = 4;   // the thread-local slot did not take the record

// The error record body: 1,440 bytes without pointers, byte-exact. Only the fields named here are
// this module's; the rest belongs to the other modules and is only zeroed.
struct ErrorRecordBody {
  DWORD resetWord;        // 0: cleared by a reset
  DWORD code;             // 4
  DWORD kind;             // 8: a THREADERRORTYPE
  char16_t text1[32];     // 12
  char16_t text2[32];     // 76
  DWORD value140;         // 140
  char16_t text3[256];    // 144
  BYTE tail[784];         // 656: holds 32-bit values at 656, 662 and 666 (cleared by a reset)
};
static_assert(sizeof(ErrorRecordBody) == 1440);

struct ThreadRecord {
  DWORD threadId;  // 0 for the ring's head
  DWORD unused;
  ErrorRecordBody body;
  ThreadRecord* next;
  ThreadRecord* previous;
};

struct SharedStore {
  HANDLE mutex;         // the creating module's mutex handle
  DWORD tlsIndex;       // 0xFFFFFFFF when none
  ThreadRecord head;    // belongs to no thread; next/previous are the ring's first/last records
  ThreadRecord* cursor; // the record the current walk visits next
  DWORD userCount;      // modules that acquired the store
};

struct HeapMarker {
  DWORD magic1;       // kMarkerMagic1
  DWORD magic2;       // kMarkerMagic2
  DWORD size;         // sizeof(HeapMarker)
  SharedStore* store;
};

// Joins the process's shared store or creates it (store and marker on the process heap, a
// thread-local slot, the mutex "<kMutexBaseName> <process id>"). Called once when the module
// loads, paired with ReleaseSharedStore at unload. Answers the store, or null when the mutex could
// not be created or a set-up step failed (then every recording call answers kThreadErrorNoRecord).
SharedStore* AcquireSharedStore();
// This module leaves the store: one user less; the last user removes the marker and destroys the
// store with every thread record. Nothing when the module has no store.
void ReleaseSharedStore();
// This module's store (null when none: the module has not joined, or its set-up failed).
SharedStore* ModuleStore();

// Walks the process heap under its lock for the marker; answers it, or null.
HeapMarker* FindHeapMarker();
// The calling thread's record: from the slot, else found in the ring (pruning records of threads
// that ended) or made new. Null without a store or when the mutex wait fails; throws
// kStoreNoMemory or kStoreSlotRefused as a std::int32_t.
ThreadRecord* GetThreadRecord();
// Under the store's mutex: the calling thread's record in the ring, or null; frees the records of
// threads that no longer exist on the way.
ThreadRecord* FindOrPruneRecords(SharedStore* store);
// A zeroed record of the calling thread linked right after the head; null when out of memory.
ThreadRecord* NewRecord(SharedStore* store);

// The calling thread's record body, or null; last error and errno are unchanged.
ErrorRecordBody* CurrentRecord();
// Resets the record and stores kind 2 with errno when `tag` is exactly "__crt", else kind 1 with
// the last error (both as they were when the call began). Null when there is no record.
ErrorRecordBody* CaptureError(const char* tag);
// Kind 1 sets the last error to the code, kind 2 sets errno; other kinds (and null) nothing.
void RestoreError(const ErrorRecordBody* body);
// CaptureError then RestoreError: answers the kind (1 or 2), or kThreadErrorNoRecord.
std::int32_t RecordError(const char* tag);
// Resets the record and stores kind 3 with `code`; answers 3, or kThreadErrorNoRecord. The last
// error is unchanged.
std::int32_t SetLibraryError(DWORD code);
// RecordError(tag); the other arguments are not read (callers pass 0, 0, "" after a failed call).
std::int32_t ReportError(DWORD, DWORD, const char* tag, DWORD);
// SetLibraryError(code); the first two arguments are not read.
std::int32_t ReportLibraryError(DWORD, DWORD, DWORD code);
// RecordError(tag), then throws its answer (a THREADERRORTYPE).
[[noreturn]] void ThrowRecordedError(DWORD, DWORD, const char* tag);
// Sets the last error to ERROR_NOT_ENOUGH_MEMORY and calls ThrowRecordedError with no tag.
[[noreturn]] void ThrowOutOfMemory();

}  // namespace ErrorTrace
}  // namespace pellan3
