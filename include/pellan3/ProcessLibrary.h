// The loader library "trayload.dll": enumeration of the running processes and of the sections
// (module paths) each has loaded. Handles are the library's; texts are UTF-16.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

inline constexpr char kPslFindFirstProcessExport[] = "pslFindFirstProcess";
inline constexpr char kPslFindCloseExport[] = "pslFindClose";
inline constexpr char kPslFindNextProcessExport[] = "pslFindNextProcess";
inline constexpr char kPslFindFirstSectionExport[] = "pslFindFirstSection";
inline constexpr char kPslFindNextSectionExport[] = "pslFindNextSection";
inline constexpr char kPslStartRecordExport[] = "pslStartRecord";
inline constexpr char kPslStopRecordExport[] = "pslStopRecord";
inline constexpr char kPslDisablePerpetuallyExport[] = "pslDisablePerpetually";
inline constexpr char kPslEnablePerpetuallyExport[] = "pslEnablePerpetually";
inline constexpr char kPslClearRecordExport[] = "pslClearRecord";
inline constexpr char kUserConfigObjectTracerExport[] = "UserConfigObjectTracer";

using PslHandle = LONG_PTR;
inline constexpr PslHandle kPslInvalidHandle = -1;

// The first process record into `buffer` (`size` bytes): a handle; -1 with the last error set on
// failure (122: the buffer is too small for the record; the enumeration did not start).
using PslFindFirstProcessFunction = PslHandle (*)(void* buffer, DWORD size);
// The next record: non-zero when written; 0 with last error 122 when the buffer is too small (the
// same record comes again on the next call), 0 with another last error at the end.
using PslFindNextProcessFunction = BOOL (*)(PslHandle handle, void* buffer, DWORD size);
using PslFindCloseFunction = void (*)(PslHandle handle);
// The first / next section path of the current process into a 1040-byte buffer: non-zero when
// written, 0 at the end.
using PslFindSectionFunction = BOOL (*)(PslHandle handle, char16_t* buffer);
// The record entries and the tracer: bound, not called by this library.
using PslRecordFunction = DWORD (*)();

// The process record: two values, the image path (1040 bytes, zero-terminated), the byte length
// of the command text that follows it.
inline constexpr DWORD kProcessRecordDefaultSize = 2092;
inline constexpr DWORD kProcessRecordGrowth = 520;
inline constexpr std::size_t kProcessImagePathAt = 8;
inline constexpr std::size_t kProcessImagePathBytes = 1040;
inline constexpr std::size_t kProcessCommandLengthAt = 1048;
inline constexpr std::size_t kProcessCommandAt = 1050;
inline constexpr std::size_t kSectionBufferBytes = 1040;

}  // namespace pellan3
