/*
 * Loads a library, has it fill a function table, creates one object through that table and then
 * serves extraction calls on that object. Load does the binding under bindLock_ and raises ready_
 * as its last step; Extract refuses to run until then and uses the table under extractLock_.
 */
#include "core/FeatureLibBinding.h"

#include "core/TrustedLoad.h"
#include "winsim/module.h"

namespace pellan3 {

FeatureLibBinding& FeatureLibBinding::Instance() {
  // Never destroyed: callers may still ask while the process ends.
  static FeatureLibBinding* binding = new FeatureLibBinding();
  return *binding;
}

FeatureLibBinding::FeatureLibBinding() {
  InitializeCriticalSection(&bindLock_);
  InitializeCriticalSection(&extractLock_);
}

bool FeatureLibBinding::Load(LPCWSTR libraryPath) {
  EnterCriticalSection(&bindLock_);
  // A null path does not use up the single attempt, so a later call with a real path still binds.
  if (attempted_ || libraryPath == nullptr) {
    LeaveCriticalSection(&bindLock_);
    return ready_.load();
  }
  attempted_ = true;
  module_ = LoadModuleTrusted(libraryPath);
  auto initialize = module_ != nullptr ? reinterpret_cast<TarnFeaturesInitializeFunction>(
                                             GetProcAddress(module_, kTarnFeaturesInitializeExport))
                                       : nullptr;
  table_ = TarnFeatureTable{};
  // The size field is set before the initialize call, which receives the table already marked with
  // it.
  table_.size = kTarnFeatureTableSize;
  if (initialize != nullptr && initialize(&table_) >= 0 && table_.create != nullptr && table_.destroy != nullptr &&
      table_.number != nullptr && table_.extract != nullptr) {
    object_ = table_.create();
    if (object_ != 0) {
      number_ = table_.number(object_);
      // Stored last, so a thread that sees true without taking the lock also sees the finished
      // table, object and number.
      ready_.store(true);
    }
  }
  LeaveCriticalSection(&bindLock_);
  return ready_.load();
}

bool FeatureLibBinding::Extract(void* input, BYTE** data, DWORD* length, DWORD* number) {
  if (!ready_.load()) return false;
  EnterCriticalSection(&extractLock_);
  const LONG status = table_.extract(object_, input, 0, data, length, 0);
  // Written whatever the status is, so a filled number does not mean that the extraction
  // succeeded.
  if (number != nullptr) *number = number_;
  LeaveCriticalSection(&extractLock_);
  return input != nullptr && data != nullptr && length != nullptr && status >= 0;
}

void FeatureLibBinding::ResetForTesting() {
  // Both locks are taken, bindLock_ first, so neither Load nor a running extraction overlaps the
  // reset. The object is destroyed before FreeLibrary because the destroy entry lies in that
  // module.
  EnterCriticalSection(&bindLock_);
  EnterCriticalSection(&extractLock_);
  if (ready_.load() && table_.destroy != nullptr) table_.destroy(object_);
  object_ = 0;
  table_ = TarnFeatureTable{};
  ready_.store(false);
  attempted_ = false;
  number_ = 0;
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
  LeaveCriticalSection(&extractLock_);
  LeaveCriticalSection(&bindLock_);
}

}  // namespace pellan3
