// CQueryFileItem: the least enumeration item that stands for a file path, so the controller can
// make a fresh scan-result item (with its own file record) for a file that is already being
// scanned, and the cloud can be asked about it again. Immutable after creation apart from its
// interlocked reference count: safe from any thread.
#pragma once

#include <atomic>

#include "pellan3/EnumItem.h"
#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr DWORD kQueryFileItemType = 102;

class CQueryFileItem final : public IZorEnumItem {
 public:
  // A new item for `path` (copied; null stands for the empty text) with one reference; null when
  // memory runs out.
  static CQueryFileItem* Create(LPCWSTR path);

  // IUnknown and IZorEnumItem: the object with a reference; E_NOINTERFACE otherwise; E_POINTER
  // for a null out.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  // At 0 the path is freed with the object.
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  DWORD GetItemType() override { return kQueryFileItemType; }
  DWORD Reserved6() override { return 0; }
  // A file.
  DWORD GetKind() override { return 1; }
  // The path (the empty text when none) for flag 0; null for any other flag.
  LPCWSTR GetPath(DWORD flag) override;
  // No in-memory data and no stream: E_NOTIMPL.
  HRESULT GetData(const BYTE**, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetStream(IUnknown**) override { return E_NOTIMPL; }

  CQueryFileItem(const CQueryFileItem&) = delete;
  CQueryFileItem& operator=(const CQueryFileItem&) = delete;

 private:
  explicit CQueryFileItem(BSTR path) : path_(path) {}
  ~CQueryFileItem() { SysFreeString(path_); }

  std::atomic<LONG> refCount_{1};
  BSTR path_;
};

}  // namespace pellan3
