// The deep-scan library's binary contract: the entry table its "EngLib_Init" fills, the entry
// numbers this system calls, their call forms, and the enumeration record it hands out.
// Declarations only; the library is expected to accept calls from any thread.
#pragma once

#include <cstddef>

#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

// Exports of the deep-scan library.
inline constexpr char kEngLibInitExport[] = "EngLib_Init";     // required
inline constexpr char kGetModErrCodeExport[] = "GetModErrCode";  // optional

// The entry table. Slot 0 holds the table's size in bytes (sizeof, written by the caller into a
// zeroed table); slot n holds entry n, null when the library does not offer it. Slots are
// pointer-sized: a function pointer is stored as its integer value (see EngineEntry below).
inline constexpr std::size_t kEngineTableSlots = 129;
struct EngineLibraryTable {
  ULONG_PTR slots[kEngineTableSlots];
};
static_assert(sizeof(EngineLibraryTable) == kEngineTableSlots * sizeof(void*));

// Entry numbers (slot indices) this system calls.
enum EngineEntryNumber : unsigned {
  kEntryOpen = 5,          // EngineOpenFunction
  kEntryClose = 6,         // EngineCloseFunction
  kEntryFreeRecord = 22,   // EngineFreeRecordFunction
  kEntrySetOption = 40,    // EngineCall2Function (first, second)
  kEntryEnumerate = 43,    // EngineEnumerateFunction
  kEntry44 = 44,           // EngineCall3Function
  kEntry45 = 45,           // EngineCall4Function
  kEntry46 = 46,           // EngineCall5Function
  kEntry47 = 47,           // EngineCall6Function; also the group enumeration (index, out id, ...)
  kEntry50 = 50,           // EnginePassThroughFunction
  kEntry51 = 51,           // EnginePassThroughFunction
  kEntry52 = 52,           // EngineCall1Function
  kEntry53 = 53,           // EngineCall7Function
  kEntry56 = 56,           // EnginePassThroughFunction
  kEntryQueryInfo = 58,    // EngineQueryInfoFunction
  kEntry59 = 59,           // EngineCall2Function
  kEntry60 = 60,           // EnginePassThroughFunction
  kEntryPathMatch = 72,    // EngineMatchFunction: stored, never called by the binding
  kEntry79 = 79,           // EngineCall3Function
};

// Values the binding passes to its fixed-form entries.
inline constexpr ULONG_PTR kEngineOpenMode = 1;        // the open entry's argument
inline constexpr ULONG_PTR kEngineFreeRecordKind = 7;  // the free-record entry's first argument
inline constexpr ULONG_PTR kEngineQueryInfoKind = 12;  // the information query's second argument

// The enumeration record (kind 2: an autorun entry with its module path). Laid out in
// pointer-sized slots in the order of the library's record: slot 0 the record's size in bytes
// (sizeof for this kind), slots 6, 7, 12, 13 and 14 five BSTR texts, the other slots the
// library's own. A record the binding frees itself was allocated on the process heap
// (HeapAlloc(GetProcessHeap(), ...)), its texts with SysAllocString.
struct EngineAutorunRecord {
  ULONG_PTR size;       // slot 0
  ULONG_PTR head[5];    // slots 1-5: the library's
  BSTR text6;           // slot 6
  BSTR modulePath;      // slot 7: the module path (may be null)
  ULONG_PTR middle[4];  // slots 8-11: the library's
  BSTR text12;          // slot 12
  BSTR text13;          // slot 13
  BSTR text14;          // slot 14
};
static_assert(sizeof(EngineAutorunRecord) == 15 * sizeof(void*));
inline constexpr ULONG_PTR kEngineAutorunRecordKind = 2;

// Record callback of the enumeration entry: (record kind, a value the callee does not read, the
// record, the caller's context). The callee owns the record and gives it back with the
// free-record call. Non-zero continues the enumeration, 0 stops it.
using EngineRecordCallback = ULONG_PTR (*)(ULONG_PTR kind, ULONG_PTR unused, EngineAutorunRecord* record,
                                           void* context);

// Call forms. Values are the library's business and pass through unchanged, pointer-sized.
using EngLibInitFunction = DWORD (*)(EngineLibraryTable* table);  // non-zero: table filled
using GetModErrCodeFunction = DWORD (*)(DWORD* detail);         // detail may be null
using EngineOpenFunction = ULONG_PTR (*)(ULONG_PTR mode);        // the handle, 0 on failure
using EngineCloseFunction = ULONG_PTR (*)(ULONG_PTR handle);
using EngineFreeRecordFunction = ULONG_PTR (*)(ULONG_PTR kind, EngineAutorunRecord* record);
using EngineEnumerateFunction = ULONG_PTR (*)(ULONG_PTR handle, ULONG_PTR first, ULONG_PTR, ULONG_PTR,
                                              EngineRecordCallback callback, void* context);
using EngineQueryInfoFunction = ULONG_PTR (*)(ULONG_PTR handle, ULONG_PTR kind, void* buffer);
using EngineCall1Function = ULONG_PTR (*)(ULONG_PTR);
using EngineCall2Function = ULONG_PTR (*)(ULONG_PTR, ULONG_PTR);
using EngineCall3Function = ULONG_PTR (*)(ULONG_PTR, ULONG_PTR, ULONG_PTR);
using EngineCall4Function = ULONG_PTR (*)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR);
using EngineCall5Function = ULONG_PTR (*)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR);
using EngineCall6Function = ULONG_PTR (*)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR);
using EngineCall7Function = ULONG_PTR (*)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR,
                                          ULONG_PTR);
// Entries that take the host's arguments as they come: a C++ forward cannot copy an unknown
// stack, so they take six values, the most that travel in registers; a callee reads the ones it
// expects and the host passes 0 for those it does not give.
using EnginePassThroughFunction = EngineCall6Function;
inline constexpr std::size_t kEnginePassThroughValues = 6;
// Non-zero when `text` matches `pattern` (the library's path matcher).
using EngineMatchFunction = BOOL (*)(LPCWSTR text, LPCWSTR pattern);

// Entry n of the table as a function of type F; null when the slot is empty or n is not an entry.
template <class F>
F EngineEntry(const EngineLibraryTable& table, unsigned n) {
  if (n == 0 || n >= kEngineTableSlots) return nullptr;
  return reinterpret_cast<F>(table.slots[n]);
}
// Stores `function` (null allowed) as entry n; n outside 1..128 is ignored.
template <class F>
void SetEngineEntry(EngineLibraryTable& table, unsigned n, F function) {
  if (n == 0 || n >= kEngineTableSlots) return;
  table.slots[n] = reinterpret_cast<ULONG_PTR>(function);
}

}  // namespace pellan3
