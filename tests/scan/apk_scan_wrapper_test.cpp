// The APK scan wrapper as a host gets it from the library's table: binding the cloud scan
// library beside the caller's folder, the records it fills in both modes, its refusals, the
// sticky cancel and the shared binding of several wrappers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library_host.h"
#include "pellan3/CloudScanLibrary.h"
#include "suite/skyprobe/skyprobe_control.h"
#include "winsim/oleaut.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

constexpr char16_t kApps[] = u"C:\\apps\\";

class ApkScanWrapperTest : public LibraryHostTest {
 protected:
  // The probe library goes into the deepscan folder, while ZorNetBase.dll goes into the suite
  // folder, where the wrapper is expected to find it. Each package text is 12 bytes long, the size
  // the query test expects to see sent.
  void SetUp() override {
    LibraryHostTest::SetUp();
    // A fatal assertion inside a helper only returns from the helper; this macro makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(InstallProbe("skyprobe.dll"));
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/ZorNetBase.dll", "net base");
    WriteHostFile("drive_c/apps/evil.apk", "evil package");
    WriteHostFile("drive_c/apps/edge.apk", "edge package");
    WriteHostFile("drive_c/apps/fine.apk", "fine package");
    table_ = InitTable();
  }
  void InstallProbe(const char* built) {
    // Whatever the build is called, it is installed as skyprobe.dll, so a test can swap in another
    // variant without the wrapper's lookup changing.
    probePath_ = InstallSuiteFile(built, kDeepscanFolder, u"skyprobe.dll");
    ASSERT_FALSE(probePath_.empty());
    // The test keeps its own reference to the module. The probe's control exports and recorded
    // calls thus stay reachable even when the wrappers have given up their binding.
    probe_ = LoadLibraryW(probePath_.c_str());
    ASSERT_NE(probe_, nullptr);
  }
  void TearDown() override {
    // Wrappers are released before the test's module reference, so the library is still loaded
    // while they let go of it. The null check covers a probe that failed to install.
    for (IApkScanEng* wrapper : made_) wrapper->Release();
    if (probe_ != nullptr) FreeLibrary(probe_);
    LibraryHostTest::TearDown();
  }
  IApkScanEng* NewWrapper() {
    auto* wrapper = static_cast<IApkScanEng*>(Slot<EngLibCreateApkScanEngFn>(table_, ENGLIB_SLOT_CREATE_APK_SCAN_ENG)());
    EXPECT_NE(wrapper, nullptr);
    // TearDown releases what is listed here, so tests must not release a wrapper themselves.
    if (wrapper != nullptr) made_.push_back(wrapper);
    return wrapper;
  }
  IApkScanEng* ReadyWrapper() {
    IApkScanEng* wrapper = NewWrapper();
    EXPECT_EQ(wrapper->Init(kDeepscanFolder), 1u);
    return wrapper;
  }
  template <class Fn>
  Fn Control(const char* name) const {
    // Looked up anew on each call from the current probe_, because a test may replace the module
    // in between.
    return reinterpret_cast<Fn>(GetProcAddress(probe_, name));
  }
  std::vector<SkyprobeStandinItem> Queried() const {
    // The probe gives the number of items first and then copies them out one by one by index.
    std::vector<SkyprobeStandinItem> items(Control<SkyprobeStandinItemCountFn>(kSkyprobeStandinItemCount)());
    for (uint32_t i = 0; i < items.size(); ++i) Control<SkyprobeStandinItemAtFn>(kSkyprobeStandinItemAt)(i, &items[i]);
    return items;
  }
  uint32_t LiveObjects() const { return Control<SkyprobeStandinLiveObjectsFn>(kSkyprobeStandinLiveObjects)(); }

  // Full-size records for the files, preset as the cloud APK engine presets them.
  struct Records {
    std::vector<std::u16string> paths;
    std::vector<ApkQueryRecord> records;
    explicit Records(std::initializer_list<const char16_t*> names, DWORD size = kApkRecordSizeFull) {
      // All paths are stored before the loop below takes their c_str pointers: growth of the
      // vector may move the strings and leave earlier pointers dangling.
      for (const char16_t* name : names) paths.push_back(std::u16string(kApps) + name);
      records.resize(paths.size());
      for (std::size_t i = 0; i < paths.size(); ++i) {
        records[i] = ApkQueryRecord{};
        // The size field tells the wrapper how many of the record's fields it may write. The
        // memory behind it is always a full record, so tests can look at the fields beyond a
        // shorter size.
        records[i].size = size;
        records[i].path = paths[i].c_str();
        // The presets -1 and 255 differ from the answers used in these tests, so a field that
        // still holds them was not written.
        records[i].verdict = -1;
        records[i].level = 255;
      }
    }
    // The texts a query writes belong to the caller and are freed here; SysFreeString accepts the
    // null of an unanswered record.
    ~Records() {
      for (ApkQueryRecord& record : records) {
        SysFreeString(record.softClass);
        SysFreeString(record.description);
      }
    }
    ApkQueryRecord* data() { return records.data(); }
    DWORD count() const { return static_cast<DWORD>(records.size()); }
  };

  EngLibFunctionTable table_{};
  std::u16string probePath_;
  HMODULE probe_ = nullptr;
  std::vector<IApkScanEng*> made_;
};

// A null BSTR counts as an empty string, so a missing text can be compared like any other.
std::u16string Text(BSTR text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

TEST_F(ApkScanWrapperTest, AnApkQueryFillsAnsweredRecordsAndLeavesOthers) {
  // Answers are separated by semicolons, each with name, level, second value, upload flag, score,
  // class and description. Levels 70 and 69 sit on both sides of the limit from which the verdict
  // becomes 1.
  winsim::test::SetMachineSetting("skyprobe", "answers",
                                  "evil.apk|80|3|1|0|Trojan|Steals data;edge.apk|70|0|0|0||;fine.apk|69|0|0|0|Tool|");
  IApkScanEng* wrapper = ReadyWrapper();
  char16_t initPath[300] = {};
  Control<SkyprobeStandinInitPathFn>(kSkyprobeStandinInitPath)(initPath, 300);
  EXPECT_EQ(std::u16string(initPath), std::u16string(kSuiteFolder) + u"\\ZorNetBase.dll");

  Records batch({u"evil.apk", u"missing.apk", u"edge.apk", u"fine.apk"});
  // A file that can't be found doesn't fail the batch: the call still answers S_OK and only that
  // record keeps its presets.
  EXPECT_EQ(wrapper->Query(batch.data(), batch.count()), S_OK);

  const ApkQueryRecord& evil = batch.records[0];
  EXPECT_EQ(evil.verdict, 1);
  EXPECT_EQ(Text(evil.softClass), u"Trojan");
  EXPECT_EQ(Text(evil.description), u"Steals data");
  EXPECT_EQ(evil.uploadFlag, 1u);
  EXPECT_EQ(evil.level, 80);
  EXPECT_EQ(evil.second, 3);
  const ApkQueryRecord& missing = batch.records[1];
  EXPECT_EQ(missing.verdict, -1) << "a file that does not exist is left out";
  EXPECT_EQ(missing.level, 255);
  EXPECT_EQ(missing.softClass, nullptr);
  EXPECT_EQ(batch.records[2].verdict, 1) << "level 70";
  EXPECT_EQ(batch.records[3].verdict, 0) << "level 69";
  EXPECT_EQ(Text(batch.records[3].softClass), u"Tool");

  const std::vector<SkyprobeStandinItem> items = Queried();
  ASSERT_EQ(items.size(), 3u);
  const struct {
    const char16_t* name;
    uint32_t id;
    uint64_t size;
  } expected[] = {{u"evil.apk", 1, 12}, {u"edge.apk", 2, 12}, {u"fine.apk", 3, 12}};
  // Ids count the files sent, not the places in the batch: edge.apk is third in the batch but gets
  // id 2, because missing.apk before it was dropped.
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::u16string(items[i].path), std::u16string(kApps) + expected[i].name);
    EXPECT_EQ(items[i].apkId, expected[i].id);
    EXPECT_EQ(items[i].size, expected[i].size);
    EXPECT_EQ(std::u16string(items[i].fileType), u"apk");
    EXPECT_EQ(items[i].queryType, 1u);
    EXPECT_EQ(items[i].queryFlag, 1u);
    EXPECT_EQ(items[i].hasCustomDigest, 1u);
    EXPECT_EQ(items[i].modelId, 0u);
  }
  char16_t header[64] = {};
  Control<SkyprobeStandinHeaderFn>(kSkyprobeStandinHeader)(header, 64);
  EXPECT_EQ(std::u16string(header), u"zorsafe.nimbus_sweep");
  EXPECT_EQ(LiveObjects(), 0u) << "contexts, arrays, items and fingerprints are all given back";
}

// The class and description texts are the service's: each reaches the record with at most 512
// characters, however much the library writes or claims.
TEST_F(ApkScanWrapperTest, AnsweredTextsAreCutTo512Characters) {
  // Both lengths are above 512, so each text has to be cut. The expected length is 511 when the
  // library spends one place on the terminator and 512 when it fills the whole buffer.
  const std::string longClass(600, 'c'), longDescription(5000, 'd');
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|80|3|1|0|" + longClass + "|" + longDescription);
  const struct {
    const char* name;
    const char* unterminated;
    std::size_t units;
  } cases[] = {
      {"a library that keeps room for its terminator", "0", 511},
      {"a library that fills the buffer and claims the whole text", "1", 512},
  };
  // One wrapper serves both cases; the setting is changed between its queries, with no new Init.
  IApkScanEng* wrapper = ReadyWrapper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winsim::test::SetMachineSetting("skyprobe", "textsunterminated", c.unterminated);
    Records batch({u"evil.apk"});
    ASSERT_EQ(wrapper->Query(batch.data(), batch.count()), S_OK);
    EXPECT_EQ(Text(batch.records[0].softClass), std::u16string(c.units, u'c'));
    EXPECT_EQ(Text(batch.records[0].description), std::u16string(c.units, u'd'));
  }
}

TEST_F(ApkScanWrapperTest, ShortRecordsGetOnlyTheirFields) {
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|80|3|1|0|Trojan|Steals");
  IApkScanEng* wrapper = ReadyWrapper();
  // The basic size ends before the upload flag, so the flag keeps its 0 although the answer says
  // 1, and the level keeps 255.
  Records basic({u"evil.apk"}, kApkRecordSizeBasic);
  EXPECT_EQ(wrapper->Query(basic.data(), basic.count()), S_OK);
  EXPECT_EQ(basic.records[0].verdict, 1);
  EXPECT_EQ(basic.records[0].uploadFlag, 0u);
  EXPECT_EQ(basic.records[0].level, 255);
  // The next size takes in the upload flag but still not the level.
  Records upload({u"evil.apk"}, kApkRecordSizeUpload);
  EXPECT_EQ(wrapper->Query(upload.data(), upload.count()), S_OK);
  EXPECT_EQ(upload.records[0].uploadFlag, 1u);
  EXPECT_EQ(upload.records[0].level, 255);
}

TEST_F(ApkScanWrapperTest, RefusalsWriteNothing) {
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|80|3|1|0|Trojan|Steals");
  IApkScanEng* wrapper = ReadyWrapper();
  // One byte above a known size matches none of the record layouts; the size must be exact, not
  // merely large enough.
  Records odd({u"evil.apk"}, kApkRecordSizeUpload + 1);
  EXPECT_EQ(wrapper->Query(odd.data(), odd.count()), E_INVALIDARG);
  EXPECT_EQ(wrapper->Query(nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(odd.records[0].verdict, -1);

  // The shift makes the library report one answer fewer than the number of items asked.
  winsim::test::SetMachineSetting("skyprobe", "countshift", "-1");
  Records mismatch({u"evil.apk"});
  // The result 1 is a success code in HRESULT terms (S_FALSE), so a caller testing with FAILED
  // would miss it; the untouched record is the other sign.
  EXPECT_EQ(wrapper->Query(mismatch.data(), mismatch.count()), 1) << "answer count unequal to the array's";
  EXPECT_EQ(mismatch.records[0].verdict, -1);
  EXPECT_EQ(mismatch.records[0].level, 255);

  IApkScanEng* unbound = NewWrapper();
  Records lonely({u"evil.apk"});
  unbound->Uninit();
  // The binding is shared between wrappers, so the one that was initialised has to give it up
  // before a query can find none.
  wrapper->Uninit();
  EXPECT_EQ(unbound->Query(lonely.data(), lonely.count()), E_FAIL) << "no binding left";
}

TEST_F(ApkScanWrapperTest, CancelStaysForTheWrapper) {
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|80|3|1|0|Trojan|Steals");
  IApkScanEng* wrapper = ReadyWrapper();
  EXPECT_EQ(wrapper->Cancel(), 0u);
  // The second round shows that a query doesn't use up the cancel: the wrapper goes on refusing.
  // No item reaches the library in either round.
  for (int round = 0; round < 2; ++round) {
    Records batch({u"evil.apk"});
    EXPECT_EQ(wrapper->Query(batch.data(), batch.count()), kHresultCancelled);
    EXPECT_EQ(batch.records[0].verdict, -1);
  }
  EXPECT_TRUE(Queried().empty());
  EXPECT_EQ(LiveObjects(), 0u);
}

TEST_F(ApkScanWrapperTest, ACancelDuringTheNetQueryEndsItCancelled) {
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|80|3|1|0|Trojan|Steals");
  // The delay holds the net query open long enough for the cancel to fall inside it.
  winsim::test::SetMachineSetting("skyprobe", "netdelay", "400");
  IApkScanEng* wrapper = ReadyWrapper();
  Records batch({u"evil.apk"});
  HRESULT result = S_OK;
  std::thread query([&] { result = wrapper->Query(batch.data(), batch.count()); });
  // Waits until the library has entered the net query. Cancelling earlier would only repeat the
  // case of a wrapper cancelled before its query.
  while (Control<SkyprobeStandinCallCountFn>(kSkyprobeStandinCallCount)("CloudQueryNetQuery") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  wrapper->Cancel();
  query.join();
  // The result is written by the query thread, so it may be read only after the join.
  EXPECT_EQ(result, kHresultCancelled);
  EXPECT_EQ(batch.records[0].verdict, -1) << "nothing is written after a cancelled net query";
  EXPECT_EQ(LiveObjects(), 0u);
}

TEST_F(ApkScanWrapperTest, OptionsAndModes) {
  // No Init is called: the mode and timeout can be set on a wrapper that isn't bound.
  IApkScanEng* wrapper = NewWrapper();
  DWORD mode = 2;
  EXPECT_EQ(wrapper->Option(kApkOptionSetMode, &mode, 4), E_INVALIDARG);
  // Reading the mode overwrites the refused 2 in the variable with the mode in force, which is the
  // APK mode on a new wrapper.
  EXPECT_EQ(wrapper->Option(kApkOptionGetMode, &mode, 4), S_OK);
  EXPECT_EQ(mode, kApkModeApk) << "a refused mode leaves the mode";
  mode = kApkModeModel;
  // The mode is valid here, so the refusal comes from the size, which must be four bytes. The null
  // case below has the right size and fails on the pointer.
  EXPECT_EQ(wrapper->Option(kApkOptionSetMode, &mode, 3), E_INVALIDARG);
  EXPECT_EQ(wrapper->Option(kApkOptionSetMode, nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(wrapper->Option(3, &mode, 4), E_NOTIMPL);
  EXPECT_EQ(wrapper->SetTimeout(1234), 1234u);
}

TEST_F(ApkScanWrapperTest, ModelModeAsksTheModelEntriesAndWritesTheScore) {
  // The answer has its upload flag set to 1, so the 0 found in the record shows that model mode
  // doesn't pass it on. The score 612 does arrive, in a full-size record.
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|75|4|1|612|Trojan|Steals");
  IApkScanEng* wrapper = ReadyWrapper();
  DWORD mode = kApkModeModel;
  ASSERT_EQ(wrapper->Option(kApkOptionSetMode, &mode, 4), S_OK);
  Records batch({u"evil.apk"});
  EXPECT_EQ(wrapper->Query(batch.data(), batch.count()), S_OK);
  EXPECT_EQ(batch.records[0].verdict, 1);
  EXPECT_EQ(batch.records[0].level, 75);
  EXPECT_EQ(batch.records[0].second, 4);
  EXPECT_EQ(batch.records[0].score, 612u);
  EXPECT_EQ(batch.records[0].uploadFlag, 0u) << "the model answer has no upload flag";
  const std::vector<SkyprobeStandinItem> items = Queried();
  ASSERT_EQ(items.size(), 1u);
  // The ids swap roles between the modes: here the model id is 1 and the APK id 0, while an APK
  // query sends the reverse.
  EXPECT_EQ(items[0].modelId, 1u);
  EXPECT_EQ(items[0].modelInfoSet, 1u);
  EXPECT_EQ(items[0].apkId, 0u);
  EXPECT_EQ(items[0].hasCustomDigest, 0u) << "no fingerprints in model mode";
}

TEST_F(ApkScanWrapperTest, ALibraryWithoutModelEntriesRefusesModelQueries) {
  // The first probe must be unloaded before another build takes its path, or LoadLibraryW would
  // hand back the module already loaded. The pointer is cleared so that TearDown doesn't free it
  // twice if the new install fails.
  FreeLibrary(probe_);
  probe_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(InstallProbe("skyprobe_nomodel.dll"));
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|75|4|1|612|Trojan|Steals");
  // Init succeeds without the model entries; their absence shows only when a model query is made,
  // and switching the mode back is enough to make the same wrapper usable.
  IApkScanEng* wrapper = ReadyWrapper();
  DWORD mode = kApkModeModel;
  ASSERT_EQ(wrapper->Option(kApkOptionSetMode, &mode, 4), S_OK);
  Records batch({u"evil.apk"});
  EXPECT_EQ(wrapper->Query(batch.data(), batch.count()), E_FAIL);
  EXPECT_EQ(batch.records[0].verdict, -1);
  mode = kApkModeApk;
  ASSERT_EQ(wrapper->Option(kApkOptionSetMode, &mode, 4), S_OK);
  EXPECT_EQ(wrapper->Query(batch.data(), batch.count()), S_OK) << "the APK entries are there";
}

TEST_F(ApkScanWrapperTest, WrappersShareOneCountedBinding) {
  winsim::test::SetMachineSetting("skyprobe", "answers", "evil.apk|80|3|1|0|Trojan|Steals");
  IApkScanEng* first = ReadyWrapper();
  IApkScanEng* second = ReadyWrapper();
  // Both wrappers hold the binding at this point, and this gives back one of the two holds.
  second->Uninit();
  Records batch({u"evil.apk"});
  EXPECT_EQ(first->Query(batch.data(), batch.count()), S_OK) << "the other wrapper's Uninit leaves the table bound";

  // Makes the library's own initialisation fail from here on, while the first wrapper is already
  // bound and must not notice.
  winsim::test::SetMachineSetting("skyprobe", "init", "0");
  IApkScanEng* failing = NewWrapper();
  EXPECT_EQ(failing->Init(kDeepscanFolder), 0u);
  Records again({u"evil.apk"});
  EXPECT_EQ(first->Query(again.data(), again.count()), S_OK) << "a failed Init gives back only its own binding";
  EXPECT_EQ(again.records[0].verdict, 1);

  IApkScanEng* nowhere = NewWrapper();
  // The first wrapper lets go beforehand, so the folder without a library is tried with nothing
  // bound.
  first->Uninit();
  EXPECT_EQ(nowhere->Init(u"C:\\nowhere"), 0u);
}

}  // namespace
}  // namespace pellan3::testing
