// The RHO scanner binding against the RHOI.dll and nagscan.dll stand-ins: loading once with the
// retry without access library, the scan verdicts, the verdict cache by MD5 (never for streams,
// zero digests or files that were not there), the repair passes with their cap and rescans, and
// the pop-up software removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/NagScanEngine.h"
#include "engines/PopupEngineClient.h"
#include "engines/RhoScanner.h"
#include "engines/rho_test_doubles.h"

namespace pellan3::testing {
namespace {

// A CRhoScanner is loaded and then driven through ScanFile, ScanItem and Repair, with marker text
// in the files deciding what the scanner library reports. Load has to come first, because its
// result is remembered and decides whether the later calls can work. ScanItem adds the digest
// cache and the item properties on top of a plain scan, while Repair scans, runs its passes and
// may end with the pop-up removal. The library call counters show which path was taken. The last
// two fixtures call the two pop-up removals directly, without a scanner.
class RhoScannerTest : public RhoMachineTest {
 protected:
  // Answers 1 when a scanner was made and 0 when not, on the first call as on later ones.
  DWORD Load() { return scanner_.Load(EngineFolder().c_str(), SupportFolder().c_str()); }

  CRhoScanner scanner_;
};

TEST_F(RhoScannerTest, LoadsOnceAndGivesTheScannerTheAccessLibrary) {
  ASSERT_EQ(Load(), 1u);
  EXPECT_TRUE(scanner_.HasScanner());
  EXPECT_EQ(OpenScanners(), 1u);
  char16_t path[300] = {};
  // Asks the library which access library path its latest creation received, since CRhoScanner
  // itself is not asked here.
  Control<RhoiStandinLastCreatePathFunction>(rhoi_, kRhoiStandinLastCreatePath)(path, 300);
  EXPECT_EQ(std::u16string(path), SupportFolder() + u"fsapi.dll");
  // A later call answers the remembered result without a second scanner.
  EXPECT_EQ(scanner_.Load(u"C:\\elsewhere\\", u"C:\\elsewhere\\"), 1u);
  EXPECT_EQ(RhoiCalls("CreateScannerEx"), 1u);
  EXPECT_EQ(OpenScanners(), 1u);
}

TEST_F(RhoScannerTest, RetriesWithoutAccessLibraryWhenTheFirstCreationFails) {
  // Makes only the creation that is given an access library path fail, so the second attempt,
  // without one, succeeds.
  SetRhoi("createwithpath", "0");
  ASSERT_EQ(Load(), 1u);
  EXPECT_EQ(RhoiCalls("CreateScannerEx"), 2u);
  // With no buffer passed, only the returned length counts: 0 shows that the last creation got no
  // path.
  EXPECT_EQ(Control<RhoiStandinLastCreatePathFunction>(rhoi_, kRhoiStandinLastCreatePath)(nullptr, 0), 0u);
}

TEST_F(RhoScannerTest, FolderWithoutTrailingSeparatorStillNamesTheLibrary) {
  // Load has to add the separator itself, or the folder name and the file name would run together.
  ASSERT_EQ(scanner_.Load(kRhoFolder, kDeepscanFolder), 1u);
  char16_t path[300] = {};
  Control<RhoiStandinLastCreatePathFunction>(rhoi_, kRhoiStandinLastCreatePath)(path, 300);
  EXPECT_EQ(std::u16string(path), SupportFolder() + u"fsapi.dll");
}

TEST_F(RhoScannerTest, FailedLoadIsRememberedAndEveryScanAnswersNoScanner) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::u16string engineFolder;
  };
  // More than 300 characters, beyond the 260 of MAX_PATH, so the library path cannot be built in a
  // buffer of that size.
  const std::u16string tooLong = u"C:\\" + std::u16string(300, u'a') + u"\\";
  // The three hidden exports are each required: lacking any one of them makes the whole load fail.
  // ScanIStream is different, and a load without it succeeds.
  const std::vector<Case> cases = {
      {"no scanner made", [] { SetRhoi("create", "0"); }, EngineFolder()},
      {"library missing", [] {}, u"C:\\NoSuchFolder\\"},
      {"folder too long", [] {}, tooLong},
      {"CreateScannerEx missing", [] { winsim::test::SetModuleEntryHidden("RHOI.dll", "CreateScannerEx", true); }, EngineFolder()},
      {"CloseScanner missing", [] { winsim::test::SetModuleEntryHidden("RHOI.dll", "CloseScanner", true); }, EngineFolder()},
      {"ScanW missing", [] { winsim::test::SetModuleEntryHidden("RHOI.dll", "ScanW", true); }, EngineFolder()},
  };
  const std::u16string file = PutFile(u"C:\\t.exe", "RHO-TROJAN:Trojan.A");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hidden entries and library settings outlive a case, so both are restored before the next one
    // is arranged.
    winsim::test::ClearHiddenModules();
    SetRhoi("create", "1");
    c.arrange();
    // A new object for each case, because a remembered failure would decide all the cases after
    // it.
    CRhoScanner scanner;
    EXPECT_EQ(scanner.Load(c.engineFolder.c_str(), SupportFolder().c_str()), 0u);
    SetRhoi("create", "1");
    winsim::test::ClearHiddenModules();
    // Everything is in order again by now, so this 0 can only be the remembered failure.
    EXPECT_EQ(scanner.Load(EngineFolder().c_str(), SupportFolder().c_str()), 0u);
    RhoScanResult block{};
    EXPECT_EQ(scanner.ScanFile(file.c_str(), &block), kRhoVerdictNoScanner);
    EXPECT_EQ(scanner.Repair(file.c_str(), false, true), kRhoRepairRefused);
  }
  EXPECT_EQ(RhoiCalls("ScanW"), 0u);
  // Also covers the load that lacks CloseScanner: it must not leave behind a scanner it could
  // never close.
  EXPECT_EQ(OpenScanners(), 0u);
}

TEST_F(RhoScannerTest, DestructionClosesTheScanner) {
  {
    // The inner block ends the scanner's life before the counters are read.
    CRhoScanner scanner;
    ASSERT_EQ(scanner.Load(EngineFolder().c_str(), SupportFolder().c_str()), 1u);
    EXPECT_EQ(OpenScanners(), 1u);
  }
  EXPECT_EQ(OpenScanners(), 0u);
  EXPECT_EQ(RhoiCalls("CloseScanner"), 1u);
}

TEST_F(RhoScannerTest, FileVerdictsFollowTheBlock) {
  ASSERT_EQ(Load(), 1u);
  struct Case {
    const char* content;  // null: no file
    int verdict;
    DWORD kind;
    DWORD firstValue;
    const char* name;
  };
  // The verdict follows the kind, while the block keeps the details: kind 7 is judged clean, yet
  // its kind and name stay readable. In the failing row the trojan marker has no effect, because a
  // failed scan reports neither kind nor name.
  const Case cases[] = {
      {"MZ RHO-TROJAN:Trojan.Win32.Agent", kRhoVerdictTrojan, kRhoKindTrojan, 0, "Trojan.Win32.Agent"},
      {"RHO-INFECTOR:Virus.Win32.Sality RHO-VALUE:42", kRhoVerdictInfector, kRhoKindFileInfector, 42,
       "Virus.Win32.Sality"},
      {"RHO-DETECT:7:Adware.Pop", kRhoVerdictClean, 7, 0, "Adware.Pop"},
      {"MZ plain program", kRhoVerdictClean, 0, 0, ""},
      {"RHO-SCANFAIL RHO-TROJAN:Trojan.A", kRhoVerdictScanFailed, 0, 0, ""},
      {nullptr, kRhoVerdictClean, 0, 0, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content != nullptr ? c.content : "no file");
    const std::u16string path = u"C:\\v" + std::u16string(1, static_cast<char16_t>(u'0' + index++)) + u".exe";
    if (c.content != nullptr) PutFile(path, c.content);
    const unsigned before = RhoiCalls("ScanW");
    RhoScanResult block{};
    // A non-zero start, so that the missing-file row can show the block is cleared before the file
    // is looked for.
    block.state = 9;
    EXPECT_EQ(scanner_.ScanFile(path.c_str(), &block), c.verdict);
    EXPECT_EQ(block.kind, c.kind);
    EXPECT_EQ(block.firstValue, c.firstValue);
    EXPECT_STREQ(block.threatName, c.name);
    // For a missing file the library is not called at all; the clean verdict comes from the
    // binding itself.
    EXPECT_EQ(RhoiCalls("ScanW") - before, c.content != nullptr ? 1u : 0u);
    if (c.content == nullptr) {
      EXPECT_EQ(block.state, 0);  // zeroed even when nothing was scanned
    }
  }
  RhoScanResult block{};
  // A null path or block gives the same code as an absent library entry, even though a scanner is
  // loaded.
  EXPECT_EQ(scanner_.ScanFile(nullptr, &block), kRhoVerdictNoEntry);
  EXPECT_EQ(scanner_.ScanFile(u"C:\\v0.exe", nullptr), kRhoVerdictNoEntry);
}

TEST_F(RhoScannerTest, StreamScanNeedsItsOptionalEntry) {
  // Load still succeeds without this entry; only scans of package entries depend on it.
  winsim::test::SetModuleEntryHidden("RHOI.dll", "ScanIStream", true);
  ASSERT_EQ(Load(), 1u);
  RhoTestItem* member = NewItem(u"member.exe", "RHO-TROJAN:Trojan.B", -1, 3, true);
  std::u16string name;
  EXPECT_EQ(scanner_.ScanItem(&member->item, &name), kRhoVerdictNoEntry);
  EXPECT_TRUE(name.empty());
  // No kind is written to the item when no scan took place.
  EXPECT_FALSE(member->item.IntProperty(kItemPropRhoKind).has_value());
}

TEST_F(RhoScannerTest, SameDigestIsAnsweredFromTheCacheWithoutTheScanner) {
  ASSERT_EQ(Load(), 1u);
  RhoTestItem* first = NewItem(u"a.exe", "RHO-TROJAN:Trojan.Cached RHO-VALUE:5", -1, 0x10);
  // Same digest, another file the scanner would call clean: the cache decides.
  RhoTestItem* second = NewItem(u"b.exe", "MZ clean", -1, 0x10);
  std::u16string name1, name2;
  EXPECT_EQ(scanner_.ScanItem(&first->item, &name1), kRhoVerdictTrojan);
  EXPECT_EQ(scanner_.ScanItem(&second->item, &name2), kRhoVerdictTrojan);
  EXPECT_EQ(name1, u"Trojan.Cached");
  EXPECT_EQ(name2, u"Trojan.Cached");
  EXPECT_EQ(RhoiCalls("ScanW"), 1u);
  EXPECT_EQ(scanner_.CacheSize(), 1u);
  // A cached answer must fill in the same properties as a scan. The second file contains no
  // RHO-VALUE, so its 5 can only come from the cached verdict.
  for (RhoItem* item : {&first->item, &second->item}) {
    EXPECT_EQ(item->IntProperty(kItemPropRhoFirstValue), 5);
    EXPECT_EQ(item->IntProperty(kItemPropRhoKind), static_cast<LONG>(kRhoKindTrojan));
  }
  // A clean verdict is cached too, and ClearCache forgets everything.
  RhoTestItem* clean = NewItem(u"c.exe", "MZ clean", -1, 0x20);
  // A clean verdict leaves the caller's name as it was, so callers must not read the name without
  // checking the verdict.
  std::u16string untouched = u"kept";
  EXPECT_EQ(scanner_.ScanItem(&clean->item, &untouched), kRhoVerdictClean);
  EXPECT_EQ(untouched, u"kept");
  EXPECT_EQ(scanner_.CacheSize(), 2u);
  scanner_.ClearCache();
  EXPECT_EQ(scanner_.CacheSize(), 0u);
  EXPECT_EQ(scanner_.ScanItem(&second->item, &name2), kRhoVerdictClean);
  // The three scans are a.exe, c.exe and, once the cache was cleared, b.exe. That last one is now
  // judged by its own content and turns from trojan to clean.
  EXPECT_EQ(RhoiCalls("ScanW"), 3u);
}

TEST_F(RhoScannerTest, ZeroDigestIsAlwaysScannedAndNeverCached) {
  ASSERT_EQ(Load(), 1u);
  RhoTestItem* item = NewItem(u"z.exe", "RHO-INFECTOR:Virus.Zero", -1, 0);
  // The second round would be answered without a scan if a zero digest were cached; unrelated
  // files without a digest would then share one verdict.
  for (int i = 0; i < 2; ++i) {
    std::u16string name;
    EXPECT_EQ(scanner_.ScanItem(&item->item, &name), kRhoVerdictInfector);
    EXPECT_EQ(name, u"Virus.Zero");
  }
  EXPECT_EQ(RhoiCalls("ScanW"), 2u);
  EXPECT_EQ(scanner_.CacheSize(), 0u);
}

TEST_F(RhoScannerTest, PackageEntryIsScannedAsAStreamAndNeverCached) {
  ASSERT_EQ(Load(), 1u);
  // The digest 0x30 is not zero, so it is the stream source alone that keeps this verdict out of
  // the cache.
  RhoTestItem* member = NewItem(u"member.exe", "RHO-TROJAN:Trojan.InZip RHO-VALUE:9", -1, 0x30, true);
  std::u16string name;
  EXPECT_EQ(scanner_.ScanItem(&member->item, &name), kRhoVerdictTrojan);
  EXPECT_EQ(scanner_.ScanItem(&member->item, &name), kRhoVerdictTrojan);
  EXPECT_EQ(name, u"Trojan.InZip");
  EXPECT_EQ(member->item.IntProperty(kItemPropRhoFirstValue), 9);
  EXPECT_EQ(RhoiCalls("ScanIStream"), 2u);
  EXPECT_EQ(RhoiCalls("ScanW"), 0u);
  EXPECT_EQ(scanner_.CacheSize(), 0u);
  // Counts of 1 show that two scans gave back every reference they took on the package and its
  // entry.
  EXPECT_EQ(member->package.References(), 1u);
  EXPECT_EQ(member->enumItem.References(), 1u);
}

TEST_F(RhoScannerTest, VanishedFileIsReportedCleanButNotCached) {
  ASSERT_EQ(Load(), 1u);
  // Null content means that no file is written, while the item still carries a usable digest.
  RhoTestItem* item = NewItem(u"gone.exe", nullptr, -1, 0x40);
  std::u16string name;
  EXPECT_EQ(scanner_.ScanItem(&item->item, &name), kRhoVerdictClean);
  EXPECT_EQ(scanner_.CacheSize(), 0u);
  EXPECT_EQ(RhoiCalls("ScanW"), 0u);
  // The file is back: its verdict is the scanner's, not a remembered "clean".
  PutFile(u"C:\\gone.exe", "RHO-TROJAN:Trojan.Back");
  EXPECT_EQ(scanner_.ScanItem(&item->item, &name), kRhoVerdictTrojan);
  EXPECT_EQ(name, u"Trojan.Back");
  // The same digest is cached this time, because the file was really scanned.
  EXPECT_EQ(scanner_.CacheSize(), 1u);
}

TEST_F(RhoScannerTest, FailedScansAreNotCachedAndLeaveTheItemAlone) {
  ASSERT_EQ(Load(), 1u);
  RhoTestItem* item = NewItem(u"f.exe", "RHO-SCANFAIL", -1, 0x50);
  std::u16string name;
  EXPECT_EQ(scanner_.ScanItem(&item->item, &name), kRhoVerdictScanFailed);
  EXPECT_EQ(scanner_.CacheSize(), 0u);
  // Properties are written only after a successful scan, so a failure leaves no half-filled item.
  EXPECT_TRUE(item->item.properties.empty());
}

TEST_F(RhoScannerTest, ItemWithoutRecordIsCleanWithoutScanning) {
  ASSERT_EQ(Load(), 1u);
  RhoTestItem* noDeep = NewItem(u"n.exe", "RHO-TROJAN:Trojan.A", -1, 0x60);
  // With this set, the item is answered clean without a scan, although its content carries a
  // trojan marker.
  noDeep->info.withoutDeep = true;
  RhoItem noInfo;
  std::u16string name;
  EXPECT_EQ(scanner_.ScanItem(&noDeep->item, &name), kRhoVerdictClean);
  EXPECT_EQ(scanner_.ScanItem(&noInfo, &name), kRhoVerdictClean);
  EXPECT_EQ(scanner_.ScanItem(nullptr, &name), kRhoVerdictClean);
  EXPECT_EQ(RhoiCalls("ScanW"), 0u);
  // The early return must also give back any reference taken on the file information.
  EXPECT_EQ(noDeep->info.References(), 1u);
}

TEST_F(RhoScannerTest, RepairRunsPassesUntilTheScannerIsDone) {
  ASSERT_EQ(Load(), 1u);
  struct Case {
    const char* name;
    const char* content;
    bool rescan;
    // A positive value is the number of passes run. The two named codes are not positive, which is
    // what the check for a cleaned file below relies on.
    int result;
    unsigned repairCalls;
    bool popup;
  };
  // Three layers give three repair calls and a result of 3, with or without rescans, since each
  // rescan still finds the infection until the last layer is gone. A trojan is refused, while an
  // unknown kind such as 9 counts as not infected. The pop-up step is left out when a rescan ends
  // the repair and when no pass was run.
  const Case cases[] = {
      {"one layer", "RHO-INFECTOR:Virus.A", false, 1, 1, true},
      {"three layers", "RHO-INFECTOR:Virus.A RHO-LAYERS:3", false, 3, 3, true},
      {"three layers with rescans", "RHO-INFECTOR:Virus.A RHO-LAYERS:3", true, 3, 3, true},
      // Clean after the first pass although the scanner asks for another: the rescan ends it.
      {"clean after a pass, rescan", "RHO-INFECTOR:Virus.A RHO-RECHECK", true, 1, 1, false},
      {"clean after a pass, no rescan", "RHO-INFECTOR:Virus.A RHO-RECHECK", false, 2, 2, true},
      {"trojan", "RHO-TROJAN:Trojan.A", false, kRhoRepairRefused, 0, false},
      {"unknown kind", "RHO-DETECT:9:Thing", false, kRhoRepairNotInfected, 0, false},
      {"clean", "MZ clean", false, kRhoRepairNotInfected, 0, false},
      {"scan fails", "RHO-SCANFAIL", false, kRhoRepairRefused, 0, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = PutFile(u"C:\\r" + std::u16string(1, static_cast<char16_t>(u'a' + index++)) + u".exe", c.content);
    const unsigned repairsBefore = RhoiCalls("ScanW.repair");
    const unsigned popupsBefore = NagCalls("Remove");
    // The last argument allows the pop-up step; the pass limit test passes false and expects no
    // remover to be made.
    EXPECT_EQ(scanner_.Repair(path.c_str(), c.rescan, true), c.result);
    EXPECT_EQ(RhoiCalls("ScanW.repair") - repairsBefore, c.repairCalls);
    EXPECT_EQ(NagCalls("Remove") - popupsBefore, c.popup ? 1u : 0u);
    if (c.result > 0) {
      EXPECT_NE(FileBytes(path).find("RHO-CLEANED"), std::string::npos);
      if (c.popup) {
        EXPECT_EQ(LastRemovePath(), path);
      }
    }
  }
  EXPECT_EQ(LiveRemovers(), 0u);
}

TEST_F(RhoScannerTest, RepairThatNeverEndsStopsAtThePassLimit) {
  ASSERT_EQ(Load(), 1u);
  // RHO-STUBBORN asks for another pass every time, so only the limit ends the loop. The result
  // then equals the limit, and the caller gets no separate error code.
  const std::u16string path = PutFile(u"C:\\stubborn.exe", "RHO-INFECTOR:Virus.Loop RHO-STUBBORN");
  EXPECT_EQ(scanner_.Repair(path.c_str(), false, false), static_cast<int>(kRhoRepairPassLimit));
  EXPECT_EQ(RhoiCalls("ScanW.repair"), kRhoRepairPassLimit);
  EXPECT_EQ(NagCalls("CreateZorObject"), 0u);
}

TEST_F(RhoScannerTest, RefusedRepairCallEndsWithoutPasses) {
  ASSERT_EQ(Load(), 1u);
  SetRhoi("repair", "0");
  const std::u16string path = PutFile(u"C:\\ro.exe", "RHO-INFECTOR:Virus.A");
  EXPECT_EQ(scanner_.Repair(path.c_str(), true, true), 0);
  EXPECT_EQ(RhoiCalls("ScanW.repair"), 1u);
  // The pop-up step still runs after a refused repair call, although the result is 0 and the file
  // is unchanged.
  EXPECT_EQ(NagCalls("Remove"), 1u);
  EXPECT_EQ(FileBytes(path), "RHO-INFECTOR:Virus.A");
}

class NagScanRemoveTest : public RhoMachineTest {};

TEST_F(NagScanRemoveTest, HandsTheFileToTheRemoverAndReleasesEverything) {
  const std::u16string path = PutFile(u"C:\\popup.exe", "MZ");
  EXPECT_EQ(NagScanEngine::Remove(path.c_str()), 1u);
  EXPECT_EQ(LastRemovePath(), path);
  EXPECT_EQ(LastRemoveOption(), kNagOptionValueRhoRemoval);
  // Exactly one call of each shows a full cycle from creation to Uninit, with nothing repeated.
  for (const char* call : {"CreateZorObject", "Init", "SetOption", "Remove", "Uninit"}) {
    EXPECT_EQ(NagCalls(call), 1u) << call;
  }
  EXPECT_EQ(LiveRemovers(), 0u);
}

TEST_F(NagScanRemoveTest, FailuresAnswerZeroAndLeaveNothingBehind) {
  const std::u16string path = PutFile(u"C:\\popup.exe", "MZ");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char16_t* path;
    unsigned creations, removes;
  };
  // The creation and removal counts show how far each case gets. A missing file or a null path
  // stops before any remover is made, a failing Init stops before Remove, and only the last row
  // reaches it.
  const std::vector<Case> cases = {
      {"missing file", [] {}, u"C:\\none.exe", 0, 0},
      {"null path", [] {}, nullptr, 0, 0},
      {"no export", [] { winsim::test::SetModuleEntryHidden("nagscan.dll", "CreateZorObject", true); }, path.c_str(), 0, 0},
      {"no remover", [] { SetNagScan("create", "0"); }, path.c_str(), 1, 0},
      {"init fails", [] { SetNagScan("init", "0"); }, path.c_str(), 1, 0},
      {"remove fails", [] { SetNagScan("remove", "0"); }, path.c_str(), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winsim::test::ClearHiddenModules();
    for (const char* key : {"create", "init", "remove"}) SetNagScan(key, "1");
    // Counters are reset for every case, so the checks below use absolute counts.
    Control<NagScanStandinResetCallsFunction>(nagscan_, kNagScanStandinResetCalls)();
    c.arrange();
    EXPECT_EQ(NagScanEngine::Remove(c.path), 0u);
    EXPECT_EQ(NagCalls("CreateZorObject"), c.creations);
    EXPECT_EQ(NagCalls("Remove"), c.removes);
    EXPECT_EQ(LiveRemovers(), 0u);
    // Stays empty even in the row where Remove is called and fails, so an empty path alone does
    // not prove that no call was made.
    EXPECT_EQ(LastRemovePath(), u"");
  }
}

// The smart-decision engine's removal of a pop-up software item: its own call of the engine
// (option 0 = 2, no file-exists test first), not the RHO scanner's removal.
class PopupEngineRemoveTest : public RhoMachineTest {};

TEST_F(PopupEngineRemoveTest, SendsTheItemPathWithTheDecisionEngineOption) {
  const std::u16string present = PutFile(u"C:\\popup.exe", "MZ NAG-POPUP");
  const std::u16string absent = u"C:\\missing.exe";
  struct Case {
    const char* name;
    std::u16string path;
    std::string failingSwitch;  // the nagscan setting set to 0 for the case ("" none)
    bool removed;
    unsigned inits;
    unsigned removes;
    // Uninit is owed only after a successful Init: a failing removal still expects one, a failing
    // Init none.
    unsigned uninits;
  };
  // The path without a file succeeds here, whereas NagScanEngine::Remove answers 0 for one. The
  // last path has exactly kNagRemovePathChars characters, which leaves no room for the terminating
  // null, so it is turned down before the engine is initialised.
  const Case cases[] = {
      {"an existing file", present, "", true, 1, 1, 1},
      {"a path without a file", absent, "", true, 1, 1, 1},
      {"a failing removal", present, "remove", false, 1, 1, 1},
      {"an engine that does not initialise", present, "init", false, 1, 0, 0},
      {"a path too long for the record", std::u16string(kNagRemovePathChars, u'a'), "", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetNagCalls();
    // Both settings are written every time, so a failure switched on for one case is switched off
    // for the next.
    for (const std::string key : {"remove", "init"}) SetNagScan(key.c_str(), key == c.failingSwitch ? "0" : "1");
    EXPECT_EQ(PopupEngineRemove(c.path.c_str()), c.removed);
    EXPECT_EQ(NagCalls("Init"), c.inits);
    EXPECT_EQ(NagCalls("Remove"), c.removes);
    EXPECT_EQ(NagCalls("Uninit"), c.uninits);
    if (c.removed) {
      EXPECT_EQ(LastRemovePath(), c.path);
      EXPECT_EQ(LastRemoveOption(), kNagOptionValueDecisionEngine);
    }
    EXPECT_EQ(LiveRemovers(), 0u);
  }
  EXPECT_FALSE(PopupEngineRemove(nullptr));
}

}  // namespace
}  // namespace pellan3::testing
