// Test doubles of the scan's item interfaces: a typed-source item with settable texts and numbers,
// the further item interfaces (package entry, large file, file path, information record, process), an
// enumeration item that may offer one of them, file information with settable fields, and a
// scan-result item over them. Only the operations the configuration and dispatch code call answer
// data; every other slot answers its empty value. Objects
// live on the test's stack and count references, so a test can see that every reference taken
// was given back. One thread at a time.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pellan3/EnumItem.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/ScanResultItem.h"
#include "support/neutral_file_info.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"

namespace pellan3::testing {

inline LPCWSTR TextOrNull(const std::optional<std::u16string>& text) { return text ? text->c_str() : nullptr; }

class FakeAutorunItem final : public StackDouble<IAutorunItem> {
 public:
  FakeAutorunItem() : StackDouble(IID_IAutorunItem) {}
  DWORD position = 0;
  DWORD flags = 0;  // the source flags
  std::optional<std::u16string> name, filePath, keyPath, valueName, valueData;
  std::optional<std::u16string> text;       // property 1 as VT_BSTR when set
  std::optional<std::u16string> logText;    // property 4 (the rule log's text) when set
  std::optional<std::u16string> queryText;  // property 5 (the entry's own query fields) when set
  ULONG_PTR rootKey = 0;

  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    const std::optional<std::u16string>* answer =
        id == 1 ? &text : id == 4 ? &logText : id == 5 ? &queryText : nullptr;
    if (answer == nullptr || !*answer || value == nullptr) return E_NOTIMPL;
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocStringLen((*answer)->data(), static_cast<UINT>((*answer)->size()));
    return S_OK;
  }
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
  DWORD GetFlags() override { return flags; }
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
  // One further interface offered through QueryInterface when set (package, large file, ...).
  IUnknown* other = nullptr;
  IID otherIid{};
  // Answers GetProperty when set; E_NOTIMPL otherwise.
  std::function<HRESULT(DWORD id, VARIANT* value)> property;

  HRESULT GetProperty(DWORD id, VARIANT* value) override { return property ? property(id, value) : E_NOTIMPL; }

 protected:
  HRESULT OtherInterface(REFIID iid, void** object) override {
    if (iid == IID_IAutorunItem && source != nullptr) return source->QueryInterface(iid, object);
    if (other != nullptr && iid == otherIid) return other->QueryInterface(iid, object);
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

// A running-process item of `processKind`; property 502 answers `marked` as VT_BOOL when set, and
// property 1202 keeps the image path it is given.
class FakeProcessItem final : public StackDouble<IProcessItem> {
 public:
  FakeProcessItem() : StackDouble(IID_IProcessItem) {}
  DWORD processKind = kProcessKindHosted;
  DWORD processId = 0;
  DWORD flags = 0;
  std::u16string hostText, commandText;
  std::optional<bool> marked;
  std::optional<std::u16string> imagePath;  // what property 1202 was set to (VT_BSTR)
  HRESULT SetProperty(DWORD id, VARIANT* value) override {
    if (id != 1202 || value == nullptr || value->vt != VT_BSTR) return E_NOTIMPL;
    imagePath = value->bstrVal != nullptr ? value->bstrVal : u"";
    return S_OK;
  }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (id != 502 || !marked || value == nullptr) return E_NOTIMPL;
    value->vt = VT_BOOL;
    value->boolVal = *marked ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  DWORD GetProcessId() override { return processId; }
  DWORD GetProcessKind() override { return processKind; }
  DWORD GetFlags() override { return flags; }
  LPCWSTR GetHostText() override { return hostText.c_str(); }
  LPCWSTR GetCommandText() override { return commandText.c_str(); }
};

// File information whose fields the test sets; SetSecLevel keeps the low 8 bits as a signed
// byte, as the record does.
class FakeFileInfo final : public StackDouble<NeutralFileInfo> {
 public:
  FakeFileInfo() : StackDouble(IID_IFileInfo) {}
  DWORD snapshotFlag = 0;
  signed char secLevel = -1;
  SHORT result = 0;
  ULONGLONG fileSize = 0;
  DWORD value30 = 0;
  DWORD fileKind = 0;
  DWORD itemFlags = 0;
  signed char originalLevel = -1;
  signed char secondLevel = -1;
  std::vector<BYTE> md5;  // the MD5 GetDigest answers when set

  HRESULT GetDigest(DWORD kind, void* buffer, DWORD* size) override {
    if (kind != kDigestMd5 || md5.empty() || buffer == nullptr || size == nullptr) return E_NOTIMPL;
    if (*size < md5.size()) return E_OUTOFMEMORY;
    std::copy(md5.begin(), md5.end(), static_cast<BYTE*>(buffer));
    *size = static_cast<DWORD>(md5.size());
    return S_OK;
  }
  DWORD GetSnapshotFlag() override { return snapshotFlag; }
  HRESULT SetSecLevel(LONG level) override {
    secLevel = static_cast<signed char>(level & 0xFF);
    return S_OK;
  }
  LONG GetSecLevel() override { return secLevel; }
  LONG GetResult() override { return result; }
  ULONGLONG GetFileSize() override { return fileSize; }
  DWORD GetValue30() override { return value30; }
  DWORD GetFileKind() override { return fileKind; }
  HRESULT SetItemFlags(DWORD flags) override {
    itemFlags = flags;
    return S_OK;
  }
  DWORD GetItemFlags() override { return itemFlags; }
  LONG GetOriginalLevel() override { return originalLevel; }
  HRESULT SetSecondLevel(LONG level) override {
    secondLevel = static_cast<signed char>(level);
    return S_OK;
  }
  LONG GetSecondLevel() override { return secondLevel; }
};

// A package entry whose property 1001 is a VT_BOOL of `flagged`, and property 1007 one of
// `asLoggedOnUser` when set.
class FakePackageItem final : public StackDouble<IPackageItem> {
 public:
  FakePackageItem() : StackDouble(IID_IPackageItem) {}
  bool flagged = false;
  std::optional<bool> asLoggedOnUser;
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    const bool known = id == kPackagePropFlagged || (id == 1007 && asLoggedOnUser);
    if (!known || value == nullptr) return E_NOTIMPL;
    value->vt = VT_BOOL;
    value->boolVal = (id == 1007 ? *asLoggedOnUser : flagged) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  DWORD GetItemType() override { return 50; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return kEnumKindPackageEntry; }
  LPCWSTR GetPath(DWORD) override { return u""; }
  // `contentObject` (with a new reference) when set; E_FAIL otherwise.
  HRESULT GetContent(IUnknown** out) override {
    if (out == nullptr) return E_FAIL;
    *out = contentObject;
    if (contentObject == nullptr) return E_FAIL;
    contentObject->AddRef();
    return S_OK;
  }
  HRESULT GetDigest(DWORD, BYTE*, DWORD*) override { return E_NOTIMPL; }
  IUnknown* contentObject = nullptr;
};

class FakeLargeFileItem final : public StackDouble<ILargeFileItem> {
 public:
  FakeLargeFileItem() : StackDouble(IID_ILargeFileItem) {}
  DWORD GetItemType() override { return 51; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return kEnumKindFile; }
  LPCWSTR GetPath(DWORD) override { return u""; }
  HRESULT GetDigest(DWORD, BYTE*, DWORD*) override { return E_NOTIMPL; }
  HRESULT OpenStream(IUnknown** stream) override {
    if (stream != nullptr) *stream = nullptr;
    return E_FAIL;
  }
  HRESULT GetInfoText(BSTR*, ULONGLONG*) override { return E_FAIL; }
};

class FakeFilePathItem final : public StackDouble<IFilePathItem> {
 public:
  FakeFilePathItem() : StackDouble(IID_IFilePathItem) {}
  DWORD flags = 0;
  DWORD GetItemType() override { return 4; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return kEnumKindFile; }
  LPCWSTR GetPath(DWORD) override { return u""; }
  HRESULT SetValueA(DWORD) override { return S_OK; }
  DWORD GetValueA() override { return 0; }
  HRESULT SetPath(LPCWSTR) override { return S_OK; }
  LPCWSTR GetPathText() override { return u""; }
  HRESULT SetValueB(DWORD) override { return S_OK; }
  DWORD GetValueB() override { return 0; }
  HRESULT SetFlags(DWORD value) override {
    flags = value;
    return S_OK;
  }
  DWORD GetFlags() override { return flags; }
  HRESULT SetGroup(DWORD) override { return S_OK; }
  DWORD GetGroup() override { return 0; }
};

// The information-record source of a type-7 item; answers `record` (null when `hasRecord` is off).
class FakeInfoRecordSource final : public StackDouble<IItemInfoRecordSource> {
 public:
  FakeInfoRecordSource() : StackDouble(IID_IItemInfoRecordSource) {}
  ItemInfoRecord record{0, 0};
  bool hasRecord = true;
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  const ItemInfoRecord* GetInfoRecord() override { return hasRecord ? &record : nullptr; }
};

class FakeScanItem final : public StackDouble<NeutralScanItem> {
 public:
  FakeScanItem() : StackDouble(IID_IDSScanResultItem) {}
  std::optional<std::u16string> path;
  DWORD itemType = 4;
  DWORD threatId = 0;
  FakeEnumItem* enumItem = nullptr;
  IFileInfo* fileInfo = nullptr;
  DWORD kind = 0;
  DWORD state = 0;
  DWORD trustMark = 0;
  std::vector<EngineResultRecord> records;  // FindEngineResult answers the first of an engine
  std::optional<VARIANT_BOOL> cloudVerdict;  // property 26 as VT_BOOL when set
  std::optional<VARIANT_BOOL> noRedirection;  // property 23 as VT_BOOL when set
  std::optional<DWORD> sourceKind;           // property 50002 as VT_UI4 when set

  LPCWSTR GetPath() override { return TextOrNull(path); }
  DWORD GetItemType() override { return itemType; }
  IZorEnumItem* GetEnumItem() override { return enumItem; }
  DWORD GetThreatId() override { return threatId; }
  IFileInfo* GetFileInfo() override { return fileInfo; }
  DWORD GetKind() override { return kind; }
  HRESULT SetState(DWORD value) override {
    state = value;
    return S_OK;
  }
  DWORD GetState() override { return state; }
  DWORD GetTrustMark() override { return trustMark; }
  HRESULT FindEngineResult(DWORD engineId, EngineResultRecord** record) override {
    for (EngineResultRecord& candidate : records) {
      if (candidate.engineId == engineId) {
        *record = &candidate;
        return S_OK;
      }
    }
    return 1;
  }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_NOTIMPL;
    std::optional<VARIANT_BOOL> flag;
    if (id == 26) flag = cloudVerdict;
    if (id == kItemPropNoRedirection) flag = noRedirection;
    if (flag) {
      value->vt = VT_BOOL;
      value->boolVal = *flag;
      return S_OK;
    }
    if (id != kItemPropSourceKind || !sourceKind) return E_NOTIMPL;
    value->vt = VT_UI4;
    value->ulVal = *sourceKind;
    return S_OK;
  }
};

}  // namespace pellan3::testing
