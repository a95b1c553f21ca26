// The engine group manager: binding the deep-scan library (once per manager, the first good path
// wins), call-throughs that hand values on unchanged, null entries answering 0, freeing records,
// and the library's path matcher landing in the process-wide callback slot.
#include "config/GroupManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/PathMatchCallback.h"
#include "suite/deepscan/deepscan_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/heap.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/oleaut.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// Values with high bits set, so a call-through that cuts them to 32 bits is caught.
constexpr ULONG_PTR V(unsigned n) { return 0xA5A5000000000000ull + 0x1111ull * n; }

class GroupManagerTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    winsim::test::ClearHiddenModules();
    // A matcher left over from another test would defeat the checks that expect an empty slot
    // after a failed or entry-less binding.
    GetPathMatchCallbackSlot()->store(nullptr);
    path_ = InstallSuiteFile("deepscan.dll", kDeepscanFolder);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use path_ without
    // checking it.
    ASSERT_FALSE(path_.empty());
  }
  void TearDown() override {
    // The slot would point into a library that the test's bindings unload.
    GetPathMatchCallbackSlot()->store(nullptr);
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
  // Values are passed as text even when the library treats them as numbers, for example "7" for an
  // initialiser answer.
  static void Set(const char* key, const std::string& value) {
    winsim::test::SetMachineSetting("deepscan", key, value);
  }
  // A control export of the loaded stand-in.
  template <class F>
  static F Control(HMODULE module, const char* name) {
    // The check is not fatal, because a function that returns a value cannot use ASSERT. A missing
    // export therefore comes back as null, and the callers that keep going must test for it.
    auto function = reinterpret_cast<F>(GetProcAddress(module, name));
    EXPECT_NE(function, nullptr) << name;
    return function;
  }
  // Counts calls as seen inside the library, so it tells "not called" apart from "called and
  // answered 0". The module must still be loaded. A missing counter export also reads as 0, but
  // the failed check in Control already fails the test.
  static unsigned Calls(HMODULE module, const std::string& name) {
    auto count = Control<DeepscanStandinCallCountFunction>(module, kDeepscanStandinCallCount);
    return count != nullptr ? count(name.c_str()) : 0;
  }
  // Returns the values the library received in its latest call of the entry. The buffer starts
  // with room for 16 and is cut to the number reported; the longest call in these tests passes 7.
  static std::vector<ULONG_PTR> LastValues(HMODULE module, unsigned entry) {
    auto last = Control<DeepscanStandinLastValuesFunction>(module, kDeepscanStandinLastValues);
    if (last == nullptr) return {};
    std::vector<ULONG_PTR> values(16);
    values.resize(last(entry, values.data(), values.size()));
    return values;
  }

  std::u16string path_;
};

// One manager goes through a null path, four kinds of failure, a good path and then a second good
// path. Using the same object throughout shows that a failure does not stick, while a success
// does.
TEST_F(GroupManagerTest, BindsOnceTheFirstGoodPathWins) {
  CGroupManager manager;
  EXPECT_EQ(manager.EnsureInit(nullptr), 0u);
  EXPECT_FALSE(manager.IsBound());

  // The rows follow the stages of binding: finding the file, loading it, finding EngLib_Init, and
  // getting a nonzero answer from it. Each row breaks just one stage.
  struct Failure {
    const char* what;
    std::function<void()> arrange;
    std::u16string path;
  };
  const std::u16string missing = std::u16string(kDeepscanFolder) + u"\\absent.dll";
  const Failure failures[] = {
      {"the module does not exist", [] {}, missing},
      {"the module cannot be loaded", [] { winsim::test::SetModuleHidden("deepscan.dll", true); }, path_},
      {"no EngLib_Init", [] { winsim::test::SetModuleEntryHidden("deepscan.dll", "EngLib_Init", true); }, path_},
      {"EngLib_Init answers 0", [] { Set("init", "0"); }, path_},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    f.arrange();
    EXPECT_EQ(manager.EnsureInit(f.path.c_str()), 0u);
    EXPECT_FALSE(manager.IsBound());
    // The path of the last attempt is recorded even though the attempt failed, so LibraryPath
    // alone does not tell whether the manager is bound.
    EXPECT_EQ(manager.LibraryPath(), f.path);
    EXPECT_EQ(manager.Autoruns().Handle(), 0u);
    // Undo the row's arrangement before the next one. If the module stayed hidden after the second
    // row, the third would fail at loading and never reach the missing EngLib_Init.
    winsim::test::ClearHiddenModules();
    Set("init", "1");
  }
  // Before binding every entry is missing, so the forwards answer 0.
  EXPECT_EQ(manager.ForwardEntry52(V(1)), 0u);

  ASSERT_EQ(manager.EnsureInit(path_.c_str()), 1u);
  EXPECT_TRUE(manager.IsBound());
  HMODULE module = manager.Autoruns().Module();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetModuleHandleW(path_.c_str()), module);
  // EnsureInit does more than load: it also calls the open entry once, with kEngineOpenMode, and
  // the library's answer becomes Handle().
  EXPECT_EQ(Calls(module, "entry5"), 1u);
  EXPECT_EQ(LastValues(module, kEntryOpen), (std::vector<ULONG_PTR>{kEngineOpenMode}));
  EXPECT_EQ(manager.Autoruns().Handle(), DeepscanStandinAnswer(kEntryOpen, {kEngineOpenMode}));
  // Slot 0 holds the size of the table, not an entry. That is why the null-entry test further down
  // starts its loop at slot 1.
  EXPECT_EQ(manager.Autoruns().Table().slots[0], sizeof(EngineLibraryTable));

  // A second library path, even a good one, is not looked at.
  const std::u16string other = InstallSuiteFile("deepscan.dll", kSuiteFolder, u"other.dll");
  ASSERT_FALSE(other.empty());
  const unsigned initCalls = Calls(module, kEngLibInitExport);
  EXPECT_EQ(manager.EnsureInit(other.c_str()), 1u);
  EXPECT_EQ(manager.EnsureInit(nullptr), 1u);
  EXPECT_EQ(manager.LibraryPath(), path_);
  EXPECT_EQ(manager.Autoruns().Module(), module);
  EXPECT_EQ(GetModuleHandleW(other.c_str()), nullptr);
  EXPECT_EQ(Calls(module, kEngLibInitExport), initCalls);
}

// Eight threads race for the first binding. All must get 1, yet the initialiser and the open entry
// may each run only once, so the losers have to wait for the winner's result instead of answering
// 0 or binding again.
TEST_F(GroupManagerTest, ConcurrentFirstCallsBindOnce) {
  CGroupManager manager;
  std::vector<std::thread> threads;
  std::vector<DWORD> answers(8, 0);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop changes it while threads start. Each thread
    // writes only its own element of a vector that is already full size, so the answers need no
    // lock, and they are read only after the joins.
    threads.emplace_back([&, i] { answers[i] = manager.EnsureInit(path_.c_str()); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answers, std::vector<DWORD>(answers.size(), 1u));
  EXPECT_EQ(Calls(manager.Autoruns().Module(), kEngLibInitExport), 1u);
  EXPECT_EQ(Calls(manager.Autoruns().Module(), "entry5"), 1u);
}

// Uses CAutoruns directly, without a manager. Load returns the initialiser's own answer, here 7,
// and the inner scope ends the binding so that the unloading can be seen from outside.
TEST_F(GroupManagerTest, LoadAnswersTheInitialiserAndTheDestructorUnloads) {
  Set("init", "7");
  Set("moderr", "3766550533");  // 0xE0810005
  Set("moderrdetail", "87");
  {
    CAutoruns autoruns;
    // Starts at 1 so that the 0 expected below proves the out value is written even when nothing
    // is bound.
    DWORD detail = 1;
    EXPECT_EQ(autoruns.LibraryErrorCode(&detail), 0u);  // nothing bound yet
    EXPECT_EQ(detail, 0u);
    EXPECT_EQ(autoruns.Load(path_.c_str()), 7u);
    EXPECT_EQ(autoruns.LibraryErrorCode(&detail), 0xE0810005u);
    EXPECT_EQ(detail, 87u);
    // The detail is optional: a null pointer still gets the error code.
    EXPECT_EQ(autoruns.LibraryErrorCode(nullptr), 0xE0810005u);
    EXPECT_EQ(Calls(autoruns.Module(), kEngLibInitExport), 1u);
    EXPECT_NE(GetModuleHandleW(path_.c_str()), nullptr);
  }
  EXPECT_EQ(GetModuleHandleW(path_.c_str()), nullptr);

  // Without "GetModErrCode" the binding still loads and reports no error.
  winsim::test::SetModuleEntryHidden("deepscan.dll", kGetModErrCodeExport, true);
  // The "moderr" settings are still in force, so the zeros below come from the hidden export and
  // not from a library without an error.
  CAutoruns autoruns;
  EXPECT_EQ(autoruns.Load(path_.c_str()), 7u);
  DWORD detail = 1;
  EXPECT_EQ(autoruns.LibraryErrorCode(&detail), 0u);
  EXPECT_EQ(detail, 0u);
}

// Each row calls one method and compares three things: the answer, that the library was entered
// exactly once, and the full list of values it saw. A dropped, swapped or shortened value shows up
// in the list.
TEST_F(GroupManagerTest, CallThroughsHandValuesOnUnchanged) {
  CGroupManager manager;
  ASSERT_EQ(manager.EnsureInit(path_.c_str()), 1u);
  CAutoruns& autoruns = manager.Autoruns();
  HMODULE module = autoruns.Module();
  const ULONG_PTR handle = autoruns.Handle();
  ASSERT_NE(handle, 0u);
  ULONG_PTR buffer = 0;
  const ULONG_PTR bufferValue = reinterpret_cast<ULONG_PTR>(&buffer);
  int context = 0;
  const ULONG_PTR contextValue = reinterpret_cast<ULONG_PTR>(&context);
  // A lambda without captures converts to a plain function pointer, which is what the library's
  // callback parameter needs. State has to travel through the context pointer instead.
  const EngineRecordCallback callback = [](ULONG_PTR, ULONG_PTR, EngineAutorunRecord*, void*) -> ULONG_PTR {
    return 1;
  };
  const ULONG_PTR callbackValue = reinterpret_cast<ULONG_PTR>(callback);
  const ULONG_PTR pass[kEnginePassThroughValues] = {V(1), V(2), V(3), V(4), V(5), V(6)};
  const std::vector<ULONG_PTR> passed(std::begin(pass), std::end(pass));
  // Entry 47 lists the library's groups: the first of them, into a real group id.
  Set("groups", "7");
  // Entry 47 writes through its second value, so this row needs a real address where the other
  // rows can use made-up numbers.
  DWORD group = 0;
  const ULONG_PTR groupValue = reinterpret_cast<ULONG_PTR>(&group);

  struct Case {
    unsigned entry;
    std::function<ULONG_PTR()> call;
    std::vector<ULONG_PTR> expected;  // the values the library must see
  };
  // Most methods pass their arguments straight on. QueryInfo and Enumerate are different: they put
  // the open handle first, QueryInfo adds a fixed kind, and Enumerate sends two zeros between its
  // own value and the callback. Those two therefore depend on the handle taken above.
  const Case cases[] = {
      {kEntrySetOption, [&] { return manager.SetOption(V(1), V(2)); }, {V(1), V(2)}},
      {kEntryQueryInfo, [&] { return manager.QueryInfo(&buffer); }, {handle, kEngineQueryInfoKind, bufferValue}},
      {kEntryEnumerate, [&] { return autoruns.Enumerate(V(3), callback, &context); },
       {handle, V(3), 0, 0, callbackValue, contextValue}},
      {kEntry44, [&] { return manager.ForwardEntry44(V(1), V(2), V(3)); }, {V(1), V(2), V(3)}},
      {kEntry45, [&] { return manager.ForwardEntry45(V(1), V(2), V(3), V(4)); }, {V(1), V(2), V(3), V(4)}},
      {kEntry46, [&] { return manager.ForwardEntry46(V(1), V(2), V(3), V(4), V(5)); },
       {V(1), V(2), V(3), V(4), V(5)}},
      {kEntry47, [&] { return manager.ForwardEntry47(0, groupValue, V(3), V(4), V(5), V(6)); },
       {0, groupValue, V(3), V(4), V(5), V(6)}},
      {kEntry50, [&] { return manager.ForwardEntry50(pass); }, passed},
      {kEntry51, [&] { return manager.ForwardEntry51(pass); }, passed},
      {kEntry52, [&] { return manager.ForwardEntry52(V(9)); }, {V(9)}},
      {kEntry53, [&] { return manager.ForwardEntry53(V(1), V(2), V(3), V(4), V(5), V(6), V(7)); },
       {V(1), V(2), V(3), V(4), V(5), V(6), V(7)}},
      {kEntry56, [&] { return manager.ForwardEntry56(pass); }, passed},
      {kEntry59, [&] { return manager.ForwardEntry59(V(4), V(5)); }, {V(4), V(5)}},
      {kEntry60, [&] { return manager.ForwardEntry60(pass); }, passed},
      {kEntry79, [&] { return manager.ForwardEntry79(V(7), V(8), V(9)); }, {V(7), V(8), V(9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("entry " + std::to_string(c.entry));
    const std::string name = "entry" + std::to_string(c.entry);
    // Taken before the call, so the check below measures this row alone, whatever ran earlier.
    const unsigned before = Calls(module, name);
    EXPECT_EQ(c.call(), DeepscanStandinAnswer(c.entry, c.expected.data(), c.expected.size()));
    EXPECT_EQ(Calls(module, name), before + 1);
    EXPECT_EQ(LastValues(module, c.entry), c.expected);
  }
  EXPECT_EQ(group, 7u);
  // An entry number that is not of the pass-through form is not called through it.
  EXPECT_EQ(autoruns.PassThrough(kEntry52, pass), 0u);

  // Close passes the handle to the library and then forgets it. The check below needs the copy
  // taken at the start of the test, since Handle() is already 0.
  autoruns.Close();
  EXPECT_EQ(autoruns.Handle(), 0u);
  EXPECT_EQ(LastValues(module, kEntryClose), (std::vector<ULONG_PTR>{handle}));
  autoruns.Close();  // no handle: the library is not called again
  EXPECT_EQ(Calls(module, "entry6"), 1u);
}

// Every call-through of the manager with values, by name.
struct ManagerCall {
  const char* what;
  std::function<ULONG_PTR(CGroupManager&)> call;
};
// Meant for managers whose entries are missing. The call for 47 passes V(2) where a working
// library would write a group id, so running this list against a normally bound library would
// write to a made-up address.
std::vector<ManagerCall> EveryManagerCall() {
  // Static because the lambdas have no captures and run after this function has returned.
  static const ULONG_PTR pass[kEnginePassThroughValues] = {V(1), V(2), V(3), V(4), V(5), V(6)};
  static ULONG_PTR buffer = 0;
  return {
      {"SetOption", [](CGroupManager& m) { return m.SetOption(V(1), V(2)); }},
      {"QueryInfo", [](CGroupManager& m) { return m.QueryInfo(&buffer); }},
      {"44", [](CGroupManager& m) { return m.ForwardEntry44(V(1), V(2), V(3)); }},
      {"45", [](CGroupManager& m) { return m.ForwardEntry45(V(1), V(2), V(3), V(4)); }},
      {"46", [](CGroupManager& m) { return m.ForwardEntry46(V(1), V(2), V(3), V(4), V(5)); }},
      {"47", [](CGroupManager& m) { return m.ForwardEntry47(V(1), V(2), V(3), V(4), V(5), V(6)); }},
      {"50", [](CGroupManager& m) { return m.ForwardEntry50(pass); }},
      {"51", [](CGroupManager& m) { return m.ForwardEntry51(pass); }},
      {"52", [](CGroupManager& m) { return m.ForwardEntry52(V(1)); }},
      {"53", [](CGroupManager& m) { return m.ForwardEntry53(V(1), V(2), V(3), V(4), V(5), V(6), V(7)); }},
      {"56", [](CGroupManager& m) { return m.ForwardEntry56(pass); }},
      {"59", [](CGroupManager& m) { return m.ForwardEntry59(V(1), V(2)); }},
      {"60", [](CGroupManager& m) { return m.ForwardEntry60(pass); }},
      {"79", [](CGroupManager& m) { return m.ForwardEntry79(V(1), V(2), V(3)); }},
  };
}

// Covers two ways an entry can be missing: no library was ever bound, or a library was bound but
// left its entries null. Both must answer 0 without jumping through a null pointer. Enumerate is
// added by hand because it is reached through Autoruns() and not through the manager.
TEST_F(GroupManagerTest, NullEntriesAnswerZeroAtEveryCallThrough) {
  std::vector<ManagerCall> cases = EveryManagerCall();
  cases.push_back({"Enumerate", [](CGroupManager& m) { return m.Autoruns().Enumerate(V(1), nullptr, nullptr); }});

  {
    SCOPED_TRACE("never bound");
    CGroupManager manager;
    for (const ManagerCall& c : cases) EXPECT_EQ(c.call(manager), 0u) << c.what;
    // Freeing a null record counts as success, unlike the other calls here, which answer 0 when
    // unbound.
    EXPECT_EQ(manager.Autoruns().FreeRecord(nullptr), 1u);
  }

  Set("null", "all");
  CGroupManager manager;
  ASSERT_EQ(manager.EnsureInit(path_.c_str()), 1u);  // binding does not need any entry
  EXPECT_TRUE(manager.IsBound());
  // The open entry is null too, so EnsureInit succeeds without a handle. IsBound() therefore does
  // not promise that Handle() is nonzero.
  EXPECT_EQ(manager.Autoruns().Handle(), 0u);
  EXPECT_FALSE(manager.Autoruns().Open());
  for (std::size_t n = 1; n < kEngineTableSlots; ++n) EXPECT_EQ(manager.Autoruns().Table().slots[n], 0u) << n;
  for (const ManagerCall& c : cases) EXPECT_EQ(c.call(manager), 0u) << c.what;
  EXPECT_EQ(GetPathMatchCallbackSlot()->load(), nullptr);
}

// A library whose initialiser answered 0 may have written entries into the table: none of them is
// ever called, and the library is not kept.
TEST_F(GroupManagerTest, ALibraryWhoseInitialiserFailedIsNeverCalled) {
  Set("init", "0");
  CGroupManager manager;
  ASSERT_EQ(manager.EnsureInit(path_.c_str()), 0u);
  EXPECT_FALSE(manager.IsBound());
  EXPECT_EQ(GetModuleHandleW(path_.c_str()), nullptr);
  // Starts at slot 0, so even the size must be gone: the table is wiped as a whole after a failed
  // initialiser, which is what makes the forwards below answer 0.
  for (std::size_t n = 0; n < kEngineTableSlots; ++n) EXPECT_EQ(manager.Autoruns().Table().slots[n], 0u) << n;
  for (const ManagerCall& c : EveryManagerCall()) EXPECT_EQ(c.call(manager), 0u) << c.what;
  EXPECT_EQ(GetPathMatchCallbackSlot()->load(), nullptr);
  // A later good initialisation binds.
  Set("init", "1");
  ASSERT_EQ(manager.EnsureInit(path_.c_str()), 1u);
  EXPECT_EQ(manager.ForwardEntry52(V(1)), DeepscanStandinAnswer(kEntry52, {V(1)}));
}

// Host threads call through while another binds, after a failed first try: a forward answers 0
// (not bound yet) or the library's answer, and never reads a table being written (the sanitizer
// builds watch the table).
TEST_F(GroupManagerTest, ForwardsBesideBindingSeeOnlyAWholeTable) {
  CGroupManager manager;
  std::atomic<bool> stop{false};
  std::atomic<unsigned> wrong{0};
  const ULONG_PTR expected = DeepscanStandinAnswer(kEntry52, {V(1)});
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      // The callers spin through all six EnsureInit calls, so forwards overlap with tables being
      // filled, dropped and filled again.
      while (!stop.load()) {
        const ULONG_PTR answer = manager.ForwardEntry52(V(1));
        if (answer != 0 && answer != expected) ++wrong;
      }
    });
  }
  Set("init", "0");
  // Each failed try loads the library, runs its initialiser and lets it go again, which gives the
  // callers five chances to meet a half-written or stale table.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(manager.EnsureInit(path_.c_str()), 0u);
  Set("init", "1");
  EXPECT_EQ(manager.EnsureInit(path_.c_str()), 1u);
  stop.store(true);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
  // Needed besides the count of wrong answers: the callers accept 0, so they would pass even if no
  // forward ever reached the library.
  EXPECT_EQ(manager.ForwardEntry52(V(1)), expected);
}

// With only the open entry null, the library is bound but has no handle. QueryInfo, Enumerate and
// Close must then stop before the library, since they would pass it a handle of 0.
TEST_F(GroupManagerTest, HandleBoundEntriesNeedAnOpenHandle) {
  Set("null", "5");
  CGroupManager manager;
  ASSERT_EQ(manager.EnsureInit(path_.c_str()), 1u);
  CAutoruns& autoruns = manager.Autoruns();
  HMODULE module = autoruns.Module();
  EXPECT_EQ(autoruns.Handle(), 0u);
  ULONG_PTR buffer = 0;
  EXPECT_EQ(autoruns.QueryInfo(&buffer), 0u);
  EXPECT_EQ(autoruns.Enumerate(V(1), nullptr, nullptr), 0u);
  autoruns.Close();
  // The counts matter because an answer of 0 alone could also have come from the library.
  EXPECT_EQ(Calls(module, "entry58"), 0u);
  EXPECT_EQ(Calls(module, "entry43"), 0u);
  EXPECT_EQ(Calls(module, "entry6"), 0u);
  // Entries without a handle still work.
  EXPECT_EQ(autoruns.SetOption(V(1), V(2)), DeepscanStandinAnswer(kEntrySetOption, {V(1), V(2)}));
}

// A kind-2 record as the library would make it, with all five texts set.
EngineAutorunRecord* NewRecord() {
  auto* record = static_cast<EngineAutorunRecord*>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(EngineAutorunRecord)));
  record->size = sizeof(EngineAutorunRecord);
  record->text6 = SysAllocString(u"six");
  record->modulePath = SysAllocString(u"C:\\Windows\\a.dll");
  record->text12 = SysAllocString(u"twelve");
  record->text13 = SysAllocString(u"thirteen");
  record->text14 = SysAllocString(u"fourteen");
  return record;
}

TEST_F(GroupManagerTest, FreeRecordWithoutTheEntryFreesTheRecordItself) {
  Set("null", "22");
  CAutoruns autoruns;
  ASSERT_NE(autoruns.Load(path_.c_str()), 0u);
  // Taken after Load, so blocks allocated while binding do not count. The record adds exactly one
  // block; its five texts are not part of this number.
  const SIZE_T blocks = winsim::test::HeapBlockCount();
  EngineAutorunRecord* record = NewRecord();
  EXPECT_EQ(winsim::test::HeapBlockCount(), blocks + 1);
  EXPECT_EQ(autoruns.FreeRecord(record), 1u);  // the sanitizer build sees the five texts freed
  EXPECT_EQ(winsim::test::HeapBlockCount(), blocks);
  EXPECT_EQ(autoruns.FreeRecord(nullptr), 1u);
  EXPECT_EQ(Calls(autoruns.Module(), "entry22"), 0u);
}

// The library makes one record for each path in the setting, and the callback gives each one back
// while the enumeration is still running. Load does not open a handle by itself, so Open must come
// before Enumerate.
TEST_F(GroupManagerTest, FreeRecordGivesRecordsBackToTheLibrary) {
  Set("autoruns", "C:\\Windows\\a.dll;C:\\b\\c.sys");
  CAutoruns autoruns;
  ASSERT_NE(autoruns.Load(path_.c_str()), 0u);
  ASSERT_TRUE(autoruns.Open());
  HMODULE module = autoruns.Module();

  // Travels through the context pointer, because the callback cannot capture. It carries the
  // binding too, as the callback needs it to free the record.
  struct Seen {
    CAutoruns* autoruns;
    std::vector<std::u16string> paths;
    ULONG_PTR freeAnswer = 0;
  } seen{&autoruns, {}};
  const EngineRecordCallback collect = [](ULONG_PTR kind, ULONG_PTR, EngineAutorunRecord* record,
                                          void* context) -> ULONG_PTR {
    auto* s = static_cast<Seen*>(context);
    if (kind == kEngineAutorunRecordKind && record->size == sizeof(EngineAutorunRecord)) {
      // The path is copied into a string of its own here, because the record and its texts are
      // gone after FreeRecord below.
      s->paths.emplace_back(record->modulePath);
    }
    s->freeAnswer = s->autoruns->FreeRecord(record);
    return 1;
  };
  autoruns.Enumerate(V(1), collect, &seen);
  EXPECT_EQ(seen.paths, (std::vector<std::u16string>{u"C:\\Windows\\a.dll", u"C:\\b\\c.sys"}));
  // No live records means that both went back to the library that made them and were not freed on
  // this side.
  EXPECT_EQ(Control<DeepscanStandinLiveRecordsFunction>(module, kDeepscanStandinLiveRecords)(), 0u);
  EXPECT_EQ(Calls(module, "entry22"), 2u);
  const std::vector<ULONG_PTR> last = LastValues(module, kEntryFreeRecord);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], kEngineFreeRecordKind);
  // When the library has the free entry, FreeRecord returns the library's answer; the fixed 1
  // belongs to the null record and to the case without the entry.
  EXPECT_EQ(seen.freeAnswer, DeepscanStandinAnswer(kEntryFreeRecord, {last[0], last[1]}));
}

// The matcher in the process-wide slot lives in the library: it stays while any binding keeps the
// library loaded and goes with the library, so nothing calls into an unloaded module.
TEST_F(GroupManagerTest, TheMatcherLeavesTheSlotWhenItsLibraryUnloads) {
  PathMatchCallback match = nullptr;
  {
    CAutoruns first;
    ASSERT_NE(first.Load(path_.c_str()), 0u);
    match = GetPathMatchCallbackSlot()->load();
    ASSERT_NE(match, nullptr);
    {
      // A second binding of the same path shares the loaded module. Its destructor must leave the
      // slot alone, because the first binding still keeps the module, and so the matcher, in
      // memory.
      CAutoruns second;
      ASSERT_NE(second.Load(path_.c_str()), 0u);
    }
    EXPECT_EQ(GetPathMatchCallbackSlot()->load(), match) << "the first binding still holds the library";
    EXPECT_EQ(match(u"c:\\a\\b.txt", u"c:\\a\\*"), TRUE);
  }
  EXPECT_EQ(GetModuleHandleW(path_.c_str()), nullptr);
  EXPECT_EQ(GetPathMatchCallbackSlot()->load(), nullptr);

  // A matcher some other code put there is left alone.
  const PathMatchCallback other = [](LPCWSTR, LPCWSTR) -> BOOL { return FALSE; };
  {
    CAutoruns binding;
    ASSERT_NE(binding.Load(path_.c_str()), 0u);
    // Stored while the binding is alive, so the destructor finds a foreign matcher. It may clear
    // the slot only if the matcher there belongs to the library being unloaded.
    GetPathMatchCallbackSlot()->store(other);
  }
  EXPECT_EQ(GetPathMatchCallbackSlot()->load(), other);
}

// The slot changes only on a successful binding, which then replaces whatever matcher was there
// before.
TEST_F(GroupManagerTest, PathMatcherLandsInTheCallbackSlot) {
  // A failed initialisation leaves the slot as it was.
  const PathMatchCallback sentinel = [](LPCWSTR, LPCWSTR) -> BOOL { return TRUE; };
  GetPathMatchCallbackSlot()->store(sentinel);
  {
    Set("init", "0");
    CAutoruns failed;
    EXPECT_EQ(failed.Load(path_.c_str()), 0u);
    EXPECT_EQ(GetPathMatchCallbackSlot()->load(), sentinel);
    Set("init", "1");
  }

  CGroupManager manager;
  ASSERT_EQ(manager.EnsureInit(path_.c_str()), 1u);
  const PathMatchCallback match = GetPathMatchCallbackSlot()->load();
  ASSERT_NE(match, nullptr);
  EXPECT_NE(match, sentinel);
  // The slot holds the very pointer from the table, with no wrapper around it, so its lifetime is
  // that of the library.
  EXPECT_EQ(match, EngineEntry<EngineMatchFunction>(manager.Autoruns().Table(), kEntryPathMatch));

  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    bool matches;
  };
  // The rows fix the matching rules: case is ignored, '*' stands for a run of characters, '?' for
  // exactly one, and the pattern must cover the whole text. So "c:\a\?.exe" takes "b.exe" but not
  // "bb.exe", and "c:\a" does not match a file below it.
  const Case cases[] = {
      {u"c:\\a\\b.exe", u"*.EXE", true},
      {u"C:\\A\\B.EXE", u"c:\\?\\b.*", true},
      {u"c:\\a\\b.exe", u"c:\\a\\?.exe", true},
      {u"c:\\a\\bb.exe", u"c:\\a\\?.exe", false},
      {u"c:\\a\\b.exe", u"*.dll", false},
      {u"c:\\a\\b.exe", u"c:\\a", false},
      {u"c:\\a\\b.exe", u"*", true},
  };
  for (const Case& c : cases) {
    // BOOL is an integer in which any nonzero value means true, so it is reduced to a bool before
    // the comparison.
    EXPECT_EQ(match(c.text, c.pattern) != 0, c.matches)
        << winsim::Utf16ToUtf8(c.text) << " ~ " << winsim::Utf16ToUtf8(c.pattern);
  }
  EXPECT_EQ(Calls(manager.Autoruns().Module(), "entry72"), std::size(cases));
}

}  // namespace
}  // namespace pellan3::testing
