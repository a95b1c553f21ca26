// CExternItemImp: the enumeration item that carries only a path, made for a fresh cloud query of
// an item the controller holds. Reference counted from 0 (the creator adds the first); texts are
// owned copies. One thread at a time, as its result item uses it.
#pragma once

#include <atomic>

#include "pellan3/ItemInterfaces.h"
#include "winsim/oleaut.h"

namespace pellan3 {

// IExternItem and IZorEnumItem share slots 0 to 8, which this class implements once; from slot 9
// on they differ, so each keeps its own table: IUnknown and IExternItem answer the IExternItem
// face, IZorEnumItem its own face of the same object.
class CExternItemImp final : public IExternItem, public IZorEnumItem {
 public:
  CExternItemImp() = default;
  CExternItemImp(const CExternItemImp&) = delete;
  CExternItemImp& operator=(const CExternItemImp&) = delete;

  // A new item with `path` and one reference (the caller's); null when memory runs out.
  static CExternItemImp* Create(LPCWSTR path);

  // The IZorEnumItem face, as a result item takes it (no reference added).
  IZorEnumItem* AsEnumItem() { return static_cast<IZorEnumItem*>(this); }
  // The IExternItem face (no reference added).
  IExternItem* AsExternItem() { return static_cast<IExternItem*>(this); }

  // IUnknown, IExternItem and IZorEnumItem: the object's face with a reference; E_NOINTERFACE
  // otherwise.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  DWORD GetItemType() override { return 0xFFFFFFFFu; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return 1; }
  LPCWSTR GetPath(DWORD flag) override;
  // IZorEnumItem 9, 10: the item carries neither in-memory data nor a content stream.
  HRESULT GetData(const BYTE**, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetStream(IUnknown**) override { return E_NOTIMPL; }
  // The path the item carries (copied; null clears it).
  HRESULT SetPath(LPCWSTR path);

  // IExternItem 9 to 16.
  HRESULT SetValue1(DWORD value) override;
  DWORD GetValue1() override { return value1_; }
  HRESULT SetName(LPCWSTR name) override;
  LPCWSTR GetName() override;
  HRESULT SetValue2(DWORD value) override;
  DWORD GetValue2() override { return value2_; }
  HRESULT SetExtraText(LPCWSTR text) override;
  LPCWSTR GetExtraText() override;

 private:
  ~CExternItemImp();

  std::atomic<ULONG> references_{0};
  BSTR path_ = nullptr;
  DWORD value1_ = 0;
  BSTR name_ = nullptr;
  DWORD value2_ = 0;
  BSTR extra_ = nullptr;
};

}  // namespace pellan3
