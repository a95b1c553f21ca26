/*
 * Ends ownership of a handle by closing it or handing it over; both leave null, so the destructor
 * then closes nothing.
 */
#include "core/HandleHolder.h"

#include "winsim/handle.h"

namespace pellan3 {

BOOL HandleHolder::Close() {
  if (handle_ == nullptr) return FALSE;
  const BOOL closed = CloseHandle(handle_);
  handle_ = nullptr;
  return closed;
}

void HandleHolder::Reset(HANDLE handle) {
  Close();
  handle_ = handle;
}

HANDLE HandleHolder::Release() {
  HANDLE handle = handle_;
  handle_ = nullptr;
  return handle;
}

}  // namespace pellan3
