/*
 * Binds a process-listing library at run time and reads its records into buffers that grow until a
 * record fits. Load fills the function pointers, and the thin wrappers report failure while a
 * pointer is null. The two growing functions call those wrappers, retry only on
 * ERROR_INSUFFICIENT_BUFFER and free the buffers they made, except one handed out through
 * outBuffer. A walk starts with PslFindFirstProcessGrow, passes its handle to
 * PslFindNextProcessGrow until that returns false, and ends with FindClose.
 */
#include "scan/ProcessLibrary.h"

#include <new>

#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "winsim/error.h"
#include "winsim/module.h"

namespace pellan3 {
namespace {

// The next buffer size, or 0 past the maximum.
DWORD GrownSize(DWORD size) {
  // Sizes run 2092, 2612, 3132 and so on; after 122 steps the size is 65532, and one more would
  // give 66052, above 65536, so the answer is 0.
  return size + kProcessRecordGrowth <= kProcessRecordMaximumSize ? size + kProcessRecordGrowth : 0;
}

// Frees `buffer` unless it is the caller's.
void FreeUnlessCallers(BYTE* buffer, const BYTE* callers) {
  if (buffer != callers) FreeProcessRecord(buffer);
}

}  // namespace

bool CPslApiHelper::Load() {
  if (loadAttempted_) return module_ != nullptr;
  // Set before the attempt, so a failed load is not tried again.
  loadAttempted_ = true;
  const std::u16string path = SelfModuleRelativePath(u"..\\trayload.dll");
  module_ = path.empty() ? nullptr : LoadModuleTrusted(path.c_str());
  if (module_ == nullptr) return false;
  auto bind = [this](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(GetProcAddress(module_, name));
    return slot != nullptr;
  };
  bool all = bind(findFirstProcess_, kPslFindFirstProcessExport);
  // bind stands left of &&, so a missing entry does not stop the later ones from being bound.
  all = bind(findClose_, kPslFindCloseExport) && all;
  all = bind(findNextProcess_, kPslFindNextProcessExport) && all;
  all = bind(findFirstSection_, kPslFindFirstSectionExport) && all;
  all = bind(findNextSection_, kPslFindNextSectionExport) && all;
  all = bind(startRecord_, kPslStartRecordExport) && all;
  all = bind(stopRecord_, kPslStopRecordExport) && all;
  all = bind(disablePerpetually_, kPslDisablePerpetuallyExport) && all;
  all = bind(enablePerpetually_, kPslEnablePerpetuallyExport) && all;
  all = bind(clearRecord_, kPslClearRecordExport) && all;
  bind(userConfigObjectTracer_, kUserConfigObjectTracerExport);
  return all;
}

PslHandle CPslApiHelper::FindFirstProcess(void* buffer, DWORD size) const {
  return findFirstProcess_ != nullptr ? findFirstProcess_(buffer, size) : kPslInvalidHandle;
}
BOOL CPslApiHelper::FindNextProcess(PslHandle handle, void* buffer, DWORD size) const {
  return findNextProcess_ != nullptr ? findNextProcess_(handle, buffer, size) : FALSE;
}
void CPslApiHelper::FindClose(PslHandle handle) const {
  if (findClose_ != nullptr) findClose_(handle);
}
BOOL CPslApiHelper::FindFirstSection(PslHandle handle, char16_t* buffer) const {
  return findFirstSection_ != nullptr ? findFirstSection_(handle, buffer) : FALSE;
}
BOOL CPslApiHelper::FindNextSection(PslHandle handle, char16_t* buffer) const {
  return findNextSection_ != nullptr ? findNextSection_(handle, buffer) : FALSE;
}

// The trailing () zeroes the bytes, and nothrow turns a failed allocation into null, which the
// growing functions test for.
BYTE* NewProcessRecord(DWORD size) { return new (std::nothrow) BYTE[size](); }
void FreeProcessRecord(BYTE* record) { delete[] record; }

PslHandle PslFindFirstProcessGrow(const CPslApiHelper& library, BYTE* callerBuffer, BYTE** outBuffer,
                                  DWORD* outSize) {
  if (callerBuffer == nullptr && outBuffer == nullptr) return kPslInvalidHandle;
  // The caller's buffer comes without a length, so it is taken to hold this many bytes.
  DWORD size = kProcessRecordDefaultSize;
  BYTE* current = callerBuffer != nullptr ? callerBuffer : NewProcessRecord(size);
  if (current == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return kPslInvalidHandle;
  }
  // Null left here tells the caller that the record lies in its own buffer; outSize is then not
  // written.
  if (outBuffer != nullptr) *outBuffer = nullptr;
  PslHandle handle = library.FindFirstProcess(current, size);
  while (handle == kPslInvalidHandle && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    FreeUnlessCallers(current, callerBuffer);
    size = GrownSize(size);
    current = size != 0 ? NewProcessRecord(size) : nullptr;
    if (current == nullptr) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return kPslInvalidHandle;
    }
    handle = library.FindFirstProcess(current, size);
  }
  if (handle == kPslInvalidHandle) {
    FreeUnlessCallers(current, callerBuffer);
    return kPslInvalidHandle;
  }
  if (current == callerBuffer) return handle;
  if (outBuffer != nullptr) {
    *outBuffer = current;
    if (outSize != nullptr) *outSize = size;
    return handle;
  }
  // Reached when the caller's buffer was too small and there is no outBuffer; the valid handle
  // must be closed here because the caller only gets -1.
  FreeProcessRecord(current);
  library.FindClose(handle);
  return kPslInvalidHandle;
}

bool PslFindNextProcessGrow(const CPslApiHelper& library, PslHandle handle, BYTE* current, DWORD size,
                            BYTE** outBuffer, DWORD* outSize) {
  if (handle == kPslInvalidHandle) return false;
  // Remembers what the caller passed in, which is not freed here even when it is heap memory. For
  // a null argument this is null, so a buffer made below counts as the function's own.
  BYTE* const callers = current;
  if (current == nullptr || size == 0) {
    if (outBuffer == nullptr) return false;
    size = kProcessRecordDefaultSize;
    current = NewProcessRecord(size);
    if (current == nullptr) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
  }
  if (outBuffer != nullptr) *outBuffer = nullptr;
  while (!library.FindNextProcess(handle, current, size)) {
    // Any other error ends the walk, the normal end of the list included.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      FreeUnlessCallers(current, callers);
      return false;
    }
    FreeUnlessCallers(current, callers);
    size = GrownSize(size);
    current = size != 0 ? NewProcessRecord(size) : nullptr;
    if (current == nullptr) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
  }
  if (current == callers) return true;
  if (outBuffer == nullptr) {  // a record nobody could read
    FreeProcessRecord(current);
    return false;
  }
  *outBuffer = current;
  if (outSize != nullptr) *outSize = size;
  return true;
}

}  // namespace pellan3
