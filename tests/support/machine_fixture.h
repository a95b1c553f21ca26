// A fresh simulated machine for each test, in its own temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winsim/testctl.h"

namespace pellan3::testing {

// A reset of process-wide objects that keep facts of the machine they first saw (the layers above
// the platform register theirs). Every test's fresh machine runs all of them, so a test run whole
// in one process sees its own machine, as under one process per test.
using MachineFactsReset = void (*)();
// Adds `reset` to the list run after each machine is created; answers true (for static
// registration).
bool RegisterMachineFactsReset(MachineFactsReset reset);

// Creates a temporary folder and a machine in it, then runs the registered resets; removes the
// machine after the test.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Machine settings for the test's machine; override to change facts before creation.
  virtual std::vector<winsim::test::Setting> MachineSettings() const { return {}; }
  // Host path below the machine root, e.g. HostPath("drive_c/Windows").
  std::string HostPath(const std::string& relative) const;
  // Writes a host file below the machine root (folders created as needed).
  void WriteHostFile(const std::string& relative, const std::string& bytes) const;

  std::string root_;
};

// A temporary host folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pellan3::testing
