// Fixture of the module tests: a machine with the test module installed beside the host
// executable as "ZorTest.dll", and the log its DllMain writes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/modulectl.h"

namespace module_test {

// Where the default machine's host executable lives, on the host and as Windows sees it.
inline constexpr const char* kExeFolder = "drive_c/Program Files (x86)/ZorSuite";
inline constexpr const char16_t* kModulePath = u"C:\\Program Files (x86)\\ZorSuite\\ZorTest.dll";

class ModuleTest : public pellan3::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    log_ = HostPath("dllmain.log");
    setenv("PELLAN3_TEST_MODULE_LOG", log_.c_str(), 1);
    Install(PELLAN3_TEST_MODULE, std::string(kExeFolder) + "/ZorTest.dll");
  }
  void TearDown() override {
    unsetenv("PELLAN3_TEST_MODULE_LOG");
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
  // Copies a built file into the machine (folders created as needed).
  void Install(const char* built, const std::string& relative) const {
    const std::filesystem::path target = HostPath(relative);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(built, target, std::filesystem::copy_options::overwrite_existing);
  }
  // The DllMain notifications so far, oldest first.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) events.push_back(line);
    return events;
  }

  std::string log_;
};

using EventList = std::vector<std::string>;

}  // namespace module_test
