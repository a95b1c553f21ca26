// A scan over targets as a host sees it: a controller initialised with a package whose engines and
// enumerator come from TestEngine.dll and whose script routes every item through two answering
// engines; the host messages in order, stop, pause and resume from another thread, a refused
// second start, items whose dispatch fails, items whose message 30 is off, and the plain scan.
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "core/LocalisedTexts.h"
#include "scan/engine_task_double.h"
#include "scan/ExternItem.h"
#include "scan/scan_run_fixture.h"
#include "support/test_module_records.h"

namespace pellan3::testing {
namespace {

std::vector<DWORD> Positions(const std::vector<HostMessage>& messages, DWORD message) {
  std::vector<DWORD> at;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].message == message) at.push_back(static_cast<DWORD>(i));
  }
  return at;
}

TEST_F(ScanRunTest, MessagesOfAScanOverTargetsInOrder) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.dll|C:\\c.txt"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  const auto messages = host_.Messages();
  // The stage texts of message 200 in order.
  const std::vector<std::u16string> stages{GetLangText().GetString(12153), GetLangText().GetString(12154),
                                           GetLangText().GetString(12156)};
  EXPECT_EQ(host_.stageTexts, stages);
  // 51 then 52 once per engine, in engine order, before the first item.
  std::vector<std::pair<DWORD, DWORD>> engineMessages;
  for (const HostMessage& m : messages) {
    if (m.message == ENGLIB_MSG_ENGINES_CREATED || m.message == ENGLIB_MSG_ENGINES_CREATED_2)
      engineMessages.emplace_back(m.message, m.wparam);
  }
  const std::vector<std::pair<DWORD, DWORD>> expectedEngines{
      {51, kEngineIdA}, {52, kEngineIdA}, {51, kEngineIdB}, {52, kEngineIdB}};
  EXPECT_EQ(engineMessages, expectedEngines);
  const auto found = Positions(messages, ENGLIB_MSG_FIND_ITEM);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_GT(found.front(), Positions(messages, ENGLIB_MSG_ENGINES_CREATED_2).back());
  EXPECT_EQ(host_.foundPaths, (std::vector<std::u16string>{u"C:\\a.exe", u"C:\\b.dll", u"C:\\c.txt"}));
  // Per item: message 5 from engine 30, from 31 and from the script's give-back (engine 0), each
  // after the item's message 2, then message 30 once.
  const auto paths = host_.ItemPaths();
  for (DWORD at : found) {
    const std::u16string item = paths[at];
    std::vector<DWORD> reporters;
    std::size_t finishes = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (paths[i] != item) continue;
      if (messages[i].message == ENGLIB_MSG_ONE_ENGINE_FINISH) {
        EXPECT_GT(i, at);
        reporters.push_back(messages[i].wparam);
      }
      if (messages[i].message == ENGLIB_MSG_ITEM_FINISH) ++finishes;
    }
    EXPECT_EQ(reporters, (std::vector<DWORD>{kEngineIdA, kEngineIdB, 0}));
    EXPECT_EQ(finishes, 1u);
  }
  // 40 last, with the final state; the enumerator's start and finish notices (message 11).
  EXPECT_EQ(messages.back().message, ENGLIB_MSG_SCAN_FINISHED);
  EXPECT_EQ(messages.back().wparam, static_cast<DWORD>(kCtrlStateFinished));
  EXPECT_EQ(Positions(messages, ENGLIB_MSG_ENUMERATOR_MANAGER).size(), 2u);
  EXPECT_EQ(controller_->State(), kCtrlStateFinished);
  EXPECT_EQ(controller_->FoundCount(), 3u);
  EXPECT_EQ(controller_->PendingCount(), 0);
  EXPECT_EQ(controller_->FinishedCount(), 3);
  // Every item and task is gone; the two engines stay for the next scan.
  controller_->StopAndJoinScan();
  EXPECT_EQ(LiveTestObjects(), 2u);
  // Each engine was told to flush when the enumeration ended.
  EXPECT_NE(EngineRecord(kEngineIdA, kTestEnginePropNotifies).find(u"2\n"), std::u16string::npos);
}

TEST_F(ScanRunTest, StatisticsRecordCountsTheScansItemsAndEvents) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  // An event before the scan belongs to no scan: the start zeroes the totals.
  controller_->NotifyEvent(kEventBatchTiming, 1000, 1000);
  // Each found item raises event 3 once (wparam 10, lparam 3).
  host_.onItem = [this](DWORD message, IDSScanResultItem*) {
    if (message == ENGLIB_MSG_FIND_ITEM) controller_->NotifyEvent(kEventBatchTiming, 10, 3);
  };
  const auto record = [this] { return winsim::Utf16ToUtf8(controller_->FormatScanStats()); };
  const std::string time = "=[0-9]+>";
  const auto expected = [&time](int found, int first, int count, int third) {
    return std::regex("<totime" + time + "<lotime" + time + "<sfc=" + std::to_string(found) + "><nqfc=" +
                      std::to_string(first) + "><nqc=" + std::to_string(count) + "><nqtt=" + std::to_string(third) +
                      "><fftime" + time + "<bdtime" + time + "<wuftime" + time + "<ietime" + time + "<igtime" + time +
                      "<mutime" + time);
  };
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.dll|C:\\c.txt"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  controller_->StopAndJoinScan();
  EXPECT_TRUE(std::regex_match(record(), expected(3, 30, 3, 9))) << record();
  // The next scan starts from zero.
  host_.finished = false;
  ASSERT_EQ(Start(u"C:\\d.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  controller_->StopAndJoinScan();
  EXPECT_TRUE(std::regex_match(record(), expected(1, 10, 1, 3))) << record();
}

TEST_F(ScanRunTest, ScanNumbersCountUpFrom1001InTheProcess) {
  // The counter starts at 1000 in a process; earlier tests of this process may have scanned.
  const DWORD before = CMainController::LastScanNumber();
  EXPECT_GE(before, 1000u);
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(controller_->ScanNumber(), before + 1);
  if (before == 1000) {
    EXPECT_EQ(controller_->ScanNumber(), 1001u);
  }
  controller_->StopAndJoinScan();
  host_.finished = false;
  ASSERT_EQ(Start(u"C:\\b.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(controller_->ScanNumber(), before + 2);
  controller_->StopAndJoinScan();
}

// A host starts its next scan as soon as message 40 reaches it: from another thread while the
// thread that posted the message is still inside the callback, or from the callback itself. Either
// way the start runs a scan, which reports its own end in turn.
struct NextStartCase {
  const char* name;
  bool plainScan;           // the next start is the plain one, else one over targets
  bool fromTheEndingThread; // started inside the callback of message 40
};

void PrintTo(const NextStartCase& param, std::ostream* out) { *out << param.name; }

class NextStartTest : public ScanRunTest, public ::testing::WithParamInterface<NextStartCase> {};

TEST_P(NextStartTest, AStartOnMessage40RunsTheNextScan) {
  const NextStartCase& param = GetParam();
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  // Shared with the callback, which may outlive a failed assertion of this body.
  struct Handover {
    std::atomic<int> ends{0};
    std::promise<void> firstEnded;
    std::promise<void> released;
    HRESULT started = E_FAIL;
    LONG stateAfterStart = 0;
  };
  auto handover = std::make_shared<Handover>();
  std::shared_future<void> release = handover->released.get_future().share();
  const auto startNext = [this, handover, plain = param.plainScan] {
    {
      std::lock_guard<std::mutex> hold(host_.lock);
      host_.finished = false;
    }
    handover->started = plain ? controller_->StartScan() : Start(u"C:\\next.exe");
    handover->stateAfterStart = controller_->State();
  };
  host_.onMessage = [this, handover, release, startNext, fromEnding = param.fromTheEndingThread](DWORD message) {
    if (message != ENGLIB_MSG_SCAN_FINISHED || handover->ends.fetch_add(1) != 0) return;
    if (fromEnding) {
      startNext();
      // The join hook on the ending thread cannot wait for the run that waits for this thread.
      controller_->StopAndJoinScan();
    }
    handover->firstEnded.set_value();
    if (!fromEnding) release.wait();
  };
  ASSERT_EQ(Start(u"C:\\first.exe"), S_OK);
  const bool firstEnded = handover->firstEnded.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The first run's thread is held in the callback until the next start has returned.
  if (firstEnded && !param.fromTheEndingThread) startNext();
  handover->released.set_value();
  ASSERT_TRUE(firstEnded);
  ASSERT_EQ(handover->started, S_OK);
  // A start that was refused leaves the first run's end state (100); a launched run is at 10 and
  // cannot have gone on while the first run's thread is still inside the callback.
  ASSERT_EQ(handover->stateAfterStart, kCtrlStateScanning);
  ASSERT_TRUE(host_.WaitFinished());
  controller_->StopAndJoinScan();
  EXPECT_EQ(handover->ends.load(), 2);
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, NextStartTest,
    ::testing::Values(NextStartCase{"TargetsFromAnotherThread", false, false},
                      NextStartCase{"PlainFromAnotherThread", true, false},
                      NextStartCase{"TargetsFromTheCallback", false, true},
                      NextStartCase{"PlainFromTheCallback", true, true}),
    [](const ::testing::TestParamInfo<NextStartCase>& info) { return std::string(info.param.name); });

TEST_F(ScanRunTest, TargetRecordShorterThanItsNativeSizeIsRefused) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ScanTargetRecord good{kScanTargetMinimumSize, kEnumeratorId, kRuleRoute, 0, nullptr};
  ScanTargetRecord shortRecord = good;
  shortRecord.size = kScanTargetMinimumSize - 1;
  const ScanTargetRecord* records[] = {&good, &shortRecord};
  EXPECT_EQ(static_cast<DWORD>(controller_->StartScanWithTargets(records, 2)), 0xE081000Cu);
  const ScanTargetRecord* missing[] = {&good, nullptr};
  EXPECT_EQ(controller_->StartScanWithTargets(missing, 2), kBadTargetRecord);
  EXPECT_FALSE(controller_->HasScanThread());
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_SCAN_FINISHED), 0u);
}

TEST_F(ScanRunTest, StopRightAfterTheStartEndsWith41AndReady) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.exe"), S_OK);
  controller_->Stop();
  ASSERT_TRUE(host_.WaitFinished());
  const auto messages = host_.Messages();
  EXPECT_EQ(messages.back().message, ENGLIB_MSG_SCAN_FINISHED);
  EXPECT_EQ(messages.back().wparam, static_cast<DWORD>(kCtrlStateStopping));
  controller_->StopAndJoinScan();
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
  EXPECT_EQ(Positions(messages, ENGLIB_MSG_SCAN_FINISHED).size(), 1u);
}

TEST_F(ScanRunTest, StopDuringEnumerationDropsPendingWorkAndAcceptsTheNextStart) {
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".block", "1");
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.exe"), S_OK);
  ASSERT_TRUE(host_.WaitCount(ENGLIB_MSG_ENUMERATOR_MANAGER, 1));
  // A second start while the scan runs is refused without effect.
  const DWORD number = controller_->ScanNumber();
  EXPECT_EQ(Start(u"C:\\other.exe"), S_OK);
  EXPECT_EQ(controller_->ScanNumber(), number);
  EXPECT_EQ(controller_->StartScan(), S_OK);
  std::thread stopper([this] { controller_->Stop(); });
  stopper.join();
  ASSERT_TRUE(host_.WaitFinished());
  controller_->StopAndJoinScan();
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateStopping));
  EXPECT_EQ(controller_->State(), kCtrlStateReady);
  EXPECT_EQ(Positions(host_.Messages(), ENGLIB_MSG_SCAN_FINISHED).size(), 1u);
  // The engines were told to drop pending work.
  EXPECT_NE(EngineRecord(kEngineIdA, kTestEnginePropNotifies).find(u"4\n"), std::u16string::npos);
  // Nothing of the stopped scan is left behind: only the engines live on.
  EXPECT_EQ(LiveTestObjects(), 2u);
  // The controller takes the next scan.
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".block", "0");
  host_.finished = false;
  ASSERT_EQ(Start(u"C:\\again.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
}

TEST_F(ScanRunTest, OptionsSetDuringTheRunReachTheRunningEnumerator) {
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".block", "1");
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe"), S_OK);
  ASSERT_TRUE(host_.WaitCount(ENGLIB_MSG_ENUMERATOR_MANAGER, 1));
  EXPECT_TRUE(SUCCEEDED(controller_->SetOption(u"test.later.key", u"7")));
  IZorEnumerator* running = nullptr;
  ASSERT_EQ(controller_->EnumeratorManager().FindByType(kEnumeratorId, &running), 1u);
  const std::u16string options = RecordText(running, kTestEnginePropOptions);
  EXPECT_NE(options.find(u"test.later.key=7\n"), std::u16string::npos) << winsim::Utf16ToUtf8(options);
  controller_->Stop();
  ASSERT_TRUE(host_.WaitFinished());
  controller_->StopAndJoinScan();
}

TEST_F(ScanRunTest, TasksThePoolsRefuseDuringTheScanCountTheirItemsAsDone) {
  // Pools without queues (sizes 0) and without workers: every task is refused.
  EngineTaskSettings refusing;
  refusing.highQueueSize = refusing.lowQueueSize = 0;
  refusing.highThreadCount = refusing.lowThreadCount = 0;
  controller_->SetTaskSettingsOverride(&refusing);
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".block", "1");
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u""), S_OK);
  ASSERT_TRUE(host_.WaitCount(ENGLIB_MSG_ENUMERATOR_MANAGER, 1));
  using Post = HRESULT (CMainController::*)(IZorEngTask*);
  const std::pair<const char*, Post> posts[] = {{"QueueItem", &CMainController::QueueItem},
                                                {"QueueItemSync", &CMainController::QueueItemSync}};
  for (const auto& [name, post] : posts) {
    SCOPED_TRACE(name);
    const LONG pending = controller_->PendingCount();
    const LONG finished = controller_->FinishedCount();
    EngineTaskDouble task(kEngineIdA);
    task.SetItemCount(2);
    EXPECT_EQ((controller_->*post)(&task), S_OK);
    EXPECT_EQ(task.References(), 0u);  // the caller's reference was taken over and given back
    EXPECT_EQ(controller_->PendingCount(), pending - 2);
    EXPECT_EQ(controller_->FinishedCount(), finished + 2);
  }
  controller_->Stop();
  ASSERT_TRUE(host_.WaitFinished());
  controller_->StopAndJoinScan();
}

// Host and engine threads that read what the scan thread writes (its thread identifier and
// handle, the engine timing text, the enumerator list) while scans start and end: the thread
// sanitizer run watches these.
TEST_F(ScanRunTest, OtherThreadsPostTasksReadTheTimingTextAndSetOptionsWhileScansComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  std::atomic<bool> done{false};
  EngineTaskDouble task(kEngineIdA);
  std::thread other([&] {
    while (!done.load()) {
      task.AddRef();  // the reference QueueItem takes over
      controller_->QueueItem(&task);
      BSTR text = nullptr;
      controller_->QueryOption(u"engOptions.pellan3Log.EngStatTime_SysAlloc", nullptr, &text);
      SysFreeString(text);
      controller_->SetOption(u"generic.speedtype", u"1");
      std::this_thread::yield();
    }
  });
  for (const char16_t* paths : {u"C:\\a.exe|C:\\b.exe", u"C:\\c.exe"}) {
    host_.finished = false;
    ASSERT_EQ(Start(paths), S_OK);
    ASSERT_TRUE(host_.WaitFinished());
    controller_->StopAndJoinScan();
  }
  done.store(true);
  other.join();
  // Every task the pools took ran or was released with its queue; the others came back at once.
  EXPECT_EQ(task.References(), 1u);
  // The timing text of the last scan names the engines that timed work.
  BSTR text = nullptr;
  EXPECT_GT(controller_->QueryOption(u"engOptions.pellan3Log.EngStatTime_SysAlloc", nullptr, &text), 0);
  SysFreeString(text);
}

// Finalisation workers hand items to the decision engine one by one, at the same time: each
// direct use has the engine, and the named flags it starts by emptying, to itself until it ends.
TEST_F(ScanRunTest, ADirectUseWaitsForTheOneThatRuns) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  // A scan over the decision rule creates engine 256, which stays for direct use.
  ASSERT_EQ(Start(u"C:\\a.exe", kRuleRouteToDecision), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  controller_->StopAndJoinScan();
  // Items of threat 2027 make the engine ask the host (message 10002) during the use.
  const auto directUse = [this](const char16_t* path) {
    IDSScanResultItem* item = nullptr;
    ASSERT_EQ(controller_->CreateScanResultItem(CExternItemImp::Create(path), 0, &item), S_OK);
    item->SetThreatId(2027);
    controller_->UseEngineDirect(&item, 1, 0, 1);
    item->Release();
  };
  std::atomic<bool> asked{false};
  std::atomic<bool> secondMayStart{false};
  DWORD flagAtTheEnd = 0;
  host_.onMessage = [&](DWORD message) {
    if (message != ENGLIB_MSG_EVENT_10002 || asked.exchange(true)) return;
    // The first use is inside the engine: a flag set now must last until it ends, although a
    // second use starts meanwhile.
    controller_->SetNamedFlag(u"held", 1);
    secondMayStart.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    controller_->GetNamedFlag(u"held", &flagAtTheEnd);
  };
  std::thread first([&] { directUse(u"C:\\direct\\one.exe"); });
  std::thread second([&] {
    while (!secondMayStart.load()) std::this_thread::yield();
    directUse(u"C:\\direct\\two.exe");
  });
  first.join();
  secondMayStart.store(true);  // also when the host was never asked
  second.join();
  EXPECT_TRUE(asked.load());
  EXPECT_EQ(flagAtTheEnd, 1u);
}

TEST_F(ScanRunTest, PauseAndResumeFromAnotherThreadHoldAndReleaseTheScan) {
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".count", "40");
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  std::atomic<bool> paused{false};
  host_.onMessage = [&](DWORD message) {
    // The first found item pauses the scan from the host's own thread.
    if (message == ENGLIB_MSG_FIND_ITEM && !paused.exchange(true)) {
      std::thread([this] { controller_->Pause(); }).join();
    }
  };
  ASSERT_EQ(Start(u""), S_OK);
  ASSERT_TRUE(host_.WaitCount(ENGLIB_MSG_FIND_ITEM, 1));
  // While paused, intake and host messages hold: the count stops growing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(controller_->State(), kCtrlStatePaused);
  const std::size_t held = host_.Messages().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host_.Messages().size(), held);
  EXPECT_LT(host_.Count(ENGLIB_MSG_FIND_ITEM), 40u);
  std::thread([this] { controller_->Resume(); }).join();
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Count(ENGLIB_MSG_FIND_ITEM), 40u);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_ITEM_FINISH), 40u);
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
}

// More items than the scan thread lets be pending at once: it waits for the engines as it goes,
// and every item is still found and finished exactly once, and the scan ends.
TEST_F(ScanRunTest, AScanOfMoreItemsThanMayBePendingFinishesEveryItemOnce) {
  const DWORD items = 2 * static_cast<DWORD>(kItemsInFlightLimit) + 1;
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".count", std::to_string(items));
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u""), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
  EXPECT_EQ(host_.Count(ENGLIB_MSG_FIND_ITEM), items);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_ITEM_FINISH), items);
  EXPECT_EQ(controller_->PendingCount(), 0);
  EXPECT_EQ(controller_->FinishedCount(), static_cast<LONG>(items));
}

// A rule that fails: the item is finished exactly once, by intake when nobody took it, else by
// whoever holds it (a finished give-back goes to the host with message 30).
struct FailingRuleCase {
  const char* name;
  DWORD rule;
  std::size_t finishMessagesPerItem;
};

class FailingRuleTest : public ScanRunTest, public ::testing::WithParamInterface<FailingRuleCase> {};

TEST_P(FailingRuleTest, EveryItemIsFinishedAndReleasedOnce) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.exe", GetParam().rule), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateFinished));
  EXPECT_EQ(controller_->FoundCount(), 2u);
  EXPECT_EQ(controller_->PendingCount(), 0);
  EXPECT_EQ(controller_->FinishedCount(), 2);
  EXPECT_EQ(host_.Count(ENGLIB_MSG_ITEM_FINISH), 2 * GetParam().finishMessagesPerItem);
  controller_->StopAndJoinScan();
  EXPECT_EQ(LiveTestObjects(), 1u);  // the rule's one engine; both items are gone
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FailingRuleTest,
    ::testing::Values(FailingRuleCase{"NobodyTookTheItem", kRuleBroken, 0},
                      FailingRuleCase{"FinishedGiveBackThenError", kRuleGiveBackThenFail, 1},
                      FailingRuleCase{"EngineHandOffThenErrorTwice", kRuleEngScanThenFail, 1},
                      FailingRuleCase{"RefusedGiveBackThenError", kRuleRefusedGiveBackThenFail, 0},
                      FailingRuleCase{"ErrorWhenTheEngineGivesItBack", kRuleFailOnReturn, 0}),
    [](const ::testing::TestParamInfo<FailingRuleCase>& info) { return std::string(info.param.name); });

TEST_F(ScanRunTest, ItemsWithMessage30OffAreStillReleased) {
  WriteMessageSettings("ItemFinish=0\r\n");
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(Start(u"C:\\a.exe|C:\\b.exe|C:\\c.exe"), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Count(ENGLIB_MSG_ITEM_FINISH), 0u);
  EXPECT_EQ(controller_->FinishedCount(), 3);
  controller_->StopAndJoinScan();
  EXPECT_EQ(LiveTestObjects(), 2u);
}

TEST_F(ScanRunTest, PlainScanStatesAndItsStop) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  ASSERT_EQ(controller_->StartScan(), S_OK);
  ASSERT_TRUE(host_.WaitFinished());
  auto messages = host_.Messages();
  EXPECT_EQ(messages.back().message, ENGLIB_MSG_SCAN_FINISHED);
  EXPECT_EQ(messages.back().wparam, static_cast<DWORD>(kCtrlStateFinished));
  // The two passes report their ends (151, then 121).
  ASSERT_EQ(Positions(messages, 151).size(), 1u);
  ASSERT_EQ(Positions(messages, 121).size(), 1u);
  EXPECT_LT(Positions(messages, 151)[0], Positions(messages, 121)[0]);
  // 121 comes through the enumerator-message entry, after its (empty) progress record.
  ASSERT_GT(Positions(messages, 121)[0], 0u);
  EXPECT_EQ(messages[Positions(messages, 121)[0] - 1].message, static_cast<DWORD>(ENGLIB_MSG_PROGRESS));
  controller_->StopAndJoinScan();
  EXPECT_EQ(controller_->State(), kCtrlStateFinished);
  // A stopped plain scan stays at 41.
  host_.finished = false;
  ASSERT_EQ(controller_->StartScan(), S_OK);
  controller_->Stop();
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_EQ(host_.Messages().back().wparam, static_cast<DWORD>(kCtrlStateStopping));
  controller_->StopAndJoinScan();
  EXPECT_EQ(controller_->State(), kCtrlStateStopping);
}

TEST_F(ScanRunTest, EngineDescriptionSizeProtocol) {
  ASSERT_NO_FATAL_FAILURE(InitAndListen());
  // "Second one" has ten characters.
  char16_t buffer[32] = {};
  DWORD size = 10;
  EXPECT_EQ(static_cast<DWORD>(controller_->GetEngineDesc(kEngineIdB, buffer, &size)), 0x8007007Au);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(controller_->GetEngineDesc(kEngineIdB, buffer, &size), S_OK);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(std::u16string(buffer), u"Second one");
  EXPECT_EQ(controller_->GetEngineDesc(kEngineIdB, nullptr, &size), E_INVALIDARG);
  EXPECT_NE(controller_->GetEngineDesc(77, buffer, &size), S_OK);
}

}  // namespace
}  // namespace pellan3::testing
