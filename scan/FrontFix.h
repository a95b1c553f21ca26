// The front fix: the repairs run once per process before a scan's first items (and by the export
// "EngFrontFix"). Until remediation provides its repairs, the object runs none: RunOnce marks the
// run as done and returns. Thread-safe: the run happens at most once per process.
#pragma once

#include <atomic>

namespace pellan3 {

class CFrontFix {
 public:
  CFrontFix() = default;
  CFrontFix(const CFrontFix&) = delete;
  CFrontFix& operator=(const CFrontFix&) = delete;

  // The process-wide object (never null).
  static CFrontFix& Instance();

  // Runs the front-fix repairs once per process; later calls return at once.
  void RunOnce();
  bool HasRun() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
};

}  // namespace pellan3
