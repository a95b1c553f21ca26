// The local scanner engine's repair (Fix) against the RHOI.dll and nagscan.dll stand-ins: which
// records it acts on, paths handled before, repaired infectors with their named flag and repair
// result, refusals, and the rescan decision between repair passes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engines/LocalScannerEngine.h"
#include "engines/rho_test_doubles.h"

namespace pellan3::testing {
namespace {

// Fix is driven on a single item and judged by its return code, the repairResult in the item's
// kept record and the flag owner_ holds for the path. Prepare has to run first: it writes the
// file, points item_ at info_ and stores the record whose flags decide whether Fix acts at all.
// The file's marker text then decides what the scan and the repair passes report. The rescan tests
// also set owner_.rules, a raw pointer, so the rules object must outlive the calls that use it.
class LocalScannerFixTest : public LocalScannerEngineTest {
 protected:
  // The item over C:\<name> with `content` and a record of engine 14 with `flags`.
  void Prepare(const std::u16string& name, const std::string& content, DWORD flags) {
    path_ = PutFile(u"C:\\" + name, content);
    info_.SetPath(path_);
    item_.fileInfo = &info_;
    item_.path = path_;
    // Value-initialised, so repairResult starts at 0; the checks that a refused or skipped repair
    // leaves it at 0 rest on this.
    EngineResultRecord record{};
    record.size = sizeof record;
    record.engineId = kEngineIdRho;
    record.flags = flags;
    item_.Store(record, u"Virus.A");
  }
  // The return value of GetNamedFlag is ignored, so a path without a flag and a path flagged 0
  // both read as 0.
  DWORD NamedFlags(const std::u16string& path) {
    DWORD flags = 0;
    owner_.GetNamedFlag(path.c_str(), &flags);
    return flags;
  }

  CloudJudgementRules rules_;
  RhoFileInfo info_;
  RhoItem item_;
  std::u16string path_;
};

TEST_F(LocalScannerFixTest, RepairsAnInfectorInPlace) {
  Init();
  // RHO-LAYERS:2 needs two passes, which is why two repair calls are counted below for one Fix,
  // one repairResult and one flag.
  Prepare(u"infected.exe", "MZ RHO-INFECTOR:Virus.A RHO-LAYERS:2", 0x2001);
  EXPECT_EQ(engine_->Fix(&item_), kFixSettled);
  EXPECT_EQ(item_.Kept(kEngineIdRho)->numbers.repairResult, 0x2000u);
  EXPECT_EQ(NamedFlags(path_), 0x2000u);
  EXPECT_EQ(RhoiCalls("ScanW.repair"), 2u);
  EXPECT_NE(FileBytes(path_).find("RHO-CLEANED"), std::string::npos);
  EXPECT_EQ(LastRemovePath(), path_);
  // Handled now: a second Fix does not touch the file.
  const unsigned scans = RhoiCalls("ScanW");
  EXPECT_EQ(engine_->Fix(&item_), kFixSettled);
  EXPECT_EQ(RhoiCalls("ScanW"), scans);
}

// This 32-bit process on a 64-bit machine names the repaired system file as the native one.
TEST_F(LocalScannerFixTest, RepairedSystemFileIsFlaggedUnderItsNativeName) {
  Init();
  Prepare(u"Windows\\System32\\infected.dll", "RHO-INFECTOR:Virus.Sys", 0x2001);
  EXPECT_EQ(engine_->Fix(&item_), kFixSettled);
  EXPECT_EQ(NamedFlags(u"C:\\Windows\\SysNative\\infected.dll"), 0x2000u);
  // Looking the flag up by the path the item carries finds nothing; it is stored under the
  // SysNative spelling alone.
  EXPECT_EQ(NamedFlags(path_), 0u);
}

TEST_F(LocalScannerFixTest, SettlesWithoutScanningWhenThereIsNothingToDo) {
  Init();
  struct Case {
    const char* name;
    DWORD recordFlags;
    DWORD namedFlags;
  };
  // Flags 0x1 hold neither 0x2000 nor 0x100, so the record itself ends the call. The other two
  // records would be acted on, and only the flag already set on the path stops them.
  const Case cases[] = {
      {"record asks neither repair nor delete", 0x1, 0},
      {"path repaired before", 0x2001, 0x2000},
      {"path handled by another engine", 0x101, 0x8000},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The letter gives each case its own path (sa.exe, sb.exe, sc.exe). Flags are kept by path, so
    // a reused name would carry one case's flag into the next.
    Prepare(u"s" + std::u16string(1, static_cast<char16_t>(u'a' + index++)) + u".exe", "RHO-INFECTOR:Virus.A",
            c.recordFlags);
    if (c.namedFlags != 0) owner_.SetNamedFlag(path_.c_str(), c.namedFlags);
    EXPECT_EQ(engine_->Fix(&item_), kFixSettled);
    EXPECT_EQ(item_.Kept(kEngineIdRho)->numbers.repairResult, 0u);
  }
  EXPECT_EQ(RhoiCalls("ScanW"), 0u);
}

TEST_F(LocalScannerFixTest, NothingToRepairOrRepairRefused) {
  Init();
  EXPECT_EQ(engine_->Fix(nullptr), kFixNothingDone);
  RhoItem noRecord;
  EXPECT_EQ(engine_->Fix(&noRecord), kFixNothingDone);
  struct Case {
    const char* name;
    std::string content;
    HRESULT result;
  };
  // The stored record names Virus.A in both cases, yet the results differ: Fix goes by a fresh
  // scan of the content, not by the record's name.
  const Case cases[] = {
      {"trojan: only infectors are repaired", "RHO-TROJAN:Trojan.A", kFixNotStarted},
      {"clean by now", "MZ clean", kFixNothingDone},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(u"n" + std::u16string(1, static_cast<char16_t>(u'a' + index++)) + u".exe", c.content, 0x101);
    EXPECT_EQ(engine_->Fix(&item_), c.result);
    EXPECT_EQ(NamedFlags(path_), 0u);
    EXPECT_EQ(item_.Kept(kEngineIdRho)->numbers.repairResult, 0u);
  }
  EXPECT_EQ(RhoiCalls("ScanW.repair"), 0u);
  EXPECT_EQ(NagCalls("CreateZorObject"), 0u);
}

TEST_F(LocalScannerFixTest, WithoutScannerTheRepairCannotStart) {
  // The folder must be set before Init, which is where the load is attempted.
  ASSERT_EQ(engine_->SetOption(u"zor.rho.engpath", u"C:\\Missing\\"), S_OK);
  EXPECT_EQ(engine_->Init(&owner_), E_FAIL);
  Prepare(u"i.exe", "RHO-INFECTOR:Virus.A", 0x2001);
  EXPECT_EQ(engine_->Fix(&item_), kFixNotStarted);
}

TEST_F(LocalScannerFixTest, RescanDecision) {
  Init();
  struct Case {
    const char* name;
    bool withInfo;
    DWORD displayFlag, markB;
    bool withPath;
    bool withRules;
    HRESULT rulesStatus;
    DWORD rulesAnswer;
    DWORD expected;
  };
  // Rows that must be settled without the cloud carry the answer that would give the opposite
  // result: the display-path row has answer 0 but expects 1, the no-path row has answer 2 but
  // expects 0. The failing row keeps answer 2 to show that an answer with a failed status is
  // ignored.
  const Case cases[] = {
      {"no file information", false, 0, 0, true, true, S_OK, 2, 0},
      {"display-path flag", true, 1, 0, true, true, S_OK, 0, 1},
      {"second mark", true, 0, 1, true, true, S_OK, 0, 1},
      {"no path", true, 0, 0, false, true, S_OK, 2, 0},
      {"no rule functions", true, 0, 0, true, false, S_OK, 0, 1},
      {"cloud asks for a rescan", true, 0, 0, true, true, S_OK, 2, 1},
      {"cloud answers otherwise", true, 0, 0, true, true, S_OK, 1, 0},
      {"cloud judgement fails", true, 0, 0, true, true, E_FAIL, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the item that points to it, so it is destroyed after that item.
    RhoFileInfo info;
    info.value64 = c.displayFlag;
    info.value6C = c.markB;
    if (c.withPath) info.SetPath(u"C:\\p.exe");
    RhoItem item;
    item.fileInfo = c.withInfo ? &info : nullptr;
    rules_.status = c.rulesStatus;
    rules_.answer = c.rulesAnswer;
    owner_.rules = c.withRules ? &rules_ : nullptr;
    EXPECT_EQ(engine_->RescanBetweenPasses(&item), c.expected);
  }
  EXPECT_EQ(engine_->RescanBetweenPasses(nullptr), 0u);
}

TEST_F(LocalScannerFixTest, RescanEndsTheRepairOfAFileFoundCleanBetweenPasses) {
  Init();
  owner_.rules = &rules_;
  struct Case {
    const char* name;
    DWORD cloudAnswer;
    unsigned repairCalls;
    unsigned popups;
  };
  // After one pass the file is clean, but the scanner still asks for another. Answer 2 allows a
  // rescan, which sees the clean file and stops at one repair call. Answer 0 skips the rescan, so
  // a second call follows.
  const Case cases[] = {
      {"rescan: clean after one pass, no pop-up step", 2, 1, 0},
      {"no rescan: a second pass, then the pop-up step", 0, 2, 1},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules_.answer = c.cloudAnswer;
    Prepare(u"k" + std::u16string(1, static_cast<char16_t>(u'a' + index++)) + u".exe",
            "RHO-INFECTOR:Virus.A RHO-RECHECK", 0x2001);
    // The counters run on across cases, so each case compares differences.
    const unsigned repairs = RhoiCalls("ScanW.repair");
    const unsigned popups = NagCalls("Remove");
    EXPECT_EQ(engine_->Fix(&item_), kFixSettled);
    EXPECT_EQ(RhoiCalls("ScanW.repair") - repairs, c.repairCalls);
    EXPECT_EQ(NagCalls("Remove") - popups, c.popups);
    EXPECT_EQ(NamedFlags(path_), 0x2000u);
  }
}

}  // namespace
}  // namespace pellan3::testing
