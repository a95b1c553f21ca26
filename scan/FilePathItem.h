// CFilePathItemImp: the enumeration item (item type 4) the file-path enumerator makes for every
// file it hands to the controller: the file's path, the flags saying how it was found, and its
// progress group. Only the reference count is atomic: the item is filled on one thread before it
// is handed over and only read afterwards.
#pragma once

#include <atomic>

#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/ItemInterfaces.h"
#include "engines/ItemServices.h"
#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

// IFilePathItem and IZorEnumItem share slots 0 to 8, which this class implements once; the two
// interfaces differ from slot 9 on, so each keeps its own table: IUnknown and IFilePathItem
// answer the IFilePathItem face, IZorEnumItem its own face of the same object.
class CFilePathItemImp final : public IFilePathItem, public IZorEnumItem {
 public:
  // A new item with every member zero (no path) and one reference, owned by the result.
  // Null only when memory runs out.
  static ComPtr<CFilePathItemImp> Create();
  // A new item (as Create) with `flags`, a copy of `path` and `group` already set; null when
  // memory runs out (also when a non-null path cannot be copied).
  static ComPtr<CFilePathItemImp> Create(LPCWSTR path, DWORD flags, DWORD group);

  CFilePathItemImp(const CFilePathItemImp&) = delete;
  CFilePathItemImp& operator=(const CFilePathItemImp&) = delete;

  // The IZorEnumItem face, as the controller's OnFindItem takes it (no reference added).
  IZorEnumItem* AsEnumItem() { return static_cast<IZorEnumItem*>(this); }
  // The IFilePathItem face (no reference added).
  IFilePathItem* AsFilePathItem() { return static_cast<IFilePathItem*>(this); }

  // 0: IUnknown, IZorEnumItem and IFilePathItem: S_OK with a reference added; E_NOINTERFACE
  // (null out) otherwise; E_POINTER for a null out.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  // 1, 2: the new count; at 0 the path is freed and the object deleted.
  ULONG AddRef() override;
  ULONG Release() override;
  // 3: E_NOTIMPL: the item takes no properties.
  HRESULT SetProperty(DWORD id, VARIANT* value) override;
  // 4: id 50002 (kItemPropSourceKind): S_OK with VT_UI4 kHostCodeFilePath, 10003 (E_INVALIDARG for a null value); E_NOTIMPL otherwise.
  HRESULT GetProperty(DWORD id, VARIANT* value) override;
  // 5: 4. 6: 0. 7: 1 (a file).
  DWORD GetItemType() override;
  DWORD Reserved6() override;
  DWORD GetKind() override;
  // 8: for flag 0 the path, or the empty text when none is set; the empty text for other flags.
  // The text is owned by the item and valid until the path is set again.
  LPCWSTR GetPath(DWORD flag) override;

  // IZorEnumItem 9, 10: a file item has neither in-memory data nor a content stream: E_NOTIMPL
  // with the outs cleared where given.
  HRESULT GetData(const BYTE** data, DWORD* size) override;
  HRESULT GetStream(IUnknown** stream) override;

  // IFilePathItem 9 to 18.
  HRESULT SetValueA(DWORD value) override;  // S_OK
  DWORD GetValueA() override;
  // Frees the old path and stores a copy of `path` (null leaves no path): S_OK; E_OUTOFMEMORY
  // (and no path) when the copy cannot be made.
  HRESULT SetPath(LPCWSTR path) override;
  LPCWSTR GetPathText() override;           // the path, or the empty text
  HRESULT SetValueB(DWORD value) override;  // S_OK
  DWORD GetValueB() override;
  HRESULT SetFlags(DWORD flags) override;  // S_OK
  DWORD GetFlags() override;               // kFilePathFlag* bits
  HRESULT SetGroup(DWORD group) override;  // S_OK
  DWORD GetGroup() override;               // the progress group

 private:
  CFilePathItemImp() = default;
  ~CFilePathItemImp();

  std::atomic<ULONG> references_{0};
  DWORD valueA_ = 0;
  DWORD flags_ = 0;
  DWORD valueB_ = 0;
  BSTR path_ = nullptr;
  DWORD group_ = 0;
};

}  // namespace pellan3
