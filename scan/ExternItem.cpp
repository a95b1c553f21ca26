/*
 * Holds one item's path, name, extra text and two numbers behind a reference count. Create makes
 * the object, takes the caller's reference and stores the path. Each text setter frees the old
 * copy and keeps a new one. The text getters hand out that copy itself, or an empty string for
 * null, so a returned pointer lasts until that text is set again or the item is destroyed.
 */
#include "scan/ExternItem.h"

#include <new>

namespace pellan3 {

namespace {

// Replaces `field` with a copy of `text` (null clears it).
void Store(BSTR& field, LPCWSTR text) {
  // The old copy is freed first, so `text` must not point into the field being replaced.
  SysFreeString(field);
  field = text != nullptr ? SysAllocString(text) : nullptr;
}

LPCWSTR TextOrEmpty(BSTR text) { return text != nullptr ? text : u""; }

}  // namespace

CExternItemImp* CExternItemImp::Create(LPCWSTR path) {
  auto* item = new (std::nothrow) CExternItemImp;
  if (item == nullptr) return nullptr;
  item->AddRef();
  item->SetPath(path);
  return item;
}

CExternItemImp::~CExternItemImp() {
  SysFreeString(path_);
  SysFreeString(name_);
  SysFreeString(extra_);
}

HRESULT CExternItemImp::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown || iid == IID_IExternItem) {
    // One IUnknown for the object's identity: the IExternItem face.
    *object = AsExternItem();
  } else if (iid == IID_IZorEnumItem) {
    *object = AsEnumItem();
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CExternItemImp::AddRef() { return ++references_; }

ULONG CExternItemImp::Release() {
  const ULONG left = --references_;
  // `left` is a local copy because no member may be read after the delete.
  if (left == 0) delete this;
  return left;
}

LPCWSTR CExternItemImp::GetPath(DWORD) { return TextOrEmpty(path_); }

HRESULT CExternItemImp::SetPath(LPCWSTR path) {
  Store(path_, path);
  return S_OK;
}

HRESULT CExternItemImp::SetValue1(DWORD value) {
  value1_ = value;
  return S_OK;
}

HRESULT CExternItemImp::SetName(LPCWSTR name) {
  Store(name_, name);
  return S_OK;
}

LPCWSTR CExternItemImp::GetName() { return TextOrEmpty(name_); }

HRESULT CExternItemImp::SetValue2(DWORD value) {
  value2_ = value;
  return S_OK;
}

HRESULT CExternItemImp::SetExtraText(LPCWSTR text) {
  Store(extra_, text);
  return S_OK;
}

LPCWSTR CExternItemImp::GetExtraText() { return TextOrEmpty(extra_); }

}  // namespace pellan3
