// The local scanner engine (engine 14) against the RHOI.dll stand-in: its life and options, the
// records AddItem and ProcessBatch write (codes 2000/2031 split at level 70, flags, kinds, levels,
// the localised descriptions, the extra flag for infector names), the level and upload mark of a
// detection, the per-scan verdict cache, the state word and the reporting of batch items.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "engines/LocalScannerEngine.h"
#include "engines/rho_test_doubles.h"
#include "winsim/handle.h"
#include "winsim/security.h"
#include "winsim/sysdir.h"

namespace pellan3::testing {
namespace {

// Items go in through AddItem or ProcessBatch, and the tests read back what the engine left
// behind: the kept record, the level and upload mark in the file information, the item's
// properties and the owner's list of finished items. Init has to come first, because without an
// owner both calls answer 1 and write no record. The scanner's call counters tell a fresh scan
// from a cached verdict, and GetState is read before, during and after work to follow the state
// word. These two strings are the openings by which a record's description is recognised.
constexpr char16_t kInfectorTextStart[] = u"通过感染系统内的各种文件进行传播";
constexpr char16_t kTrojanTextStart[] = u"木马通常利用系统的漏洞";

using LocalScannerTest = LocalScannerEngineTest;

TEST_F(LocalScannerTest, IdentifiesItselfAsEngine14) {
  void* object = nullptr;
  ASSERT_EQ(CreateLocalScannerEngine(&object), S_OK);
  auto* created = static_cast<IEngineBase*>(object);
  EXPECT_EQ(created->GetEngineId(), kEngineIdRho);
  EXPECT_EQ(std::u16string(created->GetEngineName()), u"zor.rho");
  CLSID id{};
  EXPECT_EQ(created->GetClassId(&id), S_OK);
  // Ties the class id to entry 2 of the table, so reordering kEngineTable breaks this check.
  EXPECT_EQ(id, kEngineTable[2].classId);
  EXPECT_EQ(created->GetClassId(nullptr), E_INVALIDARG);
  EXPECT_EQ(created->GetPendingCount(), 0u);
  EXPECT_EQ(created->GetState(), kEngineNotInitialised);
  IEngineBase* again = nullptr;
  // Creation hands over one reference and QueryInterface adds a second, so the two releases below
  // must answer 1 and then 0.
  EXPECT_EQ(created->QueryInterface(IID_IEngineBase, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again->Release(), 1u);
  EXPECT_EQ(created->Release(), 0u);
  EXPECT_EQ(CreateLocalScannerEngine(nullptr), E_INVALIDARG);
}

TEST_F(LocalScannerTest, OptionsSetTheFoldersOthersAreRefused) {
  struct Case {
    const char16_t* name;
    const char16_t* value;
    HRESULT result;
  };
  // The rows run in order on one engine. The second replaces the first row's folder through a
  // differently cased name, which shows that case is ignored. The null value comes last, so the
  // RHO2 folder read back below also shows that a refused option changes nothing.
  const Case cases[] = {
      {u"zor.rho.engpath", u"C:\\Engines\\RHO\\", S_OK},
      {u"ZOR.RHO.EngPath", u"C:\\Engines\\RHO2\\", S_OK},
      {u"generic.fsapipath", u"C:\\Support\\", S_OK},
      {u"zor.rho.other", u"1", E_NOTIMPL},
      {u"zor.rho.engpath", nullptr, E_NOTIMPL},
  };
  // The name is streamed as an address because a narrow stream has no text output for char16_t
  // strings.
  for (const Case& c : cases) EXPECT_EQ(engine_->SetOption(c.name, c.value), c.result) << static_cast<const void*>(c.name);
  EXPECT_EQ(engine_->SetOption(nullptr, u"x"), E_NOTIMPL);
  EXPECT_EQ(engine_->EngineFolder(), u"C:\\Engines\\RHO2\\");
  EXPECT_EQ(engine_->SupportFolder(), u"C:\\Support\\");
}

TEST_F(LocalScannerTest, InitFindsTheScannerBesideTheLibrary) {
  // A refused null owner must not use up the single load attempt, since the Init that follows
  // still has to succeed.
  EXPECT_EQ(engine_->Init(nullptr), E_INVALIDARG);
  Init();
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  EXPECT_EQ(engine_->EngineFolder(), EngineFolder());
  EXPECT_EQ(engine_->SupportFolder(), SupportFolder());
  EXPECT_EQ(OpenScanners(), 1u);
}

TEST_F(LocalScannerTest, InitFollowsTheEnginePathOption) {
  // The library has to be in the chosen folder before Init, because a failed load is not tried
  // again.
  ASSERT_FALSE(InstallSuiteFile("RHOI.dll", u"C:\\Engines\\RHO").empty());
  ASSERT_EQ(engine_->SetOption(u"zor.rho.engpath", u"C:\\Engines\\RHO\\"), S_OK);
  Init();
  EXPECT_EQ(engine_->GetState(), kEngineReady);
}

TEST_F(LocalScannerTest, FailedLoadLeavesState4AndRecordsNothing) {
  ASSERT_EQ(engine_->SetOption(u"zor.rho.engpath", u"C:\\Missing\\"), S_OK);
  EXPECT_EQ(engine_->Init(&owner_), E_FAIL);
  EXPECT_EQ(engine_->GetState(), kEngineInitFailed);
  // A later Init fails again: the load is not retried.
  ASSERT_EQ(engine_->SetOption(u"zor.rho.engpath", EngineFolder().c_str()), S_OK);
  EXPECT_EQ(engine_->Init(&owner_), E_FAIL);
  RhoTestItem* t = NewItem(u"t.exe", "RHO-TROJAN:Trojan.A", 10);
  // Starts at a non-zero value so that the 0 read below proves AddItem writes the count even when
  // it cannot scan.
  DWORD pending = 7;
  EXPECT_EQ(engine_->AddItem(&t->item, &pending), 1);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(t->item.Kept(kEngineIdRho), nullptr);
  EXPECT_EQ(t->info.GetSecLevel(), 10);
}

TEST_F(LocalScannerTest, AddItemWritesTheRecordOfTheTable) {
  Init();
  struct Case {
    const char* name;
    std::string content;
    LONG levelBefore;
    // True places the content in a package entry, which is scanned as a stream instead of a file
    // on disk.
    bool member;
    // Flags and kind are set independently: an infector inside an archive keeps kind 2 but gets
    // 0x101, the flags of a trojan, instead of 0x2001.
    DWORD flags, code, kind, level;
    // The text follows the flags, not the kind, so the archived infector carries the trojan
    // description.
    const char16_t* textStart;
    // 0x4 is set for an infector, or when the name contains "VirusOrg." in exactly that case or
    // "LPK" in any case. The lower-case virusorg. row therefore expects 0.
    DWORD extraFlags;
    const char16_t* threatName;
  };
  // The code comes from the level the item had before the scan: 69 gives 2031, 70 gives 2000, and
  // the unjudged -1 counts as below. The detection then sets the level to 70 in every row, even
  // lowering the one that began at 100. Writing the level before choosing the code would turn the
  // 69 row into 2000.
  const Case cases[] = {
      {"trojan, unjudged", "RHO-TROJAN:Trojan.Win32.Agent", -1, false, 0x101, 2031, 1, 100, kTrojanTextStart, 0,
       u"Trojan.Win32.Agent"},
      {"infector at level 69", "RHO-INFECTOR:Virus.Win32.Sality", 69, false, 0x2001, 2031, 2, 90, kInfectorTextStart,
       0x4, u"Virus.Win32.Sality"},
      {"infector at level 70", "RHO-INFECTOR:Virus.Win32.Sality", 70, false, 0x2001, 2000, 2, 90, kInfectorTextStart,
       0x4, u"Virus.Win32.Sality"},
      {"trojan at level 100", "RHO-TROJAN:Trojan.B", 100, false, 0x101, 2000, 1, 100, kTrojanTextStart, 0,
       u"Trojan.B"},
      {"infector inside an archive", "RHO-INFECTOR:Virus.Packed", 0, true, 0x101, 2031, 2, 90, kTrojanTextStart, 0x4,
       u"Virus.Packed"},
      {"VirusOrg. name", "RHO-TROJAN:VirusOrg.Win32.Parite", 20, false, 0x101, 2031, 1, 100, kTrojanTextStart, 0x4,
       u"VirusOrg.Win32.Parite"},
      {"LPK in any case", "RHO-TROJAN:Trojan.LpK.Hijack", 20, false, 0x101, 2031, 1, 100, kTrojanTextStart, 0x4,
       u"Trojan.LpK.Hijack"},
      {"virusorg. in lower case", "RHO-TROJAN:virusorg.Thing", 20, false, 0x101, 2031, 1, 100, kTrojanTextStart, 0,
       u"virusorg.Thing"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest argument is 0, which keeps the verdict out of the cache, so each row is answered
    // by a scan of its own content.
    RhoTestItem* t = NewItem(u"a" + std::u16string(1, static_cast<char16_t>(u'a' + index++)) + u".exe", c.content.c_str(),
                             c.levelBefore, 0, c.member);
    DWORD pending = 5;
    EXPECT_EQ(engine_->AddItem(&t->item, &pending), S_OK);
    EXPECT_EQ(pending, 0u);
    const RhoKeptRecord* kept = t->item.Kept(kEngineIdRho);
    // A fatal check, because the reference taken next would otherwise be formed from a null
    // pointer.
    ASSERT_NE(kept, nullptr);
    const EngineResultRecord& r = kept->numbers;
    EXPECT_EQ(r.size, sizeof(EngineResultRecord));
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.threatId, c.code);
    EXPECT_EQ(r.threatKind, c.kind);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.extraFlags, c.extraFlags);
    EXPECT_EQ(kept->threatName, c.threatName);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // description begins with the expected text.
    EXPECT_EQ(kept->description.rfind(c.textStart, 0), 0u);
    // AddItem sets 70 for a detection, while the batch path sets 77.
    EXPECT_EQ(t->info.GetSecLevel(), 70);
    EXPECT_EQ(t->info.GetUploadFlag(), 0u);
    EXPECT_TRUE(t->item.IntProperty(kItemPropRhoKind).has_value());
  }
  EXPECT_EQ(engine_->GetState(), kEngineReady);
}

TEST_F(LocalScannerTest, CleanOrUnusableItemsAnswerOneWithoutRecord) {
  RhoTestItem* clean = NewItem(u"clean.exe", "MZ clean", 30);
  DWORD pending = 3;
  // No owner yet.
  EXPECT_EQ(engine_->AddItem(&clean->item, &pending), 1);
  EXPECT_EQ(pending, 0u);
  Init();
  EXPECT_EQ(engine_->AddItem(&clean->item, &pending), 1);
  EXPECT_EQ(clean->item.Kept(kEngineIdRho), nullptr);
  EXPECT_EQ(clean->info.GetSecLevel(), 30);
  // A clean result leaves the upload mark alone; a detection would have set it to 0.
  EXPECT_EQ(clean->info.GetUploadFlag(), 0x10001u);
  RhoItem noInfo;
  EXPECT_EQ(engine_->AddItem(&noInfo, &pending), 1);
  // The count pointer may be null as well, so it must be tested before it is written.
  EXPECT_EQ(engine_->AddItem(nullptr, nullptr), 1);
}

TEST_F(LocalScannerTest, VerdictCacheLastsForOneScan) {
  Init();
  // Two files share digest 0x11. The second gets its record from the cached verdict, so the
  // scanner is called once for both.
  RhoTestItem* first = NewItem(u"c1.exe", "RHO-TROJAN:Trojan.Once", -1, 0x11);
  RhoTestItem* second = NewItem(u"c2.exe", "RHO-TROJAN:Trojan.Once", -1, 0x11);
  DWORD pending = 0;
  EXPECT_EQ(engine_->AddItem(&first->item, &pending), S_OK);
  EXPECT_EQ(engine_->AddItem(&second->item, &pending), S_OK);
  EXPECT_EQ(RhoiCalls("ScanW"), 1u);
  EXPECT_EQ(second->item.Kept(kEngineIdRho)->threatName, u"Trojan.Once");
  // The next scan starts with an empty cache.
  EXPECT_EQ(engine_->Reset(&owner_), S_OK);
  EXPECT_EQ(engine_->Scanner().CacheSize(), 0u);
  // This works without another Init: Reset empties the cache but leaves the scanner loaded.
  EXPECT_EQ(engine_->AddItem(&second->item, &pending), S_OK);
  EXPECT_EQ(RhoiCalls("ScanW"), 2u);
}

TEST_F(LocalScannerTest, CancelDuringAScanOutlastsItsEnd) {
  Init();
  // The item is a package entry because its content hook runs while the scan is reading, which
  // lets the test act in the middle of AddItem.
  RhoTestItem* t = NewItem(u"x.exe", "RHO-TROJAN:Trojan.A", -1, 0, true);
  t->package.onContent = [this] {
    EXPECT_EQ(engine_->GetState(), kEngineWorking);
    // Cancel answers the state it has just set.
    EXPECT_EQ(engine_->Cancel(0), kEngineCancelled);
  };
  DWORD pending = 0;
  // The scan under way is not broken off: it still finishes and reports the detection.
  EXPECT_EQ(engine_->AddItem(&t->item, &pending), S_OK);
  // The end of the scan may move the state back to ready only if nobody cancelled meanwhile; an
  // unconditional write would lose the cancellation.
  EXPECT_EQ(engine_->GetState(), kEngineCancelled);
  // The next scan is new work: it starts and ends the engine's work again.
  t->package.onContent = nullptr;
  EXPECT_EQ(engine_->AddItem(&t->item, &pending), S_OK);
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  EXPECT_EQ(engine_->Notify(kNotifyDropPending), S_OK);
  EXPECT_EQ(engine_->Reserved13(0), S_OK);
}

TEST_F(LocalScannerTest, UninitClosesTheScannerAndKeepsTheState) {
  Init();
  EXPECT_EQ(engine_->Uninit(), S_OK);
  EXPECT_EQ(OpenScanners(), 0u);
  // The state does not tell whether a scanner is open. After Uninit it still reads ready, yet the
  // AddItem below answers 1.
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  RhoTestItem* t = NewItem(u"u.exe", "RHO-TROJAN:Trojan.A");
  DWORD pending = 0;
  EXPECT_EQ(engine_->AddItem(&t->item, &pending), 1);
}

TEST_F(LocalScannerTest, ScansAsTheLoggedOnUserAndRevertsAfterwards) {
  Init();
  HANDLE token = nullptr;
  // Duplicate access is asked for along with query because Windows needs both to impersonate from
  // a primary token.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token));
  owner_.token = reinterpret_cast<ULONG_PTR>(token);
  RhoTestItem* asUser = NewItem(u"user.exe", "RHO-TROJAN:Trojan.A");
  asUser->item.SetBool(kItemPropAsLoggedOnUser, true);
  RhoTestItem* plain = NewItem(u"plain.exe", "RHO-TROJAN:Trojan.A");
  DWORD pending = 0;
  // The count covers earlier impersonations too, so the test compares against this starting value.
  const unsigned long long before = winsim::test::ImpersonationCount();
  EXPECT_EQ(engine_->AddItem(&plain->item, &pending), S_OK);
  EXPECT_EQ(winsim::test::ImpersonationCount(), before);
  EXPECT_EQ(engine_->AddItem(&asUser->item, &pending), S_OK);
  EXPECT_EQ(winsim::test::ImpersonationCount(), before + 1);
  // Zero means the thread runs under its own identity again; a missed revert would leave all its
  // later work running as the user.
  EXPECT_EQ(winsim::test::ImpersonatedProcessOfThisThread(), 0u);
  // Without a token nothing is impersonated.
  owner_.token = 0;
  EXPECT_EQ(engine_->AddItem(&asUser->item, &pending), S_OK);
  EXPECT_EQ(winsim::test::ImpersonationCount(), before + 1);
  // Closed only after owner_.token was cleared, so the owner never offers a closed handle to the
  // engine.
  CloseHandle(token);
}

// The machine is a 64-bit Windows running this 32-bit process: System32 names reach SysWOW64
// unless redirection is turned off for the scan.
TEST_F(LocalScannerTest, ScansPastRedirectionWhenTheItemAsks) {
  LoadAccessLibraryOnce();
  // Written by its host location, so the file lands in the real System32. Opened by its Windows
  // name with redirection on, the path leads to SysWOW64, where there is no such file.
  WriteHostFile("drive_c/Windows/System32/zornative.exe", "RHO-TROJAN:Trojan.Native");
  Init();
  RhoFileInfo info;
  info.SetPath(u"C:\\Windows\\System32\\zornative.exe");
  // The digest must not be zero. A zero digest is never cached, and the empty-cache check below
  // would then hold whatever the engine did.
  info.SetMd5(0x70);
  RhoItem item;
  item.fileInfo = &info;
  DWORD pending = 0;
  // Redirected, the file is not there: clean now, and not remembered as clean.
  EXPECT_EQ(engine_->AddItem(&item, &pending), 1);
  EXPECT_EQ(engine_->Scanner().CacheSize(), 0u);
  item.SetBool(kItemPropNoRedirection, true);
  EXPECT_EQ(engine_->AddItem(&item, &pending), S_OK);
  ASSERT_NE(item.Kept(kEngineIdRho), nullptr);
  EXPECT_EQ(item.Kept(kEngineIdRho)->threatName, u"Trojan.Native");
  // Redirection has to be back on after the scan, or later System32 accesses would reach the
  // native folder.
  EXPECT_TRUE(winsim::IsFsRedirectionActive());
}

TEST_F(LocalScannerTest, BatchScansFlaggedItemsAndReportsEveryItem) {
  Init();
  RhoTestItem* flagged = NewItem(u"b1.exe", "RHO-INFECTOR:Virus.Batch", 69);
  // This mark selects a file on disk for the batch scan. A package entry is selected by its
  // package's flagged value instead, as for b3.exe.
  flagged->info.executableMark = 1;
  RhoTestItem* unflagged = NewItem(u"b2.exe", "RHO-TROJAN:Trojan.Skipped", 10);
  RhoTestItem* packed = NewItem(u"b3.exe", "RHO-TROJAN:Trojan.Packed", 75, 0, true);
  packed->package.flagged = true;
  RhoTestItem* packedUnflagged = NewItem(u"b4.exe", "RHO-TROJAN:Trojan.Packed", 10, 0, true);
  IDSScanResultItem* batch[] = {&flagged->item, &unflagged->item, &packed->item, &packedUnflagged->item};
  for (IDSScanResultItem* item : batch) item->AddRef();  // the references the batch hands over

  // A single detection in the batch is enough for S_OK; a batch without one answers 1.
  EXPECT_EQ(engine_->ProcessBatch(0, batch, 4), S_OK);

  const RhoKeptRecord* infector = flagged->item.Kept(kEngineIdRho);
  ASSERT_NE(infector, nullptr);
  EXPECT_EQ(infector->numbers.flags, 0x2001u);
  EXPECT_EQ(infector->numbers.threatId, 2031u);
  EXPECT_EQ(infector->numbers.threatKind, 1u);  // batch records name every detection a trojan
  EXPECT_EQ(infector->numbers.level, 100u);
  // AddItem would give an infector 0x4 here, but batch records leave the extra flags at 0.
  EXPECT_EQ(infector->numbers.extraFlags, 0u);
  // The description still follows flags 0x2001, so it is the infector text although the kind says
  // trojan.
  EXPECT_EQ(infector->description.rfind(kInfectorTextStart, 0), 0u);
  EXPECT_EQ(flagged->info.GetSecLevel(), 77);
  EXPECT_EQ(flagged->info.GetUploadFlag(), 0u);

  const RhoKeptRecord* member = packed->item.Kept(kEngineIdRho);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->numbers.flags, 0x101u);
  // The level before was 75, at or above 70, hence 2000; the infector above came in at 69 and got
  // 2031. Both levels end at 77.
  EXPECT_EQ(member->numbers.threatId, 2000u);
  EXPECT_EQ(packed->info.GetSecLevel(), 77);

  // The content would be detected if scanned; without its mark the item gets no record and keeps
  // its level.
  EXPECT_EQ(unflagged->item.Kept(kEngineIdRho), nullptr);
  EXPECT_EQ(unflagged->info.GetSecLevel(), 10);
  EXPECT_EQ(packedUnflagged->item.Kept(kEngineIdRho), nullptr);

  // Skipped items are reported too, and in batch order, so the owner can account for everything it
  // handed in.
  ASSERT_EQ(owner_.doneItems.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(owner_.doneItems[i].first, kEngineIdRho);
    EXPECT_EQ(owner_.doneItems[i].second, batch[i]);
  }
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  // The engine's own extra reference per item is given back; the batch's went to the owner.
  for (IDSScanResultItem* item : batch) EXPECT_EQ(item->Release(), 1u);
}

TEST_F(LocalScannerTest, BatchWithoutDetectionAnswersOne) {
  IDSScanResultItem* none[] = {nullptr};
  EXPECT_EQ(engine_->ProcessBatch(0, none, 1), 1);  // no owner
  Init();
  RhoTestItem* clean = NewItem(u"n.exe", "MZ clean");
  clean->info.executableMark = 1;
  IDSScanResultItem* batch[] = {&clean->item};
  EXPECT_EQ(engine_->ProcessBatch(0, batch, 1), 1);
  // The clean item is still reported as done. The null array and the zero count below add nothing
  // to the list.
  EXPECT_EQ(owner_.doneItems.size(), 1u);
  EXPECT_EQ(engine_->ProcessBatch(0, nullptr, 1), 1);
  EXPECT_EQ(engine_->ProcessBatch(0, batch, 0), 1);
  EXPECT_EQ(owner_.doneItems.size(), 1u);
}

TEST_F(LocalScannerTest, ConcurrentScansShareOneCacheAndScanEachDigestOnce) {
  Init();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 12;
  // Four threads with 12 items each make 48 scans over six digests, so each digest comes up eight
  // times. The digest bytes are 1, 17, 33, 49, 65 and 81; none is zero, since a zero digest would
  // bypass the cache.
  constexpr int kDigests = 6;
  // All items are made before the threads start, so only AddItem runs concurrently.
  std::vector<std::vector<RhoTestItem*>> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::u16string name = u"m" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                                  std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".exe";
      // Clean files: the verdicts go through the shared cache without records.
      work[t].push_back(NewItem(name, "MZ clean", -1, static_cast<BYTE>(1 + (i % kDigests) * 16)));
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> clean{0};
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while threads run. The list and
    // the counter are captured by reference and stay alive until the joins below.
    threads.emplace_back([this, &work, &clean, t] {
      for (RhoTestItem* item : work[t]) {
        DWORD pending = 0;
        if (engine_->AddItem(&item->item, &pending) == 1) ++clean;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clean.load(), kThreads * kPerThread);
  // Scans are serialised with the cache look-up, so each digest reached the scanner once.
  EXPECT_EQ(RhoiCalls("ScanW"), static_cast<unsigned>(kDigests));
  EXPECT_EQ(engine_->Scanner().CacheSize(), static_cast<std::size_t>(kDigests));
  // The state must return to ready once the last of the overlapping scans has ended.
  EXPECT_EQ(engine_->GetState(), kEngineReady);
}

// Remembers each call so that the test can compare paths and flags in order. The path is copied
// into an owned string, and a null path is stored as an empty one.
class RecordingSink final : public IItemReportSink {
 public:
  HRESULT Report(LPCWSTR path, DWORD flag) override {
    paths.emplace_back(path != nullptr ? path : u"");
    flags.push_back(flag);
    return answer;
  }
  // An unusual value, so that a result passed through from the sink cannot be mistaken for one the
  // engine made itself.
  HRESULT answer = 0x1234;
  std::vector<std::u16string> paths;
  std::vector<DWORD> flags;
};

TEST_F(LocalScannerTest, ReportItemHandsThePathAndTheSnapshotMark) {
  RhoTestItem* t = NewItem(u"r.exe", "MZ");
  // This value is handed on only while snapshotFlag is set: the first report passes 0, the second
  // 0x55.
  t->info.value68 = 0x55;
  RecordingSink sink;
  EXPECT_EQ(engine_->ReportItem(&t->item, &sink), 0x1234);
  t->info.snapshotFlag = 1;
  EXPECT_EQ(engine_->ReportItem(&t->item, &sink), 0x1234);
  EXPECT_EQ(sink.paths, (std::vector<std::u16string>{u"C:\\r.exe", u"C:\\r.exe"}));
  EXPECT_EQ(sink.flags, (std::vector<DWORD>{0, 0x55}));
  EXPECT_EQ(engine_->ReportItem(nullptr, &sink), E_INVALIDARG);
  EXPECT_EQ(engine_->ReportItem(&t->item, nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace pellan3::testing
