// The level-correction engine (engine 24) against the skycomm2.dll stand-in and a controller
// double that makes the fresh items: which items it takes, its batching on the injected tick
// count (95 items or 10,000 ms), the cloud's level deciding between withdrawing the script
// engine's detection and completing the item's digest facts, and every item handed back.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engines/LevelCorrectEngine.h"
#include "engines/QueryFileItem.h"
#include "engines/cloud_library_fixture.h"
#include "support/fake_main_controller.h"
#include "support/query_item.h"
#include "winsim/timectl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

constexpr DWORD kScriptEngine = 23;

DWORD TaskItemCount(IZorEngTask* task) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(task->GetProperty(1, &v), S_OK);
  return v.uintVal;
}

class LevelCorrectEngineTest : public CloudLibraryTest {
 protected:
  void SetUp() override {
    CloudLibraryTest::SetUp();
    winsim::test::SetTickCount(500000);
    ASSERT_EQ(spy_.Load(library_.c_str()), 1u);
    owner_.client = &spy_;
    owner_.makeResultItem = [this](IZorEnumItem* enumItem, DWORD flags, IDSScanResultItem** out) {
      madeFlags_.push_back(flags);
      madeTypes_.push_back(enumItem->GetItemType());
      auto fresh = std::make_unique<QueryItem>(std::u16string(enumItem->GetPath(0)));
      fresh->info.record.itemFlags = flags;  // as the controller: the flags become the record's
      enumItem->Release();
      *out = fresh.get();
      fresh_.push_back(std::move(fresh));
      return S_OK;
    };
    engine_ = CLevelCorrectEngine::Create();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    owner_.DropTasks();
    if (engine_ != nullptr) {
      engine_->Uninit();
      EXPECT_EQ(engine_->Release(), 0u);
    }
    for (auto& fresh : fresh_) EXPECT_EQ(fresh->References(), 0u) << "every fresh item is released";
    EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
    winsim::test::ResetClock();
    CloudLibraryTest::TearDown();
  }
  void InitEngine() { ASSERT_EQ(engine_->Init(&owner_), S_OK); }

  // An item for the file C:\<name> holding `bytes` whose script-engine record has `threatId` and
  // `flags`, on a file the cloud had not rated (original level -1); one reference for the engine.
  QueryItem* Flagged(const std::string& name, const std::string& bytes, DWORD threatId = 2065, DWORD flags = 0x101) {
    auto item = std::make_unique<QueryItem>(WriteFile(name, bytes));
    EngineResultRecord record{};
    record.size = sizeof(record);
    record.engineId = kScriptEngine;
    record.flags = flags;
    record.threatId = threatId;
    record.threatKind = 1;
    record.level = 100;
    record.count = 1;
    item->SetEngineResult(&record);
    item->info.originalLevel = -1;
    item->info.record.securityLevel = 70;
    item->AddRef();
    items_.push_back(std::move(item));
    return items_.back().get();
  }
  HRESULT Offer(QueryItem* item, DWORD* pending) {
    *pending = 7;
    return engine_->AddItem(item, pending);
  }
  EngineResultRecord& ScriptRecord(QueryItem* item) { return item->engineResults.at(kScriptEngine); }
  std::size_t DoneCount(IDSScanResultItem* item) const {
    std::size_t n = 0;
    for (const auto& [engineId, done] : owner_.doneItems) n += done == item && engineId == kEngineIdLevelCorrect;
    return n;
  }

  CSpyQuery spy_;
  FakeMainController owner_;
  CLevelCorrectEngine* engine_ = nullptr;
  std::vector<std::unique_ptr<QueryItem>> items_;
  std::vector<std::unique_ptr<QueryItem>> fresh_;
  std::vector<DWORD> madeFlags_, madeTypes_;
};

TEST_F(LevelCorrectEngineTest, IdentityAndInitNeedASmartCacheHandle) {
  EXPECT_EQ(engine_->GetEngineId(), 24u);
  EXPECT_EQ(std::u16string(engine_->GetEngineName()), u"zor.levelcorrect");
  CLSID id{};
  ASSERT_EQ(engine_->GetClassId(&id), S_OK);
  EXPECT_EQ(id, winsim::MakeGuid("{33F57920-ED7C-4289-BB2C-9453F7207A0D}"));
  EXPECT_EQ(engine_->Reserved13(0), S_OK);
  EXPECT_EQ(engine_->Fix(nullptr), S_OK);
  EXPECT_EQ(engine_->ReportItem(nullptr, nullptr), E_NOTIMPL);

  owner_.openFails = true;
  EXPECT_EQ(engine_->Init(&owner_), E_FAIL);
  EXPECT_EQ(engine_->GetState(), kEngineInitFailed);
  DWORD pending = 0;
  EXPECT_EQ(Offer(Flagged("a.js", "a"), &pending), 1) << "a failed engine refuses";
  EXPECT_EQ(pending, 0u);
  items_.back()->Release();

  owner_.openFails = false;
  InitEngine();
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 1u);
}

// Only a new script-engine detection (2065 with bit 0x1, on a file without an earlier level) is
// taken; the rest answer 2 and stay the caller's.
TEST_F(LevelCorrectEngineTest, TakesOnlyNewScriptEngineDetections) {
  InitEngine();
  struct Case {
    const char* name;
    DWORD threatId, flags;
    LONG originalLevel;
    HRESULT result;
    DWORD pending;
  };
  const Case cases[] = {
      {"new detection", 2065, 0x101, -1, 1, 1},
      {"rated above 69 before", 2000, 0x101, -1, 2, 0},
      {"bit 0x1 clear", 2065, 0x100, -1, 2, 0},
      {"level taken before", 2065, 0x101, 40, 2, 0},
  };
  for (const Case& c : cases) {
    QueryItem* item = Flagged(std::string(c.name) + ".js", c.name, c.threatId, c.flags);
    item->info.originalLevel = c.originalLevel;
    DWORD pending = 7;
    EXPECT_EQ(Offer(item, &pending), c.result) << c.name;
    EXPECT_EQ(pending, c.pending) << c.name;
    if (c.pending == 0) item->Release();
  }
  EXPECT_EQ(engine_->GetPendingCount(), 1u);
  DWORD pending = 7;
  EXPECT_EQ(engine_->AddItem(nullptr, &pending), 1);
  EXPECT_EQ(pending, 0u);
}

// 94 qualifying items wait; the 95th flushes all of them into one urgent task at once.
TEST_F(LevelCorrectEngineTest, NinetyFifthItemFlushesAtOnce) {
  InitEngine();
  DWORD pending = 0;
  for (int i = 0; i < 94; ++i) {
    EXPECT_EQ(Offer(Flagged("f" + std::to_string(i) + ".js", std::to_string(i)), &pending), 1) << i;
    EXPECT_EQ(pending, 1u);
  }
  EXPECT_TRUE(owner_.tasks.empty());
  EXPECT_EQ(Offer(Flagged("last.js", "last"), &pending), 0);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  EXPECT_EQ(TaskItemCount(owner_.tasks[0]), 95u);
  EXPECT_EQ(owner_.tasks[0]->GetEngineId(), 24u);
  EXPECT_EQ(owner_.tasks[0]->GetBatchId(), 0u);
  EXPECT_TRUE(owner_.taskUrgent[0]) << "QueueItemSync";
  EXPECT_EQ(engine_->GetPendingCount(), 0u);
}

// A lone item waits until 10,000 ms after the last flush, tested at the next offer or tick.
TEST_F(LevelCorrectEngineTest, LoneItemFlushesAfterTenSeconds) {
  InitEngine();
  DWORD pending = 0;
  EXPECT_EQ(Offer(Flagged("a.js", "a"), &pending), 1);  // the first test starts the age
  // The tick count also runs on in real time, so the step before the limit keeps a margin that a
  // loaded machine cannot use up between the offer and the tick.
  winsim::test::AdvanceTickCount(9500);
  engine_->Notify(3);
  EXPECT_TRUE(owner_.tasks.empty());
  winsim::test::AdvanceTickCount(500);
  engine_->Notify(3);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  EXPECT_EQ(TaskItemCount(owner_.tasks[0]), 1u);

  EXPECT_EQ(Offer(Flagged("b.js", "b"), &pending), 1);
  engine_->Notify(2);  // forced
  EXPECT_EQ(owner_.tasks.size(), 2u);
  EXPECT_EQ(Offer(Flagged("c.js", "c"), &pending), 1);
  engine_->Notify(4);
  EXPECT_EQ(engine_->GetPendingCount(), 0u);
  EXPECT_EQ(items_.back()->References(), 1u) << "dropped and released once";
}

// The cloud's level for the fresh item decides: 10..29 withdraws the script engine's detection
// and sets the level; any other level leaves the record and completes the MD5.
TEST_F(LevelCorrectEngineTest, CloudLevelDecidesTheCorrection) {
  InitEngine();
  struct Case {
    int cloudLevel;
    bool withdrawn;
  };
  const Case cases[] = {{9, false}, {10, true}, {20, true}, {29, true}, {30, false}, {80, false}};
  std::string rows;
  std::vector<QueryItem*> batch;
  for (const Case& c : cases) {
    const std::string bytes = "level " + std::to_string(c.cloudLevel);
    rows += Md5Hex(bytes) + " " + std::to_string(c.cloudLevel) + "\n";
    batch.push_back(Flagged("l" + std::to_string(c.cloudLevel) + ".vbs", bytes));
  }
  WriteVerdicts(rows);
  std::vector<IDSScanResultItem*> items(batch.begin(), batch.end());
  EXPECT_EQ(engine_->ProcessBatch(0, items.data(), static_cast<DWORD>(items.size())), 1) << "1 also after a batch";
  EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 1u) << "one net query for the batch";
  EXPECT_EQ(LastNetQuery().count, items.size());
  EXPECT_EQ(madeTypes_, std::vector<DWORD>(items.size(), kQueryFileItemType));
  EXPECT_EQ(madeFlags_, std::vector<DWORD>(items.size(), 1u));
  EXPECT_EQ(owner_.cachedRecords.size(), items.size()) << "answered records go to the memory cache";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Case& c = cases[i];
    const EngineResultRecord& record = ScriptRecord(batch[i]);
    if (c.withdrawn) {
      EXPECT_EQ(record.flags, 0u) << c.cloudLevel;
      EXPECT_EQ(record.count, 0u) << c.cloudLevel;
      EXPECT_EQ(batch[i]->info.record.securityLevel, c.cloudLevel);
    } else {
      EXPECT_EQ(record.flags, 0x101u) << c.cloudLevel;
      EXPECT_EQ(record.count, 1u) << c.cloudLevel;
      EXPECT_EQ(batch[i]->info.record.securityLevel, 70) << c.cloudLevel;
      EXPECT_EQ(batch[i]->info.record.md5[0], fresh_[i]->info.record.md5[0]) << "MD5 completed";
      EXPECT_NE(std::vector<BYTE>(std::begin(batch[i]->info.record.md5), std::end(batch[i]->info.record.md5)),
                std::vector<BYTE>(16, 0));
    }
    EXPECT_EQ(DoneCount(batch[i]), 1u) << c.cloudLevel;
  }
  EXPECT_EQ(engine_->GetState(), kEngineReady);
}

// Completing the digest facts: a batch item's own MD5 is kept; without one it takes the fresh
// item's and, with it, the fresh tagged digest text. A fresh MD5 known before the query marks the
// fresh record with flag 0x20.
TEST_F(LevelCorrectEngineTest, CompletesMd5AndTaggedTextOnlyWhenMissing) {
  InitEngine();
  owner_.digestTags = u"<sha1>00</sha1>";
  owner_.digestMd5.assign(16, 0xAB);
  QueryItem* bare = Flagged("bare.js", "bare");
  QueryItem* known = Flagged("known.js", "known");
  for (QueryItem* item : {bare, known}) item->enumItem = CQueryFileItem::Create(item->GetPath());
  std::fill(std::begin(known->info.record.md5), std::end(known->info.record.md5), BYTE{0x11});
  owner_.cacheStatus = 0;  // the caches answer: no net query, the fresh items keep what they have
  std::array<IDSScanResultItem*, 2> items{bare, known};
  // The fresh original levels stay -1: not in 10..29.
  EXPECT_EQ(engine_->ProcessBatch(0, items.data(), 2), 1);
  EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 0u);
  ASSERT_EQ(fresh_.size(), 2u);
  for (auto& fresh : fresh_) EXPECT_EQ(fresh->info.record.itemFlags, 1u | kItemFlagMd5Known);
  EXPECT_EQ(bare->info.record.md5[0], 0xAB);
  EXPECT_EQ(std::u16string(bare->info.GetTaggedInfo()), u"<sha1>00</sha1>");
  EXPECT_EQ(known->info.record.md5[0], 0x11);
  EXPECT_EQ(std::u16string(known->info.GetTaggedInfo()), u"");
  for (QueryItem* item : {bare, known}) EXPECT_EQ(item->enumItem->Release(), 0u);
}

// Two batch items with one path (case differing) are both compared with the first fresh item.
TEST_F(LevelCorrectEngineTest, SamePathItemsShareTheFirstFreshItem) {
  InitEngine();
  WriteVerdicts(Md5Hex("twice") + " 15\n");
  QueryItem* first = Flagged("twice.js", "twice");
  QueryItem* second = Flagged("other.js", "x");
  ReplaceBstrField(&second->info.record.path, u"c:\\TWICE.JS");
  std::array<IDSScanResultItem*, 2> items{first, second};
  EXPECT_EQ(engine_->ProcessBatch(0, items.data(), 2), 1);
  EXPECT_EQ(ScriptRecord(first).flags, 0u);
  EXPECT_EQ(ScriptRecord(second).flags, 0u);
  EXPECT_EQ(second->info.record.securityLevel, 15);
}

// A batch that cannot be asked (no handle, state 0) or whose net query fails still hands every
// item back, uncorrected, and answers 1.
TEST_F(LevelCorrectEngineTest, EveryItemHandedBackWhenNothingCanBeAsked) {
  WriteVerdicts(Md5Hex("a") + " 20\n");
  struct Case {
    const char* name;
    bool uninit;
    bool netQuery;
  };
  for (const Case& c : {Case{"state 0", true, true}, Case{"net query fails", false, false}}) {
    SCOPED_TRACE(c.name);
    InitEngine();
    if (c.uninit) engine_->Uninit();
    Set("netquery", c.netQuery ? "1" : "0");
    QueryItem* item = Flagged(std::string(c.name) + ".js", "a");
    IDSScanResultItem* batch[] = {item};
    EXPECT_EQ(engine_->ProcessBatch(0, batch, 1), 1);
    EXPECT_EQ(DoneCount(item), 1u);
    EXPECT_EQ(ScriptRecord(item).flags, 0x101u);
  }
  EXPECT_EQ(engine_->ProcessBatch(0, nullptr, 1), 1);
}

// Without an owner there is no one to hand the items to: they are released.
TEST_F(LevelCorrectEngineTest, ItemsReleasedWithoutOwner) {
  QueryItem* item = Flagged("a.js", "a");
  IDSScanResultItem* batch[] = {item};
  EXPECT_EQ(engine_->ProcessBatch(0, batch, 1), 1);
  EXPECT_EQ(item->References(), 1u);
}

TEST(QueryFileItemTest, StandsForAPath) {
  CQueryFileItem* item = CQueryFileItem::Create(u"C:\\a\\b.js");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetItemType(), 102u);
  EXPECT_EQ(item->Reserved6(), 0u);
  EXPECT_EQ(item->GetKind(), 1u);
  EXPECT_EQ(std::u16string(item->GetPath(0)), u"C:\\a\\b.js");
  EXPECT_EQ(item->GetPath(1), nullptr);
  EXPECT_EQ(item->SetProperty(1, nullptr), E_NOTIMPL);
  EXPECT_EQ(item->GetProperty(1, nullptr), E_NOTIMPL);
  void* other = nullptr;
  EXPECT_EQ(item->QueryInterface(IID_IZorEnumItem, &other), S_OK);
  EXPECT_EQ(other, item);
  EXPECT_EQ(item->QueryInterface(IID_IFileInfo, &other), E_NOINTERFACE);
  EXPECT_EQ(item->Release(), 1u);
  EXPECT_EQ(item->Release(), 0u);
  CQueryFileItem* empty = CQueryFileItem::Create(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(std::u16string(empty->GetPath(0)), u"");
  empty->Release();
}

}  // namespace
}  // namespace pellan3::testing

namespace pellan3::testing {
namespace {

// The stand-in's "@2" row answers a file from its second net query on; the first stays unanswered.
TEST_F(LevelCorrectEngineTest, StandInAnswersFromTheSecondQueryOn) {
  InitEngine();
  WriteVerdicts(Md5Hex("second") + "@2 20\n" + Md5Hex("plain") + " 50\n" + Md5Hex("plain") + "@3 15\n");
  struct Round {
    DWORD secondFlags;  // the script record of the "@2" file after the round
    DWORD plainFlags;
  };
  const Round rounds[] = {{0x101, 0x101}, {0, 0x101}, {0, 0}};
  for (const Round& round : rounds) {
    QueryItem* second = Flagged("second.js", "second");
    QueryItem* plain = Flagged("plain.js", "plain");
    IDSScanResultItem* batch[] = {second, plain};
    EXPECT_EQ(engine_->ProcessBatch(0, batch, 2), 1);
    EXPECT_EQ(ScriptRecord(second).flags, round.secondFlags);
    EXPECT_EQ(ScriptRecord(plain).flags, round.plainFlags);
  }
}

}  // namespace
}  // namespace pellan3::testing
