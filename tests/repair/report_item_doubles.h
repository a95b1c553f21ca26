// Test doubles for the report and removal tests: a scan-result item whose verdict fields (path,
// type, threat identifier, fix flags, threat class, property 23) the test sets, and file
// information with a path, a tagged text, a level and an MD5. Enumeration items come from
// support/item_doubles.h. Objects live on the test's stack; one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pellan3/ScanResultItem.h"
#include "support/item_doubles.h"
#include "support/neutral_file_info.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"

namespace pellan3::testing {

class ReportFileInfo final : public StackDouble<NeutralFileInfo> {
 public:
  ReportFileInfo() : StackDouble(IID_IFileInfo) {}
  std::u16string path;
  std::u16string taggedInfo2;
  LONG secLevel = -1;
  std::vector<BYTE> md5;  // answered by GetDigest(kind 1) when set

  LPCWSTR GetPath() override { return path.c_str(); }
  LPCWSTR GetTaggedInfo2() override { return taggedInfo2.c_str(); }
  LONG GetSecLevel() override { return secLevel; }
  HRESULT GetDigest(DWORD kind, void* buffer, DWORD* size) override {
    if (kind != kDigestMd5 || md5.empty() || buffer == nullptr || size == nullptr) return E_NOTIMPL;
    if (*size < md5.size()) return E_OUTOFMEMORY;
    std::copy(md5.begin(), md5.end(), static_cast<BYTE*>(buffer));
    *size = static_cast<DWORD>(md5.size());
    return S_OK;
  }
};

class ReportScanItem final : public StackDouble<NeutralScanItem> {
 public:
  ReportScanItem() : StackDouble(IID_IDSScanResultItem) {}
  std::u16string path;
  DWORD itemType = 1;
  DWORD threatId = 0;
  DWORD fixFlags = 0;
  LPCWSTR threatClass = nullptr;
  IFileInfo* fileInfo = nullptr;
  IZorEnumItem* enumItem = nullptr;
  std::optional<bool> noRedirection;  // property 23 as VT_BOOL when set

  LPCWSTR GetPath() override { return path.c_str(); }
  DWORD GetItemType() override { return itemType; }
  DWORD GetThreatId() override { return threatId; }
  DWORD GetFixFlags() override { return fixFlags; }
  HRESULT SetThreatClass(LPCWSTR value) override {
    threatClass = value;
    return S_OK;
  }
  LPCWSTR GetThreatClass() override { return threatClass; }
  IFileInfo* GetFileInfo() override { return fileInfo; }
  IZorEnumItem* GetEnumItem() override { return enumItem; }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (id != kItemPropNoRedirection || !noRedirection || value == nullptr) return E_NOTIMPL;
    value->vt = VT_BOOL;
    value->boolVal = *noRedirection ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
};

}  // namespace pellan3::testing
