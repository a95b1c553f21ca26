// Internal: a count of this process's own changes to host files and folders: entries created,
// renamed or deleted, data written, sizes, attributes, times and stored facts set. What the
// platform keeps of a file's facts for a while (a listing reads its entries' facts ahead) takes
// the count before it reads them and reads them again once the count has moved, so the process
// always sees its own changes; other programs' changes are not counted.
// Safe from any thread: one atomic increment per change, one atomic load per check.
#pragma once

#include <atomic>
#include <cstdint>

namespace winsim::internal {

class OwnChanges {
 public:
  // The count now. Facts read after taking a value are still current when a later value equals
  // it: the process changed nothing in between.
  static std::uint64_t Now() { return count_.load(std::memory_order_acquire); }
  // Counts one change; called once the change is made, so that facts read after a count that
  // includes it show it.
  static void Note() { count_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  static inline std::atomic<std::uint64_t> count_{0};
};

// Counts one change when it leaves scope: declared before a call's first change, it counts the
// call on each of its ways out, after everything it changed.
class CountedChange {
 public:
  CountedChange() = default;
  ~CountedChange() { OwnChanges::Note(); }
  CountedChange(const CountedChange&) = delete;
  CountedChange& operator=(const CountedChange&) = delete;
};

}  // namespace winsim::internal
