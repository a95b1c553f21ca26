// The running-process files of "key_path": the process tree over the loader library stand-in
// (gated by the real-time monitor's answer and the speed-up loader's position), the growing
// record wrappers, the mis-kill binding, the modules loaded into every process, and the
// collection that joins them.
#include "scan/ProcessTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Wow64Helper.h"
#include "scan/PublicLoadDll.h"
#include "suite/deepscan/deepscan_control.h"
#include "suite/trayload/trayload_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/error.h"
#include "winsim/heap.h"
#include "winsim/module.h"
#include "winsim/regctl.h"
#include "winsim/testctl.h"
#include "winsim/window.h"

namespace pellan3 {
namespace {

using testing::InstallSuiteFile;
using testing::kDeepscanFolder;

constexpr char16_t kLoader[] = u"C:\\Program Files\\Zor\\AppDepot\\zorspeedld.exe";

// A 64-bit process on 64-bit Windows (the step collects nothing in a WOW64 process).
class ProcessFilesTest : public testing::MachineTest {
 protected:
  // Only the last test of this file sets "wow64" to "1", in one of its cases; everything else runs
  // with this value.
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"machine", "wow64", "0"}}; }
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_NE(testing::InstallSelfModule(), nullptr);
    for (const char* file : {"trayload.dll", "skycomm2.dll", "deepscan.dll"})
      ASSERT_FALSE(InstallSuiteFile(file, kDeepscanFolder).empty()) << file;
    // The App Paths value puts zorsafe.exe in C:\Program Files\Zor, the folder above the
    // AppDepot\zorspeedld.exe path that the tests treat as the loader's.
    ASSERT_TRUE(winsim::test::ImportRegistry(
        "[HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zorsafe.exe]\n"
        "@=\"C:\\\\Program Files\\\\Zor\\\\zorsafe.exe\"\n"));
    // The helper is one object for the whole process and outlives a test's machine, so it has to
    // read the setting again here, and once more in TearDown.
    CWow64Helper::Instance().Refresh();
  }
  void TearDown() override {
    // TrayloadLog takes one library reference on its first call and keeps it, so it is given back
    // here, while the machine still exists.
    if (trayload_ != nullptr) FreeLibrary(trayload_);
    CWow64Helper::Instance().Refresh();
    MachineTest::TearDown();
  }

  // The processes the loader library reports: "image|module;module|bytes" each.
  static void Processes(const std::vector<std::string>& processes) {
    // Settings "process.N" of an earlier, longer list are not removed; the count is rewritten with
    // each list.
    winsim::test::SetMachineSetting("trayload", "processes", std::to_string(processes.size()));
    for (std::size_t i = 0; i < processes.size(); ++i)
      winsim::test::SetMachineSetting("trayload", "process." + std::to_string(i), processes[i]);
  }
  // The entries are pointers into the tree, so the paths are copied out; the order is the one
  // GetEntries gives.
  static std::vector<std::u16string> Images(const CProcessTree& tree) {
    std::vector<const ProcessEntry*> entries;
    tree.GetEntries(entries);
    std::vector<std::u16string> images;
    for (const ProcessEntry* entry : entries) images.push_back(entry->imagePath);
    return images;
  }
  // Loads the library once and holds it for the rest of the test, so the log and the counters are
  // not lost when a tree lets go of its own reference. Without the log export the answer is an
  // empty text.
  std::string TrayloadLog() {
    if (trayload_ == nullptr) trayload_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\trayload.dll").c_str());
    auto log = reinterpret_cast<TrayloadStandinLogFunction>(GetProcAddress(trayload_, kTrayloadStandinLog));
    char text[4096] = {};
    if (log != nullptr) log(text, sizeof text);
    return text;
  }
  // TrayloadLog is called only to make sure trayload_ is set. The answer 99 marks a missing
  // export, which a plain 0 would hide behind "all closed".
  unsigned OpenEnumerations() {
    TrayloadLog();
    auto open = reinterpret_cast<TrayloadStandinOpenEnumerationsFunction>(
        GetProcAddress(trayload_, kTrayloadStandinOpenEnumerations));
    return open != nullptr ? open() : 99;
  }

  HMODULE trayload_ = nullptr;
};

// With the answer 1 all six processes are taken, the loader and those after it too. With the
// answer 2, or with no monitor window, only the processes listed before the loader count: with the
// loader at index 4 that leaves 0 to 3, four entries. If there is no loader to stop at, the tree
// stays empty and Build answers 0.
TEST_F(ProcessFilesTest, TheTreeHoldsWhatTheMonitorAndTheLoaderAllow) {
  struct Case {
    const char* name;
    int monitor;  // -1: no window; -2: no answer in time; else its answer
    bool loaderFifth;
    DWORD outcome;
    std::size_t entries;
  } cases[] = {
      {"no monitor, no loader", -1, false, 0, 0},
      {"no monitor, the loader fifth", -1, true, 1, 4},
      {"the monitor answers 1", 1, true, 1, 6},
      {"the monitor answers 2", 2, true, 1, 4},
      {"the monitor answers 2, no loader", 2, false, 0, 0},
      {"the monitor does not answer", -2, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> processes;
    for (int i = 0; i < 6; ++i) processes.push_back("C:\\p\\" + std::to_string(i) + ".exe|C:\\m\\" + std::to_string(i) + ".dll");
    if (c.loaderFifth) processes[4] = "C:\\Program Files\\Zor\\AppDepot\\zorspeedld.exe";
    Processes(processes);
    // The window of the round before must go first: its handler refers to that round's locals, and
    // the cases without a monitor need no window of this class.
    winsim::test::DestroyTestWindow(u"ZorShieldMonClass");
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> asked;
    if (c.monitor != -1) {
      winsim::test::CreateTestWindow(u"ZorShieldMonClass", u"", [&](UINT message, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
        asked.emplace_back(message, w, l);
        if (c.monitor == -2) return std::nullopt;
        return c.monitor;
      });
    }
    // A new tree for each case, because Build keeps its first result.
    CProcessTree tree;
    EXPECT_EQ(tree.Build(), c.outcome);
    ASSERT_EQ(Images(tree).size(), c.entries);
    // The list ends just before the loader at index 4, so 3.exe is last and neither the loader nor
    // 5.exe appears.
    if (c.entries == 4) {
      EXPECT_EQ(Images(tree).back(), u"C:\\p\\3.exe");
    }
    if (c.monitor != -1) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], std::make_tuple(UINT{0x3CFA}, WPARAM{0}, LPARAM{0x1A1}));
    }
    // The second Build repeats the first outcome without asking the monitor again: the number of
    // recorded messages stays at one, or at none without a window.
    EXPECT_EQ(tree.Build(), c.outcome) << "built once";
    EXPECT_EQ(asked.size(), c.monitor != -1 ? 1u : 0u);
  }
  // Every enumeration was closed, in the rounds that stopped at the loader as well.
  EXPECT_EQ(OpenEnumerations(), 0u);
  // The comparison ignores case but needs the whole path: the same file name without the AppDepot
  // folder does not match.
  EXPECT_TRUE(IsSpeedLoaderPath(u"c:\\program files\\zor\\appdepot\\ZORSPEEDLD.EXE"));
  EXPECT_FALSE(IsSpeedLoaderPath(u"C:\\Program Files\\Zor\\zorspeedld.exe"));
}

// The buffer grows by 520 bytes a step: 2092, 2612, then 3132, the first that holds 3000. The
// grown buffer is kept for the calls that follow, so no later record starts again at 2092. In each
// log the last "next" is the call that finds no more processes.
TEST_F(ProcessFilesTest, AProcessRecordOf3000BytesIsFetchedAfterTwoGrowthSteps) {
  struct Case {
    const char* name;
    std::vector<std::string> processes;
    std::string log;
  } cases[] = {
      {"the first record", {"C:\\a.exe||3000", "C:\\b.exe"},
       "first:2092 first:2612 first:3132 next:3132 next:3132 close"},
      {"a later record", {"C:\\a.exe", "C:\\b.exe||3000", "C:\\c.exe"},
       "first:2092 next:2092 next:2612 next:3132 next:3132 next:3132 close"},
  };
  // The answer 1 admits all processes, so no loader has to be in the list.
  winsim::test::CreateTestWindow(u"ZorShieldMonClass", u"", [](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(1); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processes(c.processes);
    // Called for its side effect: trayload_ must be loaded before the reset entry can be looked up
    // in it. The reset then drops the calls of the case before.
    TrayloadLog();
    reinterpret_cast<TrayloadStandinResetLogFunction>(GetProcAddress(trayload_, kTrayloadStandinResetLog))();
    CProcessTree tree;
    EXPECT_EQ(tree.Build(), 1u);
    EXPECT_EQ(Images(tree).size(), c.processes.size());
    EXPECT_EQ(TrayloadLog(), c.log);
  }
}

// From 2092 bytes, 122 steps of 520 give 65,532; one more would give 66,052, past 65,536. A record
// of 70,000 bytes is therefore never fetched, and the caller gets the invalid handle,
// ERROR_INSUFFICIENT_BUFFER and no grown buffer to free.
TEST_F(ProcessFilesTest, RecordGrowthStopsAt64KiB) {
  Processes({"C:\\a.exe||70000"});
  CPslApiHelper library;
  ASSERT_TRUE(library.Load());
  TrayloadLog();
  reinterpret_cast<TrayloadStandinResetLogFunction>(GetProcAddress(trayload_, kTrayloadStandinResetLog))();
  BYTE first[kProcessRecordDefaultSize] = {};
  BYTE* grown = nullptr;
  DWORD size = 0;
  EXPECT_EQ(PslFindFirstProcessGrow(library, first, &grown, &size), kPslInvalidHandle);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(grown, nullptr);
  const std::string log = TrayloadLog();
  EXPECT_EQ(log.substr(log.rfind(' ') + 1), "first:65532") << "the largest buffer tried is the last under 64 KiB";
  // A record that fits goes on with a later one that does not: the next call fails the same way.
  Processes({"C:\\a.exe", "C:\\b.exe||70000"});
  // The record of a.exe fits, so the enumeration opens and the failure comes only from the next
  // call. The handle is still the caller's then, and is closed below.
  const PslHandle handle = PslFindFirstProcessGrow(library, first, &grown, &size);
  ASSERT_NE(handle, kPslInvalidHandle);
  EXPECT_FALSE(PslFindNextProcessGrow(library, handle, first, kProcessRecordDefaultSize, &grown, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  library.FindClose(handle);
  EXPECT_EQ(PslFindFirstProcessGrow(library, nullptr, nullptr, nullptr), kPslInvalidHandle);
  EXPECT_FALSE(PslFindNextProcessGrow(library, kPslInvalidHandle, first, kProcessRecordDefaultSize, &grown, &size));
}

// There are three answers: 1 for a file that is not a system file, 0 for one that is, compared
// without regard to case, and E_FAIL when nothing can be said. A caller must test for E_FAIL
// apart, since it is non-zero like the 1.
TEST_F(ProcessFilesTest, TheMisKillBindingAnswersOnlyOnceLoaded) {
  MisKillBinding binding;
  EXPECT_EQ(binding.IsNotSystemFile(u"C:\\a.exe"), E_FAIL) << "before Load";
  winsim::test::SetMachineSetting("skycomm2", "systemfiles", "C:\\Windows\\System32\\kernel32.dll");
  ASSERT_TRUE(binding.Load());
  EXPECT_EQ(binding.IsNotSystemFile(u"C:\\a.exe"), 1);
  EXPECT_EQ(binding.IsNotSystemFile(u"c:\\windows\\system32\\KERNEL32.dll"), 0);
  winsim::test::SetMachineSetting("skycomm2", "systemanswer", "0");
  EXPECT_EQ(binding.IsNotSystemFile(u"C:\\a.exe"), E_FAIL) << "the library did not answer";
  binding.Close();
  EXPECT_EQ(binding.IsNotSystemFile(u"C:\\a.exe"), E_FAIL) << "after Close";
  winsim::test::SetMachineSetting("skycomm2", "miskill", "0");
  EXPECT_FALSE(binding.Load()) << "no handle";
}

class CommonModulesTest : public ProcessFilesTest {
 protected:
  // Group 5 ends in a blank path and group 12 has spaces around its path, to show that blanks are
  // dropped and paths trimmed. Group 9 is there to be refused by InRanges.
  void SetUp() override {
    ProcessFilesTest::SetUp();
    library_ = std::u16string(kDeepscanFolder) + u"\\deepscan.dll";
    winsim::test::SetMachineSetting("deepscan", "groups", "5,9,12");
    winsim::test::SetMachineSetting("deepscan", "autoruns.5", "C:\\Common\\a.dll;  ");
    winsim::test::SetMachineSetting("deepscan", "autoruns.9", "C:\\Other\\x.dll");
    winsim::test::SetMachineSetting("deepscan", "autoruns.12", " C:\\Common\\b.dll ");
  }
  // Takes and returns its own library reference; 99 stands for a missing export, so it cannot pass
  // for "no records left".
  unsigned LiveRecords() {
    HMODULE deepscan = LoadLibraryW(library_.c_str());
    auto live = reinterpret_cast<DeepscanStandinLiveRecordsFunction>(GetProcAddress(deepscan, kDeepscanStandinLiveRecords));
    const unsigned count = live != nullptr ? live() : 99;
    FreeLibrary(deepscan);
    return count;
  }
  static bool InRanges(int id) { return id == 5 || id == 12; }

  std::u16string library_;
};

TEST_F(CommonModulesTest, OnlyGroupsInTheRangesGiveModulesAndEveryRecordGoesBack) {
  winsim::test::SetMachineSetting("deepscan", "otherrecords", "3:120;2:48");
  CPublicLoadDll common;
  EXPECT_EQ(common.CollectFrom(library_.c_str(), &CommonModulesTest::InRanges), 1u);
  EXPECT_TRUE(common.Contains(u"c:\\common\\A.DLL"));
  EXPECT_TRUE(common.Contains(u"C:\\Common\\b.dll "));
  EXPECT_TRUE(common.Contains(u"  C:\\Common\\a.dll"));
  EXPECT_FALSE(common.Contains(u"C:\\Other\\x.dll")) << "group 9 lies in no range";
  EXPECT_FALSE(common.Contains(u""));
  EXPECT_EQ(LiveRecords(), 0u) << "blank paths and records of other kinds and sizes were given back too";
  // Collected once: a later change is not seen.
  winsim::test::SetMachineSetting("deepscan", "autoruns.5", "C:\\Common\\later.dll");
  // The second call still answers 1, from the list already held.
  EXPECT_EQ(common.CollectFrom(library_.c_str(), &CommonModulesTest::InRanges), 1u);
  EXPECT_FALSE(common.Contains(u"C:\\Common\\later.dll"));
}

// The block count is taken before the collection. Group 9 is refused by InRanges, so only groups 5
// and 12 hand out records, and the one short record of each makes the two extra blocks.
TEST_F(CommonModulesTest, WithoutTheFreeEntryOnlyRecordsOfTheKnownSizeAreFreedHere) {
  winsim::test::SetMachineSetting("deepscan", "null", "22");
  winsim::test::SetMachineSetting("deepscan", "otherrecords", "3:48");
  const SIZE_T blocks = winsim::test::HeapBlockCount();
  CPublicLoadDll common;
  EXPECT_EQ(common.CollectFrom(library_.c_str(), &CommonModulesTest::InRanges), 1u);
  // Two groups each hand out one short record, left to the library; the others were freed.
  EXPECT_EQ(winsim::test::HeapBlockCount(), blocks + 2);
}

TEST_F(ProcessFilesTest, TheCollectionLeavesOutSystemFilesCommonModulesAndDuplicates) {
  winsim::test::CreateTestWindow(u"ZorShieldMonClass", u"", [](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(1); });
  Processes({"C:\\Apps\\one.exe|C:\\A.DLL;C:\\Common\\a.dll;C:\\Windows\\System32\\ntdll.dll",
             "C:\\Windows\\System32\\svchost.exe|C:\\Apps\\only-in-a-system-process.dll",
             "C:\\Apps\\two.exe|c:\\a.dll;C:\\Apps\\two.dll", "c:\\apps\\ONE.exe"});
  winsim::test::SetMachineSetting("skycomm2", "systemfiles",
                                  "C:\\Windows\\System32\\ntdll.dll;C:\\Windows\\System32\\svchost.exe");
  winsim::test::SetMachineSetting("deepscan", "groups", "5");
  winsim::test::SetMachineSetting("deepscan", "autoruns.5", "C:\\Common\\a.dll");
  CProcessTree tree;
  CPublicLoadDll common;
  ASSERT_EQ(common.CollectFrom((std::u16string(kDeepscanFolder) + u"\\deepscan.dll").c_str(), [](int) { return true; }), 1u);
  // Neither the binding nor the tree is prepared here: the collection loads the one and builds the
  // other itself. The common modules, by contrast, are collected beforehand by the caller.
  MisKillBinding binding;
  std::vector<std::u16string> files{u"left over"};
  EXPECT_EQ(CollectRunningProcessFiles(binding, tree, common, files), 1u);
  EXPECT_EQ(files, (std::vector<std::u16string>{u"C:\\A.DLL", u"C:\\Apps\\one.exe", u"C:\\Apps\\two.dll",
                                                u"C:\\Apps\\two.exe"}));
}

// The collection with a tree, a binding and an empty common module list of its own.
DWORD CollectWithFreshObjects(std::vector<std::u16string>& files) {
  // A tree or module list used before would answer from its first run and hide the setting under
  // test.
  CProcessTree tree;
  CPublicLoadDll common;
  // With no library path the list stays empty, which does not stop the collection.
  common.CollectFrom(nullptr, [](int) { return true; });
  MisKillBinding binding;
  return CollectRunningProcessFiles(binding, tree, common, files);
}

// Each case spoils one step and then puts it back, so the 0 can come from that step alone. A
// failed collection also empties the vector, so a caller never reads files of an earlier run.
TEST_F(ProcessFilesTest, NothingIsCollectedWhenAStepCannotBeTrusted) {
  winsim::test::CreateTestWindow(u"ZorShieldMonClass", u"", [](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(1); });
  Processes({"C:\\Apps\\one.exe|C:\\Apps\\one.dll"});
  struct Case {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"a WOW64 process", "machine", "wow64", "1"},
      {"a mis-kill library without a handle", "skycomm2", "miskill", "0"},
      {"a probe the library does not answer", "skycomm2", "systemanswer", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winsim::test::SetMachineSetting(c.section, c.key, c.value);
    CWow64Helper::Instance().Refresh();
    std::vector<std::u16string> files{u"left over"};
    EXPECT_EQ(CollectWithFreshObjects(files), 0u);
    EXPECT_TRUE(files.empty());
    // The working value is "0" for wow64 and "1" for the two library switches. Building a
    // std::string makes this compare the text, not the pointers.
    winsim::test::SetMachineSetting(c.section, c.key, c.section == std::string("machine") ? "0" : "1");
  }
  CWow64Helper::Instance().Refresh();
  std::vector<std::u16string> files;
  // The same process now gives both its files, which shows that the empty results above came from
  // the switches and not from the process list.
  EXPECT_EQ(CollectWithFreshObjects(files), 1u) << "with every step allowed";
  EXPECT_EQ(files, (std::vector<std::u16string>{u"C:\\Apps\\one.dll", u"C:\\Apps\\one.exe"}));
}

}  // namespace
}  // namespace pellan3
