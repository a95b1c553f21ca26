// A scan item with a real file record for the cloud binding's tests: its file information answers
// IFileInfo and IDeepFileInfo over one FileRecord, counts level snapshots, and the item keeps a
// property bag (VARIANTs by id) and its trust mark. Both live on the test's stack and count
// references from 1. One thread at a time.
#pragma once

#include <map>
#include <string>

#include "pellan3/FileInfo.h"
#include "support/neutral_file_info.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"
#include "winsim/oleaut.h"

namespace pellan3::testing {

class RecordFileInfo final : public StackDouble<NeutralFileInfo>, public IDeepFileInfo {
 public:
  RecordFileInfo() : StackDouble(IID_IFileInfo) {}
  explicit RecordFileInfo(const std::u16string& path) : RecordFileInfo() { record.path = SysAllocString(path.c_str()); }

  HRESULT QueryInterface(REFIID iid, void** object) override { return StackDouble::QueryInterface(iid, object); }
  ULONG AddRef() override { return StackDouble::AddRef(); }
  ULONG Release() override { return StackDouble::Release(); }
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }

  LPCWSTR GetPath() override { return record.path != nullptr ? record.path : u""; }
  HRESULT GetDigest(DWORD kind, void* buffer, DWORD* size) override {
    if (kind != kDigestMd5 || buffer == nullptr || size == nullptr) return E_NOTIMPL;
    if (*size < 16) return E_OUTOFMEMORY;
    std::copy_n(record.md5, 16, static_cast<BYTE*>(buffer));
    *size = 16;
    return S_OK;
  }
  LONG GetSecLevel() override { return record.securityLevel; }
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

  HRESULT SetRecord(FileRecord*) override { return E_NOTIMPL; }
  FileRecord* GetRecord() override { return &record; }
  HRESULT SnapshotLevel() override {
    ++snapshots;
    return S_OK;
  }

  FileRecord record;
  int snapshots = 0;

 protected:
  HRESULT OtherInterface(REFIID iid, void** object) override {
    if (iid != IID_IDeepFileInfo) return E_NOINTERFACE;
    *object = static_cast<IDeepFileInfo*>(this);
    AddRef();
    return S_OK;
  }
};

class QueryItem final : public StackDouble<NeutralScanItem> {
 public:
  QueryItem() : StackDouble(IID_IDSScanResultItem) {}
  explicit QueryItem(const std::u16string& path) : StackDouble(IID_IDSScanResultItem), info(path) {}
  ~QueryItem() {
    for (auto& [id, value] : properties) VariantClear(&value);
  }

  IFileInfo* GetFileInfo() override { return hasFileInfo ? &info : nullptr; }
  DWORD GetItemType() override { return itemType; }
  HRESULT SetTrustMark(DWORD mark) override {
    trustMark = mark;
    ++trustMarkSets;
    return S_OK;
  }
  DWORD GetTrustMark() override { return trustMark; }
  HRESULT SetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    VariantClear(&properties[id]);
    properties[id] = *value;  // only plain values and VT_BYREF are stored here: no copy needed
    return S_OK;
  }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    auto it = properties.find(id);
    if (it == properties.end() || it->second.vt == VT_EMPTY) return E_NOTIMPL;
    *value = it->second;
    return S_OK;
  }
  void SetBool(DWORD id, bool on) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    SetProperty(id, &v);
  }

  RecordFileInfo info;
  bool hasFileInfo = true;
  DWORD itemType = 1;
  DWORD trustMark = 0;
  int trustMarkSets = 0;
  std::map<DWORD, VARIANT> properties;
};

}  // namespace pellan3::testing
