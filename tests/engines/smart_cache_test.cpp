// The one-shot smart cache, the countdown latch of direct file queries (its edge cases, always
// with a bounded wait; cancels; answers that arrive after the latch is gone) and the record-store
// binding, against the skycomm2.dll stand-in and a controller double.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engines/SmartCache.h"
#include "engines/cloud_library_fixture.h"
#include "support/query_item.h"
#include "support/fake_main_controller.h"

namespace pellan3::testing {
namespace {

// Drives three wrappers over the same library double and judges them twice: by what they return,
// and by the calls and open handles the double counted. In the latch tests Submit hands items to
// AcceptingController, which only notes them; the test then plays the controller by calling
// OnQueryResult on the latch's callback, and Wait and PendingCount show the effect. Item reference
// counts act as the ownership record there: 1 is the test's own reference, 2 means an answer is
// still owed. Reset has to come between a cancelled or abandoned batch and the next one.
constexpr DWORD kBound = 2000;  // ms: every wait of these tests is bounded

// ---- CSimpleSmartCache -------------------------------------------------------------------------

using SimpleSmartCacheTest = CloudLibraryTest;

TEST_F(SimpleSmartCacheTest, OpensAOneShotCacheClearsAndCloses) {
  // 40 units are longer than the product field takes; the check below expects 29 of them to
  // survive, with the last place left to the terminator.
  const std::u16string longProduct(40, u'p');
  {
    CSimpleSmartCache cache;
    ASSERT_EQ(cache.Open(library_.c_str(), longProduct.c_str(), u"mole_sweep", u"C:\\cache\\one.hg"), 1u);
    SmartCacheCreateBlock block{};
    // Starts at 7 so that the 0 expected later proves the double wrote the value and did not just
    // leave it alone.
    DWORD inValue = 7;
    ASSERT_TRUE(Control<Skycomm2StandinLastCreateFunction>(kSkycomm2StandinLastCreate)(&block, &inValue));
    EXPECT_EQ(block.size, kSmartCacheCreateBlockSize);
    EXPECT_EQ(std::u16string(block.product), std::u16string(29, u'p')) << "cut to the field less one";
    EXPECT_EQ(std::u16string(block.component), u"mole_sweep");
    EXPECT_EQ(std::u16string(block.cachePath), u"C:\\cache\\one.hg");
    EXPECT_EQ(block.mode, kSmartCacheModeOneShot);
    EXPECT_EQ(block.maxPeSize, 0u);
    EXPECT_EQ(inValue, 0u);
    EXPECT_EQ(cache.ClearFileCache(), 1u);
    EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 1u);
  }
  // The inner scope has ended, so these counts show the destructor's work: one cancel and one
  // close, with no explicit call from the test.
  EXPECT_EQ(Calls(kSmartNetQueryCancelExport), 1u);
  EXPECT_EQ(Calls(kSmartCacheCloseExport), 1u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
}

TEST_F(SimpleSmartCacheTest, TheHostEntryAnswersZeroWhenTheOpenFails) {
  EXPECT_EQ(ClearSmartCacheFileCache(library_.c_str(), u"zorsafe", u"c", u"C:\\cache\\x.hg"), 1u);
  Set("create", "0");
  EXPECT_EQ(ClearSmartCacheFileCache(library_.c_str(), u"zorsafe", u"c", u"C:\\cache\\x.hg"), 0u);
  EXPECT_EQ(ClearSmartCacheFileCache(u"C:\\nowhere\\skycomm2.dll", u"zorsafe", u"c", u"C:\\x.hg"), 0u);
  // Creation works again from here, which leaves the hidden export as the reason for the next
  // failure.
  Set("create", "1");
  winsim::test::SetModuleEntryHidden("skycomm2.dll", kSmartCacheClearFileCacheExport, true);
  EXPECT_EQ(ClearSmartCacheFileCache(library_.c_str(), u"zorsafe", u"c", u"C:\\cache\\x.hg"), 0u);
  // Still 1 from the first call: none of the three failing calls got as far as clearing, and the
  // handle check below shows that none left a cache open.
  EXPECT_EQ(Calls(kSmartCacheClearFileCacheExport), 1u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
}

// ---- CSynQuery ---------------------------------------------------------------------------------

// A controller that accepts every direct query and keeps (item, callback, last flag) for the test
// to answer when it likes.
class AcceptingController final : public FakeMainController {
 public:
  // The query is recorded before it is answered, so a refused one is in the list too. The index is
  // zero-based: with refuseQueryAt = 1 the first call compares 0 with 1 and answers 0, the second
  // compares 1 with 1 and answers 1. Item pointers are kept without a reference, so the items must
  // outlive their use here.
  HRESULT QueryFileNow(IDSScanResultItem* item, void* callerData, DWORD flush, DWORD* pending) override {
    std::lock_guard<std::mutex> guard(lock);
    directQueries.emplace_back(item, callerData, flush);
    if (pending != nullptr) *pending = 1;
    return directQueries.size() - 1 == refuseQueryAt ? 1 : 0;
  }
  // The caller data is stored as a plain pointer, so the cast holds only because the latch passes
  // its IQueryCallBack there. An index past the recorded queries throws from at().
  IQueryCallBack* CallbackOf(std::size_t i) { return static_cast<IQueryCallBack*>(std::get<1>(directQueries.at(i))); }
};

TEST(SynQuery, ABatchOfOneTask) {
  AcceptingController controller;
  CSynQuery latch;
  QueryItem item;
  ASSERT_EQ(latch.Submit({&item}, &controller), 1u);
  ASSERT_EQ(controller.directQueries.size(), 1u);
  EXPECT_EQ(std::get<2>(controller.directQueries[0]), 1u) << "the last task flushes";
  EXPECT_EQ(controller.CallbackOf(0), latch.Callback());
  // One reference is the test's, the other belongs to the submission and is given back by the
  // answer.
  EXPECT_EQ(item.References(), 2u);
  EXPECT_EQ(latch.PendingCount(), 1u);
  EXPECT_EQ(latch.Wait(20), 0u) << "not answered yet: the bound ends the wait";
  EXPECT_EQ(latch.Callback()->OnQueryResult(&item), S_OK);
  EXPECT_EQ(item.References(), 1u);
  // The wait that timed out above did not spoil the batch: an answer that comes afterwards still
  // completes it.
  EXPECT_EQ(latch.Wait(kBound), 1u);
  EXPECT_EQ(latch.Wait(0), 1u) << "manual reset: a later wait returns at once";
  EXPECT_EQ(latch.Callback()->OnQueryResult(&item), E_INVALIDARG) << "a second answer is not ours";
  // A rejected duplicate must not release again; otherwise it would take the test's own reference.
  EXPECT_EQ(item.References(), 1u);
  EXPECT_EQ(latch.Callback()->OnQueryResult(nullptr), E_INVALIDARG);
  EXPECT_EQ(latch.Callback()->OnQueryEvent(1, 2, 3), S_OK);
}

TEST(SynQuery, AnswersInAnyOrderFromAnotherThread) {
  AcceptingController controller;
  CSynQuery latch;
  QueryItem a, b, c;
  ASSERT_EQ(latch.Submit({&a, &b, &c}, &controller), 1u);
  std::vector<DWORD> flags;
  for (auto& q : controller.directQueries) flags.push_back(std::get<2>(q));
  EXPECT_EQ(flags, (std::vector<DWORD>{0, 0, 1}));
  std::thread answers([&] {
    // The order c, a, b differs from the order of submission, so the latch has to match answers by
    // item and not by position.
    for (QueryItem* item : {&c, &a, &b}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      latch.Callback()->OnQueryResult(item);
    }
  });
  EXPECT_EQ(latch.Wait(kBound), 1u);
  // Joining first makes sure the last OnQueryResult has returned before the reference counts are
  // read.
  answers.join();
  EXPECT_EQ(latch.PendingCount(), 0u);
  for (QueryItem* item : {&a, &b, &c}) EXPECT_EQ(item->References(), 1u);
}

TEST(SynQuery, CancelEndsAWaitAndRefusesBatchesUntilReset) {
  AcceptingController controller;
  CSynQuery latch;
  QueryItem item;
  ASSERT_EQ(latch.Submit({&item}, &controller), 1u);
  std::thread canceller([&] {
    // The pause lets the main thread enter its wait first. If the cancel wins the race, the result
    // is the same, since a set flag also makes Wait answer 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    latch.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(latch.Wait(INFINITE), 0u) << "the cancel wakes an unbounded wait";
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBound));
  EXPECT_TRUE(latch.IsCancelled());
  EXPECT_EQ(latch.Wait(0), 0u) << "a set cancel flag answers at once";
  QueryItem other;
  EXPECT_EQ(latch.Submit({&other}, &controller), 0u);
  // A batch refused because of the cancel leaves no reference on its item.
  EXPECT_EQ(other.References(), 1u);
  latch.Callback()->OnQueryResult(&item);  // the answer still comes and gives its reference back
  EXPECT_EQ(item.References(), 1u);
  // Clears both the cancel flag and the pending count; without it the next Submit would be refused
  // like the one above.
  latch.Reset();
  EXPECT_FALSE(latch.IsCancelled());
  EXPECT_EQ(latch.PendingCount(), 0u);
  ASSERT_EQ(latch.Submit({&other}, &controller), 1u);
  latch.Callback()->OnQueryResult(&other);
  EXPECT_EQ(latch.Wait(kBound), 1u);
}

TEST(SynQuery, ARefusedTaskEndsTheSubmission) {
  AcceptingController controller;
  controller.refuseQueryAt = 1;
  CSynQuery latch;
  QueryItem a, b, c;
  EXPECT_EQ(latch.Submit({&a, &b, &c}, &controller), 0u);
  EXPECT_EQ(controller.directQueries.size(), 2u) << "stops at the refused task";
  EXPECT_EQ(b.References(), 1u) << "the refused task's reference comes back";
  EXPECT_EQ(c.References(), 1u);
  EXPECT_EQ(a.References(), 2u);
  // The count covers the whole batch of 3 and is not lowered for the refused b or the never
  // submitted c. After the answer for a two remain that nobody will give, so the short wait below
  // can only time out.
  EXPECT_EQ(latch.PendingCount(), 3u) << "the count cannot reach 0: nobody may wait on this batch";
  latch.Callback()->OnQueryResult(&a);
  EXPECT_EQ(a.References(), 1u);
  EXPECT_EQ(latch.Wait(10), 0u);

  // An empty batch and a null controller are both refused, and the second leaves no reference on
  // a.
  EXPECT_EQ(latch.Submit({}, &controller), 0u);
  EXPECT_EQ(latch.Submit({&a}, nullptr), 0u);
  EXPECT_EQ(a.References(), 1u);
}

TEST(SynQuery, AnAnswerOfAnEarlierBatchDoesNotCount) {
  AcceptingController controller;
  CSynQuery latch;
  QueryItem late, fresh;
  ASSERT_EQ(latch.Submit({&late}, &controller), 1u);
  EXPECT_EQ(latch.Wait(10), 0u);  // the caller gives up on the first batch
  latch.Reset();
  ASSERT_EQ(latch.Submit({&fresh}, &controller), 1u);
  // The item belongs to the batch dropped by Reset: its reference is given back, but the count for
  // fresh stays at 1.
  latch.Callback()->OnQueryResult(&late);
  EXPECT_EQ(late.References(), 1u);
  EXPECT_EQ(latch.Wait(10), 0u) << "the late answer is not the current batch's";
  latch.Callback()->OnQueryResult(&fresh);
  EXPECT_EQ(latch.Wait(kBound), 1u);
}

// The callback the controller got stays valid after the latch is gone: late answers only give
// their references back (the sanitizer builds check that nothing freed is touched).
TEST(SynQuery, TheCallbackOutlivesTheLatch) {
  AcceptingController controller;
  QueryItem a, b;
  IQueryCallBack* callback = nullptr;
  {
    // This scope destroys the latch while both answers are still owed; only the raw callback
    // pointer is carried out of it.
    CSynQuery latch;
    ASSERT_EQ(latch.Submit({&a, &b}, &controller), 1u);
    callback = latch.Callback();
    EXPECT_EQ(latch.Wait(10), 0u);
  }
  std::thread late([&] { EXPECT_EQ(callback->OnQueryResult(&a), S_OK); });
  // Joined before b is answered, so that b is certainly the last answer.
  late.join();
  EXPECT_EQ(callback->OnQueryResult(&b), S_OK);  // the last answer lets the core go
  EXPECT_EQ(a.References(), 1u);
  EXPECT_EQ(b.References(), 1u);
}

// ---- Cancelling a delayed net query ------------------------------------------------------------

using DelayedQueryTest = CloudLibraryTest;

TEST_F(DelayedQueryTest, CancelInterruptsADelayedQuery) {
  CSpyQuery spy;
  ASSERT_EQ(spy.Load(library_.c_str()), 1u);
  const SmartCacheHandle cache = OpenCache(spy);
  ASSERT_NE(cache, 0u);
  // A minute of delay against a bound of 2000 ms: returning within the bound can only come from
  // the cancel.
  Set("netdelay", "60000");
  FileRecord record;
  FileRecord* records[] = {&record};
  DWORD answer = 7;
  const auto start = std::chrono::steady_clock::now();
  std::thread query([&] { answer = spy.SmartNetQueryEx2(cache, records, 1); });
  // Gives the query thread time to get into its delay before the cancel is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(spy.SmartNetQueryCancel(cache), 1u);
  // The other thread writes answer, so it may be read only after the join.
  query.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBound));
  EXPECT_EQ(answer, 0u) << "a cancelled query fails";
  EXPECT_EQ(record.answer, 0u);

  // The same handle is used again: a cancel ends the running query and does not stick to the
  // cache.
  Set("netdelay", "30");
  EXPECT_EQ(spy.SmartNetQueryEx2(cache, records, 1), 1u) << "a short delay just passes";
  spy.SmartCacheClose(cache);
}

// ---- CXDInstance -------------------------------------------------------------------------------

using RecordStoreTest = CloudLibraryTest;

TEST_F(RecordStoreTest, LoadOpenAddDeleteClose) {
  CXDInstance store;
  RecordStoreRecord record{};
  record.size = sizeof record;
  record.digest[0] = 0x5A;
  RecordStoreRecord answer{};
  answer.size = sizeof answer;
  // Three results are told apart in this test: -1 when the call could not be made, 0 when the
  // store did it, and 1 when the store had nothing to do, as with the second add or second delete
  // of the same record.
  EXPECT_EQ(store.AddRecord(&record, &answer), -1) << "not loaded";
  ASSERT_EQ(store.Load(library_.c_str()), 1u);
  EXPECT_EQ(store.Load(library_.c_str()), 1u);
  EXPECT_EQ(store.AddRecord(&record, &answer), -1) << "no store open";
  EXPECT_EQ(store.DeleteRecord(&record), -1);
  ASSERT_EQ(store.Open(u"zorsafe", u"dns", u"C:\\cache\\dns.db"), 1u);
  EXPECT_EQ(store.Open(u"zorsafe", u"dns", u"C:\\cache\\dns.db"), 1u);
  EXPECT_EQ(Calls(kXDOpenExport), 1u) << "opened once";
  EXPECT_EQ(store.AddRecord(&record, &answer), 0);
  EXPECT_EQ(store.AddRecord(&record, &answer), 1);
  EXPECT_EQ(store.DeleteRecord(&record), 0);
  EXPECT_EQ(store.DeleteRecord(&record), 1);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleRecordStore), 1u);
  EXPECT_EQ(store.Close(), 0u);
  EXPECT_EQ(store.Store(), 0u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleRecordStore), 0u);
  EXPECT_EQ(store.AddRecord(&record, &answer), -1);
  // Close leaves the library loaded, so the store can be opened again without another Load.
  ASSERT_EQ(store.Open(u"zorsafe", u"dns", u"C:\\cache\\dns.db"), 1u);
  EXPECT_EQ(store.Unload(), 1u);
  EXPECT_FALSE(store.IsLoaded());
  EXPECT_FALSE(store.IsOpened());
  EXPECT_EQ(OpenHandles(kSkycomm2HandleRecordStore), 0u) << "unloading closes the store";
  // These exports stay uncalled through the whole life of a store, even kXDGetLastFlagExport,
  // which Load insists on finding.
  for (const char* name : {kXDGetFirstExport, kXDGetNextExport, kXDGetCountsExport, kXDGetLastFlagExport})
    EXPECT_EQ(Calls(name), 0u) << name;
}

TEST_F(RecordStoreTest, EveryEntryIsRequired) {
  for (const char* name : {kXDOpenExport, kXDDeleteRecordsExport, kXDGetLastFlagExport, kXDAddRecordsExport}) {
    // Clears the name hidden by the previous pass, so that exactly one entry is missing in each
    // round.
    winsim::test::ClearHiddenModules();
    winsim::test::SetModuleEntryHidden("skycomm2.dll", name, true);
    CXDInstance store;
    EXPECT_EQ(store.Load(library_.c_str()), 0u) << name;
    EXPECT_FALSE(store.IsLoaded());
    EXPECT_EQ(store.Open(u"p", u"c", u"C:\\x.db"), 0u) << "nothing bound";
  }
  winsim::test::ClearHiddenModules();
  // All entries are back, so Load succeeds and only the opening fails; the two failures must stay
  // distinct.
  Set("xdopen", "0");
  CXDInstance store;
  ASSERT_EQ(store.Load(library_.c_str()), 1u);
  EXPECT_EQ(store.Open(u"p", u"c", u"C:\\x.db"), 0u);
  EXPECT_FALSE(store.IsOpened());
  CXDInstance missing;
  EXPECT_EQ(missing.Load(u"C:\\nowhere\\skycomm2.dll"), 0u);
}

}  // namespace
}  // namespace pellan3::testing
