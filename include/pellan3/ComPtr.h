// An owning reference to a reference-counted object (anything with AddRef/Release): releases on
// destruction and on reset, never adds a reference it was not asked to. Like a plain pointer, one
// ComPtr is used by one thread at a time.
#pragma once

#include <utility>

namespace pellan3 {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already owns.
  explicit ComPtr(T* owned) : p_(owned) {}
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Releases the held reference and holds `owned` instead.
  void Reset(T* owned = nullptr) {
    T* old = std::exchange(p_, owned);
    if (old != nullptr) old->Release();
  }
  // Gives the reference up to the caller.
  T* Detach() { return std::exchange(p_, nullptr); }
  // Releases what is held and offers the slot to an out argument.
  T** Receive() {
    Reset();
    return &p_;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace pellan3
