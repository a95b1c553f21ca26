/*
 * Wraps a private copy of a path in a reference-counted enumeration item; the object deletes
 * itself when its count reaches zero, and the copy goes with it.
 */
#include "engines/QueryFileItem.h"

#include <new>

namespace pellan3 {

CQueryFileItem* CQueryFileItem::Create(LPCWSTR path) {
  BSTR copy = SysAllocString(path != nullptr ? path : u"");
  if (copy == nullptr) return nullptr;
  CQueryFileItem* item = new (std::nothrow) CQueryFileItem(copy);
  // The constructor takes the copy over, so only a failed allocation leaves it to be freed here.
  if (item == nullptr) SysFreeString(copy);
  return item;
}

HRESULT CQueryFileItem::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IZorEnumItem) return E_NOINTERFACE;
  *object = static_cast<IZorEnumItem*>(this);
  AddRef();
  return S_OK;
}

ULONG CQueryFileItem::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CQueryFileItem::Release() {
  const LONG left = --refCount_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

LPCWSTR CQueryFileItem::GetPath(DWORD flag) {
  if (flag != 0) return nullptr;
  return path_ != nullptr ? path_ : u"";
}

}  // namespace pellan3
