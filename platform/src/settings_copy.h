// Internal: a thread's own copy of a value derived from the machine settings (the drive map, the
// Windows folder), taken again when the machine or one of its settings changed. The path calls
// ask for these on every call from every thread; the copy spares them the locks and allocations
// of deriving the value again.
#pragma once

#include <cstdint>

#include "machine_state.h"

namespace winsim::internal {

// `Tag` names the value (one copy per tag and thread).
template <class Tag, class T>
class SettingsCopy {
 public:
  // This thread's copy, made again by `make()` when the settings changed since; null while the
  // thread's objects are being destroyed (the caller then derives the value itself).
  template <class Make>
  static const T* Get(Make make) {
    if (gone_) return nullptr;
    thread_local Holder holder;
    const std::uint64_t generation = MachineGeneration();
    if (holder.generation != generation) {
      holder.value = make();
      holder.generation = generation;
    }
    return &holder.value;
  }

 private:
  struct Holder {
    std::uint64_t generation = 0;  // 0: none made yet (generations start at 1)
    T value{};
    ~Holder() { gone_ = true; }
  };
  // Plain data, valid while the thread's objects are destroyed.
  static inline thread_local bool gone_ = false;
};

}  // namespace winsim::internal
