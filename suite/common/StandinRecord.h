// What every stand-in keeps of its calls: a count per entry name, under one lock, in a record that
// is made on first use and freed when the module detaches (not by static destruction: clean-up
// code of the bindings still calls entries while the process exits). Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace standin {

// Counts of calls by entry name. A stand-in's record derives from it and adds its own fields,
// guarded by the same lock.
struct CallCounts {
  std::mutex lock;
  // Looked up by the name's text without making a string: a call of a known entry allocates
  // nothing.
  std::map<std::string, unsigned, std::less<>> counts;

  void Log(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    CountLocked(name);
  }
  // Log's count, for a caller that already holds `lock`.
  void CountLocked(const char* name) {
    const std::string_view key(name == nullptr ? "" : name);
    auto it = counts.find(key);
    if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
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
