// A scan item with a real file record for the cloud binding's tests: its file information answers
// IFileInfo and IDeepFileInfo over one FileRecord, counts level snapshots, and the item keeps a
// property bag (VARIANTs by id) and its trust mark. Both live on the test's stack and count
// references from 1. One thread at a time.
#pragma once

#include <map>
#include <utility>
#include <string>

#include "pellan3/EngineResult.h"
#include "pellan3/FileInfo.h"
#include "support/neutral_file_info.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"
#include "winsim/oleaut.h"

namespace pellan3::testing {

// Most overrides read or write `record`, so a test can prepare the public field directly and see
// what the code under test stored through the interface. Operations not overridden keep the
// neutral behaviour: SetAnswer and SetFileKind answer S_OK without touching the record, so a test
// sets record.answer and record.fileKind itself.
class RecordFileInfo final : public StackDouble<NeutralFileInfo>, public IDeepFileInfo {
 public:
  RecordFileInfo() : StackDouble(IID_IFileInfo) {}
  explicit RecordFileInfo(const std::u16string& path) : RecordFileInfo() { record.path = SysAllocString(path.c_str()); }

  // Both base interfaces bring their own IUnknown slots. These overrides serve the two of them and
  // forward to StackDouble, so a reference taken through either pointer lands in the same count.
  HRESULT QueryInterface(REFIID iid, void** object) override { return StackDouble::QueryInterface(iid, object); }
  ULONG AddRef() override { return StackDouble::AddRef(); }
  ULONG Release() override { return StackDouble::Release(); }
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }

  LPCWSTR GetPath() override { return record.path != nullptr ? record.path : u""; }
  // `size` is the capacity on entry and the length on success: 32 becomes 16, while 15 gives
  // E_OUTOFMEMORY and stays 15. Kinds other than MD5 and null pointers answer E_NOTIMPL, as the
  // neutral double does.
  HRESULT GetDigest(DWORD kind, void* buffer, DWORD* size) override {
    if (kind != kDigestMd5 || buffer == nullptr || size == nullptr) return E_NOTIMPL;
    if (*size < 16) return E_OUTOFMEMORY;
    std::copy_n(record.md5, 16, static_cast<BYTE*>(buffer));
    *size = 16;
    return S_OK;
  }
  LONG GetSecLevel() override { return record.securityLevel; }
  DWORD GetExecutableMark() override { return record.executableMark; }
  ULONGLONG GetFileSize() override { return record.fileSize; }
  HRESULT SetSecLevel(LONG level) override {
    // The cast keeps only the low eight bits as a signed number: 70 and -1 come back unchanged,
    // 200 comes back as -56.
    record.securityLevel = static_cast<signed char>(level);
    return S_OK;
  }
  HRESULT SetBytes(DWORD kind, const void* buffer, DWORD size) override {
    // Shorter input is accepted and overwrites only the first `size` bytes of the digest; the rest
    // keep their old values.
    if (kind != kDigestMd5 || buffer == nullptr || size > 16) return E_INVALIDARG;
    std::copy_n(static_cast<const BYTE*>(buffer), size, record.md5);
    return S_OK;
  }
  HRESULT SetTaggedInfo(LPCWSTR text) override {
    ReplaceBstrField(&record.taggedDigests, text);
    return S_OK;
  }
  LPCWSTR GetTaggedInfo() override { return record.taggedDigests != nullptr ? record.taggedDigests : u""; }
  HRESULT SetOriginalLevel(LONG level) override {
    originalLevel = level;
    return S_OK;
  }
  LONG GetOriginalLevel() override { return originalLevel; }
  HRESULT SetSecondLevel(LONG level) override {
    secondLevel = level;
    return S_OK;
  }
  LONG GetSecondLevel() override { return secondLevel; }
  HRESULT SetAnswerText(LPCWSTR text) override {
    ReplaceBstrField(&record.answerText, text);
    return S_OK;
  }
  LPCWSTR GetAnswerText() override { return record.answerText != nullptr ? record.answerText : u""; }
  HRESULT SetTaggedInfo2(LPCWSTR text) override {
    ReplaceBstrField(&record.taggedInfo2, text);
    return S_OK;
  }
  LPCWSTR GetTaggedInfo2() override { return record.taggedInfo2 != nullptr ? record.taggedInfo2 : u""; }
  DWORD GetAnswer() override { return record.answer; }
  HRESULT SetVirusName(LPCWSTR text) override {
    ReplaceBstrField(&record.textA4, text);
    return S_OK;
  }
  LPCWSTR GetVirusName() override { return record.textA4 != nullptr ? record.textA4 : u""; }
  HRESULT SetUploadFlag(DWORD value) override {
    record.uploadFlag = value;
    return S_OK;
  }
  DWORD GetUploadFlag() override { return record.uploadFlag; }
  HRESULT SetFileSize(DWORD low, DWORD high) override {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 2 give 4294967298.
    record.fileSize = (static_cast<ULONGLONG>(high) << 32) | low;
    return S_OK;
  }
  DWORD GetFileKind() override { return record.fileKind; }

  HRESULT SetRecord(FileRecord*) override { return E_NOTIMPL; }
  FileRecord* GetRecord() override { return &record; }
  // As the real object: the pre-snapshot level becomes the record's level.
  HRESULT SnapshotLevel() override {
    // Counted because the level alone can't show a snapshot: SetOriginalLevel writes the same
    // field.
    ++snapshots;
    originalLevel = record.securityLevel;
    return S_OK;
  }

  FileRecord record;
  int snapshots = 0;
  LONG originalLevel = -1;
  LONG secondLevel = -1;

 protected:
  // Reached from StackDouble::QueryInterface for identifiers other than IUnknown and IFileInfo,
  // with *object already null. The static_cast is needed because the IDeepFileInfo part lies at
  // another address than the IFileInfo part.
  HRESULT OtherInterface(REFIID iid, void** object) override {
    if (iid != IID_IDeepFileInfo) return E_NOINTERFACE;
    *object = static_cast<IDeepFileInfo*>(this);
    AddRef();
    return S_OK;
  }
};

// Holds its file information by value, so pointers to it are valid only while the item lives.
// Clearing hasFileInfo hides the information from GetFileInfo, but GetPath still answers from it.
class QueryItem final : public StackDouble<NeutralScanItem> {
 public:
  QueryItem() : StackDouble(IID_IDSScanResultItem) {}
  explicit QueryItem(const std::u16string& path) : StackDouble(IID_IDSScanResultItem), info(path) {}
  ~QueryItem() {
    for (auto& [id, value] : properties) VariantClear(&value);
  }

  // No reference is added, so the caller must not release this pointer unless it took a reference
  // itself.
  IFileInfo* GetFileInfo() override { return hasFileInfo ? &info : nullptr; }
  LPCWSTR GetPath() override { return info.GetPath(); }
  IZorEnumItem* GetEnumItem() override { return enumItem; }
  // The stored records by engine id (SetEngineResult replaces a record of the same engine; the
  // texts are kept apart, in resultTexts).
  HRESULT SetEngineResult(const EngineResultRecord* record) override {
    if (record == nullptr) return E_INVALIDARG;
    auto text = [](BSTR value) { return value != nullptr ? std::u16string(value) : std::u16string(); };
    resultTexts[record->engineId] = {text(record->threatName), text(record->description)};
    EngineResultRecord copy = *record;
    // The texts belong to the caller and may be gone after this call, so the stored copy must not
    // point at them. The name and description were copied to resultTexts above; `text` is not
    // kept.
    copy.threatName = copy.description = copy.text = nullptr;
    engineResults[record->engineId] = copy;
    return S_OK;
  }
  // A missing engine answers 1, which SUCCEEDED accepts, and leaves *record unwritten, so callers
  // must compare with S_OK. The pointer leads into the map and stays valid when other engines are
  // added.
  HRESULT FindEngineResult(DWORD engineId, EngineResultRecord** record) override {
    auto it = engineResults.find(engineId);
    if (it == engineResults.end()) return 1;
    *record = &it->second;
    return S_OK;
  }
  DWORD GetItemType() override { return itemType; }
  DWORD GetKind() override { return kind; }
  HRESULT SetTrustMark(DWORD mark) override {
    trustMark = mark;
    ++trustMarkSets;
    return S_OK;
  }
  DWORD GetTrustMark() override { return trustMark; }
  HRESULT SetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    // For a new id operator[] first creates an empty entry, so clearing works for first and
    // repeated sets alike.
    VariantClear(&properties[id]);
    properties[id] = *value;  // only plain values and VT_BYREF are stored here: no copy needed
    return S_OK;
  }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    auto it = properties.find(id);
    // Storing a VT_EMPTY value makes the property look absent again.
    if (it == properties.end() || it->second.vt == VT_EMPTY) return E_NOTIMPL;
    *value = it->second;
    return S_OK;
  }
  void SetBool(DWORD id, bool on) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so code comparing boolVal with it needs exactly this value.
    v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    SetProperty(id, &v);
  }

  RecordFileInfo info;
  IZorEnumItem* enumItem = nullptr;
  std::map<DWORD, EngineResultRecord> engineResults;
  std::map<DWORD, std::pair<std::u16string, std::u16string>> resultTexts;  // threat name, description
  bool hasFileInfo = true;
  DWORD itemType = 1;
  DWORD kind = 0;  // GetKind (1 file, 2 data, 3 package entry)
  DWORD trustMark = 0;
  // Counts every call, so setting the same mark twice shows as 2.
  int trustMarkSets = 0;
  std::map<DWORD, VARIANT> properties;
};

}  // namespace pellan3::testing
