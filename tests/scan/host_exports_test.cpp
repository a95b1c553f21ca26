// pellan3.dll's exports as a host calls them: the table's version check and filling, the
// base-library check that refuses for good, the once-only load of the localised texts, the object
// factories, the per-thread module error, the feature names and the recorded-names text; what the
// library joins when it is loaded and gives back when it is unloaded.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/ErrorTrace.h"
#include "library_host.h"
#include "winsim/kernel.h"
#include "winsim/registry.h"
#include "pellan3/BaseLibraryObjects.h"
#include "pellan3/DeepScanSettings.h"
#include "pellan3/EngineBase.h"
#include "suite/i18n/i18n_control.h"
#include "winsim/error.h"
#include "winsim/guid.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

using HostExportsTest = LibraryHostTest;

TEST_F(HostExportsTest, VersionFillsEverySlotButThirtyNine) {
  const EngLibFunctionTable table = InitTable();
  EXPECT_EQ(table.slots[ENGLIB_SLOT_VERSION], ENGLIB_TABLE_VERSION);
  for (unsigned slot = 1; slot < ENGLIB_TABLE_SLOTS; ++slot) {
    if (slot == ENGLIB_SLOT_HOST_OWNED_39) {
      EXPECT_EQ(table.slots[slot], Marker(slot)) << "slot 39 belongs to the host";
    } else {
      EXPECT_NE(table.slots[slot], Marker(slot)) << "slot " << slot;
      EXPECT_NE(table.slots[slot], 0u) << "slot " << slot;
    }
  }
}

// The users of the process's shared error-record store (0 when there is none).
DWORD ErrorStoreUsers() {
  const ErrorTrace::HeapMarker* marker = ErrorTrace::FindHeapMarker();
  return marker != nullptr ? marker->store->userCount : 0;
}

TEST_F(HostExportsTest, TheLibraryJoinsTheErrorRecordsAtLoadAndGivesItsSiblingsBackAtUnload) {
  const DWORD usersBefore = ErrorStoreUsers();  // copies of earlier tests stay loaded
  Load();
  // Joined by the load itself, before anything was recorded.
  EXPECT_EQ(ErrorStoreUsers(), usersBefore + 1);
  // The entry-point table checks the base library, which binds both siblings.
  InitTable();
  const std::u16string basePath = std::u16string(kDeepscanFolder) + u"\\zorbase.dll";
  const std::u16string configPath = std::u16string(kDeepscanFolder) + u"\\zorconf.dll";
  ASSERT_NE(GetModuleHandleW(basePath.c_str()), nullptr);
  ASSERT_NE(GetModuleHandleW(configPath.c_str()), nullptr);

  ASSERT_TRUE(FreeLibrary(library_));
  library_ = nullptr;
  EXPECT_EQ(ErrorStoreUsers(), usersBefore);
  if (usersBefore == 0) EXPECT_EQ(ErrorTrace::FindHeapMarker(), nullptr);  // the last user removed it
  EXPECT_EQ(GetModuleHandleW(basePath.c_str()), nullptr);
  EXPECT_EQ(GetModuleHandleW(configPath.c_str()), nullptr);
}

TEST_F(HostExportsTest, OtherVersionsAndNullAreRefusedAndTouchNothing) {
  Load();
  EXPECT_EQ(init_(nullptr), 0u);
  for (uintptr_t version : {uintptr_t{2051}, uintptr_t{2053}, uintptr_t{0}}) {
    EngLibFunctionTable table = MarkedTable(version);
    const EngLibFunctionTable before = table;
    EXPECT_EQ(init_(&table), 0u) << version;
    for (unsigned slot = 0; slot < ENGLIB_TABLE_SLOTS; ++slot)
      EXPECT_EQ(table.slots[slot], before.slots[slot]) << "version " << version << " slot " << slot;
  }
}

TEST_F(HostExportsTest, EveryCallWritesTheTableAgain) {
  const EngLibFunctionTable first = InitTable();
  EngLibFunctionTable second = MarkedTable();
  ASSERT_EQ(init_(&second), 1u);
  for (unsigned slot = 0; slot < ENGLIB_TABLE_SLOTS; ++slot) EXPECT_EQ(second.slots[slot], first.slots[slot]);
}

TEST_F(HostExportsTest, BaseLibraryRefusingItsDigestObjectRefusesForGood) {
  SetObjectFailure(IID_BaseDigest, E_FAIL);
  auto calls = reinterpret_cast<StandinCallCountFn>(GetProcAddress(BaseStandin(), "StandinCallCount"));
  ASSERT_NE(calls, nullptr);
  Load();
  EngLibFunctionTable table = MarkedTable();
  EXPECT_EQ(init_(&table), 0u);
  EXPECT_EQ(table.slots[ENGLIB_SLOT_GET_VERSION], Marker(ENGLIB_SLOT_GET_VERSION));
  const long asked = calls("CreateObject");
  EXPECT_GE(asked, 1);

  // The base library would now answer, but the outcome is never looked at again.
  SetObjectFailure(IID_BaseDigest, S_OK);
  for (int i = 0; i < 3; ++i) {
    EngLibFunctionTable again = MarkedTable();
    EXPECT_EQ(init_(&again), 0u);
    EXPECT_EQ(again.slots[ENGLIB_SLOT_GET_VERSION], Marker(ENGLIB_SLOT_GET_VERSION));
  }
  EXPECT_EQ(calls("CreateObject"), asked);
}

TEST_F(HostExportsTest, GoodBaseLibraryIsAskedOnce) {
  HMODULE base = BaseStandin();
  ASSERT_NE(base, nullptr);
  auto calls = reinterpret_cast<StandinCallCountFn>(GetProcAddress(base, "StandinCallCount"));
  ASSERT_NE(calls, nullptr);
  InitTable();
  const long asked = calls("CreateObject");
  EngLibFunctionTable again = MarkedTable();
  EXPECT_EQ(init_(&again), 1u);
  EXPECT_EQ(calls("CreateObject"), asked);
}

TEST_F(HostExportsTest, TwoThreadsLoadTheLocalisedTextsOnce) {
  ASSERT_FALSE(InstallSuiteFile("i18n.dll", kSuiteFolder).empty());
  // Held by the test so its call record outlives the library's own use of it.
  HMODULE i18n = LoadLibraryW((std::u16string(kSuiteFolder) + u"\\i18n.dll").c_str());
  ASSERT_NE(i18n, nullptr);
  auto calls = reinterpret_cast<I18nStandinCallCountFunction>(GetProcAddress(i18n, kI18nStandinCallCount));
  ASSERT_NE(calls, nullptr);
  Load();
  const unsigned before = calls("CreateI18N");

  std::vector<EngLibFunctionTable> tables(2, MarkedTable());
  std::vector<uint32_t> results(2, 0);
  std::thread a([&] { results[0] = init_(&tables[0]); });
  std::thread b([&] { results[1] = init_(&tables[1]); });
  a.join();
  b.join();
  EXPECT_EQ(results[0], 1u);
  EXPECT_EQ(results[1], 1u);
  EXPECT_EQ(calls("CreateI18N") - before, 1u);

  EngLibFunctionTable later = MarkedTable();
  EXPECT_EQ(init_(&later), 1u);
  EXPECT_EQ(calls("CreateI18N") - before, 1u);
  FreeLibrary(i18n);
}

TEST_F(HostExportsTest, CreateZorObjectAnswersTheSettingsObjectAndNothingElseYet) {
  Load();
  void* object = reinterpret_cast<void*>(0x1234);
  const GUID unknownClass = winsim::MakeGuid("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(createZorObject_(7, &unknownClass, &object), E_NOTIMPL);
  EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(createZorObject_(7, &GUID_NULL, &object), E_NOTIMPL);
  EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));

  void* settings = nullptr;
  ASSERT_EQ(createZorObject_(7, &IID_IDeepScanSettings, &settings), S_OK);
  ASSERT_NE(settings, nullptr);
  void* again = nullptr;
  ASSERT_EQ(createZorObject_(8, &IID_IDeepScanSettings, &again), S_OK);
  EXPECT_EQ(again, settings) << "one process-wide settings object, not a new one";
  // A working settings object: id 1 answers VT_BOOL true.
  VARIANT value{};
  EXPECT_EQ(static_cast<IDeepScanSettings*>(settings)->GetValue(1, &value), S_OK);
  EXPECT_EQ(value.vt, VT_BOOL);
  // The settings object's QueryInterface decides a null out.
  EXPECT_EQ(createZorObject_(7, &IID_IDeepScanSettings, nullptr), E_INVALIDARG);
  EXPECT_EQ(createZorObject_(7, nullptr, &object), E_INVALIDARG);
}

TEST_F(HostExportsTest, CreateZorObjectMakesTheEnginesOfThisLibraryByTheirClass) {
  Load();
  // The engines this library builds; the others come from their configured modules.
  for (DWORD id : {kEngineIdQueryFile, kEngineIdCloudQuery, kEngineIdRho, kEngineIdSmartDecision}) {
    SCOPED_TRACE(id);
    const EngineTableEntry* entry = nullptr;
    for (const EngineTableEntry& e : kEngineTable)
      if (e.id == id) entry = &e;
    ASSERT_NE(entry, nullptr);
    void* object = nullptr;
    ASSERT_EQ(createZorObject_(0, &entry->classId, &object), S_OK);
    ASSERT_NE(object, nullptr);
    auto* engine = static_cast<IEngineBase*>(object);
    EXPECT_EQ(engine->GetEngineId(), id);
    EXPECT_EQ(std::u16string(engine->GetEngineName()), entry->name);
    CLSID classId{};
    EXPECT_EQ(engine->GetClassId(&classId), S_OK);
    EXPECT_EQ(classId, entry->classId);
    EXPECT_EQ(engine->Release(), 0u);
  }
}

TEST_F(HostExportsTest, EngCreateObjectOnlyForTheNullClassAndTheSettingsInterface) {
  Load();
  const GUID someClass = winsim::MakeGuid("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  struct Case {
    const GUID* classId;
    const GUID* interfaceId;
  } refused[] = {{&someClass, &IID_IDeepScanSettings}, {&GUID_NULL, &someClass}, {&GUID_NULL, &IID_IUnknown},
                 {&IID_IDeepScanSettings, &IID_IDeepScanSettings}};
  for (const Case& c : refused) {
    void* object = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(engCreateObject_(c.classId, c.interfaceId, &object), 0);
    EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
  }
  void* settings = nullptr;
  EXPECT_EQ(engCreateObject_(&GUID_NULL, &IID_IDeepScanSettings, &settings), S_OK);
  EXPECT_NE(settings, nullptr);
  void* factory = nullptr;
  EXPECT_EQ(createZorObject_(0, &IID_IDeepScanSettings, &factory), S_OK);
  EXPECT_EQ(factory, settings);
}

TEST_F(HostExportsTest, ModuleErrorIsPerThreadAndZeroBeforeAny) {
  Load();
  uint32_t detail = 0xDEAD;
  EXPECT_EQ(getModErrCode_(&detail), 0u);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(getModErrCode_(nullptr), 0u);

  // Without settings files the first use of the configuration records its load error on the
  // thread that caused it (the driver-configuration feature loads the configuration).
  uint32_t failedCode = 0, failedDetail = 0;
  std::thread failing([&] {
    isSupportFeature_(u"tdws_support_current_os");
    failedCode = getModErrCode_(&failedDetail);
  });
  failing.join();
  EXPECT_EQ(failedCode, 0xE0840194u);
  EXPECT_EQ(failedDetail, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

  detail = 0xDEAD;
  EXPECT_EQ(getModErrCode_(&detail), 0u) << "another thread's error is not this thread's";
  EXPECT_EQ(detail, 0u);
  uint32_t otherCode = 0xDEAD;
  std::thread other([&] { otherCode = getModErrCode_(nullptr); });
  other.join();
  EXPECT_EQ(otherCode, 0u);
}

TEST_F(HostExportsTest, FeatureNames) {
  Load();
  const struct {
    const char16_t* name;
    uint32_t expected;
  } cases[] = {
      {u"emp", 1},
      {u"xdquery", 1},
      {u"XDQUERY", 1},
      {u"xdquery2", 1},
      {u"xdquery2x", 0},
      {u"xdquer", 0},
      {u"raruvi_scanark", 1},
      {u"AutorunTrustSystem32AndSysNative", 1},
      {u"autoruntrustsystem32andsysnative", 1},
      {u"main_page_fix_version", 1},
      {u"Main_Page_Fix_Version", 1},
      {u"", 0},
      {u"emp ", 0},
      {u"unknown", 0},
      // A default machine is no system the driver configuration supports.
      {u"tdws_support_current_os", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(isSupportFeature_(c.name), c.expected) << winsim::Utf16ToUtf8(c.name);
  EXPECT_EQ(isSupportFeature_(nullptr), 0u);
}

TEST_F(HostExportsTest, RecordedNamesTextIsEmptyWithoutAStrongModeCheck) {
  Load();
  EXPECT_EQ(ltdwsHqd_(nullptr, 0), 1u);
  char16_t buffer[8] = {u'x', u'x', u'x'};
  EXPECT_EQ(ltdwsHqd_(buffer, 8), 1u);
  EXPECT_EQ(buffer[0], 0);
  buffer[0] = u'x';
  EXPECT_EQ(ltdwsHqd_(buffer, 0), 1u);
  EXPECT_EQ(buffer[0], u'x') << "capacity 0 writes nothing";
}

TEST_F(HostExportsTest, FrontFixAndDriverReleaseAreSafeBeforeInit) {
  Load();
  EXPECT_EQ(engFrontFix_(), 1u);
  EXPECT_EQ(engFrontFix_(), 1u);
  decRefats_();
  uint32_t version = 0;
  const EngLibFunctionTable table = InitTable();
  EXPECT_EQ(Slot<EngLibGetVersionFn>(table, ENGLIB_SLOT_GET_VERSION)(&version), 1u);
}

// The library's DecRefats gives up only what this process loaded: a driver another process loaded
// (listed by the kernel, with its service key) stays.
TEST_F(HostExportsTest, DecRefatsLeavesADriverThisProcessDidNotLoad) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\ZireRIZ", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  winsim::test::SeedKernelModule(u"ZireRIZ", u"\\??\\C:\\zrz64.sys");
  Load();
  decRefats_();
  decRefats_();  // final and idempotent
  ASSERT_EQ(winsim::test::KernelModules().size(), 1u);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\ZireRIZ", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
}  // namespace pellan3::testing
