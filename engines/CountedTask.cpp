/*
 * Gives engine tasks their shared lifetime and interface handling, with an atomic count so that
 * references may be dropped on different threads.
 */
#include "engines/CountedTask.h"

#include "winsim/oleaut.h"

namespace pellan3 {

HRESULT CountedTask::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IZorEngTask) return E_NOINTERFACE;
  *object = static_cast<IZorEngTask*>(this);
  AddRef();
  return S_OK;
}

ULONG CountedTask::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CountedTask::Release() {
  // The new count is kept in a local because the object's own member is gone after the delete.
  const LONG left = --refCount_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CountedTask::GetProperty(DWORD id, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (id != 1) return E_NOTIMPL;
  VariantInit(value);
  value->vt = VT_UINT;
  value->uintVal = HeldItemCount();
  return S_OK;
}

}  // namespace pellan3
