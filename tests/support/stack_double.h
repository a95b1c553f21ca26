// The IUnknown and property slots of a test double that lives on the test's stack: it answers
// IUnknown and its own interface, counts references from 1 (so a test can see every reference
// given back) and never frees itself. One thread at a time.
#pragma once

#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/unknown.h"

namespace pellan3::testing {

template <class Interface>
class StackDouble : public Interface {
 public:
  explicit StackDouble(const IID& iid) : iid_(iid) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != iid_) return OtherInterface(iid, object);
    *object = static_cast<Interface*>(this);
    ++references_;
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  ULONG References() const { return references_; }

 protected:
  // Interfaces beyond the double's own: none unless a double says otherwise.
  virtual HRESULT OtherInterface(REFIID, void**) { return E_NOINTERFACE; }

 private:
  const IID& iid_;
  ULONG references_ = 1;
};

}  // namespace pellan3::testing
