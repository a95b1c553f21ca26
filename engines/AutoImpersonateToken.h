// CAutoImpersonateToken: the calling thread acts as the logged-on user for one scope and is
// reverted on every way out of it. Belongs to the scope (and thread) that made it.
#pragma once

#include "winsim/security.h"
#include "winsim/types.h"

namespace pellan3 {

class CAutoImpersonateToken {
 public:
  // Impersonates `token` when it is not null; Active() tells whether that succeeded.
  explicit CAutoImpersonateToken(HANDLE token) {
    if (token != nullptr) active_ = ImpersonateLoggedOnUser(token) != FALSE;
  }
  // Reverts the thread when the impersonation began here.
  ~CAutoImpersonateToken() {
    if (active_) RevertToSelf();
  }
  CAutoImpersonateToken(const CAutoImpersonateToken&) = delete;
  CAutoImpersonateToken& operator=(const CAutoImpersonateToken&) = delete;

  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace pellan3
