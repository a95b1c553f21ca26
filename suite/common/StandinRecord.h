// What every stand-in keeps of its calls: a count per entry name, in a record that
// is made on first use and freed when the module detaches (not by static destruction: clean-up
// code of the bindings still calls entries while the process exits). Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace standin {

// Counts of calls by entry name. A stand-in's record derives from it and adds its own fields,
// guarded by `lock`. The counts have a lock of their own that counting threads share: the items
// and tasks of a scan release their engines from every worker at once.
struct CallCounts {
  std::mutex lock;

  void Log(const char* name) {
    const std::string_view key = name == nullptr ? "" : name;
    {
      std::shared_lock<std::shared_mutex> reading(countsLock_);
      auto it = counts_.find(key);
      if (it != counts_.end()) {
        it->second.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    // A name counted for the first time.
    std::unique_lock<std::shared_mutex> writing(countsLock_);
    auto it = counts_.find(key);
    if (it == counts_.end()) it = counts_.try_emplace(std::string(key), 0u).first;
    it->second.fetch_add(1, std::memory_order_relaxed);
  }
  unsigned Count(const char* name) {
    std::shared_lock<std::shared_mutex> reading(countsLock_);
    auto it = counts_.find(std::string_view(name == nullptr ? "" : name));
    return it == counts_.end() ? 0 : it->second.load(std::memory_order_relaxed);
  }
  void ResetCounts() {
    std::unique_lock<std::shared_mutex> writing(countsLock_);
    counts_.clear();
  }

 private:
  std::shared_mutex countsLock_;
  std::map<std::string, std::atomic<unsigned>, std::less<>> counts_;
};

// The module's one record of type T, made on first use. Once made, it is reached without the
// lock: every object a stand-in makes and frees counts itself in it.
template <class T>
class LazyRecord {
 public:
  T& Get() {
    if (T* made = value_.load(std::memory_order_acquire)) return *made;
    std::lock_guard<std::mutex> guard(lock_);
    T* made = value_.load(std::memory_order_relaxed);
    if (made == nullptr) {
      made = new T;
      value_.store(made, std::memory_order_release);
    }
    return *made;
  }
  void Free() {
    std::lock_guard<std::mutex> guard(lock_);
    delete value_.exchange(nullptr);
  }

 private:
  std::mutex lock_;
  std::atomic<T*> value_{nullptr};
};

}  // namespace standin
