// Items for the reporting tests: a start-up entry double whose texts, flags and properties 4 and 5
// the test sets, and a real scan-result item with its file information and record built over an
// enumeration item double. Objects belong to the test and are used by one thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "pellan3/BstrField.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ScanResultItem.h"
#include "scan/FileInfo.h"
#include "scan/ScanResultItem.h"
#include "support/item_doubles.h"
#include "support/stack_double.h"

namespace pellan3::testing {

class EntryDouble final : public StackDouble<IAutorunItem> {
 public:
  EntryDouble() : StackDouble(IID_IAutorunItem) {}
  DWORD position = 0;
  DWORD flags = 0;
  std::u16string filePath, valueName;
  std::optional<std::u16string> logText;    // property 4
  std::optional<std::u16string> queryText;  // property 5

  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    const std::optional<std::u16string>* text = id == 4 ? &logText : id == 5 ? &queryText : nullptr;
    if (value == nullptr || text == nullptr || !*text) return E_NOTIMPL;
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocStringLen((*text)->data(), static_cast<UINT>((*text)->size()));
    return S_OK;
  }
  DWORD GetPosition() override { return position; }
  LPCWSTR GetName() override { return u""; }
  LPCWSTR GetFilePath() override { return filePath.c_str(); }
  DWORD GetFlags() override { return flags; }
  HKEY GetRootKey() override { return nullptr; }
  LPCWSTR GetKeyPath() override { return u""; }
  LPCWSTR GetValueName() override { return valueName.c_str(); }
  LPCWSTR GetValueData() override { return u""; }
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
  HRESULT Reserved23() override { return E_NOTIMPL; }
  HRESULT Reserved24() override { return E_NOTIMPL; }
  HRESULT Reserved25() override { return E_NOTIMPL; }
  HRESULT Reserved26() override { return E_NOTIMPL; }
  HRESULT Reserved27() override { return E_NOTIMPL; }
  HRESULT Reserved29() override { return E_NOTIMPL; }
  HRESULT Reserved31() override { return E_NOTIMPL; }
  HRESULT Reserved33() override { return E_NOTIMPL; }
};

// A scan-result item of `itemType` over `path`, offering `entry` (when given) as its start-up
// entry, with a real file information object whose record the test fills through Record().
class ReportItem {
 public:
  ReportItem(DWORD itemType, const std::u16string& path, EntryDouble* entry = nullptr) {
    enumItem_.itemType = itemType;
    enumItem_.path = path;
    if (entry != nullptr) {
      enumItem_.other = entry;
      enumItem_.otherIid = IID_IAutorunItem;
    }
    info_.Reset(CFileInfoImp::Create());
    EXPECT_TRUE(info_);
    ReplaceBstrField(&Record().path, path.c_str());
    IDSScanResultItem* item = nullptr;
    EXPECT_EQ(CreateScanResultItem(&enumItem_, info_.Get(), &item), S_OK);
    item_.Reset(item);
  }
  ReportItem(const ReportItem&) = delete;
  ReportItem& operator=(const ReportItem&) = delete;

  IDSScanResultItem* item() const { return item_.Get(); }
  IFileInfo* info() const { return info_.Get(); }
  FileRecord& Record() const {
    ComPtr<IDeepFileInfo> deep;
    EXPECT_EQ(info_->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid()), S_OK);
    return *deep->GetRecord();
  }
  void SetMd5(BYTE first, BYTE last) const {
    std::fill(std::begin(Record().md5), std::end(Record().md5), BYTE{0});
    Record().md5[0] = first;
    Record().md5[15] = last;
  }
  std::u16string TaggedInfo2() const { return info_->GetTaggedInfo2(); }

 private:
  FakeEnumItem enumItem_;
  ComPtr<IFileInfo> info_;
  ComPtr<IDSScanResultItem> item_;
};

}  // namespace pellan3::testing
