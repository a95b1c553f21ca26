// CPslApiHelper: the binding of the loader library "..\\trayload.dll" (pellan3/ProcessLibrary.h),
// and the growing wrappers that fetch a process record whatever its size, up to 64 KiB.
// Thread-safety: used under the process tree's lock.
#pragma once

#include "pellan3/ProcessLibrary.h"
#include "winsim/types.h"

namespace pellan3 {

// The largest process record buffer the wrappers try.
inline constexpr DWORD kProcessRecordMaximumSize = 0x10000;

class CPslApiHelper {
 public:
  CPslApiHelper() = default;
  // The library stays loaded until the process ends.
  virtual ~CPslApiHelper() = default;
  CPslApiHelper(const CPslApiHelper&) = delete;
  CPslApiHelper& operator=(const CPslApiHelper&) = delete;

  // The first call loads the library and binds the eleven entries: true when every entry but
  // "UserConfigObjectTracer" was found. Later calls answer whether the library is loaded.
  bool Load();

  // Thin wrappers: -1 (first process), FALSE (next process, sections) or nothing (close) when
  // the entry is not bound.
  PslHandle FindFirstProcess(void* buffer, DWORD size) const;
  BOOL FindNextProcess(PslHandle handle, void* buffer, DWORD size) const;
  void FindClose(PslHandle handle) const;
  BOOL FindFirstSection(PslHandle handle, char16_t* buffer) const;
  BOOL FindNextSection(PslHandle handle, char16_t* buffer) const;

 private:
  PslFindFirstProcessFunction findFirstProcess_ = nullptr;
  PslFindCloseFunction findClose_ = nullptr;
  PslFindNextProcessFunction findNextProcess_ = nullptr;
  PslFindSectionFunction findFirstSection_ = nullptr;
  PslFindSectionFunction findNextSection_ = nullptr;
  PslRecordFunction startRecord_ = nullptr;
  PslRecordFunction stopRecord_ = nullptr;
  PslRecordFunction disablePerpetually_ = nullptr;
  PslRecordFunction enablePerpetually_ = nullptr;
  PslRecordFunction clearRecord_ = nullptr;
  PslRecordFunction userConfigObjectTracer_ = nullptr;
  bool loadAttempted_ = false;
  HMODULE module_ = nullptr;
};

// A process record buffer of the wrappers; free it with FreeProcessRecord.
BYTE* NewProcessRecord(DWORD size);
void FreeProcessRecord(BYTE* record);

// The first process record: with `callerBuffer` (2092 bytes) tried first and, while the library
// asks for more, buffers 520 bytes larger each time, up to kProcessRecordMaximumSize. The handle;
// with a buffer of its own, that buffer and its size through *outBuffer and *outSize (without
// those it is freed and the enumeration closed: -1). -1 on failure; past the maximum, or when a
// buffer cannot be had, -1 with last error 122. No caller buffer and no output: -1.
PslHandle PslFindFirstProcessGrow(const CPslApiHelper& library, BYTE* callerBuffer, BYTE** outBuffer,
                                  DWORD* outSize);
// The next record into `current` (`size` bytes; none: a 2092-byte buffer of its own), growing as
// above. True when a record was fetched: into `current`, or into a new buffer handed back through
// *outBuffer and *outSize (the caller frees its previous heap buffer and goes on with the new
// one). False at the end, on another error, past the maximum (last error 122) or for handle -1.
bool PslFindNextProcessGrow(const CPslApiHelper& library, PslHandle handle, BYTE* current, DWORD size,
                            BYTE** outBuffer, DWORD* outSize);

}  // namespace pellan3
