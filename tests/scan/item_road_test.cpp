// One item's road through the controller without a scan thread: intake by item type (what each
// type records on the new item), record marks of type-180 items, the edge cases of engine reports
// and finalisation (discarded items, engine id 0, the upload flags of source kinds 9000 and
// 9001), and the enumerator messages. Without engines the test rule's hand-offs come straight
// back, so OnFindItem carries an item to its finish on the calling thread.
#include <gtest/gtest.h>

#include "pellan3/ItemInterfaces.h"
#include "scan/FileInfo.h"
#include "scan/ScanResultItem.h"
#include "scan/scan_run_fixture.h"
#include "support/item_doubles.h"
#include "winsim/sysdir.h"

namespace pellan3::testing {
namespace {

// What message 2 showed of the item.
struct Seen : FoundItemView {
  DWORD recordMark = 0;
};

class ItemRoadTest : public ScanRunTest {
 protected:
  void SetUp() override {
    ScanRunTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InitAndListen());
    // A scan whose targets name the item types of these tests (no enumerator has their ids, so
    // the scan ends at once) leaves the rules mapping those types to the test rule.
    std::vector<ScanTargetRecord> targets;
    for (DWORD type : {1u, 4u, 5u, 7u}) targets.push_back({kScanTargetMinimumSize, type, kRuleRouteNoEngines, 0, nullptr});
    std::vector<const ScanTargetRecord*> records;
    for (const ScanTargetRecord& target : targets) records.push_back(&target);
    ASSERT_EQ(controller_->StartScanWithTargets(records.data(), static_cast<DWORD>(records.size())), S_OK);
    ASSERT_TRUE(host_.WaitFinished());
    controller_->StopAndJoinScan();
    host_.onItem = [this](DWORD message, IDSScanResultItem* item) {
      if (message != ENGLIB_MSG_FIND_ITEM) return;
      Seen seen{FoundItemView::Of(item)};
      seen.recordMark = static_cast<CDSScanResultItemImp*>(item)->RecordMark();
      seen_.push_back(seen);
    };
  }
  std::vector<Seen> seen_;
};

TEST_F(ItemRoadTest, IntakeRecordsWhatEachItemTypeCarries) {
  char16_t system32[MAX_PATH] = {};
  GetSystemDirectoryW(system32, MAX_PATH);
  FakeAutorunItem redirectedSource;
  redirectedSource.flags = 0x20000;
  FakeAutorunItem plainSource;
  FakeFilePathItem loggedOn;
  loggedOn.flags = 0x40000;
  FakeFilePathItem noRedirection;
  noRedirection.flags = 0x20000;
  struct Case {
    const char* name;
    DWORD type;
    std::u16string path;
    FakeAutorunItem* source;
    IUnknown* other;
    IID otherIid;
    bool asLoggedOnUser;
    bool noRedirection;
  };
  const Case cases[] = {
      {"typed source, redirection off", 1, u"C:\\r.exe", &redirectedSource, nullptr, {}, false, true},
      {"typed source, plain", 1, u"C:\\p.exe", &plainSource, nullptr, {}, false, false},
      {"file path as the logged-on user", 4, u"C:\\l.exe", nullptr, &loggedOn, IID_IFilePathItem, true, false},
      {"file path, redirection off", 4, u"C:\\n.exe", nullptr, &noRedirection, IID_IFilePathItem, false, true},
      {"type 5 in System32", 5, std::u16string(system32) + u"\\s.dll", nullptr, nullptr, {}, false, true},
      {"type 5 elsewhere", 5, u"C:\\t.dll", nullptr, nullptr, {}, false, false},
      {"other type", 7, u"C:\\o.exe", nullptr, nullptr, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    FakeEnumItem item;
    item.itemType = c.type;
    item.path = c.path;
    item.source = c.source;
    item.other = c.other;
    item.otherIid = c.otherIid;
    item.AddRef();  // the enumerator's reference, handed over
    EXPECT_EQ(controller_->OnFindItem(&item), S_OK);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].asLoggedOnUser, c.asLoggedOnUser);
    EXPECT_EQ(seen_[0].noRedirection, c.noRedirection);
    // The item went all the way: finished, reported, and every reference given back.
    EXPECT_EQ(item.References(), 1u);
  }
  EXPECT_EQ(controller_->FoundCount(), std::size(cases));
  EXPECT_EQ(controller_->PendingCount(), 0);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_ITEM_FINISH), std::size(cases));
}

TEST_F(ItemRoadTest, RecordItemsKeepTheirMarkOnlyForTheFirstRecordValue) {
  struct Case {
    const char16_t* key;
    UINT value;
    bool known;
    DWORD mark;
  };
  // The same value twice: only the first keeps its mark; a known item is not offered to the set;
  // an empty (or blank) key never gets one.
  const Case cases[] = {{u"drv", 7, false, 1}, {u" drv ", 7, false, 0}, {u"drv", 8, false, 1},
                        {u"drv", 8, true, 1},  {u"   ", 9, false, 0},   {u"drv", 9, false, 1}};
  for (const Case& c : cases) {
    FakeEnumItem item;
    item.itemType = 180;
    item.path = u"\\SystemRoot\\drv.sys";
    item.property = [&c](DWORD id, VARIANT* value) {
      if (id == 1201) {
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(c.key);
      } else if (id == 1203) {
        value->vt = VT_BOOL;
        value->boolVal = c.known ? VARIANT_TRUE : VARIANT_FALSE;
      } else if (id == 1200) {
        value->vt = VT_UINT;
        value->uintVal = c.value;
      } else {
        return E_NOTIMPL;
      }
      return S_OK;
    };
    item.AddRef();
    // No rule has the record items' dispatch id: the enumerator hears 0x80070057, the item still
    // counts as found and is finished.
    const DWORD found = controller_->FoundCount();
    EXPECT_EQ(controller_->OnFindItem(&item), static_cast<HRESULT>(0x80070057));
    EXPECT_EQ(controller_->FoundCount(), found + 1);
    EXPECT_EQ(item.References(), 1u);
  }
  ASSERT_EQ(seen_.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen_[i].recordMark, cases[i].mark) << i;
    EXPECT_EQ(seen_[i].dispatchId, 8065u) << i;
  }
  EXPECT_EQ(controller_->PendingCount(), 0);
}

TEST_F(ItemRoadTest, EngineReportsOnDiscardedAndUnfinishedItems) {
  FakeEnumItem enumItem;
  enumItem.path = u"C:\\x.exe";
  IDSScanResultItem* item = nullptr;
  enumItem.AddRef();
  ASSERT_EQ(controller_->CreateScanResultItem(&enumItem, 0, &item), S_OK);
  // Engine id 0 on an unfinished item: answered 1, neither dispatched nor released.
  item->AddRef();
  EXPECT_EQ(controller_->OnEngineItemDone(0, item), 1);
  EXPECT_EQ(item->Release(), 1u);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_ONE_ENGINE_FINISH), 1u);
  // A discarded item is released and counted as finished even while stopping.
  controller_->Stop();
  winsim::Variant discard = winsim::Variant::Bool(true);
  item->SetProperty(kItemPropDiscard, discard.get());
  const LONG finished = controller_->FinishedCount();
  EXPECT_EQ(controller_->OnEngineItemDone(14, item), S_OK);
  EXPECT_EQ(controller_->FinishedCount(), finished + 1);
  EXPECT_EQ(enumItem.References(), 1u);  // the result item is gone
  // A stopping controller drops other reports without counting them.
  IDSScanResultItem* other = nullptr;
  enumItem.AddRef();
  ASSERT_EQ(controller_->CreateScanResultItem(&enumItem, 0, &other), S_OK);
  EXPECT_EQ(controller_->OnEngineItemDone(14, other), S_OK);
  EXPECT_EQ(controller_->FinishedCount(), finished + 1);
  EXPECT_EQ(enumItem.References(), 1u);
}

TEST_F(ItemRoadTest, UploadFlagsOfFinishedItemsBySourceKind) {
  struct Case {
    const char* name;
    DWORD kind;
    LONG level;
    DWORD threatId;
    DWORD before;
    DWORD after;
  };
  const Case cases[] = {
      {"kind 9000 at level 40", 9000, 40, 0, 0, 1},
      {"kind 9000 at level 41", 9000, 41, 0, 1, 0},
      {"kind 9000, detection kept by its id", 9000, 40, 3009, 0x20, 0x20},
      {"kind 9001", 9001, 10, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAutorunItem source;
    source.position = c.kind;
    FakeEnumItem enumItem;
    enumItem.itemType = 1;
    enumItem.path = u"C:\\k.exe";
    enumItem.source = &source;
    IDSScanResultItem* item = FinishedItem(enumItem);
    ASSERT_NE(item, nullptr);
    item->SetThreatLevel(5);
    item->SetThreatId(c.threatId);
    item->GetFileInfo()->SetSecLevel(c.level);
    item->GetFileInfo()->SetUploadFlag(c.before);
    DWORD flag = 0xFFFF;
    host_.onItem = [&flag](DWORD message, IDSScanResultItem* finished) {
      if (message == ENGLIB_MSG_ITEM_FINISH) flag = finished->GetFileInfo()->GetUploadFlag();
    };
    // Without the upload bit of the scan flags no upload is tried: message 30 follows.
    EXPECT_EQ(controller_->OnEngineItemDone(2, item), S_OK);
    EXPECT_EQ(flag, c.after);
    EXPECT_EQ(enumItem.References(), 1u);
  }
}

TEST_F(ItemRoadTest, EnumeratorMessages) {
  const std::size_t before = host_.Messages().size();
  // A progress record with a short size word is ignored; a weight change only grows the total.
  EnumProgressRecord shortRecord{19, kEnumeratorId, 0, 0, u"C:\\a"};
  EXPECT_EQ(controller_->OnEnumMessage(140, 0, reinterpret_cast<LONG_PTR>(&shortRecord)), 0u);
  const DWORD weight = controller_->Progress().TotalWeight();
  EXPECT_EQ(controller_->OnEnumMessage(180, 300, 0), 0u);
  EXPECT_EQ(controller_->Progress().TotalWeight(), weight + 300);
  EXPECT_EQ(host_.Messages().size(), before);
  // Messages 4 and 10002 go to the host unchanged; unknown ones are ignored.
  EXPECT_EQ(controller_->OnEnumMessage(ENGLIB_MSG_ENUMERATOR, 5, 6), 0u);
  EXPECT_EQ(controller_->OnEnumMessage(99, 5, 6), 0u);
  auto messages = host_.Messages();
  ASSERT_EQ(messages.size(), before + 1);
  EXPECT_EQ(messages.back().message, static_cast<DWORD>(ENGLIB_MSG_ENUMERATOR));
  EXPECT_EQ(messages.back().wparam, 5u);
  EXPECT_EQ(messages.back().lparam, 6);
  // Stopping: every message asks the enumerator to stop and nothing is posted.
  controller_->Stop();
  EXPECT_EQ(controller_->OnEnumMessage(ENGLIB_MSG_ENUMERATOR, 5, 6), 1u);
  EXPECT_EQ(controller_->OnEnumMessage(180, 300, 0), 1u);
  EXPECT_EQ(host_.Messages().size(), before + 1);
  EXPECT_EQ(controller_->Progress().TotalWeight(), weight + 300);
}

TEST_F(ItemRoadTest, HeldItemsAreReportedOnceAtTheEndOrReleasedWhenStopping) {
  FakeEnumItem first;
  first.path = u"C:\\held\\one.exe";
  FakeEnumItem second;
  second.path = u"C:\\held\\two.exe";
  std::vector<std::u16string> reported;
  host_.onItem = [&reported](DWORD message, IDSScanResultItem* item) {
    if (message == ENGLIB_MSG_ITEM_FINISH) reported.emplace_back(item->GetPath());
  };
  // A handled path is reported at once (any letter case); without an upload to wait for, the
  // rest is reported at the end and nothing is asked again.
  controller_->Uploader().HoldItem(FinishedItem(first), 0);
  controller_->Uploader().HoldItem(FinishedItem(second), 0);
  controller_->Uploader().HandledPaths().push_back(u"c:\\HELD\\two.exe");
  controller_->RequeryHeldItems();
  EXPECT_EQ(reported, (std::vector<std::u16string>{u"C:\\held\\two.exe", u"C:\\held\\one.exe"}));
  EXPECT_TRUE(controller_->Uploader().HeldItems().empty());
  EXPECT_EQ(first.References(), 1u);
  EXPECT_EQ(second.References(), 1u);
  // A stopping controller releases what it holds and reports nothing.
  reported.clear();
  controller_->Uploader().HoldItem(FinishedItem(first), GetTickCount());
  controller_->Stop();
  controller_->RequeryHeldItems();
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(first.References(), 1u);
}

}  // namespace
}  // namespace pellan3::testing
