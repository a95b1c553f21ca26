// Test doubles of the scan's item interfaces: a typed-source item with settable texts and numbers,
// an enumeration item that may offer it, and a scan-result item over them. Only the operations
// the configuration object calls answer data; every other slot answers its empty value. Objects
// live on the test's stack and count references, so a test can see that every reference taken
// was given back. One thread at a time.
#pragma once

#include <optional>
#include <string>

#include "pellan3/EnumItem.h"
#include "pellan3/ScanResultItem.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"

namespace pellan3::testing {

inline LPCWSTR TextOrNull(const std::optional<std::u16string>& text) { return text ? text->c_str() : nullptr; }

class FakeAutorunItem final : public StackDouble<IAutorunItem> {
 public:
  FakeAutorunItem() : StackDouble(IID_IAutorunItem) {}
  DWORD position = 0;
  std::optional<std::u16string> name, filePath, keyPath, valueName, valueData;
  ULONG_PTR rootKey = 0;

  DWORD GetPosition() override { return position; }
  LPCWSTR GetName() override { return TextOrNull(name); }
  LPCWSTR GetFilePath() override { return TextOrNull(filePath); }
  HKEY GetRootKey() override { return reinterpret_cast<HKEY>(rootKey); }
  LPCWSTR GetKeyPath() override { return TextOrNull(keyPath); }
  LPCWSTR GetValueName() override { return TextOrNull(valueName); }
  LPCWSTR GetValueData() override { return TextOrNull(valueData); }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Reserved15() override { return E_NOTIMPL; }
  HRESULT Reserved16() override { return E_NOTIMPL; }
  HRESULT Reserved17() override { return E_NOTIMPL; }
  HRESULT Reserved19() override { return E_NOTIMPL; }
  HRESULT Reserved21() override { return E_NOTIMPL; }
  DWORD GetFlags() override { return 0; }
  HRESULT Reserved23() override { return E_NOTIMPL; }
  HRESULT Reserved24() override { return E_NOTIMPL; }
  HRESULT Reserved25() override { return E_NOTIMPL; }
  HRESULT Reserved26() override { return E_NOTIMPL; }
  HRESULT Reserved27() override { return E_NOTIMPL; }
  HRESULT Reserved29() override { return E_NOTIMPL; }
  HRESULT Reserved31() override { return E_NOTIMPL; }
  HRESULT Reserved33() override { return E_NOTIMPL; }
};

class FakeEnumItem final : public StackDouble<IZorEnumItem> {
 public:
  FakeEnumItem() : StackDouble(IID_IZorEnumItem) {}
  DWORD itemType = 4;
  std::u16string path;
  FakeAutorunItem* source = nullptr;  // offered through QueryInterface when set

 protected:
  HRESULT OtherInterface(REFIID iid, void** object) override {
    if (iid == IID_IAutorunItem && source != nullptr) return source->QueryInterface(iid, object);
    return E_NOINTERFACE;
  }

 public:

  DWORD GetItemType() override { return itemType; }
  LPCWSTR GetPath(DWORD) override { return path.c_str(); }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return 0; }
  HRESULT GetData(const BYTE**, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetStream(IUnknown**) override { return E_NOTIMPL; }
};

class FakeScanItem final : public StackDouble<NeutralScanItem> {
 public:
  FakeScanItem() : StackDouble(IID_IDSScanResultItem) {}
  std::optional<std::u16string> path;
  DWORD itemType = 4;
  DWORD threatId = 0;
  FakeEnumItem* enumItem = nullptr;

  LPCWSTR GetPath() override { return TextOrNull(path); }
  DWORD GetItemType() override { return itemType; }
  IZorEnumItem* GetEnumItem() override { return enumItem; }
  DWORD GetThreatId() override { return threatId; }
};

}  // namespace pellan3::testing
