// What every stand-in keeps of its calls: a count per entry name, in a record that
// is made on first use and freed when the module detaches (not by static destruction: clean-up
// code of the bindings still calls entries while the process exits). Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace standin {

// Counts of calls by entry name. A stand-in's record derives from it and adds its own fields,
// guarded by `lock`. The items and tasks of a scan count their calls from every worker at once:
// a name's counter, once made, is found and counted without any lock (the names form a list that
// only grows; a reset sets the counters to zero), so counting threads do not queue on each other.
struct CallCounts {
  std::mutex lock;

  CallCounts() = default;
  CallCounts(const CallCounts&) = delete;
  CallCounts& operator=(const CallCounts&) = delete;
  ~CallCounts() {
    for (Counter* counter = first_.load(std::memory_order_relaxed); counter != nullptr;) {
      Counter* next = counter->next;
      delete counter;
      counter = next;
    }
  }

  void Log(const char* name) {
    const std::string_view key = name == nullptr ? "" : name;
    if (Counter* counter = Find(first_.load(std::memory_order_acquire), key)) {
      counter->count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // A name counted for the first time (or by another thread just now).
    std::lock_guard<std::mutex> adding(addLock_);
    Counter* head = first_.load(std::memory_order_relaxed);
    Counter* counter = Find(head, key);
    if (counter == nullptr) {
      counter = new Counter(key, head);
      first_.store(counter, std::memory_order_release);
    }
    counter->count.fetch_add(1, std::memory_order_relaxed);
  }
  unsigned Count(const char* name) const {
    const Counter* counter = Find(first_.load(std::memory_order_acquire), name == nullptr ? "" : name);
    return counter == nullptr ? 0 : counter->count.load(std::memory_order_relaxed);
  }
  void ResetCounts() {
    for (Counter* counter = first_.load(std::memory_order_acquire); counter != nullptr; counter = counter->next)
      counter->count.store(0, std::memory_order_relaxed);
  }

 private:
  struct Counter {
    Counter(std::string_view text, Counter* after) : name(text), next(after) {}
    const std::string name;
    std::atomic<unsigned> count{0};
    Counter* const next;
  };
  static Counter* Find(Counter* counter, std::string_view name) {
    while (counter != nullptr && counter->name != name) counter = counter->next;
    return counter;
  }

  std::mutex addLock_;
  std::atomic<Counter*> first_{nullptr};  // the newest name first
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
