// Owner of one kernel handle, closed with CloseHandle. Not thread-safe: one owner at a time.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

class HandleHolder {
 public:
  explicit HandleHolder(HANDLE handle = nullptr) : handle_(handle) {}
  ~HandleHolder() { Close(); }
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;

  // Closes the held handle when it is not 0 and sets it to 0. Answers CloseHandle's result, or 0
  // when nothing was held.
  BOOL Close();

  // Closes the held handle (as Close) and takes `handle`.
  void Reset(HANDLE handle);
  // Gives up ownership: answers the handle and holds 0.
  HANDLE Release();

  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace pellan3
