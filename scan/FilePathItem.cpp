/*
 * Holds one found file as a reference-counted object: a path copied into a string the item owns,
 * and plain numbers handed back as they were set. Instances come from Create, because the
 * constructor is private. Both interface faces share one counter, so a reference taken through
 * either keeps the whole object alive, and the last Release frees the path through the destructor.
 */
#include "scan/FilePathItem.h"

#include <new>

namespace pellan3 {

ComPtr<CFilePathItemImp> CFilePathItemImp::Create() {
  CFilePathItemImp* item = new (std::nothrow) CFilePathItemImp();
  if (item == nullptr) return {};
  // The count starts at 0, so this makes the one reference that the returned ComPtr owns.
  item->AddRef();
  return ComPtr<CFilePathItemImp>(item);
}

ComPtr<CFilePathItemImp> CFilePathItemImp::Create(LPCWSTR path, DWORD flags, DWORD group) {
  ComPtr<CFilePathItemImp> item = Create();
  // When the copy fails, the local ComPtr drops the only reference on return and the item deletes
  // itself.
  if (!item || FAILED(item->SetPath(path))) return {};
  item->SetFlags(flags);
  item->SetGroup(group);
  return item;
}

CFilePathItemImp::~CFilePathItemImp() { SysFreeString(path_); }

HRESULT CFilePathItemImp::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IFilePathItem) {
    // One IUnknown for the object's identity: the IFilePathItem face.
    *object = AsFilePathItem();
  } else if (iid == IID_IZorEnumItem) {
    *object = AsEnumItem();
  } else {
    *object = nullptr;
    // Leaves before AddRef, so a refused query does not change the count.
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CFilePathItemImp::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CFilePathItemImp::Release() {
  // The acquire-release order makes other threads' earlier work on the item visible before the
  // delete. The result sits in a local because no member may be read afterwards.
  const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT CFilePathItemImp::SetProperty(DWORD, VARIANT*) { return E_NOTIMPL; }

HRESULT CFilePathItemImp::GetProperty(DWORD id, VARIANT* value) {
  if (id != kItemPropSourceKind) return E_NOTIMPL;
  if (value == nullptr) return E_INVALIDARG;
  value->vt = VT_UI4;
  value->ulVal = kHostCodeFilePath;
  return S_OK;
}

DWORD CFilePathItemImp::GetItemType() { return 4; }
DWORD CFilePathItemImp::Reserved6() { return 0; }
DWORD CFilePathItemImp::GetKind() { return kEnumKindFile; }

LPCWSTR CFilePathItemImp::GetPath(DWORD flag) { return flag == 0 ? GetPathText() : u""; }

HRESULT CFilePathItemImp::GetData(const BYTE** data, DWORD* size) {
  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  return E_NOTIMPL;
}

HRESULT CFilePathItemImp::GetStream(IUnknown** stream) {
  if (stream != nullptr) *stream = nullptr;
  return E_NOTIMPL;
}

HRESULT CFilePathItemImp::SetValueA(DWORD value) {
  valueA_ = value;
  return S_OK;
}
DWORD CFilePathItemImp::GetValueA() { return valueA_; }

HRESULT CFilePathItemImp::SetPath(LPCWSTR path) {
  SysFreeString(path_);
  // Cleared before the copy, so a null path or failed allocation leaves no stale pointer for the
  // destructor to free again.
  path_ = nullptr;
  if (path == nullptr) return S_OK;
  path_ = SysAllocString(path);
  // An empty text still yields a non-null string, so null here means memory ran out.
  return path_ != nullptr ? S_OK : E_OUTOFMEMORY;
}

LPCWSTR CFilePathItemImp::GetPathText() { return path_ != nullptr ? path_ : u""; }

HRESULT CFilePathItemImp::SetValueB(DWORD value) {
  valueB_ = value;
  return S_OK;
}
DWORD CFilePathItemImp::GetValueB() { return valueB_; }

HRESULT CFilePathItemImp::SetFlags(DWORD flags) {
  flags_ = flags;
  return S_OK;
}
DWORD CFilePathItemImp::GetFlags() { return flags_; }

HRESULT CFilePathItemImp::SetGroup(DWORD group) {
  group_ = group;
  return S_OK;
}
DWORD CFilePathItemImp::GetGroup() { return group_; }

}  // namespace pellan3
