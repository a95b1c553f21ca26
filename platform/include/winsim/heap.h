// The process heap of the simulated machine: one heap per process, shared by every module that
// loads the platform, with the Windows heap calls including the locked walk over live blocks.
// Every call is thread-safe; HeapLock holds off every other thread's heap call until HeapUnlock.
#pragma once

#include "winsim/types.h"

// HeapAlloc / HeapReAlloc / HeapFree flags.
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010u

// PROCESS_HEAP_ENTRY.wFlags.
#define PROCESS_HEAP_REGION 0x0001
#define PROCESS_HEAP_UNCOMMITTED_RANGE 0x0002
#define PROCESS_HEAP_ENTRY_BUSY 0x0004
#define PROCESS_HEAP_SEG_ALLOC 0x0008
#define PROCESS_HEAP_ENTRY_MOVEABLE 0x0010
#define PROCESS_HEAP_ENTRY_DDESHARE 0x0020

struct PROCESS_HEAP_ENTRY {
  LPVOID lpData;      // the block's first byte; null to start a walk
  DWORD cbData;       // the block's size in bytes
  BYTE cbOverhead;    // bookkeeping bytes beside the block
  BYTE iRegionIndex;  // always 0: the simulated heap has one region
  WORD wFlags;        // PROCESS_HEAP_ENTRY_BUSY for every block handed out
  union {
    struct {
      HANDLE hMem;
      DWORD dwReserved[3];
    } Block;
    struct {
      DWORD dwCommittedSize;
      DWORD dwUnCommittedSize;
      LPVOID lpFirstBlock;
      LPVOID lpLastBlock;
    } Region;
  };
};
using LPPROCESS_HEAP_ENTRY = PROCESS_HEAP_ENTRY*;

// The process heap's handle; never null.
HANDLE GetProcessHeap();

// A new block of `bytes` (0 gives a valid block of size 0), zero-filled with HEAP_ZERO_MEMORY.
// Null when memory runs out or the heap is not the process heap; the last error is then
// ERROR_NOT_ENOUGH_MEMORY or ERROR_INVALID_HANDLE (HeapAlloc does not set it on success).
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// The block moved or resized to `bytes`, the old contents kept (bytes added are zeroed with
// HEAP_ZERO_MEMORY). Null with ERROR_INVALID_PARAMETER for a block not of this heap,
// ERROR_NOT_ENOUGH_MEMORY when it cannot grow (also when HEAP_REALLOC_IN_PLACE_ONLY forbids a
// move); the old block then stays valid.
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes);
// TRUE (also for a null block); FALSE with ERROR_INVALID_PARAMETER for a block not of this heap.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
// The block's size; (SIZE_T)-1 with ERROR_INVALID_PARAMETER for a block not of this heap.
SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID block);
// Takes (recursively) / gives back the heap's lock. FALSE with ERROR_INVALID_HANDLE for a handle
// that is not the process heap; HeapUnlock FALSE with ERROR_NOT_OWNER when the caller holds no lock.
BOOL HeapLock(HANDLE heap);
BOOL HeapUnlock(HANDLE heap);
// Walks the live blocks in address order. Start with entry->lpData null; each call fills the
// entry with the next block after entry->lpData and answers TRUE. FALSE with ERROR_NO_MORE_ITEMS
// after the last block; ERROR_INVALID_HANDLE for another heap; ERROR_INVALID_PARAMETER for a null
// entry. Blocks allocated or freed during a walk are seen or not, never twice.
BOOL HeapWalk(HANDLE heap, LPPROCESS_HEAP_ENTRY entry);

namespace winsim::test {
// Number of live blocks of the process heap.
SIZE_T HeapBlockCount();
}  // namespace winsim::test
