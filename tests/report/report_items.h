// Items for the reporting tests: a real scan-result item with its file information and record
// built over an enumeration item double, offering a start-up entry (the shared FakeAutorunItem,
// whose texts, flags and properties 4 and 5 the test sets). Objects belong to the test and are used by one thread at a time.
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

// A scan-result item of `itemType` over `path`, offering `entry` (when given) as its start-up
// entry, with a real file information object whose record the test fills through Record().
class ReportItem {
 public:
  ReportItem(DWORD itemType, const std::u16string& path, FakeAutorunItem* entry = nullptr) {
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
