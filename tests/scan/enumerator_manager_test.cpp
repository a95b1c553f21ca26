// The enumerator manager: creation by class identifier (this library's factory, then the plug-in
// module's), the run order with its notices, stop, option broadcast and release of enumerators
// and modules. Enumerators come from the "TestEngine.dll" stand-in.
#include "scan/EnumeratorManager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <functional>
#include <utility>
#include <vector>

#include "pellan3/ZorObjectFactory.h"
#include "suite/testengine/testengine_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "support/test_module_records.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/oleaut.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

constexpr CLSID kClassA = winsim::MakeGuid("{0A000000-0000-4000-8000-00000000E0A1}");
constexpr CLSID kClassB = winsim::MakeGuid("{0B000000-0000-4000-8000-00000000E0B2}");
constexpr CLSID kClassC = winsim::MakeGuid("{0C000000-0000-4000-8000-00000000E0C3}");
constexpr CLSID kUnknownClass = winsim::MakeGuid("{0D000000-0000-4000-8000-00000000E0D4}");

std::u16string Record(IZorEnumerator* enumerator, DWORD id) { return RecordText(enumerator, id); }

// Notices of the run, with the lifecycle of each enumerator at the time, as "phase:type" lines.
class RecordingEvents final : public IEnumeratorEvents {
 public:
  // The line is recorded before the hook runs, and the hook runs inside the manager's call, so a
  // test can inspect or stop the run at exactly that point.
  void OnEnumeratorEvent(DWORD phase, DWORD type) override {
    events.push_back(std::to_string(phase) + ":" + std::to_string(type));
    if (onEvent) onEvent(phase, type);
  }
  std::vector<std::string> events;
  std::function<void(DWORD, DWORD)> onEvent;
};

class EnumeratorManagerTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    CreateDirectoryW(kSuiteFolder, nullptr);
    CreateDirectoryW(kDeepscanFolder, nullptr);
    ASSERT_NE(InstallSelfModule(), nullptr);
    module_ = InstallSuiteFile("TestEngine.dll", kDeepscanFolder);
    ASSERT_FALSE(module_.empty());
  }
  void TearDown() override {
    // Done here as well as in the tests, so that an export hidden by a test that ended early does
    // not stay hidden for the next one.
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }

  // Makes the stand-in create enumerators of `type` for `classId`.
  void DefineEnumerator(const CLSID& classId, DWORD type, HRESULT enumerateResult = S_OK) {
    // Settings are keyed by the class text, so each class has its own type and result. They have
    // to be written before the enumerator is created.
    const std::string text = ClassText(classId);
    winsim::test::SetMachineSetting("testengine", text + ".enumtype", std::to_string(type));
    winsim::test::SetMachineSetting("testengine", text + ".enumerate",
                                    std::to_string(static_cast<long long>(enumerateResult)));
  }
  // The type goes into the descriptor's id, which is what the manager compares when it looks for
  // an existing enumerator. It should equal the type given to DefineEnumerator.
  EnumeratorDescriptor Descriptor(const CLSID& classId, DWORD type,
                                  std::u16string scanContent = u"") const {
    EnumeratorDescriptor descriptor;
    descriptor.id = type;
    descriptor.clsid = classId;
    descriptor.plugin = module_;
    descriptor.scanContent = std::move(scanContent);
    return descriptor;
  }
  IZorEnumerator* Create(CEnumtorMgr& mgr, const CLSID& classId, DWORD type) {
    DefineEnumerator(classId, type);
    const EnumeratorDescriptor descriptor = Descriptor(classId, type);
    IZorEnumerator* enumerator = nullptr;
    // Only an expectation, so a failed creation is recorded and null is handed back; callers
    // assert on the pointer before using it. An answer of kEnumMgrExists also fails here, so this
    // helper does not suit repeated types other than 3.
    EXPECT_EQ(mgr.CreateEnumerator(&descriptor, &enumerator, false), S_OK);
    return enumerator;
  }
  // GetModuleHandleW adds no reference, so asking does not itself keep the module loaded.
  bool ModuleLoaded() const { return GetModuleHandleW(module_.c_str()) != nullptr; }
  // Asks the module for its own object count. It answers 0 when the module is not loaded too, so a
  // test that cares about unloading checks ModuleLoaded as well.
  unsigned LiveObjects() const {
    HMODULE module = GetModuleHandleW(module_.c_str());
    auto live = module != nullptr ? reinterpret_cast<TestEngineLiveObjectsFunction>(
                                        GetProcAddress(module, kTestEngineLiveObjects))
                                  : nullptr;
    return live != nullptr ? live() : 0;
  }

  std::u16string module_;
};

TEST_F(EnumeratorManagerTest, CreatesFromTheModuleWhenTheOwnFactoryDoesNotKnowTheClass) {
  CEnumtorMgr mgr;
  mgr.SetScanNumber(1001);
  DefineEnumerator(kClassA, 7);
  const EnumeratorDescriptor descriptor = Descriptor(kClassA, 7, u"C:\\a|C:\\b");
  IZorEnumerator* enumerator = nullptr;
  // The last argument asks for the real-SysNative option, which is expected after the scan content
  // in the record below.
  ASSERT_EQ(mgr.CreateEnumerator(&descriptor, &enumerator, true), S_OK);
  ASSERT_NE(enumerator, nullptr);
  EXPECT_EQ(enumerator->GetType(), 7u);
  EXPECT_EQ(mgr.Count(), 1u);
  EXPECT_EQ(Record(enumerator, kTestEnginePropOptions),
            u"generic.scancontent=C:\\a|C:\\b\ngeneric.scan_real_sysnative=1\n");
  winsim::Variant context;
  ASSERT_EQ(enumerator->GetProperty(kTestEnumPropContext, context.out()), S_OK);
  // The scan number set before creation reaches the enumerator as its context.
  EXPECT_EQ(context->ulVal, 1001u);

  // Empty scan content and no real-SysNative flag: no option at all.
  DefineEnumerator(kClassB, 8);
  const EnumeratorDescriptor plain = Descriptor(kClassB, 8);
  IZorEnumerator* second = nullptr;
  ASSERT_EQ(mgr.CreateEnumerator(&plain, &second, false), S_OK);
  EXPECT_EQ(Record(second, kTestEnginePropOptions), u"");

  EXPECT_EQ(mgr.DestroyAll(false), S_OK);
  EXPECT_EQ(mgr.Count(), 0u);
  // Both enumerators came from this module, so it may unload only once neither of them is left.
  EXPECT_FALSE(ModuleLoaded());
}

TEST_F(EnumeratorManagerTest, AnExistingTypeIsHandedBackAndTypeThreeIsReplaced) {
  CEnumtorMgr mgr;
  IZorEnumerator* first = Create(mgr, kClassA, 5);
  ASSERT_NE(first, nullptr);
  IZorEnumerator* found = nullptr;
  const EnumeratorDescriptor again = Descriptor(kClassB, 5);
  DefineEnumerator(kClassB, 5);
  // The match is by type alone: class B is asked for, but the class A enumerator of type 5 is
  // handed back. The live count of 1 below shows that no second object was made and dropped.
  EXPECT_EQ(mgr.CreateEnumerator(&again, &found, false), kEnumMgrExists);
  EXPECT_EQ(found, first);
  EXPECT_EQ(mgr.Count(), 1u);
  EXPECT_EQ(LiveObjects(), 1u);

  IZorEnumerator* oldThree = Create(mgr, kClassC, kKeptEnumeratorType);
  ASSERT_NE(oldThree, nullptr);
  EXPECT_EQ(LiveObjects(), 2u);
  // Type 3 is the exception: the same request answers S_OK with a new object instead of
  // kEnumMgrExists. From here on oldThree points at a destroyed enumerator and must not be used.
  IZorEnumerator* newThree = Create(mgr, kClassC, kKeptEnumeratorType);
  ASSERT_NE(newThree, nullptr);
  EXPECT_EQ(mgr.Count(), 2u);
  EXPECT_EQ(LiveObjects(), 2u);  // the first type-3 enumerator is gone
  mgr.DestroyAll(false);
  EXPECT_FALSE(ModuleLoaded());
}

TEST_F(EnumeratorManagerTest, CreationFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    // Spoils one thing just before the creation, either in the descriptor or in the module itself,
    // so each case fails at a different step.
    std::function<void(EnumeratorDescriptor&)> prepare;
    HRESULT expected;
  };
  const Case cases[] = {
      {"module missing",
       [](EnumeratorDescriptor& d) { d.plugin = u"C:\\suite\\deepscan\\nothere.dll"; },
       kEnumMgrModuleNotLoadable},
      {"no factory export",
       [](EnumeratorDescriptor&) {
         winsim::test::SetModuleEntryHidden("TestEngine.dll", kCreateZorObjectName, true);
       },
       kEnumMgrNoFactoryExport},
      {"class unknown to every factory",
       [](EnumeratorDescriptor& d) { d.clsid = kUnknownClass; }, E_NOTIMPL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, so the count and the module check below speak of this failure
    // alone.
    CEnumtorMgr mgr;
    DefineEnumerator(kClassA, 9);
    EnumeratorDescriptor descriptor = Descriptor(kClassA, 9);
    c.prepare(descriptor);
    IZorEnumerator* enumerator = nullptr;
    EXPECT_EQ(mgr.CreateEnumerator(&descriptor, &enumerator, false), c.expected);
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_EQ(mgr.Count(), 0u);
    // The last two cases fail after the module was found, so the manager has to give its module
    // reference back on those paths too.
    EXPECT_FALSE(ModuleLoaded());
    // Without this the hidden export would carry over, and the unknown class case would fail with
    // kEnumMgrNoFactoryExport before any factory was asked.
    winsim::test::ClearHiddenModules();
  }
  CEnumtorMgr mgr;
  IZorEnumerator* enumerator = nullptr;
  EXPECT_EQ(mgr.CreateEnumerator(nullptr, &enumerator, false), E_INVALIDARG);
}

TEST_F(EnumeratorManagerTest, RunAllRunsInCreationOrderWithNoticesAndAnswersTheLastResult) {
  CEnumtorMgr mgr;
  // The failure sits in the first enumerator, so an S_OK from RunAll shows both that the run went
  // on and that the later result replaced E_FAIL.
  DefineEnumerator(kClassA, 6, E_FAIL);
  const EnumeratorDescriptor a = Descriptor(kClassA, 6);
  IZorEnumerator* first = nullptr;
  ASSERT_EQ(mgr.CreateEnumerator(&a, &first, false), S_OK);
  IZorEnumerator* second = Create(mgr, kClassB, 2);
  ASSERT_NE(second, nullptr);

  RecordingEvents events;
  events.onEvent = [&](DWORD phase, DWORD type) {
    // The start notice comes after Start and before Enumerate; the finish notice after it.
    IZorEnumerator* which = type == 6 ? first : second;
    const std::u16string lifecycle = Record(which, kTestEnginePropLifecycle);
    EXPECT_EQ(lifecycle, phase == kEnumPhaseStarted ? u"Start\n" : u"Start\nEnumerate\n");
  };
  // The failing first enumeration does not end the run.
  EXPECT_EQ(mgr.RunAll(&events), S_OK);
  // Each line is phase:type, with 1 for started and 0 for finished. Type 6 runs before type 2
  // because it was created first; the types' values do not order the run.
  EXPECT_EQ(events.events, (std::vector<std::string>{"1:6", "0:6", "1:2", "0:2"}));

  // Without a controller there are no notices; the answer is still the last Enumerate's.
  CEnumtorMgr empty;
  // With no enumerators there is no result to pass on, and the answer is S_OK.
  EXPECT_EQ(empty.RunAll(nullptr), S_OK);
  mgr.DestroyAll(false);
}

TEST_F(EnumeratorManagerTest, AStopBetweenEnumeratorsSkipsTheRest) {
  CEnumtorMgr mgr;
  // E_ABORT makes the first result recognisable: RunAll can answer it only if the second
  // enumerator, which would give S_OK, did not run.
  DefineEnumerator(kClassA, 6, E_ABORT);
  const EnumeratorDescriptor a = Descriptor(kClassA, 6);
  IZorEnumerator* first = nullptr;
  ASSERT_EQ(mgr.CreateEnumerator(&a, &first, false), S_OK);
  IZorEnumerator* second = Create(mgr, kClassB, 2);
  ASSERT_NE(second, nullptr);

  RecordingEvents events;
  events.onEvent = [&](DWORD phase, DWORD) {
    // Called on the running thread, inside the notice, so Stop has to return while RunAll is still
    // under way.
    if (phase == kEnumPhaseStarted) mgr.Stop();  // stops the running one
  };
  EXPECT_EQ(mgr.RunAll(&events), E_ABORT);
  EXPECT_EQ(events.events, (std::vector<std::string>{"1:6", "0:6"}));
  // The stop arrives between Start and Enumerate, yet Enumerate is still called and the finish
  // notice still sent. Stopping skips only the enumerators that have not started.
  EXPECT_EQ(Record(first, kTestEnginePropLifecycle), u"Start\nStop\nEnumerate\n");
  EXPECT_EQ(Record(second, kTestEnginePropLifecycle), u"");
  // The stop also ends an option broadcast; a new run clears it.
  EXPECT_EQ(mgr.SetOptionAll(u"k", u"v"), 1);
  // The first enumerator answers E_ABORT again, but this time the second one runs: it is the call
  // to Stop that ends a run, not an E_ABORT result.
  EXPECT_EQ(mgr.RunAll(nullptr), S_OK);
  EXPECT_EQ(Record(second, kTestEnginePropLifecycle), u"Start\nEnumerate\n");
  mgr.DestroyAll(false);
}

TEST_F(EnumeratorManagerTest, AStopFromAnotherThreadEndsARunningEnumeration) {
  CEnumtorMgr mgr;
  IZorEnumerator* running = Create(mgr, kClassA, 6);
  IZorEnumerator* never = Create(mgr, kClassB, 2);
  ASSERT_TRUE(running && never);
  // Set for class A only and before RunAll, so that the first enumeration is the one that has to
  // be ended by the stop.
  winsim::test::SetMachineSetting("testengine", ClassText(kClassA) + ".block", "1");

  RecordingEvents events;
  std::thread stopper;
  events.onEvent = [&](DWORD phase, DWORD) {
    // The stop comes while the run holds its list lock; it must not wait for it.
    if (phase == kEnumPhaseStarted) stopper = std::thread([&] { mgr.Stop(); });
  };
  const auto began = std::chrono::steady_clock::now();
  // The stopped enumeration's own S_OK is the answer; a stop does not turn it into an error.
  EXPECT_EQ(mgr.RunAll(&events), S_OK);
  // Joined before the records are read and before the manager is destroyed, since the thread uses
  // the manager. A std::thread still joinable at its destruction would end the program.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // An empty lifecycle means that not even Start was called on the second enumerator.
  EXPECT_EQ(Record(never, kTestEnginePropLifecycle), u"");
  mgr.DestroyAll(false);
}

TEST_F(EnumeratorManagerTest, FindByTypeAnswersFromTheMapTheRunBuilt) {
  CEnumtorMgr mgr;
  IZorEnumerator* three = Create(mgr, kClassA, kKeptEnumeratorType);
  IZorEnumerator* other = Create(mgr, kClassB, 4);
  ASSERT_TRUE(three && other);
  IZorEnumerator* found = nullptr;
  // The answer is the number found, 0 or 1, not an HRESULT, so 0 here means that nothing was
  // found.
  EXPECT_EQ(mgr.FindByType(4, &found), 0u);  // the map is built by the run
  EXPECT_EQ(mgr.RunAll(nullptr), S_OK);
  EXPECT_EQ(mgr.FindByType(4, &found), 1u);
  EXPECT_EQ(found, other);
  EXPECT_EQ(mgr.FindByType(kKeptEnumeratorType, &found), 1u);
  EXPECT_EQ(found, three);
  EXPECT_EQ(mgr.FindByType(99, &found), 0u);

  EXPECT_EQ(mgr.SetOptionAll(u"generic.savecount", u"1"), S_OK);
  EXPECT_EQ(Record(three, kTestEnginePropOptions), u"generic.savecount=1\n");
  EXPECT_EQ(Record(other, kTestEnginePropOptions), u"generic.savecount=1\n");
  CEnumtorMgr empty;
  // An empty manager answers 1, the same value as a broadcast ended by a stop, so 1 alone does not
  // tell the two apart.
  EXPECT_EQ(empty.SetOptionAll(u"generic.savecount", u"1"), 1);
  mgr.DestroyAll(false);
}

TEST_F(EnumeratorManagerTest, DestroyAllKeepsTheTypeThreeEnumeratorAcrossScans) {
  CEnumtorMgr mgr;
  IZorEnumerator* three = Create(mgr, kClassA, kKeptEnumeratorType);
  ASSERT_NE(Create(mgr, kClassB, 4), nullptr);
  ASSERT_NE(three, nullptr);

  EXPECT_EQ(mgr.DestroyAll(true), S_OK);
  // The kept enumerator leaves the list and is not counted, so it is reached through
  // KeptEnumerator from now on.
  EXPECT_EQ(mgr.Count(), 0u);
  EXPECT_EQ(mgr.KeptEnumerator(), three);
  EXPECT_TRUE(ModuleLoaded());
  // One object left shows that the type 4 enumerator was really released; the kept one is what
  // holds the module in memory.
  EXPECT_EQ(LiveObjects(), 1u);
  // Keeping spares the object but not its Uninit. There is no Start because this manager never
  // ran.
  EXPECT_EQ(Record(three, kTestEnginePropLifecycle), u"Uninit\n");

  // The next scan's type-3 enumerator takes its place.
  IZorEnumerator* next = Create(mgr, kClassA, kKeptEnumeratorType);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(mgr.DestroyAll(true), S_OK);
  EXPECT_EQ(mgr.KeptEnumerator(), next);
  // Still 1, so the enumerator kept before was released when the new one took its place; the
  // pointer in three is no longer valid.
  EXPECT_EQ(LiveObjects(), 1u);

  // With false nothing is kept, and the enumerator held from earlier scans goes as well, which
  // lets the module unload.
  EXPECT_EQ(mgr.DestroyAll(false), S_OK);
  EXPECT_EQ(mgr.KeptEnumerator(), nullptr);
  EXPECT_FALSE(ModuleLoaded());
}

TEST_F(EnumeratorManagerTest, DestroyAllDeletesTheTemporaryFolderFiles) {
  CEnumtorMgr mgr;
  const std::u16string folder = u"C:\\extract";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  WriteHostFile("drive_c/extract/a.bin", "x");
  // A name without an extension, so the deletion has to match more than names with a dot.
  WriteHostFile("drive_c/extract/b", "y");
  mgr.SetTempFolder(folder);
  // No enumerators exist here, so the folder is cleaned up whether or not there was anything to
  // destroy.
  EXPECT_EQ(mgr.DestroyAll(false), S_OK);
  EXPECT_EQ(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);

  // A folder with a sub-folder keeps it (only files go), so the folder stays.
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\extract\\sub", nullptr));
  WriteHostFile("drive_c/extract/c.txt", "z");
  // The folder path is not set again, so it has to outlive the DestroyAll above.
  mgr.DeleteTempFolder();
  EXPECT_EQ(GetFileAttributesW(u"C:\\extract\\c.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(u"C:\\extract\\sub"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace pellan3::testing
