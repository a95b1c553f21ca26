// A reference-counted stand-in object: QueryInterface for IUnknown and one interface of its own,
// AddRef and Release with an atomic count (starting at 1, the creator's), and a hook told when
// an object is made and when it goes, so a stand-in can count its live objects. Reference
// counting is safe from any thread; the rest is each object's own contract.
#pragma once

#include "winsim/guid.h"
#include "winsim/sync.h"
#include "winsim/unknown.h"

namespace standin {

// `Live` has static `Made()` and `Gone()`, called once per object.
template <class Interface, class Live>
class CountedObject : public Interface {
 public:
  CountedObject() { Live::Made(); }
  CountedObject(const CountedObject&) = delete;
  CountedObject& operator=(const CountedObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != OwnIid()) return E_NOINTERFACE;
    this->AddRef();
    *object = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left > 0) return static_cast<ULONG>(left);
    Live::Gone();
    delete this;
    return 0;
  }

 protected:
  virtual ~CountedObject() = default;
  // The interface the object answers besides IUnknown (IID_IUnknown for none).
  virtual const IID& OwnIid() const = 0;

 private:
  LONG volatile references_ = 1;
};

}  // namespace standin
