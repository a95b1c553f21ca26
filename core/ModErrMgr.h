// The module error manager: the last module error (code, detail) of every thread of the process,
// as "GetModErrCode" reports it. One process-wide object; thread-safe (one lock around the map).
#pragma once

#include <map>

#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

class CDSModErrMgr {
 public:
  struct Record {
    DWORD code = 0;
    DWORD detail = 0;  // usually the system error that came with the failure
  };

  CDSModErrMgr();
  ~CDSModErrMgr();
  CDSModErrMgr(const CDSModErrMgr&) = delete;
  CDSModErrMgr& operator=(const CDSModErrMgr&) = delete;

  // The process-wide manager.
  static CDSModErrMgr& Instance();

  // Records (code, detail) for the calling thread, replacing its earlier record.
  void SetThreadError(DWORD code, DWORD detail);
  // The calling thread's last code, 0 when it never recorded one; *detail (may be null) receives
  // its detail, or 0.
  DWORD GetThreadError(DWORD* detail) const;

 private:
  mutable CRITICAL_SECTION lock_;
  std::map<DWORD, Record> records_;  // by thread identifier; never removed while the process lives
};

}  // namespace pellan3
