// The cloud APK engines (20 and 29) against the skyprobe.dll and zoravyx.dll stand-ins and a
// controller double: their batching on the injected tick count (5 items or 30,000 ms), the levels
// and marks engine 20 copies from the answers, the detections both record, a cancel during a
// batch, and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "engines/CloudApkEngines.h"
#include "suite/skyprobe/skyprobe_control.h"
#include "support/fake_main_controller.h"
#include "support/machine_fixture.h"
#include "support/query_item.h"
#include "support/suite_install.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/testctl.h"
#include "winsim/time.h"
#include "winsim/timectl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// The tests offer items to an engine, let it flush, and then run the queued batch by hand through
// owner_. A flush only queues a task, so a test can look at the state, or cancel, between the
// flush and the query.
class CloudApkEnginesTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The clock is set before any engine exists, because the 30,000 ms limit is measured on this
    // tick count.
    winsim::test::SetTickCount(800000);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    const std::u16string probe = InstallSuiteFile("skyprobe.dll", kDeepscanFolder);
    ASSERT_FALSE(probe.empty());
    // The fixture holds its own load of the module, so the queries it recorded can still be read
    // through Queried whatever the engines free.
    probe_ = LoadLibraryW(probe.c_str());
    ASSERT_FALSE(InstallSuiteFile("zoravyx.dll", std::u16string(kDeepscanFolder) + u"\\vyx").empty());
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/ZorNetBase.dll", "net base");
    // The string table has to be registered before the texts are loaded; the detection title and
    // text 12186 compared below depend on it.
    ASSERT_TRUE(RegisterOwnStringTable(self_));
    CMLangTxt().LoadGlobalTexts();
  }
  // The order matters. Queued batches go first, then the references handed over with the done
  // items, then the engines with whatever they still hold pending. Only after that can every item
  // be back to the single reference the fixture owns.
  void TearDown() override {
    owner_.DropTasks();
    for (const auto& done : owner_.doneItems) done.second->Release();  // handed to the owner
    for (IEngineBase* engine : engines_) {
      engine->Uninit();
      engine->Release();
    }
    for (auto& item : items_) EXPECT_EQ(item->References(), 1u) << "every engine reference is given back";
    if (probe_ != nullptr) FreeLibrary(probe_);
    // The self module pointer is cleared before the library is freed, so it never names an
    // unloaded module.
    SetSelfModule(nullptr);
    if (self_ != nullptr) FreeLibrary(self_);
    winsim::test::ResetClock();
    MachineTest::TearDown();
  }
  template <class Engine>
  Engine* Make() {
    // The creating reference passes to engines_, from which TearDown calls Uninit and Release, so
    // a test does not release an engine itself.
    Engine* engine = Engine::Create();
    EXPECT_NE(engine, nullptr);
    engines_.push_back(engine);
    return engine;
  }
  // An item for C:\apps\<name> holding `bytes`, at `level` from an earlier look-up.
  QueryItem* Item(const std::string& name, const std::string& bytes = "package", signed char level = -1) {
    // A real file is written because engine 20 takes the MD5 and the size from it before the
    // query.
    WriteHostFile("drive_c/apps/" + name, bytes);
    items_.push_back(std::make_unique<QueryItem>(u"C:\\apps\\" + winsim::Utf8ToUtf16(name)));
    // The vector holds unique_ptrs, so this pointer stays good when items_ grows.
    QueryItem* item = items_.back().get();
    item->info.record.securityLevel = level;
    return item;
  }
  // The reference is taken before the call because the engine may pass the item on within it, as
  // happens with the fifth item. A pending of 0 means the engine did not keep the item, and the
  // reference is taken back. The start value 7 is merely not 0: an engine that leaves it untouched
  // counts as having kept the item.
  HRESULT Offer(IEngineBase* engine, QueryItem* item) {
    item->AddRef();  // the engine's reference
    DWORD pending = 7;
    const HRESULT taken = engine->AddItem(item, &pending);
    if (pending == 0) item->Release();
    return taken;
  }
  std::size_t TaskCount() {
    std::lock_guard<std::mutex> guard(owner_.lock);
    return owner_.tasks.size();
  }
  std::size_t DoneCount(DWORD engineId) const {
    std::size_t n = 0;
    for (const auto& done : owner_.doneItems) n += done.first == engineId;
    return n;
  }
  std::vector<SkyprobeStandinItem> Queried() const {
    auto count = reinterpret_cast<SkyprobeStandinItemCountFn>(GetProcAddress(probe_, kSkyprobeStandinItemCount));
    auto at = reinterpret_cast<SkyprobeStandinItemAtFn>(GetProcAddress(probe_, kSkyprobeStandinItemAt));
    std::vector<SkyprobeStandinItem> items(count());
    for (uint32_t i = 0; i < items.size(); ++i) at(i, &items[i]);
    return items;
  }

  HMODULE self_ = nullptr;
  HMODULE probe_ = nullptr;
  FakeMainController owner_;
  std::vector<IEngineBase*> engines_;
  std::vector<std::unique_ptr<QueryItem>> items_;
};

TEST_F(CloudApkEnginesTest, BothBatchFiveItemsOrThirtySeconds) {
  // The two Create functions return different types, so each lambda casts to the common base to
  // fit one table.
  const struct {
    const char* name;
    IEngineBase* (*make)();
  } engines[] = {{"engine 20", [] { return static_cast<IEngineBase*>(CCloudAPKEngine::Create()); }},
                 {"engine 29", [] { return static_cast<IEngineBase*>(CCloudApkVyxEng::Create()); }}};
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    owner_.DropTasks();
    IEngineBase* engine = e.make();
    // Made without Make, the engine has to be listed here by hand for TearDown to release it.
    engines_.push_back(engine);
    ASSERT_EQ(engine->Init(&owner_), S_OK);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Offer(engine, Item("a" + std::to_string(i) + ".apk")), 1);
    EXPECT_EQ(engine->GetPendingCount(), 4u);
    EXPECT_EQ(TaskCount(), 0u);
    EXPECT_EQ(Offer(engine, Item("a4.apk")), 0) << "the fifth flushes all five";
    // Five items make one task, not five.
    ASSERT_EQ(TaskCount(), 1u);
    EXPECT_EQ(engine->GetPendingCount(), 0u);

    // The tick count runs on in real time: the limits are tested with a margin either side.
    const DWORD start = GetTickCount();
    EXPECT_EQ(Offer(engine, Item("late.apk")), 1);
    winsim::test::SetTickCount(start + 29000);
    // Notify(0) gives the engine an occasion to check the clock without forcing a flush, unlike
    // kNotifyFlush below.
    engine->Notify(0);
    EXPECT_EQ(TaskCount(), 1u) << "29 s keep waiting";
    winsim::test::SetTickCount(start + 30500);
    engine->Notify(0);
    EXPECT_EQ(TaskCount(), 2u) << "30 s after the last flush";
    // The first five of these seven make the third task and two stay pending. With c0 and c1 that
    // is four, still below the limit, so the fourth task can only come from the forced flush.
    for (int i = 0; i < 7; ++i) Offer(engine, Item("b" + std::to_string(i) + ".apk"));
    EXPECT_EQ(TaskCount(), 3u);
    Offer(engine, Item("c0.apk"));
    Offer(engine, Item("c1.apk"));
    engine->Notify(kNotifyFlush);
    EXPECT_EQ(TaskCount(), 4u) << "a forced flush takes what is pending";
    owner_.DropTasks();
  }
}

TEST_F(CloudApkEnginesTest, EngineTwentyCopiesAnsweredLevelsAndRecordsDetections) {
  // Entries are separated by semicolons and start with the file name and the answered level.
  // quiet.apk has no entry, so it is asked about but not answered.
  winsim::test::SetMachineSetting("skyprobe", "answers",
                                  "evil.apk|80|3|0|0|Trojan|Steals data;up.apk|30|1|1|0||;bare.apk|75|0|0|0||");
  CCloudAPKEngine* engine = Make<CCloudAPKEngine>();
  ASSERT_EQ(engine->Init(&owner_), S_OK);
  QueryItem* evil = Item("evil.apk", "evil body");
  QueryItem* up = Item("up.apk");
  QueryItem* quiet = Item("quiet.apk", "package", 20);  // the hash look-up rated it 20
  QueryItem* bare = Item("bare.apk");
  // Four items are one short of a full batch, so the single task below comes from the forced
  // flush.
  for (QueryItem* item : {evil, up, quiet, bare}) Offer(engine, item);
  engine->Notify(kNotifyFlush);
  ASSERT_EQ(owner_.RunTasks(), 1u);

  EXPECT_EQ(evil->info.snapshots, 1) << "a snapshot before the detection's level";
  // The answered 80 is stored as 71, the snapshot keeps that 71, and the detection then sets the
  // current level to 70.
  EXPECT_EQ(evil->info.originalLevel, 71) << "the snapshot kept the raised answered level";
  EXPECT_EQ(evil->info.record.securityLevel, 70);
  EXPECT_EQ(evil->info.secondLevel, 3);
  ASSERT_EQ(evil->engineResults.count(kEngineIdCloudApk), 1u);
  const EngineResultRecord& record = evil->engineResults.at(kEngineIdCloudApk);
  EXPECT_EQ(record.flags, 0x101u);
  EXPECT_EQ(record.threatId, 2052u);
  EXPECT_EQ(record.threatKind, 1u);
  EXPECT_EQ(record.level, 100u);
  EXPECT_EQ(evil->resultTexts.at(kEngineIdCloudApk).first, u"Android手机恶意程序");
  // The description comes first and the class follows in full-width brackets; bare.apk has neither
  // and falls back to a fixed text.
  EXPECT_EQ(evil->resultTexts.at(kEngineIdCloudApk).second, u"Steals data（Trojan）");
  EXPECT_EQ(std::u16string(evil->info.GetVirusName()), u"Steals data（Trojan）");

  // The answered 30 is replaced by 40, which is too low for a detection, so no engine result is
  // recorded.
  EXPECT_EQ(up->info.record.securityLevel, 40) << "an upload request sets 40";
  EXPECT_EQ(up->info.originalLevel, 40);
  EXPECT_EQ(up->info.record.uploadFlag, 3u);
  // The key is looked up before at, which would throw without it, and vt is checked before
  // boolVal, which is valid only for VT_BOOL.
  EXPECT_TRUE(up->properties.count(kItemPropSampleWanted) == 1 && up->properties.at(kItemPropSampleWanted).vt == VT_BOOL &&
              up->properties.at(kItemPropSampleWanted).boolVal != VARIANT_FALSE);
  EXPECT_TRUE(up->engineResults.empty());

  EXPECT_EQ(quiet->info.record.securityLevel, 20) << "no answer leaves the earlier level";
  EXPECT_EQ(quiet->info.originalLevel, -1);
  EXPECT_TRUE(quiet->engineResults.empty());

  EXPECT_EQ(bare->resultTexts.at(kEngineIdCloudApk).second,
            u"此类程序安装到Android手机上后，可能会窃取您手机上的资料，或通过隐藏操作扣取您的费用。")
      << "without answer texts the description is text 12186";
  // All four items are reported to the owner, including the one without an answer.
  EXPECT_EQ(DoneCount(kEngineIdCloudApk), 4u);

  // The facts filled in before the query: the MD5 of a file whose MD5 was zero, and its size.
  BYTE zero[16] = {};
  EXPECT_NE(std::memcmp(evil->info.record.md5, zero, 16), 0);
  // "evil body" is 9 bytes long.
  EXPECT_EQ(evil->info.record.fileSize, 9u);
  const std::vector<SkyprobeStandinItem> queried = Queried();
  ASSERT_EQ(queried.size(), 4u);
  EXPECT_EQ(std::u16string(queried[0].fileType), u"apk");
}

TEST_F(CloudApkEnginesTest, EngineTwentyNineAsksTheModelWithFeatures) {
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|80|3|0|500|Trojan|;rated.apk|10|0|0|0||");
  CCloudApkVyxEng* engine = Make<CCloudApkVyxEng>();
  ASSERT_EQ(engine->Init(&owner_), S_OK);
  // This engine refuses the option with E_FAIL, while engine 20 answers E_NOTIMPL to a name it
  // does not know.
  EXPECT_EQ(engine->SetOption(u"zor.product", u"x"), E_FAIL);
  QueryItem* evil = Item("evil.apk");
  QueryItem* rated = Item("rated.apk", "package", 75);
  Offer(engine, evil);
  Offer(engine, rated);
  engine->Notify(kNotifyFlush);
  ASSERT_EQ(owner_.RunTasks(), 1u);

  EXPECT_EQ(evil->info.record.securityLevel, 70);
  EXPECT_EQ(evil->info.snapshots, 0) << "no snapshot for this engine";
  ASSERT_EQ(evil->engineResults.count(kEngineIdCloudApkVyx), 1u);
  EXPECT_EQ(evil->engineResults.at(kEngineIdCloudApkVyx).threatId, 2052u);
  EXPECT_EQ(evil->resultTexts.at(kEngineIdCloudApkVyx).second, u"Trojan") << "only a class text";
  // The item came in at 75 and the answer says 10, so 71 is the earlier level adjusted and not the
  // answered one.
  EXPECT_EQ(rated->info.record.securityLevel, 71) << "a level above 69 becomes 71";
  // The answer for rated.apk holds 0 for the second level, so the -1 shows that it was not copied.
  EXPECT_EQ(rated->info.secondLevel, -1) << "this engine copies no answer values";
  const std::vector<SkyprobeStandinItem> queried = Queried();
  ASSERT_EQ(queried.size(), 2u);
  EXPECT_EQ(queried[0].modelId, 1u);
  // The text names the item's own path, so the features were made for this file and went along
  // with its query.
  EXPECT_EQ(std::string(queried[0].features), "features of C:\\apps\\evil.apk");
  EXPECT_EQ(DoneCount(kEngineIdCloudApkVyx), 2u);
}

TEST_F(CloudApkEnginesTest, ACancelDuringABatchQueriesNothingUntilReset) {
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|80|3|0|0|Trojan|Steals");
  CCloudAPKEngine* engine = Make<CCloudAPKEngine>();
  ASSERT_EQ(engine->Init(&owner_), S_OK);
  // The earlier level of 20 makes a change visible: had the batch been queried, the answer would
  // have raised it to 70.
  QueryItem* first = Item("evil.apk", "body", 20);
  Offer(engine, first);
  engine->Notify(kNotifyFlush);
  // The batch is already queued here, so the cancel falls between the flush and the run.
  EXPECT_EQ(engine->Cancel(0), 3);
  ASSERT_EQ(owner_.RunTasks(), 1u);
  EXPECT_TRUE(Queried().empty());
  EXPECT_EQ(first->info.record.securityLevel, 20);
  EXPECT_TRUE(first->engineResults.empty());
  EXPECT_EQ(DoneCount(kEngineIdCloudApk), 1u) << "a cancelled batch still reports its items";

  ASSERT_EQ(engine->Reset(&owner_), S_OK);
  QueryItem* second = Item("evil.apk");
  Offer(engine, second);
  engine->Notify(kNotifyFlush);
  ASSERT_EQ(owner_.RunTasks(), 1u);
  // The one entry is the second item's; the cancelled batch added none.
  EXPECT_EQ(Queried().size(), 1u) << "the reset clears the wrapper's cancel too";
  EXPECT_EQ(second->engineResults.count(kEngineIdCloudApk), 1u);
}

TEST_F(CloudApkEnginesTest, FailedInitialisationAndOptions) {
  winsim::test::SetMachineSetting("skyprobe", "init", "0");
  CCloudAPKEngine* engine = Make<CCloudAPKEngine>();
  EXPECT_EQ(engine->Init(&owner_), E_FAIL);
  EXPECT_EQ(engine->GetState(), kEngineInitFailed);
  // The setting still makes the start fail here, and the engine used further down is a new one.
  EXPECT_EQ(engine->Init(&owner_), E_FAIL) << "state 4 stays";
  // An engine that failed to start still keeps the item, which it gives back when TearDown calls
  // Uninit.
  EXPECT_EQ(Offer(engine, Item("a.apk")), 1);
  EXPECT_EQ(engine->SetOption(u"zor.unknown", u"1"), E_NOTIMPL);
  EXPECT_EQ(engine->SetOption(u"generic.offlinemode", u"1"), S_OK);

  winsim::test::SetMachineSetting("skyprobe", "init", "1");
  CCloudAPKEngine* offline = Make<CCloudAPKEngine>();
  // The option is set before Init, and the engine still has to start normally with it.
  ASSERT_EQ(offline->SetOption(u"generic.offlinemode", u"1"), S_OK);
  ASSERT_EQ(offline->Init(&owner_), S_OK);
  // A 0 came back for a flushed batch as well; the empty pending count is what shows that nothing
  // was kept.
  EXPECT_EQ(Offer(offline, Item("b.apk")), 0) << "offline: not kept";
  EXPECT_EQ(offline->GetPendingCount(), 0u);

  QueryItem* doomed = Item("doomed.apk");
  // Fix works while offline: it returns 1 and the file is gone from the disk. A null item is
  // tolerated and gives 0.
  EXPECT_EQ(offline->Fix(doomed), 1);
  EXPECT_EQ(GetFileAttributesW(u"C:\\apps\\doomed.apk"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(offline->Fix(nullptr), 0);
}

}  // namespace
}  // namespace pellan3::testing
