// Fixture of the tests that use pellan3.dll as a host does: a fresh machine with the library
// installed in the deepscan folder beside the base and configuration stand-ins, loaded through
// the platform's LoadLibraryW (its DllMain runs). Every test installs its own copy under its own
// machine folder, so each loads a fresh library with fresh process-wide state. The copies stay
// loaded until the process ends, as a host keeps the library: the library's process-wide objects
// live as long as it is loaded and are not freed by an unload.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "SettingsPack.h"
#include "pellan3/Pellan3Exports.h"
#include "pellan3/ScanTarget.h"
#include "support/machine_fixture.h"
#include "suite/testengine/testengine_package.h"
#include "suite/zorbase/ZorbaseControl.h"
#include "support/suite_install.h"
#include "winsim/error.h"
#include "winsim/module.h"

namespace pellan3::testing {

class LibraryHostTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    libraryPath_ = InstallSuiteFile("pellan3.dll", kDeepscanFolder);
    ASSERT_FALSE(libraryPath_.empty());
  }
  void TearDown() override {
    if (config_ != nullptr) FreeLibrary(config_);
    if (base_ != nullptr) FreeLibrary(base_);
    MachineTest::TearDown();
  }

  // Loads the library (once) and binds its exports.
  void Load() {
    if (library_ != nullptr) return;
    library_ = LoadLibraryW(libraryPath_.c_str());
    ASSERT_NE(library_, nullptr) << "LoadLibraryW error " << GetLastError();
    init_ = Export<DSEngLibInitFn>(PELLAN3_EXPORT_INIT);
    createZorObject_ = Export<CreateZorObjectFn>(PELLAN3_EXPORT_CREATE_ZOR_OBJECT);
    engCreateObject_ = Export<EngCreateObjectFn>(PELLAN3_EXPORT_ENG_CREATE_OBJECT);
    getModErrCode_ = Export<GetModErrCodeFn>(PELLAN3_EXPORT_GET_MOD_ERR_CODE);
    engFrontFix_ = Export<EngFrontFixFn>(PELLAN3_EXPORT_ENG_FRONT_FIX);
    isSupportFeature_ = Export<IsSupportFeatureFn>(PELLAN3_EXPORT_IS_SUPPORT_FEATURE);
    ltdwsHqd_ = Export<LTDWSHQDFn>(PELLAN3_EXPORT_LTDWS_HQD);
    decRefats_ = Export<DecRefatsFn>(PELLAN3_EXPORT_DEC_REFATS);
  }

  // Loads the base and configuration stand-ins of the deepscan folder ahead of the library, so a
  // test can reach their control exports; the library's own load then finds the same modules.
  HMODULE BaseStandin() {
    if (base_ == nullptr) base_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\zorbase.dll").c_str());
    if (config_ == nullptr) config_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\zorconf.dll").c_str());
    return base_;
  }
  // Makes both stand-ins answer `hr` when asked for objects of `iid` (the library falls back from
  // the base library to the configuration library).
  void SetObjectFailure(const GUID& iid, HRESULT hr) {
    BaseStandin();
    for (HMODULE module : {base_, config_}) {
      auto set = reinterpret_cast<StandinSetObjectFailureFn>(GetProcAddress(module, "StandinSetObjectFailure"));
      ASSERT_NE(set, nullptr);
      set(&iid, hr);
    }
  }

  template <typename Fn>
  Fn Export(const char* name) const {
    auto function = reinterpret_cast<Fn>(GetProcAddress(library_, name));
    EXPECT_NE(function, nullptr) << name;
    return function;
  }

  // A table with slot 0 = `version` and every other slot holding a marker of its own index.
  static EngLibFunctionTable MarkedTable(uintptr_t version = ENGLIB_TABLE_VERSION) {
    EngLibFunctionTable table{};
    for (unsigned i = 0; i < ENGLIB_TABLE_SLOTS; ++i) table.slots[i] = Marker(i);
    table.slots[ENGLIB_SLOT_VERSION] = version;
    return table;
  }
  static uintptr_t Marker(unsigned slot) { return 0x5EED0000u + slot; }

  // What a scan over targets needs beside the library: the cloud, deep-scan, script and test
  // engine stand-ins, the settings file holding `dsconfigBody` inside <dsconfig>, netconf.dat,
  // engsetting.ini and the test engine's scan package "scanrun.sign" (modules armed).
  void InstallScanSuite(const std::string& dsconfigBody) {
    for (const char* file : {"skycomm2.dll", "deepscan.dll", "scriptenv.dll", "TestEngine.dll"})
      ASSERT_FALSE(InstallSuiteFile(file, kDeepscanFolder).empty()) << file;
    std::string error;
    ASSERT_TRUE(settingspack::WriteSettingsFile(
        HostPath("drive_c/Program Files (x86)/ZorSuite/deepscan/dscon.dat"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dsconfig>" + dsconfigBody + "</dsconfig>\n", {}, &error))
        << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/netconf.dat", "[MAIN]\r\n");
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/engsetting.ini",
                  "[Msg]\r\nItemFinish=1\r\n[Main]\r\nHighThreadCount=1\r\nLowThreadCount=2\r\n");
    std::string package;
    ASSERT_TRUE(BuildTestScanPackage(&package, &error)) << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/scanrun.sign", package);
    ArmTestScanModules();
  }

  // Loads the library and fills a table; fails the test when DSEngLib_Init refuses.
  EngLibFunctionTable InitTable() {
    Load();
    EngLibFunctionTable table = MarkedTable();
    EXPECT_EQ(init_(&table), 1u);
    return table;
  }

  template <typename Fn>
  static Fn Slot(const EngLibFunctionTable& table, EngLibSlot slot) {
    return reinterpret_cast<Fn>(table.slots[slot]);
  }

  // Starts a scan of `controller` over one target record (`content` stays the caller's until
  // the scan ends): the library's answer.
  static int32_t StartScanOver(const EngLibFunctionTable& table, EngLibController* controller,
                               const std::u16string& content, uint32_t enumeratorId, uint32_t dispatchId) {
    ScanTargetRecord target{};
    target.size = kScanTargetMinimumSize;
    target.enumeratorId = enumeratorId;
    target.dispatchId = dispatchId;
    target.dataSize = static_cast<uint32_t>(content.size() * sizeof(char16_t));
    target.data = content.c_str();
    const void* records[] = {&target};
    return Slot<EngLibStartScanWithTargetsFn>(table, ENGLIB_SLOT_START_SCAN_WITH_TARGETS)(controller, records, 1);
  }

  std::u16string libraryPath_;
  HMODULE library_ = nullptr;
  HMODULE base_ = nullptr;
  HMODULE config_ = nullptr;
  DSEngLibInitFn init_ = nullptr;
  CreateZorObjectFn createZorObject_ = nullptr;
  EngCreateObjectFn engCreateObject_ = nullptr;
  GetModErrCodeFn getModErrCode_ = nullptr;
  EngFrontFixFn engFrontFix_ = nullptr;
  IsSupportFeatureFn isSupportFeature_ = nullptr;
  LTDWSHQDFn ltdwsHqd_ = nullptr;
  DecRefatsFn decRefats_ = nullptr;
};

}  // namespace pellan3::testing
