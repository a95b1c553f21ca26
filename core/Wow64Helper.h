// Whether this 32-bit process runs under WOW64 and whether the machine's native processor is x86
// or x64: two process-wide facts, asked once on first use. Instance() is safe from any thread;
// the fields are then read without locking.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

class CWow64Helper {
 public:
  // The process-wide object, built on first use (thread-safe).
  static CWow64Helper& Instance();

  virtual ~CWow64Helper();
  CWow64Helper(const CWow64Helper&) = delete;
  CWow64Helper& operator=(const CWow64Helper&) = delete;

  // 1 when IsWow64Process (looked up in "kernel32" on each call) says so for the current process;
  // otherwise the shell's IsOS(OS_WOW6432). A missing entry or a failing call counts as no.
  static BOOL DetectWow64();
  // shlwapi ordinal 437 with OS_WOW6432. shlwapi is loaded for the call when it is not loaded
  // (and freed after it). 0 with last error 1150 when it can't be loaded; otherwise the answer
  // with last error 0 (also 0 when the entry is missing).
  static BOOL IsOsWow6432();
  // IsWow64Process2 looked up in "kernel32": missing 1; failing 0; else 1 for an x86 or x64
  // native machine.
  static BOOL IsNativeMachineX86OrX64();

  // Asks both facts again (for tests that change the machine; not safe while others read).
  void Refresh();

  BOOL isWow64 = FALSE;    // this 32-bit process runs on 64-bit Windows
  BOOL isX86OrX64 = TRUE;  // the native processor is x86 or x64, or the system can't tell

 private:
  CWow64Helper();
};

}  // namespace pellan3
