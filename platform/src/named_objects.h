// Internal: the machine-wide side of named mutexes. Each name has a lock file under
// "<machine root>/objects"; every process that has the mutex open holds a shared lock on its
// first byte (that is what "the name exists" means), the owning process holds an exclusive lock
// on its second byte, and a third byte says whether the last owner let go cleanly. Locks die with
// their process, so a process that ends while owning leaves the mutex abandoned, never stuck.
#pragma once

#include <memory>
#include <string>

#include "winsim/types.h"

namespace winsim::internal {

// The key a name is known by in the process and on the machine: "Local\\x" is the session's "x";
// "Global\\x" stays as it is. Names are case-sensitive.
std::u16string ObjectNameKey(const std::u16string& name);

class MachineMutex {
 public:
  // Joins the machine-wide mutex `key`. With `create` it is made when no other process has it
  // open (*existed false) and joined otherwise (*existed true). Without `create` it must be open
  // in another process: null with *error ERROR_FILE_NOT_FOUND otherwise. Null with *error 0 when
  // no machine is selected: the mutex is then the process's own.
  static std::unique_ptr<MachineMutex> Attach(const std::u16string& key, bool create, bool* existed,
                                              DWORD* error);
  ~MachineMutex();
  MachineMutex(const MachineMutex&) = delete;
  MachineMutex& operator=(const MachineMutex&) = delete;

  // Takes ownership for this process without waiting; true when taken, *abandoned then telling
  // whether the owner before ended without letting go.
  bool TryTake(bool* abandoned);
  // Lets go of ownership; `abandoned` keeps the mark so the next owner hears of it.
  void Give(bool abandoned);
  bool Held() const { return held_; }
  // The identities the creator's DACL admits (a mask of security_internal.h), kept beside the
  // mutex so the other processes' opens check it; all identities when the creator set none.
  void SetAllowedIdentities(unsigned mask);
  unsigned AllowedIdentities() const;

 private:
  explicit MachineMutex(int fd) : fd_(fd) {}
  int fd_;
  bool held_ = false;
};

}  // namespace winsim::internal
