// Named readings of the file-information fields that the engines test as flags and marks, so
// every engine reads the same field for the same name. The fields are plain record values that
// enumerator plug-ins and cloud answers fill; the record copies keep them. Pure functions; safe
// wherever the file information may be used.
#pragma once

#include "pellan3/FileInfo.h"
#include "winsim/types.h"

namespace pellan3 {

// The record flag (field 0x14): the record came ready from the enumerator that found the file.
inline DWORD FileRecordFlag(IFileInfo* info) { return info != nullptr ? info->GetExecutableMark() : 0; }
// The display-path flag (field 0x64).
inline DWORD FileDisplayPathFlag(IFileInfo* info) { return info != nullptr ? info->GetValue64() : 0; }
// File mark A (field 0x68).
inline DWORD FileMarkA(IFileInfo* info) { return info != nullptr ? info->GetValue68() : 0; }
// File mark B, the second mark (field 0x6C).
inline DWORD FileMarkB(IFileInfo* info) { return info != nullptr ? info->GetValue6C() : 0; }
// The upload (sample-request) mark (field 0x74): 0 = no upload.
inline DWORD FileUploadMark(IFileInfo* info) { return info != nullptr ? info->GetUploadFlag() : 0; }
inline void SetFileUploadMark(IFileInfo* info, DWORD mark) {
  if (info != nullptr) info->SetUploadFlag(mark);
}

}  // namespace pellan3
