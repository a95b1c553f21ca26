// What every stand-in keeps of its calls: a count per entry name, under one lock, in a record that
// is made on first use and freed when the module detaches (not by static destruction: clean-up
// code of the bindings still calls entries while the process exits). Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace standin {

// Counts of calls by entry name. A stand-in's record derives from it and adds its own fields,
// guarded by the same lock.
struct CallCounts {
  std::mutex lock;
  std::map<std::string, unsigned> counts;

  void Log(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    ++counts[name];
  }
  unsigned Count(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = counts.find(name == nullptr ? "" : name);
    return it == counts.end() ? 0 : it->second;
  }
  void ResetCounts() {
    std::lock_guard<std::mutex> guard(lock);
    counts.clear();
  }
};

// The module's one record of type T, made on first use.
template <class T>
class LazyRecord {
 public:
  T& Get() {
    std::lock_guard<std::mutex> guard(lock_);
    if (value_ == nullptr) value_ = new T;
    return *value_;
  }
  void Free() {
    std::lock_guard<std::mutex> guard(lock_);
    delete value_;
    value_ = nullptr;
  }

 private:
  std::mutex lock_;
  T* value_ = nullptr;
};

}  // namespace standin
