/*
 * Changes how gently the process and its threads run. The I/O side goes through native functions
 * that the constructor looks up at run time; the thread side is a plain Win32 call that needs no
 * object.
 */
#include "core/PerfAdapter.h"

#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/thread.h"

namespace pellan3 {
namespace {
constexpr ULONG kIoPriorityClass = 33;
constexpr ULONG kIoPriorityVeryLow = 0;
constexpr ULONG kIoPriorityNormal = 2;
}  // namespace

CPerfAdapter::CPerfAdapter() {
  if (HMODULE ntdll = GetModuleHandleW(u"ntdll")) {
    setInformation_ = reinterpret_cast<NtSetInformationProcessFn>(GetProcAddress(ntdll, "NtSetInformationProcess"));
    queryInformation_ =
        reinterpret_cast<NtQueryInformationProcessFn>(GetProcAddress(ntdll, "NtQueryInformationProcess"));
  }
}

CPerfAdapter::~CPerfAdapter() = default;

int CPerfAdapter::SetProcessIoPriority(int normal) {
  // The constructor leaves a pointer null when ntdll or the export is not found, so this test must
  // come before the call.
  if (setInformation_ == nullptr || queryInformation_ == nullptr) return 0;
  ULONG priority = normal != 0 ? kIoPriorityNormal : kIoPriorityVeryLow;
  return setInformation_(GetCurrentProcess(), kIoPriorityClass, &priority, sizeof priority) == STATUS_SUCCESS ? 1 : 0;
}

void SetCurrentThreadPriorityKeep(HANDLE thread, int normal) {
  SetThreadPriority(thread, normal != 0 ? THREAD_PRIORITY_NORMAL : THREAD_PRIORITY_LOWEST);
}

}  // namespace pellan3
