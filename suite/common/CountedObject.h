// A reference-counted stand-in object: QueryInterface for IUnknown and one interface of its own
// (and any further one the object names, sharing the one count), AddRef and Release with an atomic count (starting at 1, the creator's), and a hook told when
// an object is made and when it goes, so a stand-in can count its live objects. Reference
// counting is safe from any thread; the rest is each object's own contract.
#pragma once

#include <mutex>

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
    void* face = iid == IID_IUnknown || iid == OwnIid() ? static_cast<Interface*>(this) : OtherFace(iid);
    if (face == nullptr) return E_NOINTERFACE;
    this->AddRef();
    *object = face;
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
  // A further interface the object answers for `iid` (its pointer to that face); null for none.
  virtual void* OtherFace(REFIID) { return nullptr; }

 private:
  LONG volatile references_ = 1;
};

// A `Live` hook that counts the live objects in the `liveObjects` field of the record
// `RecordOf()` returns, under that record's `lock`.
template <auto& RecordOf>
struct LiveInRecord {
  static void Made() {
    auto& record = RecordOf();
    std::lock_guard<std::mutex> guard(record.lock);
    ++record.liveObjects;
  }
  static void Gone() {
    auto& record = RecordOf();
    std::lock_guard<std::mutex> guard(record.lock);
    --record.liveObjects;
  }
};

}  // namespace standin
