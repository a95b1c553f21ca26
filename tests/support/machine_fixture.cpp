/*
 * Creates a simulated machine in a new temporary folder for a test and deletes that folder
 * afterwards. Reset functions gather in one process-wide list, and SetUp runs them last, once the
 * new machine exists and faults and counters are cleared. TempDir offers the same folder handling
 * without a machine.
 */
#include "support/machine_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "winsim/selfprotect.h"

namespace pellan3::testing {

namespace {
// The function-local static is built on first use, so a static initializer in another source file
// can register before this file's own statics are ready.
std::vector<MachineFactsReset>& Resets() {
  static std::vector<MachineFactsReset> resets;
  return resets;
}
}  // namespace

bool RegisterMachineFactsReset(MachineFactsReset reset) {
  Resets().push_back(reset);
  return true;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellan3-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With the error_code overload a failed removal is ignored instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void MachineTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellan3-machine-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  ASSERT_TRUE(winsim::test::CreateMachine(root_, MachineSettings()));
  winsim::test::ClearFaults();
  winsim::test::ResetCallCounts();
  winsim::test::ClearSelfProtectionQueryCount();
  for (MachineFactsReset reset : Resets()) reset();
}

void MachineTest::TearDown() {
  winsim::test::ClearFaults();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string MachineTest::HostPath(const std::string& relative) const { return root_ + "/" + relative; }

void MachineTest::WriteHostFile(const std::string& relative, const std::string& bytes) const {
  std::filesystem::path p = HostPath(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace pellan3::testing
