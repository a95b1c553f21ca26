#include "scan/GlobalKeySet.h"

#include <mutex>
#include <set>

namespace pellan3 {

namespace {

// Never destroyed: intake may run on threads that outlive static destruction.
struct KeySet {
  std::mutex lock;
  std::set<DWORD> values;
};
KeySet& Keys() {
  static KeySet* keys = new KeySet;
  return *keys;
}

}  // namespace

DWORD GlobalKeySetInsertIfAbsent(DWORD value) {
  KeySet& keys = Keys();
  std::lock_guard<std::mutex> hold(keys.lock);
  return keys.values.insert(value).second ? 0 : 1;
}

void GlobalKeySetClear() {
  KeySet& keys = Keys();
  std::lock_guard<std::mutex> hold(keys.lock);
  keys.values.clear();
}

}  // namespace pellan3
