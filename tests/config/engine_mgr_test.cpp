// The engine manager: creation and reuse of engines from an engine module, option routing to the
// engines an option concerns, the option defaults, the switch table and the release of engines
// and modules. Engines come from the "TestEngine.dll" stand-in.
#include "config/EngineMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "suite/testengine/testengine_control.h"
#include "support/machine_fixture.h"
#include "support/stack_double.h"
#include "support/suite_install.h"
#include "support/test_module_records.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/oleaut.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// Class identifiers of the test engines.
constexpr CLSID kClassA = winsim::MakeGuid("{0A000000-0000-4000-8000-0000000000A1}");
constexpr CLSID kClassB = winsim::MakeGuid("{0B000000-0000-4000-8000-0000000000B2}");
constexpr CLSID kClassC = winsim::MakeGuid("{0C000000-0000-4000-8000-0000000000C3}");
constexpr CLSID kClassD = winsim::MakeGuid("{0D000000-0000-4000-8000-0000000000D4}");
constexpr CLSID kClassE = winsim::MakeGuid("{0E000000-0000-4000-8000-0000000000E5}");
constexpr CLSID kClassF = winsim::MakeGuid("{0F000000-0000-4000-8000-0000000000F6}");

// One of an engine's call records (testengine_control.h) as text.
std::u16string EngineRecord(IEngineBase* engine, DWORD id) { return RecordText(engine, id); }
// Looks for the whole line key=value in the engine's option record, either as its first line or
// right after a newline. Without that anchor, a search for "rho.level=1" would also succeed inside
// "zor.rho.level=1".
bool GotOption(IEngineBase* engine, const std::u16string& key, const std::u16string& value) {
  const std::u16string line = key + u"=" + value + u"\n";
  const std::u16string record = EngineRecord(engine, kTestEnginePropOptions);
  return record.find(line) == 0 || record.find(u"\n" + line) != std::u16string::npos;
}

// The reference count an engine has now.
ULONG References(IEngineBase* engine) {
  // Release answers the count that is left, so adding one reference and giving it back reads the
  // count without changing it. The AddRef has to come first, because a Release alone would give up
  // a reference that belongs to someone else.
  engine->AddRef();
  return engine->Release();
}

// Every test starts with TestEngine.dll installed in the deepscan folder but builds its own
// CEngineMgr. A test first describes a class through machine settings, then has the manager create
// an engine of it, and finally reads back what the engine recorded.
class EngineMgrTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // CreateDirectoryW makes one level at a time, so the suite folder comes first and the deepscan
    // folder, which receives the module, after it.
    CreateDirectoryW(kSuiteFolder, nullptr);
    CreateDirectoryW(kDeepscanFolder, nullptr);
    ASSERT_NE(InstallSelfModule(), nullptr);
    module_ = InstallSuiteFile("TestEngine.dll", kDeepscanFolder);
    ASSERT_FALSE(module_.empty());
  }
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }

  // Makes the stand-in create engines of `classId` with that id and name (null: no name).
  void DefineClass(const CLSID& classId, DWORD id, const char* name) {
    // The settings are keyed by the text of the class identifier, which lets several classes from
    // the same module have different ids and names.
    const std::string text = ClassText(classId);
    winsim::test::SetMachineSetting("testengine", text + ".id", std::to_string(id));
    if (name != nullptr) winsim::test::SetMachineSetting("testengine", text + ".name", name);
  }
  // Keys the tests use are "refuse" (an option key the engine answers with E_NOTIMPL), "result"
  // (the factory's answer), "uninit" (the answer of Uninit) and "pending" (the engine's pending
  // count). A second call with the same class and key replaces the value.
  void SetClassSwitch(const CLSID& classId, const char* key, const std::string& value) {
    winsim::test::SetMachineSetting("testengine", ClassText(classId) + "." + key, value);
  }
  // The entry points at the module installed by SetUp; a test that wants another module overwrites
  // the field afterwards. A preload of 1 makes the module stay loaded after ReleaseAll, as the
  // release test checks.
  EngineConfigEntry Entry(const CLSID& classId, DWORD id, DWORD preload = 0) const {
    EngineConfigEntry entry;
    entry.id = id;
    entry.clsid = classId;
    entry.preload = preload;
    entry.module = module_;
    return entry;
  }
  // Creates the engine of `classId` and lists it; the listed engine (the list holds its reference).
  IEngineBase* CreateListed(CEngineMgr& mgr, const CLSID& classId, DWORD id, const char* name) {
    // The class is described before the engine is created, so the new engine already has its id
    // and name when the manager first sees it.
    DefineClass(classId, id, name);
    const EngineConfigEntry entry = Entry(classId, id);
    IEngineBase* engine = nullptr;
    // A function that returns a value cannot use the fatal ASSERT macros, so a failure here is
    // only noted and null comes back. Callers therefore check the pointer before using it. The
    // pointer is borrowed from the list and must not be used after ReleaseAll.
    EXPECT_EQ(mgr.CreateEngine(&entry, &engine), S_OK);
    if (engine != nullptr) {
      EXPECT_EQ(mgr.AddEngine(engine), S_OK);
    }
    return engine;
  }
  template <typename F>
  F Control(const char* name) const {
    // GetModuleHandleW adds no reference to the module, so the function pointer is good only while
    // something else keeps the module loaded. The answer is null when the module is not loaded. F
    // must match the signature of the named export, since the cast is unchecked.
    HMODULE module = GetModuleHandleW(module_.c_str());
    return module != nullptr ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
  }
  unsigned LiveEngines() const {
    auto live = Control<TestEngineLiveObjectsFunction>(kTestEngineLiveObjects);
    // A module that is not loaded also counts as 0, so a 0 from here does not by itself show that
    // the module is still present.
    return live != nullptr ? live() : 0;
  }
  std::u16string ReadOption(CEngineMgr& mgr, const char16_t* key) {
    char16_t buffer[MAX_PATH] = {};
    // The size is in bytes, not characters, both here and in what GetOption writes back.
    DWORD size = sizeof(buffer);
    const HRESULT result = mgr.GetOption(key, buffer, &size);
    // A failure comes back as its code in angle brackets. An option stored as an empty string
    // gives "" and so stays distinct from one that was not found.
    return result == S_OK ? std::u16string(buffer) : u"<" + winsim::Utf8ToUtf16(std::to_string(result)) + u">";
  }

  // Full path of the installed test module, set in SetUp and used both for engine entries and for
  // finding the loaded module.
  std::u16string module_;
};

// Six engines are listed whose names and ids are close to each other, and each key must reach
// exactly the engines named in its case. A key that reaches nobody answers 1, yet its value is
// still stored.
TEST_F(EngineMgrTest, SetOptionRoutesByBroadcastPrefixWholeNameAndTheJolKey) {
  CEngineMgr mgr;
  IEngineBase* rho = CreateListed(mgr, kClassA, 14, "zor.rho");
  IEngineBase* sd = CreateListed(mgr, kClassB, 256, "sd");
  IEngineBase* jol = CreateListed(mgr, kClassC, 23, "zor.jol");
  IEngineBase* unnamed = CreateListed(mgr, kClassD, 3, nullptr);
  IEngineBase* sdx = CreateListed(mgr, kClassE, 5, "sdx");
  IEngineBase* jolByName = CreateListed(mgr, kClassF, 6, "jol");
  // CreateListed cannot stop the test itself, so null engines are caught here before they are
  // used.
  ASSERT_TRUE(rho && sd && jol && unnamed && sdx && jolByName);
  IEngineBase* all[] = {rho, sd, jol, unnamed, sdx, jolByName};

  struct Case {
    const char16_t* key;
    std::vector<IEngineBase*> reached;
    HRESULT result;
  };
  // An engine is matched by its name plus a dot: "sd.level" begins with "sd." and reaches sd, but
  // not sdx, whose prefix would be "sdx.". For "jol.enable.cloud" two rules meet: engine 23, named
  // "zor.jol", is reached by its id, and the engine named "jol" by its prefix. Every key occurs
  // once in the table, so the records, which keep growing, cannot satisfy a later case with an
  // earlier delivery.
  const Case cases[] = {
      {u"generic.scan.level", {rho, sd, jol, unnamed, sdx, jolByName}, S_OK},
      // "zor." reaches every engine, not only the one whose name prefixes the key.
      {u"zor.rho.engpath", {rho, sd, jol, unnamed, sdx, jolByName}, S_OK},
      {u"sd.level", {sd}, S_OK},
      {u"sdx.level", {sdx}, S_OK},
      {u"sd", {}, 1},  // the name alone lacks the dot
      {u"SD.level", {}, 1},  // names prefix the key case-sensitively
      {u"Generic.scan", {}, 1},
      {u"jol.enable.cloud", {jol, jolByName}, S_OK},
      {u"JOL.ENABLE.CLOUD", {jol}, S_OK},  // engine 23 whatever the case; "jol." not
      {u"jol.other", {jolByName}, S_OK},
      {u"nobody.knows", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.key));
    EXPECT_EQ(mgr.SetOption(c.key, u"v"), c.result);
    for (IEngineBase* engine : all) {
      // Engines outside the case's list are checked too, so an option delivered to one engine too
      // many fails as surely as one that is missing.
      const bool expected = std::find(c.reached.begin(), c.reached.end(), engine) != c.reached.end();
      EXPECT_EQ(GotOption(engine, c.key, u"v"), expected) << winsim::Utf16ToUtf8(
          engine->GetEngineName() != nullptr ? engine->GetEngineName() : u"(no name)");
    }
    // Routed or not, the option is stored.
    EXPECT_EQ(ReadOption(mgr, c.key), u"v");
  }
  mgr.ReleaseAll();
}

// Two engines receive each "generic." option in list order, and only the second one's answer is
// returned. A refusal by the first is therefore hidden when the second accepts.
TEST_F(EngineMgrTest, SetOptionAnswersTheLastReachedEnginesResult) {
  CEngineMgr mgr;
  CreateListed(mgr, kClassA, 14, "zor.rho");
  // Class B refuses this one key. Being listed after class A, its E_NOTIMPL replaces the S_OK of
  // the first engine.
  SetClassSwitch(kClassB, "refuse", "generic.refused");
  CreateListed(mgr, kClassB, 20, "zor.apk");
  EXPECT_EQ(mgr.SetOption(u"generic.refused", u"1"), E_NOTIMPL);
  EXPECT_EQ(mgr.SetOption(u"generic.taken", u"1"), S_OK);
  SetClassSwitch(kClassA, "refuse", "generic.first");
  EXPECT_EQ(mgr.SetOption(u"generic.first", u"1"), S_OK);  // the first refused, the last took it
  EXPECT_EQ(mgr.SetOption(nullptr, u"1"), kEngMgrNullArgument);
  mgr.ReleaseAll();
}

// Checks which stored options are handed to an engine that was created after they were set. The
// engines are never listed here, so the options reach them through ApplyOptionsToEngine and not
// through SetOption's routing.
TEST_F(EngineMgrTest, ANewEngineGetsTheStoredOptionsOfItsPrefixUpToTheFirstDot) {
  CEngineMgr mgr;
  const char16_t* stored[] = {u"generic.a", u"zor.rho.path", u"zor.apk.x", u"sd.level",
                              u"jol.enable.cloud", u"rho.x", u".bare"};
  // No engine is listed yet, so these calls only fill the store and their answers are of no
  // interest.
  for (const char16_t* key : stored) mgr.SetOption(key, u"1");

  struct Case {
    const char* name;
    DWORD id;
    std::vector<const char16_t*> given;  // besides every "generic." option
  };
  const CLSID classes[] = {kClassA, kClassB, kClassC, kClassD};
  // The prefix is the name up to its first dot, dot included: "zor.rho" gives "zor." and so also
  // receives "zor.apk.x", but not "rho.x". A name without a dot gets one added, "sd" giving "sd.",
  // and a missing name leaves just ".", which matches ".bare". Engine 23 gets no
  // "jol.enable.cloud" here: the special rule of SetOption does not apply.
  const Case cases[] = {
      {"zor.rho", 14, {u"zor.rho.path", u"zor.apk.x", u"zor.dspath", u"zor.product", u"zor.combo"}},
      {"sd", 256, {u"sd.level"}},
      {"zor.jol", 23, {u"zor.rho.path", u"zor.apk.x", u"zor.dspath", u"zor.product", u"zor.combo"}},
      {nullptr, 3, {u".bare"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name != nullptr ? c.name : "(no name)");
    DefineClass(classes[i], c.id, c.name);
    const EngineConfigEntry entry = Entry(classes[i], c.id);
    IEngineBase* engine = nullptr;
    ASSERT_EQ(mgr.CreateEngine(&entry, &engine), S_OK);
    EXPECT_EQ(mgr.ApplyOptionsToEngine(engine), S_OK);
    std::u16string expected;
    // "generic.fsapipath" was not set by this test; the manager has it from the start, as it has
    // "zor.dspath", "zor.product" and "zor.combo".
    std::vector<std::u16string> keys = {u"generic.a", u"generic.fsapipath"};
    keys.insert(keys.end(), c.given.begin(), c.given.end());
    std::sort(keys.begin(), keys.end());  // map order
    for (const std::u16string& key : keys) {
      char16_t value[MAX_PATH] = {};
      DWORD size = sizeof(value);
      // The expected values are read back from the manager, because the folder options depend on
      // where the module folder lies and are not the "1" stored above.
      ASSERT_EQ(mgr.GetOption(key.c_str(), value, &size), S_OK);
      expected += key + u"=" + value + u"\n";
    }
    // The whole record is compared, so an extra option, a missing one or a different order all
    // fail.
    EXPECT_EQ(EngineRecord(engine, kTestEnginePropOptions), expected);
    // The engine was not given to the manager's list, so the reference from CreateEngine is still
    // the test's to give back.
    engine->Release();
  }
  EXPECT_EQ(mgr.ApplyOptionsToEngine(nullptr), kEngMgrNullArgument);
}

// Defaults built from a path start from the current "zor.dspath". Reading a default fixes its
// value in the store, so the order of reads and folder changes decides what a later read returns.
TEST_F(EngineMgrTest, OptionsNeverSetComeFromTheDefaultTableAndAreKeptOnceRead) {
  CEngineMgr mgr;
  const std::u16string libraryFolder = std::u16string(kDeepscanFolder) + u"\\";
  EXPECT_EQ(ReadOption(mgr, u"zor.dspath"), libraryFolder);
  EXPECT_EQ(ReadOption(mgr, u"generic.fsapipath"), libraryFolder);
  EXPECT_EQ(ReadOption(mgr, u"zor.product"), u"zorsafe");
  EXPECT_EQ(ReadOption(mgr, u"zor.combo"), u"nimbus_sweep");

  struct Case {
    const char16_t* key;
    std::u16string value;
  };
  // Two of these depend on the folder: the cache file lies in the engine folder itself, the white
  // list in the folder above it.
  const Case defaults[] = {
      {u"zor.cachepath", libraryFolder + u"fastcache2.hg"},
      {u"zor.cacheexpiresec", u"0"},
      {u"zor.whitelibpath", std::u16string(kSuiteFolder) + u"\\libwhite.dat"},
      {u"zor.maxpesize", u"0"},
      {u"zor.nettimeout", u"0"},
  };
  for (const Case& c : defaults) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.key));
    EXPECT_EQ(ReadOption(mgr, c.key), c.value);
  }
  // Defaults are matched exactly, and unknown keys are not found.
  EXPECT_EQ(ReadOption(mgr, u"ZOR.CACHEPATH"), u"<" + winsim::Utf8ToUtf16(std::to_string(kEngMgrOptionNotFound)) + u">");
  EXPECT_EQ(ReadOption(mgr, u"zor.unknown"), u"<" + winsim::Utf8ToUtf16(std::to_string(kEngMgrOptionNotFound)) + u">");

  // A default not read yet follows the folder; one read before keeps its value.
  mgr.SetOption(u"zor.dspath", u"C:\\Other\\Engines");
  // This key had not been read before the change, so it is built from the new folder: the last
  // part of C:\Other\Engines is dropped and the file name is added to C:\Other.
  EXPECT_EQ(ReadOption(mgr, u"zor.poptorjanlibpath"), u"C:\\Other\\libspyerp.dat");
  EXPECT_EQ(ReadOption(mgr, u"zor.cachepath"), libraryFolder + u"fastcache2.hg");
  // A key that merely begins with "zor.dspath" moves the folder too.
  CEngineMgr second;
  second.SetOption(u"zor.dspathx", u"D:\\Data");
  // The folder was given without a trailing backslash, and the path still gets exactly one between
  // folder and file name.
  EXPECT_EQ(ReadOption(second, u"zor.cachepath"), u"D:\\Data\\fastcache2.hg");

  char16_t buffer[8];
  DWORD size = sizeof(buffer);
  // Each of the three arguments is null in turn while the others are valid, so every check is
  // exercised on its own.
  EXPECT_EQ(mgr.GetOption(nullptr, buffer, &size), kEngMgrNullArgument);
  EXPECT_EQ(mgr.GetOption(u"zor.product", nullptr, &size), kEngMgrNullArgument);
  EXPECT_EQ(mgr.GetOption(u"zor.product", buffer, nullptr), kEngMgrNullArgument);
}

// Records what the manager sets on an enumerator.
class RecordingEnumerator final : public pellan3::testing::StackDouble<IZorEnumerator> {
 public:
  RecordingEnumerator() : StackDouble(IID_IZorEnumerator) {}
  DWORD GetType() override { return 4; }
  HRESULT Init(IMainController*) override { return S_OK; }
  HRESULT Uninit() override { return S_OK; }
  HRESULT Reset(IMainController*) override { return S_OK; }
  HRESULT SetOption(LPCWSTR key, LPCWSTR value) override {
    // The key is noted before the answer is chosen, so a refused option appears in the list as
    // well. Values are not kept.
    keys.emplace_back(key);
    return keys.back() == u"zor.product" ? E_NOTIMPL : S_OK;
  }
  HRESULT Start(IZorEnumCallback*) override { return S_OK; }
  HRESULT Enumerate() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  DWORD GetTotalWeight() override { return 0; }
  HRESULT SetScanNumber(DWORD) override { return S_OK; }

  // Keys in the order the manager delivered them, duplicates included.
  std::vector<std::u16string> keys;
};

// EnumOptions walks the same store that SetOption and GetOption use, and a refusal does not need
// to be the first or only answer to matter: the last one is returned.
TEST_F(EngineMgrTest, EnumOptionsSetsEveryStoredOptionInKeyOrderIncludingDefaultsRead) {
  CEngineMgr mgr;
  // Reading the default puts "zor.maxpesize" into the store; without this read it would not be
  // enumerated.
  ReadOption(mgr, u"zor.maxpesize");
  mgr.SetOption(u"a.first", u"1");
  RecordingEnumerator enumerator;
  // The answer is the last key's: the enumerator refuses "zor.product".
  EXPECT_EQ(mgr.EnumOptions(&enumerator), E_NOTIMPL);
  // "a.first" was stored last but comes first, since the order is by key. The test put in only
  // "a.first" and "zor.maxpesize"; the other four are in every new manager. "zor.product" sorts
  // last, which is why its refusal becomes the answer.
  const std::vector<std::u16string> expected = {u"a.first", u"generic.fsapipath", u"zor.combo",
                                                u"zor.dspath", u"zor.maxpesize", u"zor.product"};
  EXPECT_EQ(enumerator.keys, expected);
  EXPECT_EQ(mgr.EnumOptions(nullptr), kEngMgrNullArgument);
}

TEST_F(EngineMgrTest, ABufferOneByteShortAnswersTheSizeNeeded) {
  CEngineMgr mgr;
  // "zorsafe": seven units and the terminator.
  struct Case {
    DWORD given;
    HRESULT result;
  };
  // The value needs (7 + 1) * 2 = 16 bytes. 15 is therefore just too small, 16 fits exactly, and
  // 40 shows that spare room does no harm.
  const Case cases[] = {{15, kEngMgrBufferTooSmall}, {0, kEngMgrBufferTooSmall}, {16, S_OK}, {40, S_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    char16_t buffer[20];
    // The filler makes a write visible: after a refused call the first unit must still be '#'.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    DWORD size = c.given;
    EXPECT_EQ(mgr.GetOption(u"zor.product", buffer, &size), c.result);
    // The size is rewritten to the bytes needed on success as well, so a caller that passed 40
    // also gets 16 back.
    EXPECT_EQ(size, 16u);
    if (c.result == S_OK) {
      EXPECT_EQ(std::u16string(buffer), u"zorsafe");
    } else {
      EXPECT_EQ(buffer[0], u'#');  // nothing copied
    }
  }
  // An empty value still needs 2 bytes for its terminator. The size given is enough, but with no
  // buffer the answer is still "too small" along with the size, so CopyOptionValue can be used to
  // ask for a size. GetOption differs: it rejects a null buffer as a null argument.
  DWORD size = 2;
  EXPECT_EQ(CEngineMgr::CopyOptionValue(u"", nullptr, &size), kEngMgrBufferTooSmall);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(CEngineMgr::CopyOptionValue(u"x", nullptr, nullptr), kEngMgrNullArgument);
}

// A second request for a listed class returns the listed engine itself with its own result code.
// The caller holds no reference of its own then and must not release the engine.
TEST_F(EngineMgrTest, AListedClassIsLentWithoutANewReference) {
  CEngineMgr mgr;
  IEngineBase* listed = CreateListed(mgr, kClassA, 14, "zor.rho");
  ASSERT_NE(listed, nullptr);
  auto calls = Control<TestEngineCallCountFunction>(kTestEngineCallCount);
  ASSERT_NE(calls, nullptr);
  // CreateListed has already called the factory, so later counts are compared with this baseline
  // rather than with zero.
  const unsigned created = calls("CreateZorObject");
  const ULONG references = References(listed);

  const EngineConfigEntry entry = Entry(kClassA, 14);
  IEngineBase* again = nullptr;
  EXPECT_EQ(mgr.CreateEngine(&entry, &again), kEngMgrEngineExists);
  EXPECT_EQ(again, listed);
  EXPECT_EQ(References(listed), references);
  EXPECT_EQ(calls("CreateZorObject"), created);

  // Without a place for it the listed engine is passed over and a new one made (and, with no
  // one to take it, released again).
  EXPECT_EQ(mgr.CreateEngine(&entry, nullptr), S_OK);
  EXPECT_EQ(calls("CreateZorObject"), created + 1);
  EXPECT_EQ(LiveEngines(), 1u);

  // Another class is a new engine.
  DefineClass(kClassB, 14, "zor.rho");
  const EngineConfigEntry other = Entry(kClassB, 14);
  IEngineBase* fresh = nullptr;
  EXPECT_EQ(mgr.CreateEngine(&other, &fresh), S_OK);
  EXPECT_NE(fresh, listed);
  // This engine came from the factory and was not listed, so its reference belongs to the test,
  // unlike the lent one above.
  fresh->Release();
  mgr.ReleaseAll();
}

// Engine id 12 is the exception to reuse: asking for its class again drops the listed engine and
// makes a new one, which the caller has to list itself. The engine with id 14 stays listed
// throughout.
TEST_F(EngineMgrTest, AListedEngine12IsReplacedByANewOne) {
  CEngineMgr mgr;
  IEngineBase* first = CreateListed(mgr, kClassA, 12, "zor.twelve");
  IEngineBase* before = CreateListed(mgr, kClassB, 14, "zor.rho");
  ASSERT_TRUE(first && before);
  EXPECT_EQ(LiveEngines(), 2u);

  const EngineConfigEntry entry = Entry(kClassA, 12);
  IEngineBase* second = nullptr;
  ASSERT_EQ(mgr.CreateEngine(&entry, &second), S_OK);
  ASSERT_NE(second, nullptr);
  // Still two: engine 14 and the new engine 12. Had the old one survived, the count would be 3.
  EXPECT_EQ(LiveEngines(), 2u);  // the listed one was released, a new one made
  IEngineBase* found = nullptr;
  EXPECT_EQ(mgr.FindEngineById(12, &found), 1);  // and taken off the list
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(mgr.FindEngineById(14, &found), S_OK);
  EXPECT_EQ(found, before);
  // FindEngineById adds a reference for the caller, so each successful look-up is paired with a
  // Release; otherwise the engine would outlive ReleaseAll.
  found->Release();
  EXPECT_EQ(mgr.AddEngine(second), S_OK);
  EXPECT_EQ(mgr.FindEngineById(12, &found), S_OK);
  EXPECT_EQ(found, second);
  found->Release();
  mgr.ReleaseAll();
  // A null handle means the module is unloaded, so every load made for the three creations has
  // been given back, the replaced engine's included.
  EXPECT_EQ(GetModuleHandleW(module_.c_str()), nullptr);
}

// The failures follow the stages of creation: no entry, no module, no factory export, then a
// factory that refuses. Once the module has been loaded, a failure must also unload it, which the
// null module handle shows.
TEST_F(EngineMgrTest, CreationFailuresFreeTheModule) {
  CEngineMgr mgr;
  IEngineBase* engine = nullptr;
  EXPECT_EQ(mgr.CreateEngine(nullptr, &engine), E_INVALIDARG);

  EngineConfigEntry missing = Entry(kClassA, 14);
  missing.module = std::u16string(kDeepscanFolder) + u"\\none.dll";
  EXPECT_EQ(mgr.CreateEngine(&missing, &engine), kEngMgrModuleNotLoadable);

  DefineClass(kClassA, 14, "zor.rho");
  const EngineConfigEntry entry = Entry(kClassA, 14);
  winsim::test::SetModuleEntryHidden("TestEngine.dll", "CreateZorObject", true);
  EXPECT_EQ(mgr.CreateEngine(&entry, &engine), kEngMgrNoFactoryExport);
  EXPECT_EQ(GetModuleHandleW(module_.c_str()), nullptr);
  // The export has to be visible again before the next cases, which need to get as far as the
  // factory.
  winsim::test::SetModuleEntryHidden("TestEngine.dll", "CreateZorObject", false);

  // A class the module does not make, and a factory failure that still hands out an object
  // (which must not be touched).
  const EngineConfigEntry unknown = Entry(kClassB, 20);
  // Class B was never described in the settings, so the module's factory refuses it and its answer
  // is passed on.
  EXPECT_EQ(mgr.CreateEngine(&unknown, &engine), E_NOTIMPL);
  SetClassSwitch(kClassA, "result", std::to_string(E_FAIL));
  EXPECT_EQ(mgr.CreateEngine(&entry, &engine), E_FAIL);
  // The pointer began as null and was passed to every failing call, so none of them left an object
  // behind in it.
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(GetModuleHandleW(module_.c_str()), nullptr);
}

TEST_F(EngineMgrTest, ReleaseAllUninitialisesReleasesAndFreesModulesUnlessPreloaded) {
  // A copy under another file name is a module of its own, with its own load count and its own
  // call and object counters. That allows one module to be unloaded and the other kept in the same
  // ReleaseAll.
  const std::u16string kept = InstallSuiteFile("TestEngine.dll", kDeepscanFolder, u"KeptEngine.dll");
  ASSERT_FALSE(kept.empty());
  CEngineMgr mgr;
  EXPECT_EQ(mgr.ReleaseAll(), S_OK);  // nothing listed

  IEngineBase* a = CreateListed(mgr, kClassA, 14, "zor.rho");
  SetClassSwitch(kClassB, "uninit", "7");
  IEngineBase* b = CreateListed(mgr, kClassB, 20, "zor.apk");
  DefineClass(kClassC, 24, "zor.levelcorrect");
  // This engine is set up by hand because CreateListed always uses the default module and no
  // preload.
  EngineConfigEntry preloaded = Entry(kClassC, 24, 1);
  preloaded.module = kept;
  IEngineBase* c = nullptr;
  ASSERT_EQ(mgr.CreateEngine(&preloaded, &c), S_OK);
  mgr.AddEngine(c);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(EngineRecord(a, kTestEnginePropLifecycle), u"");

  auto calls = Control<TestEngineCallCountFunction>(kTestEngineCallCount);
  ASSERT_NE(calls, nullptr);
  // The last engine's Uninit answer (the preloaded engine answers 0).
  EXPECT_EQ(mgr.ReleaseAll(), S_OK);
  EXPECT_EQ(GetModuleHandleW(module_.c_str()), nullptr);
  HMODULE stays = GetModuleHandleW(kept.c_str());
  ASSERT_NE(stays, nullptr);
  // The Control helper looks only at the default module, so the kept module's exports are fetched
  // directly.
  auto keptLive = reinterpret_cast<TestEngineLiveObjectsFunction>(GetProcAddress(stays, kTestEngineLiveObjects));
  auto keptCalls = reinterpret_cast<TestEngineCallCountFunction>(GetProcAddress(stays, kTestEngineCallCount));
  ASSERT_TRUE(keptLive && keptCalls);
  // Preloading spares only the module: its engine was uninitialised once and destroyed like the
  // others.
  EXPECT_EQ(keptLive(), 0u);
  EXPECT_EQ(keptCalls("Uninit"), 1u);
  IEngineBase* found = nullptr;
  EXPECT_EQ(mgr.FindEngineById(14, &found), 1);
  // The preloaded module is this process's from now on; the test gives it back.
  FreeLibrary(stays);
  // A single FreeLibrary is enough to unload it, so exactly one load was left over.
  EXPECT_EQ(GetModuleHandleW(kept.c_str()), nullptr);

  // With that engine last, its answer is the result.
  IEngineBase* last = CreateListed(mgr, kClassB, 20, "zor.apk");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(mgr.ReleaseAll(), 7);
}

// Both engines deliberately have id 2, so the test shows that sums cover every listed engine while
// a look-up stops at the first match.
TEST_F(EngineMgrTest, FindSumAndSwitches) {
  CEngineMgr mgr;
  EXPECT_EQ(mgr.SumOverEngines(3), 0u);
  SetClassSwitch(kClassA, "pending", "2");
  SetClassSwitch(kClassB, "pending", "5");
  IEngineBase* a = CreateListed(mgr, kClassA, 2, "zor.cloudquery");
  IEngineBase* b = CreateListed(mgr, kClassB, 2, "zor.second");
  ASSERT_TRUE(a && b);
  // 2 from the first engine and 5 from the second. Both are notified with the value passed in, as
  // the records below show.
  EXPECT_EQ(mgr.SumOverEngines(3), 7u);
  EXPECT_EQ(mgr.SumOverEngines(4), 7u);
  EXPECT_EQ(EngineRecord(a, kTestEnginePropNotifies), u"3\n4\n");
  EXPECT_EQ(EngineRecord(b, kTestEnginePropNotifies), u"3\n4\n");

  // The first listed engine of an id, with a reference for the caller.
  const ULONG references = References(a);
  IEngineBase* found = nullptr;
  EXPECT_EQ(mgr.FindEngineById(2, &found), S_OK);
  EXPECT_EQ(found, a);
  EXPECT_EQ(References(a), references + 1);
  found->Release();
  // A non-null start value shows that a failed look-up leaves the caller's pointer alone instead
  // of clearing it.
  IEngineBase* untouched = b;
  EXPECT_EQ(mgr.FindEngineById(99, &untouched), 1);
  EXPECT_EQ(untouched, b);
  EXPECT_EQ(mgr.AddEngine(nullptr), 1);

  // The start value 7 proves that the flag is written even when the id has no value. An absent id
  // reads as 1 with flag 0, whereas a stored 0 reads as 0 with flag 1; the flag is what tells a
  // stored 1 from the fallback.
  DWORD found2 = 7;
  EXPECT_EQ(mgr.GetIdValue(16, &found2), 1u);
  EXPECT_EQ(found2, 0u);
  mgr.SetIdValue(16, 0);
  EXPECT_EQ(mgr.GetIdValue(16, &found2), 0u);
  EXPECT_EQ(found2, 1u);
  mgr.SetIdValue(16, 9);
  // The flag is optional; the value is returned without it.
  EXPECT_EQ(mgr.GetIdValue(16, nullptr), 9u);
  mgr.ReleaseAll();
}

// SetDefaultOption stores a value and passes it to the given engine only if the key has no value
// yet. An earlier value wins, and the engine is then not called at all.
TEST_F(EngineMgrTest, AConfiguredDefaultNeverOverridesAnOptionSetBefore) {
  CEngineMgr mgr;
  DefineClass(kClassA, 14, "zor.rho");
  const EngineConfigEntry entry = Entry(kClassA, 14);
  IEngineBase* engine = nullptr;
  ASSERT_EQ(mgr.CreateEngine(&entry, &engine), S_OK);
  mgr.SetOption(u"rho.level", u"host");  // stored; the engine is not listed

  EXPECT_EQ(mgr.SetDefaultOption(engine, u"rho.level", u"config"), S_OK);
  EXPECT_EQ(ReadOption(mgr, u"rho.level"), u"host");
  SetClassSwitch(kClassA, "refuse", "rho.fresh");
  // The refusal is returned, but the value is stored all the same, as the read of "rho.fresh"
  // below shows.
  EXPECT_EQ(mgr.SetDefaultOption(engine, u"rho.fresh", u"config"), E_NOTIMPL);  // the engine's answer
  // A null value is treated as an empty string, both in the store and in what the engine receives.
  EXPECT_EQ(mgr.SetDefaultOption(engine, u"rho.empty", nullptr), S_OK);
  EXPECT_EQ(ReadOption(mgr, u"rho.fresh"), u"config");
  EXPECT_EQ(ReadOption(mgr, u"rho.empty"), u"");
  // "rho.level" is absent because its earlier value kept the engine from being called. "rho.fresh"
  // is present although the engine refused it.
  EXPECT_EQ(EngineRecord(engine, kTestEnginePropOptions), u"rho.fresh=config\nrho.empty=\n");
  EXPECT_EQ(mgr.SetDefaultOption(nullptr, u"k", u"v"), kEngMgrNullArgument);
  EXPECT_EQ(mgr.SetDefaultOption(engine, nullptr, u"v"), kEngMgrNullArgument);
  engine->Release();
}

// A stand-in for the library's own factory: records each request and makes class A through
// the engine module's factory (so the object is a real engine), refusing every other class.
struct OwnFactoryDouble {
  // The manager is given a plain function, which cannot carry state, so the state is static. It
  // outlives a test and has to be set up anew by each one that uses it.
  static inline CreateZorObjectEntry moduleFactory = nullptr;
  static inline std::vector<std::pair<DWORD, CLSID>> requests;
  static HRESULT Create(DWORD context, const CLSID* classId, void** object) {
    // The identifier is copied, so the list stays usable after the caller's entry is gone.
    requests.emplace_back(context, *classId);
    return *classId == kClassA ? moduleFactory(context, classId, object) : E_NOTIMPL;
  }
};

// With an own factory set, the manager asks it first and turns to the entry's module only for a
// class it refuses. The context set on the manager is passed with each request.
TEST_F(EngineMgrTest, TheOwnFactoryIsAskedFirstAndAClassItRefusesComesFromTheModule) {
  // The test holds its own load of the module for as long as it uses the factory pointer, since an
  // engine from the own factory does not make the manager load a module.
  HMODULE loaded = LoadLibraryW(module_.c_str());
  ASSERT_NE(loaded, nullptr);
  OwnFactoryDouble::moduleFactory =
      reinterpret_cast<CreateZorObjectEntry>(GetProcAddress(loaded, kCreateZorObjectName));
  ASSERT_NE(OwnFactoryDouble::moduleFactory, nullptr);
  OwnFactoryDouble::requests.clear();
  DefineClass(kClassA, 14, "zor.rho");
  DefineClass(kClassB, 256, "sd");

  CEngineMgr mgr;
  mgr.SetOwnFactory(&OwnFactoryDouble::Create);
  mgr.SetFactoryContext(7);
  // The own factory's engine needs no module: the entry names one that does not exist.
  EngineConfigEntry own = Entry(kClassA, 14);
  // With a path that does not exist, creation can succeed only if the module is never needed.
  own.module = u"C:\\absent\\engine.dll";
  IEngineBase* engine = nullptr;
  EXPECT_EQ(mgr.CreateEngine(&own, &engine), S_OK);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetEngineId(), 14u);
  engine->Release();

  const EngineConfigEntry fromModule = Entry(kClassB, 256);
  engine = nullptr;
  EXPECT_EQ(mgr.CreateEngine(&fromModule, &engine), S_OK);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetEngineId(), 256u);
  engine->Release();

  // Both classes were requested with context 7 and in this order, so class B did go to the own
  // factory before it came from the module.
  const std::vector<std::pair<DWORD, CLSID>> asked = {{7u, kClassA}, {7u, kClassB}};
  EXPECT_EQ(OwnFactoryDouble::requests, asked);

  // Without an own factory only the module is asked, and the missing module answers.
  CEngineMgr plain;
  engine = nullptr;
  EXPECT_EQ(plain.CreateEngine(&own, &engine), kEngMgrModuleNotLoadable);
  EXPECT_EQ(engine, nullptr);
  // Still the two requests from before: the own factory belongs to the manager it was set on and
  // is not shared with a second one.
  EXPECT_EQ(OwnFactoryDouble::requests.size(), 2u);

  mgr.ReleaseAll();
  // The module is given up last, after every engine whose code lives in it has been released.
  FreeLibrary(loaded);
}

}  // namespace
}  // namespace pellan3::testing
