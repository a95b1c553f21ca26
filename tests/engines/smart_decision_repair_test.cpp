// The smart-decision engine's repairs: the order of weight, the flags an earlier repair made
// unnecessary, the controller events and the host's take-over, the special items, and the batch
// repair in both modes with the host's answers and the result aggregation; cancelling from
// another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engines/ItemCategory.h"
#include "report/HostReportTexts.h"
#include "engines/RepairDriver.h"
#include "engines/VerdictMerge.h"
#include "engines/smart_decision_doubles.h"
#include "core/ModErrMgr.h"
#include "support/item_doubles.h"

namespace pellan3::testing {
namespace {

// Wires one driver to scripted doubles through a single context. The engines, the services and the
// sinks all get the same log, so a test can check the order of steps taken by different parts. A
// test changes the outcome by scripting a double (an engine's fixResult, the rules' answers) and
// then reads the return value, the log and the thread error.
class RepairTest : public ::testing::Test {
 protected:
  RepairTest()
      : services(&log), owner(&log), e2(2, &log), e11(11, &log), e14(14, &log), e15(15, &log), e23(23, &log) {
    context.owner = &owner;
    context.services = &services;
    // Each engine is listed under its own id, the key that the item records carry in engineId. The
    // map holds plain pointers to fixture members, so erasing an id makes the look-up fail without
    // destroying the engine.
    for (RepairEngine* engine : {&e2, &e11, &e14, &e15, &e23}) owner.engines[engine->id] = engine;
    owner.ruleFunc = &rules;
  }
  // Reads back the error the driver left for the calling thread: the return value is the module
  // code, and detail receives the system error number that goes with it.
  DWORD ThreadError(DWORD* detail = nullptr) { return CDSModErrMgr::Instance().GetThreadError(detail); }
  // Reduces the shared log to the repair and report steps. rfind with position 0 matches only at
  // the start of an entry, so this is a prefix test and other entries, such as the remover's
  // "begin", drop out while the order is kept.
  std::vector<std::string> Fixes() {
    std::vector<std::string> fixes;
    for (const std::string& entry : log)
      if (entry.rfind("fix ", 0) == 0 || entry.rfind("report ", 0) == 0) fixes.push_back(entry);
    return fixes;
  }

  // The log stands first because the services, owner and engines take its address in the
  // constructor. Members are built in declaration order and destroyed in reverse, so the log
  // outlives everything that writes to it.
  CallLog log;
  ScriptedServices services;
  DecisionOwner owner;
  ScriptedRuleFunc rules;
  RepairEngine e2, e11, e14, e15, e23;
  DecisionContext context;
  CRepairDriver driver;
};

// The weight is the largest among the set bits, not their sum: 0x3080 holds 0x2000 (900), 0x1000
// (1500) and 0x80 (800) and weighs 1500. The numeric size of a bit says nothing about its weight,
// since 0x1000 outweighs 0x8000, and bits such as 0x1, 0x800 and 0x4000 weigh 0.
TEST(FixWeightTest, LargestBitWeightCounts) {
  struct Case {
    DWORD flags, weight;
  };
  for (const Case& c : {Case{0x0, 0}, Case{0x1, 0}, Case{0x2, 500}, Case{0x80, 800}, Case{0x180, 800},
                        Case{0x2000, 900}, Case{0x8000, 1000}, Case{0x1000, 1500}, Case{0x3080, 1500},
                        Case{0x800, 0}, Case{0x4000, 0}})
    EXPECT_EQ(GetFixWeight(c.flags), c.weight) << std::hex << c.flags;
}

// A finished repair takes off its own flag and the ones it covers, and leaves the rest. With
// 0x8000 done, 0x2010 becomes 0 but 0x8080 keeps 0x80; with 0x2000 done, 0x2110 becomes 0. It does
// not work upwards: 0x100 done leaves 0x2000 standing, and 0x80 done leaves 0x100.
TEST(MergeFixFlagsTest, EarlierRepairsClearLaterNeeds) {
  struct Case {
    DWORD done, before, after;
  };
  for (const Case& c : {Case{0x8000, 0x2010, 0x0}, Case{0x8000, 0x100, 0x0}, Case{0x8000, 0x8080, 0x80},
                        Case{0x2000, 0x2110, 0x0}, Case{0x100, 0x180, 0x80}, Case{0x100, 0x2000, 0x2000},
                        Case{0x80, 0x100, 0x100}}) {
    EngineResultRecord record{};
    record.flags = c.before;
    // The function takes a list of record pointers and edits the records in place, which is why
    // the result is read from the local record afterwards.
    EngineResultRecord* list[] = {&record};
    MergeFixFlags(c.done, list, 1);
    EXPECT_EQ(record.flags, c.after) << std::hex << c.done << " " << c.before;
  }
}

// The records are added out of order with weights 900, 0, 1500, 800 and 500. The list comes back
// heaviest first, and engine 2 is missing from it because its flag 0x1 weighs 0 and so asks for no
// repair.
TEST_F(RepairTest, RepairListFollowsTheWeights) {
  DecisionItem item;
  item.Add({14, 0x2000});
  item.Add({2, 0x1});
  item.Add({15, 0x1000});
  item.Add({23, 0x80});
  item.Add({11, 0x2});
  std::vector<DWORD> order;
  for (EngineResultRecord* record : BuildRepairList(&item)) order.push_back(record->engineId);
  EXPECT_EQ(order, (std::vector<DWORD>{15, 14, 23, 11}));
}

TEST_F(RepairTest, FixItemReportsInWeightOrderThroughTheSink) {
  DecisionItem item;
  item.path = u"C:\\a.exe";
  item.Add({14, 0x2000});
  item.Add({15, 0x1000});
  item.Add({23, 0x80});
  // The unknown engine's flag weighs no more than 0x80 does, and its record comes up last. The
  // three reports before it have therefore been made, and its failed look-up becomes the answer of
  // the whole call.
  item.Add({99, 0x100});  // no such engine: skipped
  ScriptedRemover sink(&log);
  EXPECT_EQ(driver.FixItem(&item, &sink, context), E_FAIL) << "the last look-up failed";
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"report 15", "report 14", "report 23"}));

  DecisionItem clean;
  // Flag 0x1 has no weight, so the repair list is empty. That gives 1, which keeps "nothing to
  // repair" apart from both S_OK and the E_FAIL for a null item.
  clean.Add({14, 0x1});
  EXPECT_EQ(driver.FixItem(&clean, &sink, context), 1);
  EXPECT_EQ(driver.FixItem(nullptr, &sink, context), E_FAIL);
}

// When an engine's report answers kReportReplaceSystemFile, the driver hands the file to the sink
// itself. For lpk.dll outside the system folder the category decides: with 1 nothing reaches the
// sink although the call still succeeds, with 2 the path is reported. Any failure from the
// engine's report is passed on as it is.
TEST_F(RepairTest, SystemFileReplacementGoesToTheSinkUnlessLpkOutsideTheSystemFolder) {
  DecisionItem item;
  DecisionFileInfo info;
  info.markA = 1;
  info.snapshot = 1;
  item.fileInfo = &info;
  item.path = u"C:\\game\\lpk.dll";
  item.Add({14, 0x8000});
  e14.reportResult = kReportReplaceSystemFile;
  ScriptedRemover sink(&log);
  SetItemCategory(&item, 1);
  EXPECT_EQ(driver.FixItem(&item, &sink, context), S_OK);
  EXPECT_TRUE(sink.reported.empty()) << "a trojan lpk.dll outside the system folder is not replaced";
  SetItemCategory(&item, 2);
  EXPECT_EQ(driver.FixItem(&item, &sink, context), S_OK);
  EXPECT_EQ(sink.reported, (std::vector<std::u16string>{u"C:\\game\\lpk.dll#1"}));
  e14.reportResult = E_FAIL;
  EXPECT_EQ(driver.FixItem(&item, &sink, context), E_FAIL);
}

// The return value is the result of the last engine run (2 from engine 23), not a combination of
// 3, 1 and 2; each record keeps its own result in repairResult. Every record sends the same three
// events, 1, 10006 and 2, so three records give nine codes in strict sequence.
TEST_F(RepairTest, EnginesRepairInWeightOrderWithEvents) {
  DecisionItem item;
  item.path = u"C:\\a.exe";
  EngineResultRecord* r14 = item.Add({14, 0x2000});
  EngineResultRecord* r15 = item.Add({15, 0x1000});
  EngineResultRecord* r23 = item.Add({23, 0x80});
  e15.fixResult = 3;
  e14.fixResult = 1;
  e23.fixResult = 2;
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 2u) << "the last result";
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 15", "fix 14", "fix 23"}));
  EXPECT_EQ(r15->repairResult, 3u);
  EXPECT_EQ(r14->repairResult, 1u);
  EXPECT_EQ(r23->repairResult, 2u);
  EXPECT_EQ(owner.EventCodes(), (std::vector<DWORD>{1, 10006, 2, 1, 10006, 2, 1, 10006, 2}));
}

TEST_F(RepairTest, HostTakesARepairOver) {
  DecisionItem item;
  item.Add({14, 0x2000});
  // The notice goes out before the engine's repair and can replace it. Once the host sets handled,
  // the driver skips the engine and uses notice->result both as the record's repairResult and as
  // its own answer.
  owner.onNotice = [&](DWORD engineId, RepairNotice* notice) {
    EXPECT_EQ(engineId, 14u);
    EXPECT_EQ(notice->size, sizeof(RepairNotice));
    EXPECT_EQ(notice->item, &item);
    EXPECT_EQ(notice->owner, &owner);
    notice->handled = 1;
    notice->result = 3;
  };
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 3u);
  EXPECT_TRUE(Fixes().empty()) << "the engine's own repair did not run";
  EXPECT_EQ(item.Record(14)->repairResult, 3u);
}

// The flags done under the item's name are looked at again between records. Engine 15 goes first
// with weight 1000; its end event adds 0x8000, which clears both 0x2010 and 0x100, so engines 14
// and 23 have nothing left to do. Skipped records do not change the answer, which stays that of
// engine 15.
TEST_F(RepairTest, CarriedOutFlagsSkipLaterRecords) {
  DecisionItem item;
  item.path = u"C:\\a.exe";
  item.Add({15, 0x8000});
  item.Add({14, 0x2010});
  item.Add({23, 0x100});
  // The system-file replacement records what it did under the item's name.
  owner.onRepairEnded = [&](IDSScanResultItem*) { owner.namedFlags[u"C:\\a.exe"] |= 0x8000; };
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 1u);
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 15"}));
}

TEST_F(RepairTest, FlagsCarriedOutBeforeAreTakenOffFirst) {
  DecisionItem item;
  item.path = u"C:\\a.exe";
  item.Add({14, 0x2000});
  item.Add({23, 0x80});
  // The 0x2000 stands for work done before this call and is found by the item's path. It empties
  // engine 14's record before the first repair, while 0x80 is not covered by 0x2000 and still
  // runs.
  owner.namedFlags[u"C:\\a.exe"] = 0x2000;
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 1u);
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 23"}));
}

TEST_F(RepairTest, FailedRepairLeavesTheEngineErrorAndGoesOn) {
  DecisionItem item;
  item.Add({15, 0x1000});
  item.Add({14, 0x2000});
  // A result of 0 counts as a failed repair. The driver then parses the engine's error text, in
  // which the modeerror number becomes the thread error and the syserror number its detail. The
  // module number here is above 2147483647, so it has to be kept unsigned.
  e15.fixResult = 0;
  e15.errorText = u"<SysError>5</SysError><modeerror>3758096385</modeerror>";
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 1u) << "the last entry's result";
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 15", "fix 14"}));
  DWORD detail = 0;
  EXPECT_EQ(ThreadError(&detail), 3758096385u);
  EXPECT_EQ(detail, 5u);
}

// By weight the unknown engine 77 (900) falls between engine 15 (1500) and engine 14 (800). A
// failed look-up ends the item with 0 and engine 14 does not run, unlike a failed repair, after
// which the next record is still tried.
TEST_F(RepairTest, MissingEngineStopsWithFailure) {
  DecisionItem item;
  item.Add({15, 0x1000});
  item.Add({77, 0x2000});
  item.Add({14, 0x80});
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 0u);
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 15"}));
}

// The attempt is noted when both conditions hold: the context's scan flag is on and the rule
// function answers S_OK for the group. S_FALSE is a success code in COM, so a SUCCEEDED-style
// check would wrongly accept it. One driver serves all three calls, so the first two must leave
// the value at 0.
TEST_F(RepairTest, RepairAttemptNeedsTheScanFlagAndAListedFile) {
  DecisionItem item;
  item.Add({14, 0x2000});
  rules.groupAnswer = S_OK;
  driver.FixItemWithNotify(&item, context);
  EXPECT_EQ(driver.RepairAttempted(), 0u) << "scan flag off";
  context.scanFlagBit = true;
  rules.groupAnswer = S_FALSE;
  driver.FixItemWithNotify(&item, context);
  EXPECT_EQ(driver.RepairAttempted(), 0u);
  rules.groupAnswer = S_OK;
  driver.FixItemWithNotify(&item, context);
  EXPECT_EQ(driver.RepairAttempted(), 1u);
}

// A process item needs no records, because the driver goes straight to engine 11. Its events are
// just 1 and 2, without the 10006 sent for each record of other items. Without engine 11 the
// answer is 0.
TEST_F(RepairTest, ProcessItemsAreRepairedByEngine11) {
  DecisionItem item;
  item.itemType = kItemTypeProcess;
  e11.fixResult = 5;
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 5u);
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 11"}));
  EXPECT_EQ(owner.EventCodes(), (std::vector<DWORD>{1, 2}));
  owner.engines.erase(11);
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 0u);
}

// The property at index 30 is checked before the records, so engine 14 does not run even though
// its record asks for a repair. The popup engine's success or failure alone becomes the answer, 1
// or 0.
TEST_F(RepairTest, PopupSoftwareGoesToThePopupEngine) {
  DecisionItem item;
  item.bools[30] = VARIANT_TRUE;
  item.Add({14, 0x2000});
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 1u);
  services.popupRemoves = false;
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 0u);
  EXPECT_TRUE(Fixes().empty());
}

// Repair is tried first, and a file it restores is kept. If that fails, the file is deleted just
// when the white check says S_FALSE. S_OK (white), an error, and a check that cannot be made all
// leave the file in place and answer 0, so doubt works in favour of keeping it.
TEST_F(RepairTest, AlteredProductFileIsRepairedOrDeletedOnlyWhenNotWhite) {
  DecisionItem item;
  item.itemType = kItemTypeProductFile;
  item.bools[32] = VARIANT_TRUE;
  item.path = u"C:\\Prog\\p.exe";
  context.rhoLoaded = true;
  services.rhoPasses = 2;
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 1u);
  EXPECT_TRUE(services.deleted.empty());

  services.rhoPasses = 0;
  struct Case {
    HRESULT white;
    bool deleted;
  };
  for (const Case& c : {Case{S_FALSE, true}, Case{S_OK, false}, Case{E_FAIL, false}}) {
    services.deleted.clear();
    rules.whiteAnswer = c.white;
    EXPECT_EQ(driver.FixItemWithNotify(&item, context), c.deleted ? 1u : 0u);
    EXPECT_EQ(services.deleted.size(), c.deleted ? 1u : 0u);
  }
  owner.ruleFunc = nullptr;  // the white check cannot be made: the file stays
  services.deleted.clear();
  EXPECT_EQ(driver.FixItemWithNotify(&item, context), 0u);
  EXPECT_TRUE(services.deleted.empty());
}

TEST_F(RepairTest, CancelHoldsTheCurrentEngineAndStopsAtTheNextRecord) {
  DecisionItem item;
  item.Add({15, 0x1000});
  item.Add({14, 0x2000});
  // Both flags are shared between the test thread and the repair thread, hence atomic. inFix tells
  // the test that engine 15 is inside its repair, and release lets that repair finish.
  std::atomic<bool> inFix{false}, release{false};
  e15.beforeFix = [&] {
    inFix = true;
    while (!release) std::this_thread::yield();
  };
  std::thread repair([&] { EXPECT_EQ(driver.FixItemWithNotify(&item, context), kFixCancelled); });
  while (!inFix) std::this_thread::yield();
  // Read while the repair thread is parked in beforeFix, so the count includes the driver's
  // reference. The 1 it is compared with is the count of an idle engine, which is checked again
  // after the join.
  const ULONG referencesWhileRunning = e15.References();
  EXPECT_GT(referencesWhileRunning, 1u) << "the driver holds the engine while it repairs";
  // Cancel returns while the repair is still parked, so it does not wait for the engine to end. It
  // passes the request to the current engine and marks the driver, which then stops before the
  // next record.
  EXPECT_EQ(driver.Cancel(), 1u);
  EXPECT_EQ(e15.cancels, 1);
  // The release must come before the join, or the repair thread would spin for ever. The checks
  // since the thread started are EXPECT, not ASSERT, because leaving the test with a joinable
  // thread would terminate the process.
  release = true;
  repair.join();
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 15"})) << "the running repair finished, the next did not start";
  EXPECT_EQ(e15.References(), 1u) << "every reference given back";
  EXPECT_EQ(driver.Cancel(), 1u) << "no current engine: nothing to cancel";
  EXPECT_EQ(e15.cancels, 1);
}

class FixBatchTest : public RepairTest {
 protected:
  FixBatchTest() {
    auto made = std::make_unique<ScriptedRemover>(&log);
    // The raw pointer is taken before the move, since made is null afterwards. The services own
    // the remover, and the tests use this pointer to script it and to read what it was given.
    remover = made.get();
    services.remover = std::move(made);
  }
  ScriptedRemover* remover;
};

TEST_F(FixBatchTest, BadArgumentsRecordTheModuleError) {
  DecisionItem item;
  IDSScanResultItem* items[] = {&item};
  EXPECT_EQ(driver.FixBatch(items, 0, 0, context), 0u);
  EXPECT_EQ(ThreadError(), kErrBadBatch);
  context.owner = nullptr;
  EXPECT_EQ(driver.FixBatch(items, 1, 0, context), 0u);
  EXPECT_EQ(ThreadError(), kErrBadBatch);
}

// The batch answer is neither the last nor the largest result. {7, 1, 7} gives 1, so 7 needs every
// item to agree; {9, 8} gives 8 and {1, 0, 1} gives 0, while 4, 6 and 9 win over the small success
// values around them wherever they stand.
TEST_F(FixBatchTest, ResultsAggregate) {
  struct Case {
    std::vector<DWORD> results;
    DWORD expected;
  };
  for (const Case& c : {Case{{7, 7, 7}, 7}, Case{{7, 1, 7}, 1}, Case{{2, 4, 3}, 4}, Case{{1, 1}, 1},
                        Case{{3, 9, 2}, 9}, Case{{9, 8}, 8}, Case{{1, 0, 1}, 0}, Case{{2, 6, 1}, 6}}) {
    log.clear();
    // The list and the owner's map hold raw addresses, so items and engines live behind unique_ptr
    // and stay put when the vectors grow.
    std::vector<std::unique_ptr<DecisionItem>> items;
    std::vector<std::unique_ptr<RepairEngine>> engines;
    std::vector<IDSScanResultItem*> list;
    for (size_t i = 0; i < c.results.size(); ++i) {
      // Ids from 40 up keep clear of the fixture's own engines, the highest of which is 23.
      const DWORD id = 40 + static_cast<DWORD>(i);
      engines.push_back(std::make_unique<RepairEngine>(id, &log));
      engines.back()->fixResult = c.results[i];
      owner.engines[id] = engines.back().get();
      items.push_back(std::make_unique<DecisionItem>());
      items.back()->Add({id, 0x100});
      list.push_back(items.back().get());
    }
    EXPECT_EQ(driver.FixBatch(list.data(), static_cast<DWORD>(list.size()), 0, context), c.expected)
        << ::testing::PrintToString(c.results);
    // The engines die at the end of this round, so their map entries must go first; otherwise the
    // owner would keep dangling pointers.
    for (auto& engine : engines) owner.engines.erase(engine->id);
  }
}

// Processes and product files are moved to the front one by one as the list is read, so the
// process, met later, ends up ahead of the product. Engines 14 and 2 are absent from the result
// because plain files are passed over once a product file has been handled.
TEST_F(FixBatchTest, ProcessesAndProductFilesGoFirstThenOnlyStartupEntries) {
  DecisionItem file, product, startup, process, later;
  file.Add({14, 0x100});
  product.itemType = kItemTypeProductFile;
  product.Add({15, 0x100});
  startup.itemType = kItemTypeStartupEntry;
  startup.Add({23, 0x10});
  process.itemType = kItemTypeProcess;
  later.Add({2, 0x100});
  IDSScanResultItem* items[] = {&file, &product, &startup, &process, &later};
  EXPECT_EQ(driver.FixBatch(items, 5, 0, context), 1u);
  // Front: process (last put first), product; then the others in order, but after the product
  // file only start-up entries.
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 11", "fix 15", "fix 23"}));
}

TEST_F(FixBatchTest, Threat2027AsksTheHostOncePerPath) {
  DecisionItem repair, store, drop, again;
  for (DecisionItem* item : {&repair, &store, &drop, &again}) item->threatId = kThreatIdAskHost;
  repair.path = u"C:\\r.exe";
  repair.Add({14, 0x100});
  store.path = u"C:\\s.exe";
  store.Add({15, 0x100});
  drop.path = u"C:\\d.exe";
  drop.Add({23, 0x100});
  again.path = u"C:\\r.exe";
  again.Add({2, 0x100});
  // Each answer sends an item a different way: repair keeps it in the batch, record store hands it
  // to the owner without a repair, and 5, like other values, drops it. Four items lead to three
  // questions because two share a path.
  services.hostAnswers = {{u"C:\\r.exe", kHostAnswerRepair}, {u"C:\\s.exe", kHostAnswerRecordStore}, {u"C:\\d.exe", 5}};
  IDSScanResultItem* items[] = {&repair, &store, &drop, &again};
  EXPECT_EQ(driver.FixBatch(items, 4, 0, context), 1u);
  EXPECT_EQ(services.hostQuestions, 3) << "the second r.exe item used the remembered answer";
  EXPECT_EQ(owner.stored, (std::vector<IDSScanResultItem*>{&store}));
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 14", "fix 2"}));
}

// When no item is left to repair, the answer depends on where the item went: 1 if the record store
// took it, 0 if the store refused or failed, kFixCancelled if the host declined. The last call
// follows a new answer for the same path, so remembered answers last for one batch and not for the
// driver's life.
TEST_F(FixBatchTest, EmptiedListAnswersByWhatLeftIt) {
  DecisionItem item;
  item.threatId = kThreatIdAskHost;
  item.path = u"C:\\s.exe";
  item.Add({14, 0x100});
  IDSScanResultItem* items[] = {&item};
  services.hostAnswers = {{u"C:\\s.exe", kHostAnswerRecordStore}};
  EXPECT_EQ(driver.FixBatch(items, 1, 0, context), 1u) << "went to the record store";
  owner.recordStoreAnswer = 0;
  EXPECT_EQ(driver.FixBatch(items, 1, 0, context), 0u) << "the record store refused the record";
  owner.recordStoreAnswer = E_FAIL;
  EXPECT_EQ(driver.FixBatch(items, 1, 0, context), 0u) << "the record store could not be opened";
  services.hostAnswers = {{u"C:\\s.exe", 0}};
  EXPECT_EQ(driver.FixBatch(items, 1, 0, context), kFixCancelled) << "the host declined";
  EXPECT_TRUE(Fixes().empty());
}

// The remover first gets both locations, then a report for each item that is not a process, then
// the run. Its default answer lets the batch go on, so the ordinary repairs follow, with the
// process in front. Name and path for the run come from the head of the list, here the process,
// which explains the empty path.
TEST_F(FixBatchTest, BatchModeHandsTheListToTheRemover) {
  DecisionItem first, second, process;
  first.path = u"C:\\a.exe";
  first.name = u"Trojan.A";
  SetItemCategory(&first, 1);
  first.Add({14, 0x100});
  second.path = u"C:\\b.exe";
  second.Add({15, 0x80});
  process.itemType = kItemTypeProcess;
  IDSScanResultItem* items[] = {&first, &second, &process};
  driver.SetQuarantineLocation(u"C:\\Quarantine");
  driver.SetNewQuarantineLocation(u"D:\\NewQ");
  EXPECT_EQ(driver.FixBatch(items, 3, kFixBatchUseRemover, context), 1u);
  EXPECT_EQ(remover->locations, (std::vector<std::u16string>{u"C:\\Quarantine", u"new:D:\\NewQ"}));
  EXPECT_EQ(remover->batch, (std::vector<IDSScanResultItem*>{&first, &second})) << "the process stays out";
  EXPECT_EQ(remover->runPath, u"") << "the process item heads the list and has no path";
  EXPECT_EQ(driver.BatchStatus(), 0u);
  // Then the per-item repair runs.
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"report 14", "report 15", "fix 11", "fix 14", "fix 15"}));
  EXPECT_EQ(log.front(), "begin");
}

TEST_F(FixBatchTest, RemoverTakingTheBatchEndsIt) {
  DecisionItem first;
  first.path = u"C:\\a.exe";
  first.name = u"Trojan.A";
  SetItemCategory(&first, 1);
  first.Add({14, 0x100});
  IDSScanResultItem* items[] = {&first};
  // A run answer of 1 means the remover has taken the batch over. The driver keeps its status,
  // records kErrBatchStepFailed and answers 0, and no engine repair follows the report.
  remover->runAnswer = 1;
  remover->status = 1009;
  EXPECT_EQ(driver.FixBatch(items, 1, kFixBatchUseRemover, context), 0u);
  EXPECT_EQ(ThreadError(), kErrBatchStepFailed);
  EXPECT_EQ(driver.BatchStatus(), 1009u);
  EXPECT_EQ(remover->runName, u"Trojan.A");
  EXPECT_EQ(remover->runPath, u"C:\\a.exe");
  EXPECT_EQ(remover->runText.substr(0, 2), u"0=");
  EXPECT_EQ(remover->runText.substr(remover->runText.size() - 6), u"|2=-1|") << "no file information";
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"report 14"}));
}

// Each stage fails with its own code: a refused location gives kErrBadBatch, a failed report
// kErrBatchStepFailed, and no remover at all kErrNoRemovalEngine. The driver asks for the remover
// once and reuses it, so the last case needs a fresh driver that has not obtained one yet.
TEST_F(FixBatchTest, RemoverProblems) {
  DecisionItem item;
  item.Add({14, 0x100});
  IDSScanResultItem* items[] = {&item};
  remover->locationAnswer = 1;
  driver.SetQuarantineLocation(u"relative");
  EXPECT_EQ(driver.FixBatch(items, 1, kFixBatchUseRemover, context), 0u);
  EXPECT_EQ(ThreadError(), kErrBadBatch);

  remover->locationAnswer = 0;
  e14.reportResult = E_FAIL;
  EXPECT_EQ(driver.FixBatch(items, 1, kFixBatchUseRemover, context), 0u);
  EXPECT_EQ(ThreadError(), kErrBatchStepFailed);
  EXPECT_EQ(services.removerRequests, 1) << "the remover is kept";

  CRepairDriver fresh;
  services.remover.reset();
  EXPECT_EQ(fresh.FixBatch(items, 1, kFixBatchUseRemover, context), 0u);
  EXPECT_EQ(ThreadError(), kErrNoRemovalEngine);
}

TEST_F(FixBatchTest, CancelledBatchAnswersSixAtTheNextItem) {
  DecisionItem a, b;
  a.Add({14, 0x100});
  b.Add({15, 0x100});
  // Cancel is called from inside the running repair, on the same thread, so it must not wait for
  // anything the driver holds during that repair. Item a is finished, and item b is not started.
  e14.beforeFix = [&] { driver.Cancel(); };
  IDSScanResultItem* items[] = {&a, &b};
  EXPECT_EQ(driver.FixBatch(items, 2, 0, context), kFixCancelled);
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 14"}));
  // The next batch starts afresh.
  e14.beforeFix = nullptr;
  log.clear();
  EXPECT_EQ(driver.FixBatch(items, 2, 0, context), 1u);
  EXPECT_EQ(Fixes(), (std::vector<std::string>{"fix 14", "fix 15"}));
}

// Both entries are left at their defaults and therefore name the same start-up value. The earlier
// item already deals with it, so the later record loses 0x10 and goes from 0x12 to 0x2; the other
// request bit is left alone.
TEST_F(FixBatchTest, MatchingStartupEntriesDropTheDisableRequest) {
  FakeAutorunItem entryA, entryB;
  FakeEnumItem enumA, enumB;
  enumA.source = &entryA;
  enumB.source = &entryB;
  DecisionItem a, b;
  a.enumItem = &enumA;
  b.enumItem = &enumB;
  a.Add({11, 0x2});
  EngineResultRecord* other = b.Add({11, 0x12});
  IDSScanResultItem* items[] = {&a, &b};
  EXPECT_EQ(MatchPendingFixItems(items, 2), S_OK);
  EXPECT_EQ(other->flags, 0x2u) << "same (empty) root, key and value";
  EXPECT_EQ(MatchPendingFixItems(nullptr, 2), E_INVALIDARG);
  EXPECT_EQ(MatchPendingFixItems(items, 0), E_INVALIDARG);
}

// The text has three numbered fields: category, action and level. Threat id 3002 empties the
// category but keeps its field, so the numbering holds. The level is read as a signed byte, which
// turns 200 into 200 - 256 = -56.
TEST(FixReportTextTest, CategoryActionAndLevel) {
  DecisionItem item;
  EXPECT_EQ(BuildFixReportText(&item), u"") << "a clean item has no display strings";
  DecisionFileInfo info;
  info.level = 80;
  item.fileInfo = &info;
  SetItemCategory(&item, 1);
  LPCWSTR category = nullptr;
  LPCWSTR action = nullptr;
  // ASSERT is needed here because the strings are used below to build the expected text, and a
  // null pointer would crash there. Taking them from the look-up keeps the wording out of the
  // test.
  ASSERT_TRUE(GetCategoryDisplayStrings(&item, 1, &category, &action, nullptr));
  EXPECT_EQ(BuildFixReportText(&item), u"0=" + std::u16string(category) + u"|1=" + action + u"|2=80|");
  item.threatId = 3002;
  EXPECT_EQ(BuildFixReportText(&item), u"0=|1=" + std::u16string(action) + u"|2=80|");
  info.level = 200;  // kept as a signed byte
  item.threatId = 0;
  EXPECT_EQ(BuildFixReportText(&item), u"0=" + std::u16string(category) + u"|1=" + action + u"|2=-56|");
}

// Tags match in either case, and a number counts only with its closing tag, so "<syserror>5" gives
// 0. Starting both outputs at 99 shows that they are written even for an empty or null text.
TEST(RepairErrorTextTest, NumbersBetweenTheTags) {
  struct Case {
    const char16_t* text;
    DWORD sys, mode;
  };
  for (const Case& c : {Case{u"<syserror>5</syserror><modeerror>7</modeerror>", 5, 7},
                        Case{u"<MODEERROR>12</MODEERROR>", 0, 12}, Case{u"<syserror>5", 0, 0},
                        Case{u"", 0, 0}, Case{nullptr, 0, 0}}) {
    DWORD sys = 99, mode = 99;
    ParseRepairErrorText(c.text, &sys, &mode);
    EXPECT_EQ(sys, c.sys);
    EXPECT_EQ(mode, c.mode);
  }
}

}  // namespace
}  // namespace pellan3::testing
