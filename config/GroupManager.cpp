// Binding of the deep-scan library and the process-wide group manager.
#include "config/GroupManager.h"

#include <type_traits>

#include "core/PathMatchCallback.h"
#include "core/TrustedLoad.h"
#include "winsim/heap.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"

namespace pellan3 {

// Load stores the library's matcher in the slot without a cast, and FreeModule compares it with
// the slot's value, so a change to either signature has to stop the build here.
static_assert(std::is_same_v<EngineMatchFunction, PathMatchCallback>,
              "the library's matcher goes straight into the callback slot");

CAutoruns::CAutoruns() = default;

// FreeModule still reads the matcher out of table_, so the table may be zeroed only after it. An
// open handle is not closed here; Close calls into the library and therefore has to run before
// destruction.
CAutoruns::~CAutoruns() {
  FreeModule();
  table_ = EngineLibraryTable{};
}

// Leaves the old entries in table_, where they may point into an unloaded module; both callers
// zero the table straight afterwards.
void CAutoruns::FreeModule() {
  if (module_ == nullptr) return;
  const PathMatchCallback matcher = EngineEntry<EngineMatchFunction>(table_, kEntryPathMatch);
  FreeLibrary(module_);
  module_ = nullptr;
  // Another binding may keep the library loaded; once it is gone, the process-wide matcher must
  // not point into it any more.
  HMODULE still = nullptr;
  // With the from-address flag the matcher is taken as a code address rather than a name, and the
  // call fails once no loaded module contains it. The unchanged-refcount flag keeps this probe
  // from taking a reference of its own, which would hold the library in memory.
  if (matcher != nullptr &&
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(matcher), &still)) {
    // Another binding may have stored its own matcher since, so the slot is cleared only while it
    // still holds this one.
    PathMatchCallback expected = matcher;
    GetPathMatchCallbackSlot()->compare_exchange_strong(expected, nullptr);
  }
}

DWORD CAutoruns::Load(LPCWSTR path) {
  // A second load replaces the first binding rather than leaking its module reference.
  FreeModule();
  table_ = EngineLibraryTable{};
  // Cleared before loading so that, if the load fails, LibraryErrorCode answers 0 instead of
  // calling into the module just released.
  getModErrCode_ = nullptr;
  // A handle belongs to the library that issued it. With 0 here, Enumerate and QueryInfo answer 0
  // until Open is called again.
  handle_ = 0;

  module_ = LoadModuleTrusted(path);
  if (module_ == nullptr) return 0;
  auto init = reinterpret_cast<EngLibInitFunction>(GetProcAddress(module_, kEngLibInitExport));
  table_.slots[0] = sizeof(EngineLibraryTable);
  // A missing export counts as the answer 0, so it shares the clean-up below with an initialiser
  // that refuses.
  const DWORD answer = init != nullptr ? init(&table_) : 0;
  if (answer == 0) {
    // A library that did not initialise is not called: whatever it wrote into the table goes.
    FreeLibrary(module_);
    module_ = nullptr;
    table_ = EngineLibraryTable{};
    return 0;
  }
  getModErrCode_ = reinterpret_cast<GetModErrCodeFunction>(GetProcAddress(module_, kGetModErrCodeExport));
  // The slot is shared by the whole process, so the last successful Load decides which matcher is
  // in use. It is filled only after the initialiser succeeded, since that call is what fills the
  // table.
  GetPathMatchCallbackSlot()->store(EngineEntry<EngineMatchFunction>(table_, kEntryPathMatch));
  return answer;
}

// Without the open entry handle_ keeps its value, which is 0 after a Load, so the answer is then
// FALSE.
BOOL CAutoruns::Open() {
  if (auto open = EngineEntry<EngineOpenFunction>(table_, kEntryOpen)) handle_ = open(kEngineOpenMode);
  return handle_ != 0 ? TRUE : FALSE;
}

// The handle is forgotten even when the library has no close entry, so a second Close does
// nothing. The module must still be loaded when this runs.
void CAutoruns::Close() {
  if (handle_ != 0) {
    if (auto close = EngineEntry<EngineCloseFunction>(table_, kEntryClose)) close(handle_);
  }
  handle_ = 0;
}

ULONG_PTR CAutoruns::Enumerate(ULONG_PTR first, EngineRecordCallback callback, void* context) {
  auto enumerate = EngineEntry<EngineEnumerateFunction>(table_, kEntryEnumerate);
  if (handle_ == 0 || enumerate == nullptr) return 0;
  return enumerate(handle_, first, 0, 0, callback, context);
}

// The fallback holds only for records whose texts are BSTRs and whose memory came from the process
// heap. When the library has its own free entry, a null record is passed on to it unchecked.
ULONG_PTR CAutoruns::FreeRecord(EngineAutorunRecord* record) {
  if (auto free = EngineEntry<EngineFreeRecordFunction>(table_, kEntryFreeRecord)) {
    return free(kEngineFreeRecordKind, record);
  }
  if (record == nullptr) return 1;
  // SysFreeString ignores null, so texts that were never filled in need no test. The record goes
  // last because the text pointers are read out of it.
  for (BSTR text : {record->text6, record->modulePath, record->text12, record->text13, record->text14}) {
    SysFreeString(text);
  }
  HeapFree(GetProcessHeap(), 0, record);
  return 1;
}

// Needs no handle, so it also works before Open or after an Open that failed. A 0 can be the
// entry's own answer or mean that the entry is missing; the caller cannot tell which.
ULONG_PTR CAutoruns::SetOption(ULONG_PTR first, ULONG_PTR second) {
  auto entry = EngineEntry<EngineCall2Function>(table_, kEntrySetOption);
  return entry != nullptr ? entry(first, second) : 0;
}

ULONG_PTR CAutoruns::QueryInfo(void* buffer) {
  auto entry = EngineEntry<EngineQueryInfoFunction>(table_, kEntryQueryInfo);
  if (handle_ == 0 || entry == nullptr) return 0;
  return entry(handle_, kEngineQueryInfoKind, buffer);
}

// Like the other CallEntry methods, this asks for no handle. Each of them casts its slot to a
// function type with a fixed number of arguments, so the number of parameters and the type must be
// changed together.
ULONG_PTR CAutoruns::CallEntry44(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) {
  auto entry = EngineEntry<EngineCall3Function>(table_, kEntry44);
  return entry != nullptr ? entry(a, b, c) : 0;
}

ULONG_PTR CAutoruns::CallEntry45(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d) {
  auto entry = EngineEntry<EngineCall4Function>(table_, kEntry45);
  return entry != nullptr ? entry(a, b, c, d) : 0;
}

ULONG_PTR CAutoruns::CallEntry46(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) {
  auto entry = EngineEntry<EngineCall5Function>(table_, kEntry46);
  return entry != nullptr ? entry(a, b, c, d, e) : 0;
}

ULONG_PTR CAutoruns::CallEntry47(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f) {
  auto entry = EngineEntry<EngineCall6Function>(table_, kEntry47);
  return entry != nullptr ? entry(a, b, c, d, e, f) : 0;
}

ULONG_PTR CAutoruns::CallEntry52(ULONG_PTR a) {
  auto entry = EngineEntry<EngineCall1Function>(table_, kEntry52);
  return entry != nullptr ? entry(a) : 0;
}

ULONG_PTR CAutoruns::CallEntry53(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f,
                                 ULONG_PTR g) {
  auto entry = EngineEntry<EngineCall7Function>(table_, kEntry53);
  return entry != nullptr ? entry(a, b, c, d, e, f, g) : 0;
}

ULONG_PTR CAutoruns::CallEntry59(ULONG_PTR a, ULONG_PTR b) {
  auto entry = EngineEntry<EngineCall2Function>(table_, kEntry59);
  return entry != nullptr ? entry(a, b) : 0;
}

ULONG_PTR CAutoruns::CallEntry79(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) {
  auto entry = EngineEntry<EngineCall3Function>(table_, kEntry79);
  return entry != nullptr ? entry(a, b, c) : 0;
}

// The array reference fixes the number of values at compile time. The switch keeps out entries
// with another signature: kEntry44, for example, takes three values and gives 0 here instead of
// being called through the wrong function type.
ULONG_PTR CAutoruns::PassThrough(EngineEntryNumber number, const ULONG_PTR (&v)[kEnginePassThroughValues]) {
  switch (number) {
    case kEntry50:
    case kEntry51:
    case kEntry56:
    case kEntry60:
      break;
    default:
      return 0;  // not an entry of the pass-through form
  }
  auto entry = EngineEntry<EnginePassThroughFunction>(table_, number);
  return entry != nullptr ? entry(v[0], v[1], v[2], v[3], v[4], v[5]) : 0;
}

// The pointer is null before a Load and after a failed one, so this may be called at any stage to
// ask why a load went wrong.
DWORD CAutoruns::LibraryErrorCode(DWORD* detail) const {
  if (getModErrCode_ != nullptr) return getModErrCode_(detail);
  if (detail != nullptr) *detail = 0;
  return 0;
}

CGroupManager::CGroupManager() { InitializeCriticalSection(&lock_); }

// This body runs before the members are destroyed, so autoruns_ frees its module when the lock is
// already gone. No EnsureInit or LibraryPath call may still be running by then.
CGroupManager::~CGroupManager() { DeleteCriticalSection(&lock_); }

// The language runs the constructor of a local static once even when several threads arrive
// together, so the lock is ready before anyone can enter it.
CGroupManager& CGroupManager::Instance() {
  static CGroupManager manager;
  return manager;
}

DWORD CGroupManager::EnsureInit(LPCWSTR path) {
  EnterCriticalSection(&lock_);
  DWORD result = 1;
  // Tested under the lock, so of two first callers the second waits, finds the binding published
  // and does not load again.
  if (Bound() == nullptr) {
    if (path == nullptr) {
      result = 0;
    } else {
      // Stored before the load, so LibraryPath also names a path that failed.
      path_ = path;
      if (autoruns_.Load(path) == 0) {
        result = 0;
      } else {
        autoruns_.Open();  // a library without a handle still serves the handle-free entries
        // Has to come last: the release store pairs with the acquire load in Bound, so a thread
        // that sees the pointer also sees the finished table and handle without taking the lock.
        published_.store(&autoruns_, std::memory_order_release);
      }
    }
  }
  LeaveCriticalSection(&lock_);
  return result;
}

std::u16string CGroupManager::LibraryPath() const {
  EnterCriticalSection(&lock_);
  // Copied while the lock is held, because another thread may be assigning path_ in EnsureInit.
  std::u16string path = path_;
  LeaveCriticalSection(&lock_);
  return path;
}

ULONG_PTR CGroupManager::SetOption(ULONG_PTR first, ULONG_PTR second) {
  return ThroughBinding([&](CAutoruns& a) { return a.SetOption(first, second); });
}

// A 0 here has several causes: no binding yet, an open that gave no handle, a missing entry, or
// the entry's own answer.
ULONG_PTR CGroupManager::QueryInfo(void* buffer) {
  return ThroughBinding([&](CAutoruns& a) { return a.QueryInfo(buffer); });
}

// The lambda's parameter is named bound because a is already an argument here; reusing that name
// would hide the value to be forwarded.
ULONG_PTR CGroupManager::ForwardEntry79(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.CallEntry79(a, b, c); });
}

ULONG_PTR CGroupManager::ForwardEntry44(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.CallEntry44(a, b, c); });
}

ULONG_PTR CGroupManager::ForwardEntry45(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.CallEntry45(a, b, c, d); });
}

ULONG_PTR CGroupManager::ForwardEntry46(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.CallEntry46(a, b, c, d, e); });
}

ULONG_PTR CGroupManager::ForwardEntry47(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e,
                                        ULONG_PTR f) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.CallEntry47(a, b, c, d, e, f); });
}

// The number given here must also be listed in the switch of PassThrough, otherwise the call
// answers 0; the same holds for 51, 56 and 60.
ULONG_PTR CGroupManager::ForwardEntry50(const ULONG_PTR (&values)[kEnginePassThroughValues]) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.PassThrough(kEntry50, values); });
}

ULONG_PTR CGroupManager::ForwardEntry51(const ULONG_PTR (&values)[kEnginePassThroughValues]) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.PassThrough(kEntry51, values); });
}

ULONG_PTR CGroupManager::ForwardEntry52(ULONG_PTR a) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.CallEntry52(a); });
}

ULONG_PTR CGroupManager::ForwardEntry53(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e,
                                        ULONG_PTR f, ULONG_PTR g) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.CallEntry53(a, b, c, d, e, f, g); });
}

ULONG_PTR CGroupManager::ForwardEntry56(const ULONG_PTR (&values)[kEnginePassThroughValues]) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.PassThrough(kEntry56, values); });
}

ULONG_PTR CGroupManager::ForwardEntry59(ULONG_PTR a, ULONG_PTR b) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.CallEntry59(a, b); });
}

ULONG_PTR CGroupManager::ForwardEntry60(const ULONG_PTR (&values)[kEnginePassThroughValues]) {
  return ThroughBinding([&](CAutoruns& bound) { return bound.PassThrough(kEntry60, values); });
}

}  // namespace pellan3
