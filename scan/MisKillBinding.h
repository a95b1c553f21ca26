// MisKillBinding: the mis-kill functions of the cloud communication library "..\\skycomm2.dll",
// asked whether a file is a system file. One per process-file step (EnumProcessFilesBegin builds
// it, EnumProcessFilesEnd closes it); it belongs to the enumerator's thread.
#pragma once

#include "pellan3/CloudLibrary.h"
#include "winsim/types.h"

namespace pellan3 {

class MisKillBinding {
 public:
  MisKillBinding() = default;
  ~MisKillBinding() { Close(); }
  MisKillBinding(const MisKillBinding&) = delete;
  MisKillBinding& operator=(const MisKillBinding&) = delete;

  // True at once when loaded; otherwise loads the library, binds "MisKillCreate", "MisKillClose",
  // "MisKillJudgeWhiteEx" and "MisKillGetIsSystemFileName" (all required) and creates a handle
  // with "MisKillCreate" (0): true for a non-zero handle. Any failure closes the binding: false.
  bool Load();
  // Forgets the loaded state, closes the handle ("MisKillClose") and unloads the library.
  void Close();
  // 1 when the file is not a system file, 0 when it is, E_FAIL (0x80004005) when the binding is
  // not loaded, has no handle, or the library did not answer.
  HRESULT IsNotSystemFile(LPCWSTR path) const;

 private:
  bool loaded_ = false;
  HMODULE module_ = nullptr;
  MisKillCreateFunction create_ = nullptr;
  MisKillCloseFunction close_ = nullptr;
  MisKillJudgeWhiteExFunction judgeWhiteEx_ = nullptr;
  MisKillGetIsSystemFileNameFunction isSystemFileName_ = nullptr;
  MisKillHandle handle_ = 0;
};

}  // namespace pellan3
