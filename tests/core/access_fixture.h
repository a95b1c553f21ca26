// A machine with the engine's own module installed in the suite's layout, the access layer back in
// its first-use state, and helpers to install the "fsapi.dll" stand-in and read its call record.
#pragma once

#include <string>

#include "core/FsapiBinding.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "suite/fsapi/fsapi_control.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"

namespace pellan3::testing {

// Creates the suite and deepscan folders (the installer resolves only one missing level).
inline void CreateSuiteFolders() {
  CreateDirectoryW(kSuiteFolder, nullptr);
  CreateDirectoryW(kDeepscanFolder, nullptr);
}

class AccessLayerTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    CreateSuiteFolders();
    ASSERT_NE(InstallSelfModule(), nullptr);
    pellan3::testing::ResetAccessLayer();
  }
  void TearDown() override {
    pellan3::testing::ResetAccessLayer();
    if (probe_ != nullptr) FreeLibrary(probe_);
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }

  // Installs the stand-in beside the engine's module; its Windows path.
  std::u16string InstallFsapi() {
    path_ = InstallSuiteFile("fsapi.dll", kDeepscanFolder);
    return path_;
  }
  // Installs the stand-in and runs the once-per-process binding.
  void InstallAndBind() {
    ASSERT_FALSE(InstallFsapi().empty());
    LoadAccessLibraryOnce();
    ASSERT_EQ(CFSAPIHelper::Instance().State(), kFsapiBound);
  }

  // The stand-in's record, read through a reference of the test's own (loading it if needed).
  unsigned Calls(const char* entry) {
    auto count = reinterpret_cast<FsapiStandinCallCountFunction>(Control(kFsapiStandinCallCount));
    return count == nullptr ? 0 : count(entry);
  }
  void ResetCalls() {
    if (auto reset = reinterpret_cast<FsapiStandinResetCallsFunction>(Control(kFsapiStandinResetCalls))) reset();
  }

  std::u16string path_;

 private:
  FARPROC Control(const char* name) {
    if (probe_ == nullptr && !path_.empty()) probe_ = LoadLibraryW(path_.c_str());
    return probe_ == nullptr ? nullptr : GetProcAddress(probe_, name);
  }
  HMODULE probe_ = nullptr;
};

}  // namespace pellan3::testing
