// What every stand-in keeps of its calls: a count per entry name, under one lock, in a record that
// is made on first use and freed when the module detaches (not by static destruction: clean-up
// code of the bindings still calls entries while the process exits). Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace standin {

// Counts of calls by entry name. A stand-in's record derives from it and adds its own fields,
// guarded by the same lock.
struct CallCounts {
  std::mutex lock;
  std::map<std::string, unsigned, std::less<>> counts;

  void Log(const char* name) {
    const std::string_view key = name == nullptr ? "" : name;
    std::lock_guard<std::mutex> guard(lock);
    // Looked up without a new key text: a name is made only the first time it is counted.
    auto it = counts.find(key);
    if (it == counts.end()) it = counts.emplace(std::string(key), 0u).first;
    ++it->second;
  }
  unsigned Count(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = counts.find(std::string_view(name == nullptr ? "" : name));
    return it == counts.end() ? 0 : it->second;
  }
  void ResetCounts() {
    std::lock_guard<std::mutex> guard(lock);
    counts.clear();
  }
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
