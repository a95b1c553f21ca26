// FeatureLibBinding: the one process-wide binding of the APK model library's feature entries
// ("TarnFeaturesInitialize"), shared by the APK model engines and the dispatch check that asks
// whether it is ready. It binds once: a failed binding stays not ready for the process. Binding
// runs under one global lock and extracting under another, so the library's entries are never
// called concurrently; Ready() is lock-free.
#pragma once

#include <atomic>

#include "pellan3/TarnLibrary.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

class FeatureLibBinding {
 public:
  // The process-wide binding, made on first use.
  static FeatureLibBinding& Instance();

  // The first call with a non-null path binds the library there (through the trusted loader):
  // its table with the size field set, entries 1, 2, 3 and 5 present, an object from entry 1 and
  // its number from entry 3. Every later call answers the ready flag without trying again.
  bool Load(LPCWSTR libraryPath);
  bool Ready() const { return ready_.load(); }
  // Entry 5 (handle, input, 0, data, length, 0) when ready: true when input, data and length are
  // given and the status is not negative. *number (when given) receives the library's number
  // whenever the binding is ready. False when not ready.
  bool Extract(void* input, BYTE** data, DWORD* length, DWORD* number);

  // Tests only: forgets the binding (the module stays loaded), so the next Load binds again.
  void ResetForTesting();

  FeatureLibBinding(const FeatureLibBinding&) = delete;
  FeatureLibBinding& operator=(const FeatureLibBinding&) = delete;

 private:
  FeatureLibBinding();
  ~FeatureLibBinding() = delete;  // lives until the process ends

  CRITICAL_SECTION bindLock_;
  CRITICAL_SECTION extractLock_;
  HMODULE module_ = nullptr;
  TarnFeatureTable table_{};
  TarnHandle object_ = 0;
  bool attempted_ = false;
  std::atomic<bool> ready_{false};
  DWORD number_ = 0;
};

}  // namespace pellan3
