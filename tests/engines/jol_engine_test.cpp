// The script engine (engine 23) over the JOL.dll stand-in installed beside the engine library:
// the version gates, the target rule, the records it writes for the stand-in's marker-driven
// detections, the bounds of the event's threat name, cancelling and repairs.
#include <gtest/gtest.h>

#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "core/FileFacts.h"
#include "engines/JolEngine.h"
#include "engines/cloud_library_fixture.h"
#include "suite/jol/jol_control.h"
#include "support/fake_main_controller.h"
#include "support/query_item.h"
#include "winsim/file.h"
#include "winsim/resource.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

const std::u16string kJolFolder = std::u16string(kDeepscanFolder) + u"\\jol";

class JolEngineTest : public CloudLibraryTest {
 protected:
  void SetUp() override {
    CloudLibraryTest::SetUp();
    SetJolNewerLibraryForTesting(false);
    jolPath_ = InstallSuiteFile("JOL.dll", kJolFolder);
    ASSERT_FALSE(jolPath_.empty());
    engine_ = CJOLEngine::Create();
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(engine_->SetOption(u"zor.jol.engpath", kJolFolder.c_str()), S_OK);
    SetScanType(0);
  }
  void TearDown() override {
    owner_.DropTasks();
    if (engine_ != nullptr) {
      EXPECT_EQ(engine_->Release(), 0u);
    }
    CBlackWhiteRuleTypes::Instance().jolExcludedNames.clear();
    SetJolNewerLibraryForTesting(false);
    CloudLibraryTest::TearDown();
  }
  void SetScanType(LONG type) {
    winsim::Variant value;
    value->vt = VT_INT;
    value->intVal = type;
    owner_.properties[3] = std::move(value);
  }
  void InitEngine() { ASSERT_EQ(engine_->Init(&owner_), S_OK); }
  HMODULE Jol() { return GetModuleHandleW(jolPath_.c_str()); }
  unsigned JolCalls(const char* name) {
    auto f = reinterpret_cast<JolStandinCallCountFunction>(GetProcAddress(Jol(), kJolStandinCallCount));
    return f != nullptr ? f(name) : 0;
  }
  std::u16string JolOption(DWORD number) {
    auto f = reinterpret_cast<JolStandinOptionFunction>(GetProcAddress(Jol(), kJolStandinOption));
    char16_t buffer[512] = {};
    if (f != nullptr) f(number, buffer, 512);
    return buffer;
  }

  // A file item for C:\<name> holding `bytes`; one reference for the engine.
  QueryItem* FileItem(const std::string& name, const std::string& bytes = "plain") {
    auto item = std::make_unique<QueryItem>(WriteFile(name, bytes));
    item->kind = 1;
    item->AddRef();
    items_.push_back(std::move(item));
    return items_.back().get();
  }
  // An item for a path that need not exist.
  QueryItem* PathItem(const std::u16string& path, DWORD kind = 1) {
    auto item = std::make_unique<QueryItem>(path);
    item->kind = kind;
    item->AddRef();
    items_.push_back(std::move(item));
    return items_.back().get();
  }
  // Scans `item` through one batch; the record of engine 23 it left, or null.
  EngineResultRecord* Scan(QueryItem* item) {
    IDSScanResultItem* batch[] = {item};
    EXPECT_EQ(engine_->ProcessBatch(0, batch, 1), S_OK);
    EngineResultRecord* record = nullptr;
    return item->FindEngineResult(23, &record) == S_OK ? record : nullptr;
  }

  std::u16string jolPath_;
  FakeMainController owner_;
  CJOLEngine* engine_ = nullptr;
  std::vector<std::unique_ptr<QueryItem>> items_;
};

TEST_F(JolEngineTest, IdentityAndInitSetsTheLibraryUp) {
  EXPECT_EQ(engine_->GetEngineId(), 23u);
  EXPECT_EQ(std::u16string(engine_->GetEngineName()), u"zor.jol");
  CLSID id{};
  ASSERT_EQ(engine_->GetClassId(&id), S_OK);
  EXPECT_EQ(id, winsim::MakeGuid("{F1A0D5DD-94F6-407C-9987-B686830B9598}"));
  EXPECT_EQ(engine_->Reserved13(0), 2);
  EXPECT_EQ(engine_->Init(nullptr), E_INVALIDARG);
  InitEngine();
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  EXPECT_EQ(JolCalls("Initialize"), 1u);
  EXPECT_EQ(JolCalls("SetCallback"), 2u);
  // The archive folder: no 7z.dll anywhere, so the engine library's own folder.
  EXPECT_EQ(JolOption(kJolOptionArchiveFolder), std::u16string(kDeepscanFolder));
  EXPECT_EQ(JolOption(kJolOptionProduct), u"zorsafe");
  EXPECT_EQ(JolOption(kJolOptionCombo), u"nimbus_sweep");
  EXPECT_EQ(JolOption(kJolOptionCloud), u"true");
  EXPECT_EQ(JolOption(kJolOptionUrlLibrary), u"") << "scan type 0 offers no URL library";
  engine_->Uninit();
  EXPECT_EQ(engine_->GetState(), kEngineNotInitialised);
  EXPECT_EQ(JolCalls("Release"), 1u);
}

// The library's version decides whether it is loaded, and the version of "..\jol\JOL.dll" beside
// the engine library whether it is the newer library. Each case loads its own copy (a loaded
// shared object stays mapped under its path).
TEST_F(JolEngineTest, VersionGates) {
  struct Case {
    unsigned revision;
    HRESULT init;
    bool newer;
  };
  const Case cases[] = {{3200, E_FAIL, false}, {3201, S_OK, false}, {3217, S_OK, false}, {3218, S_OK, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    engine_->Release();
    engine_ = CJOLEngine::Create();
    const std::u16string folder = kJolFolder + u"\\v" + winsim::Utf8ToUtf16(std::to_string(c.revision));
    const std::u16string copy = InstallSuiteFile("JOL.dll", folder);
    ASSERT_EQ(engine_->SetOption(u"zor.jol.engpath", folder.c_str()), S_OK);
    ASSERT_TRUE(SetEmbeddedVersion(copy, 4, 1, 2, c.revision));
    ASSERT_TRUE(SetEmbeddedVersion(jolPath_, 4, 1, 2, c.revision));
    // Read from the file without loading it.
    DWORD ms = 0, ls = 0;
    ASSERT_TRUE(GetFileVersion(copy.c_str(), &ms, &ls));
    EXPECT_EQ(ms, 0x00040001u);
    EXPECT_EQ(ls, (2u << 16) | c.revision);
    EXPECT_EQ(GetModuleHandleW(copy.c_str()), nullptr);
    SetJolNewerLibraryForTesting(!c.newer);
    EXPECT_EQ(engine_->Init(&owner_), c.init);
    EXPECT_EQ(engine_->GetState(), c.init == S_OK ? kEngineReady : kEngineInitFailed);
    EXPECT_EQ(GetModuleHandleW(copy.c_str()) != nullptr, c.init == S_OK);
    EXPECT_EQ(JolNewerLibrary(), c.newer);
    DWORD pending = 7;
    if (c.init != S_OK) {
      EXPECT_EQ(engine_->AddItem(PathItem(u"C:\\a"), &pending), 1);
    }
    engine_->Uninit();
  }
}

TEST_F(JolEngineTest, LibraryFailuresLeaveStateFour) {
  struct Case {
    const char* key;
    const char* value;
  };
  for (const Case& c : {Case{"create", "0"}, Case{"init", "0"}, Case{"refusecallback", "2"},
                        Case{"refuseoption", "5"}, Case{"refuseoption", "56"}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    winsim::test::SetMachineSetting("jol", c.key, c.value);
    EXPECT_EQ(engine_->Init(&owner_), E_FAIL);
    EXPECT_EQ(engine_->GetState(), kEngineInitFailed);
    winsim::test::SetMachineSetting("jol", c.key, c.key[0] == 'r' ? "0" : "1");
  }
  EXPECT_EQ(engine_->Reset(&owner_), S_OK) << "the next reset makes the object";
  EXPECT_EQ(engine_->GetState(), kEngineReady);
}

// The target rule in scan types 0 and 1, without and with an extension filter.
TEST_F(JolEngineTest, TargetRule) {
  InitEngine();
  struct Case {
    const char16_t* path;
    bool withFilter;
    bool target;
  };
  const Case cases[] = {
      {u"C:\\data\\readme", false, true},               // no extension
      {u"C:\\data\\run.js", false, false},              // extension not in the (empty) set
      {u"C:\\data\\run.js", true, true},
      {u"C:\\data\\RUN.VBS", true, true},               // the set is lower case, names too
      {u"C:\\data\\run.exe", true, false},
      {u"C:\\Users\\u\\Startup\\a.txt", false, true},   // directly in a "startup" folder
      {u"C:\\Office\\XLSTART\\b.xls", false, true},
      {u"C:\\Office\\xlstart\\deeper\\b.xls", false, false},
      {u"C:\\zorsd\\unzip\\c.txt", false, true},
      {u"C:\\Tmp\\ZORSD\\Unzip\\x\\c.txt", false, true},
      {u"C:\\data\\", false, false},                    // empty file name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.path));
    ASSERT_EQ(engine_->SetOption(u"zor.jol.extfilter", c.withFilter ? u"js;VBS" : u""), S_OK);
    QueryItem* item = PathItem(c.path);
    EXPECT_EQ(engine_->ClassifyJolPath(item), c.target);
  }
  // Scan type 2: every item but a quarantine file.
  SetScanType(2);
  EXPECT_FALSE(engine_->ClassifyJolPath(PathItem(u"C:\\q\\file.Q3Q")));
  EXPECT_TRUE(engine_->ClassifyJolPath(PathItem(u"C:\\q\\run.exe")));
  SetScanType(0);
  // Ignoring extensions: an existing script file up to the size limit.
  owner_.properties[4] = winsim::Variant::Bool(true);
  winsim::Variant limit;
  limit->vt = VT_UI4;
  limit->ulVal = 10;
  owner_.properties[6] = std::move(limit);
  QueryItem* small = FileItem("small.bin", "12345");
  small->info.record.fileSize = 5;
  EXPECT_TRUE(engine_->ClassifyJolPath(small));
  QueryItem* large = FileItem("large.bin", "12345678901");
  large->info.record.fileSize = 11;
  EXPECT_FALSE(engine_->ClassifyJolPath(large));
  QueryItem* program = FileItem("prog.bin", "1");
  program->info.record.executableMark = 1;
  EXPECT_FALSE(engine_->ClassifyJolPath(program));
}

TEST_F(JolEngineTest, ExtensionFilterAlsoReadsNetconf) {
  WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/netconf.dat", "[main]\nqfs=PS1;hta\n");
  ASSERT_EQ(engine_->SetOption(u"zor.jol.extfilter", u"js"), S_OK);
  EXPECT_EQ(engine_->Extensions(), (std::set<std::u16string>{u"js", u"ps1", u"hta"}));
}

// A taken item goes into a task at once; a refused one answers 2 and stays the caller's.
TEST_F(JolEngineTest, AddItemQueuesTargetsAtOnce) {
  InitEngine();
  DWORD pending = 7;
  EXPECT_EQ(engine_->AddItem(PathItem(u"C:\\a\\run.js"), &pending), 2);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(engine_->AddItem(PathItem(u"C:\\a\\readme"), &pending), S_OK);
  EXPECT_EQ(pending, 1u);
  ASSERT_EQ(owner_.tasks.size(), 1u);
  EXPECT_FALSE(owner_.taskUrgent[0]) << "QueueItem";
  EXPECT_EQ(owner_.tasks[0]->GetEngineId(), 23u);
  EXPECT_EQ(engine_->GetPendingCount(), 0u);
  EXPECT_EQ(engine_->AddItem(nullptr, &pending), E_INVALIDARG);

  EXPECT_EQ(engine_->Cancel(0), 3);
  EXPECT_EQ(engine_->AddItem(PathItem(u"C:\\a\\readme2"), &pending), 3);
  EXPECT_EQ(engine_->Reset(&owner_), S_OK);
  EXPECT_EQ(engine_->AddItem(PathItem(u"C:\\a\\readme3"), &pending), S_OK);
}

// The record of a detection: 2065 with flag 0x1 on a file not yet rated above 69, 2000 on one
// that was; the level then 70; the extra mark; the newer library's repair-in-place.
TEST_F(JolEngineTest, DetectionRecords) {
  InitEngine();
  struct Case {
    const char* name;
    std::string bytes;
    signed char levelBefore;
    bool newer;
    DWORD flags, threatId, kind, level, extra;
  };
  const Case cases[] = {
      {"new", "x JOL-DETECT:Js.Trojan.A", -1, false, 0x2001, 2065, 1, 100, 0},
      {"rated before", "JOL-DETECT:Js.Trojan.A", 80, false, 0x2001, 2000, 1, 100, 0},
      {"level 69", "JOL-DETECT:Js.Trojan.A", 69, false, 0x2001, 2065, 1, 100, 0},
      {"newer, no in-place mark", "JOL-DETECT:Js.Trojan.A", -1, true, 0x101, 2065, 1, 100, 0},
      {"newer, in place", "JOL-DETECT:Js.Trojan.A JOL-INPLACE", -1, true, 0x2001, 2065, 1, 100, 0},
      {"extra mark", "JOL-DETECT:Js.Trojan.A JOL-EXTRA", -1, true, 0x101, 2065, 1, 100, 0x4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetJolNewerLibraryForTesting(c.newer);
    QueryItem* item = FileItem(std::string(c.name) + ".js", c.bytes);
    item->info.record.securityLevel = c.levelBefore;
    EngineResultRecord* record = Scan(item);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->flags, c.flags);
    EXPECT_EQ(record->threatId, c.threatId);
    EXPECT_EQ(record->threatKind, c.kind);
    EXPECT_EQ(record->level, c.level);
    EXPECT_EQ(record->count, 1u);
    EXPECT_EQ(record->extraFlags, c.extra);
    EXPECT_EQ(item->info.record.securityLevel, 70);
    ASSERT_EQ(owner_.doneItems.size(), 1u);
    EXPECT_EQ(owner_.doneItems[0].first, 23u);
    owner_.doneItems.clear();
  }
}

// Batches run on several workers at once, but the library is entered by one of them at a time:
// every file is scanned, and never two scans overlap. The files are large enough that scans of
// four threads would overlap without the engine lock.
TEST_F(JolEngineTest, BatchesOnManyThreadsEnterTheLibraryOneAtATime) {
  InitEngine();
  auto peakScans = reinterpret_cast<JolStandinPeakScansFunction>(GetProcAddress(Jol(), kJolStandinPeakScans));
  ASSERT_NE(peakScans, nullptr);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20;
  const std::string bytes(256 * 1024, 'x');
  std::vector<std::vector<IDSScanResultItem*>> batches(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      batches[t].push_back(FileItem("many" + std::to_string(t) + "_" + std::to_string(i) + ".js", bytes));
  const unsigned scansBefore = JolCalls("ScanFile");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { EXPECT_EQ(engine_->ProcessBatch(0, batches[t].data(), kPerThread), S_OK); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(JolCalls("ScanFile") - scansBefore, static_cast<unsigned>(kThreads * kPerThread));
  EXPECT_EQ(peakScans(), 1u);
  EXPECT_EQ(owner_.doneItems.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(JolEngineTest, NoRecordForCleanSkippedOrExcluded) {
  InitEngine();
  CBlackWhiteRuleTypes::Instance().jolExcludedNames = {u"js.trojan.excluded"};
  for (const char* bytes : {"nothing here", "JOL-SKIP JOL-DETECT:Js.A", "JOL-DETECT:Js.Trojan.Excluded"}) {
    SCOPED_TRACE(bytes);
    QueryItem* item = FileItem("clean.js", bytes);
    EXPECT_EQ(Scan(item), nullptr);
    EXPECT_EQ(item->info.record.securityLevel, -1);
  }
  EXPECT_EQ(owner_.doneItems.size(), 3u);
}

// A large file is read in blocks, but its markers are found wherever they lie: one cut by a
// block's end (at 1 MiB and at 2 MiB here), a name running across a block's end, the first of two
// detection markers, and no marker at all in a file of filler only.
TEST_F(JolEngineTest, MarkersAreFoundWhereverTheyLieInALargeFile) {
  InitEngine();
  const bool newer = JolNewerLibrary();
  SetJolNewerLibraryForTesting(true);
  constexpr std::size_t kMiB = 1 << 20;
  // `bytes` of filler with each text written at its offset.
  auto largeFile = [](std::size_t bytes, std::initializer_list<std::pair<std::size_t, std::string>> texts) {
    std::string content(bytes, 'J');  // a letter every marker starts with, so nothing is skipped cheaply
    for (const auto& [at, text] : texts) content.replace(at, text.size(), text);
    return content;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool detected;
    std::u16string threatName;
    DWORD flags, extra;
  };
  const Case cases[] = {
      {"a marker cut at 1 MiB", largeFile(3 * kMiB, {{kMiB - 5, " JOL-DETECT:Js.Cut.A "}}), true, u"Js.Cut.A", 0x101, 0},
      {"a name cut at 1 MiB", largeFile(3 * kMiB, {{kMiB - 14, " JOL-DETECT:Js.Name.Across "}}), true,
       u"Js.Name.Across", 0x101, 0},
      {"in place and extra cut at 2 MiB",
       largeFile(3 * kMiB, {{10, " JOL-DETECT:Js.A "}, {2 * kMiB - 4, " JOL-INPLACE "}, {2 * kMiB + kMiB / 2 - 3, "JOL-EXTRA"}}),
       true, u"Js.A", 0x2001, 0x4},
      {"the first of two detections", largeFile(2 * kMiB + 7, {{kMiB + 3, " JOL-DETECT:Js.First "}, {2 * kMiB - 6, " JOL-DETECT:Js.Second"}}),
       true, u"Js.First", 0x101, 0},
      {"a name ending with the file", largeFile(kMiB + 20, {{kMiB + 20 - 19, "JOL-DETECT:Js.Tail."}}), true, u"Js.Tail.",
       0x101, 0},
      {"filler only", largeFile(2 * kMiB + 1, {}), false, u"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryItem* item = FileItem("large.js", c.bytes);
    EngineResultRecord* record = Scan(item);
    if (!c.detected) {
      EXPECT_EQ(record, nullptr);
      continue;
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(item->resultTexts[kEngineIdJol].first, c.threatName);
    EXPECT_EQ(record->flags, c.flags);
    EXPECT_EQ(record->extraFlags, c.extra);
  }
  // A skip marker cut at 1 MiB still skips the file.
  EXPECT_EQ(Scan(FileItem("skip.js", largeFile(2 * kMiB, {{0, "JOL-DETECT:Js.A "}, {kMiB - 3, "JOL-SKIP"}}))), nullptr);
  SetJolNewerLibraryForTesting(newer);
}

// The event's name field holds 128 units; a name that fills it is cut there, never read past.
TEST_F(JolEngineTest, ThreatNameStaysInsideItsField) {
  InitEngine();
  const std::string longName(200, 'N');
  QueryItem* item = FileItem("long.js", "JOL-DETECT:" + longName);
  const std::size_t before = owner_.doneItems.size();
  IDSScanResultItem* batch[] = {item};
  ASSERT_EQ(engine_->ProcessBatch(0, batch, 1), S_OK);
  EXPECT_EQ(owner_.doneItems.size(), before + 1);
  CJOLEngine::ScanResult result;
  CJOLEngine::ScanContext context{engine_, &result, false, false};
  std::vector<BYTE> event(kJolEventSize, 0);
  event[kJolEventFoundAt] = 1;
  event[kJolEventKindAt] = 2;
  for (std::size_t i = 0; i < kJolEventNameUnits; ++i) event[kJolEventNameAt + 2 * i] = 'N';
  std::fill(event.begin() + kJolEventNameAt + 2 * kJolEventNameUnits, event.begin() + kJolEventExtraAt, BYTE{'X'});
  DWORD answer = 9;
  CJOLEngine::OnScanEvent(&context, event.data(), &answer);
  EXPECT_EQ(answer, 0u);
  EXPECT_TRUE(result.detected);
  EXPECT_EQ(result.threatName, std::u16string(kJolEventNameUnits, u'N'));
}

// Repair: in place the file stays (0x2000), otherwise the library deletes it (0x100); the owner's
// named flag and the item's record learn the result.
TEST_F(JolEngineTest, FixRepairsThroughTheLibrary) {
  InitEngine();
  struct Case {
    const char* name;
    const char* bytes;
    DWORD repair;
    bool exists;
  };
  for (const Case& c : {Case{"inplace.js", "JOL-DETECT:Js.A JOL-INPLACE", 0x2000, true},
                        Case{"remove.js", "JOL-DETECT:Js.A", 0x100, false}}) {
    SCOPED_TRACE(c.name);
    QueryItem* item = FileItem(c.name, c.bytes);
    ASSERT_NE(Scan(item), nullptr);
    EXPECT_EQ(engine_->Fix(item), 1);
    EXPECT_EQ(GetFileAttributesW(item->GetPath()) != INVALID_FILE_ATTRIBUTES, c.exists);
    ASSERT_FALSE(owner_.namedFlags.empty());
    EXPECT_EQ(owner_.namedFlags.back().first, std::u16string(item->GetPath()));
    EXPECT_EQ(owner_.namedFlags.back().second, c.repair);
    EXPECT_EQ(item->engineResults.at(23).repairResult, c.repair);
  }
  // A clean file is not examined in repair mode... it answers a found word of 0: nothing to do.
  QueryItem* skipped = FileItem("skip.js", "JOL-SKIP");
  EXPECT_EQ(engine_->Fix(skipped), 0);
  EXPECT_EQ(engine_->Fix(nullptr), 0);
}

TEST_F(JolEngineTest, OptionsGoToTheLibraryOnceItExists) {
  EXPECT_EQ(engine_->SetOption(u"zor.product", u""), E_INVALIDARG);
  EXPECT_EQ(engine_->SetOption(u"ZOR.PRODUCT", u"mine"), S_OK);
  EXPECT_EQ(engine_->SetOption(u"jol.enable.cloud", u"0"), S_OK);
  EXPECT_EQ(engine_->SetOption(u"zor.jol.enable.cloud", u"yes"), E_INVALIDARG);
  EXPECT_EQ(engine_->SetOption(u"zor.other", u"1"), E_NOTIMPL);
  InitEngine();
  EXPECT_EQ(JolOption(kJolOptionProduct), u"mine");
  EXPECT_EQ(JolOption(kJolOptionCloud), u"false");
  EXPECT_EQ(engine_->SetOption(u"zor.combo", u"other_combo"), S_OK);
  EXPECT_EQ(JolOption(kJolOptionCombo), u"other_combo");
  EXPECT_EQ(engine_->SetOption(u"zor.jol.enable.cloud", u"1"), S_OK);
  EXPECT_EQ(JolOption(kJolOptionCloud), u"true");
}

// In scan type 2 a URL library beside the suite is offered.
TEST_F(JolEngineTest, UrlLibraryOfferedInScanTypeTwo) {
  SetScanType(2);
  ASSERT_FALSE(InstallSuiteFile("urlproc.dll", std::u16string(kSuiteFolder) + u"\\shieldmon").empty());
  InitEngine();
  EXPECT_EQ(JolOption(kJolOptionUrlLibrary), u"C:\\Program Files (x86)\\ZorSuite\\shieldmon\\urlproc.dll");
  EXPECT_EQ(JolOption(kJolOptionUrlKind), u"addrbar");
  EXPECT_EQ(JolOption(kJolOptionUrlEnabled), u"true");
}

}  // namespace
}  // namespace pellan3::testing
