// Per-thread WOW64 file-system redirection switched through the access library's
// "FSTurnOffRedirection", with caller-owned guard words, and the existence tests built on them.
// A guard is 0 when nothing has to be restored; it must be ended on the thread that began it.
// In a process that is not WOW64 the guards do nothing and report success.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Turns redirection off for this thread. Not WOW64, or *guard already non-zero: 1, no call.
// Otherwise, with *guard 0: 0 and *guard unchanged when the extended binding or its entry is
// missing or redirection was already off; else the switch's result, kept in *guard.
DWORD FsRedirectionDisable(DWORD* guard);
// Under WOW64 with a non-zero guard: clears it and turns redirection back on.
void FsRedirectionRevert(DWORD* guard);

// The mirror image: forces redirection on for a scope in which it may have been turned off.
struct Wow64RedirectionOn {
  // Sets the guard to 0.
  static void Init(DWORD* guard);
  // Turns redirection on; the guard is armed only when it had been off (and is now on).
  // Not WOW64, or no entry: nothing happens and the guard stays 0.
  static void Begin(DWORD* guard);
  // When armed: clears the guard and turns redirection off again.
  static void End(DWORD* guard);
};

// Redirection turned off for a scope when asked (FsRedirectionDisable) and back on at its end.
class RedirectionOffScope {
 public:
  explicit RedirectionOffScope(bool wanted) {
    if (wanted) FsRedirectionDisable(&guard_);
  }
  ~RedirectionOffScope() { FsRedirectionRevert(&guard_); }
  RedirectionOffScope(const RedirectionOffScope&) = delete;
  RedirectionOffScope& operator=(const RedirectionOffScope&) = delete;

 private:
  DWORD guard_ = 0;
};

// FsapiPathFileExists with redirection turned off / forced on around the call; false for null.
bool PathFileExistsNoRedirect(LPCWSTR path);
bool PathFileExistsRedirected(LPCWSTR path);

}  // namespace pellan3
