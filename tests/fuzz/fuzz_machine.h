// A simulated machine for a fuzz target whose input is one file on drive C: made once per
// process, the file rewritten for every input.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/machine_fixture.h"
#include "winsim/testctl.h"

namespace pellan3::fuzz {

class InputFileMachine {
 public:
  // `name`: the file's name below drive C:'s root.
  explicit InputFileMachine(const std::string& name) : hostFile_(dir_.path() + "/drive_c/" + name) {
    if (!winsim::test::CreateMachine(dir_.path())) std::abort();
  }
  InputFileMachine(const InputFileMachine&) = delete;
  InputFileMachine& operator=(const InputFileMachine&) = delete;

  void Write(const std::uint8_t* data, std::size_t size) const {
    std::ofstream out(hostFile_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

 private:
  pellan3::testing::TempDir dir_;
  std::string hostFile_;
};

}  // namespace pellan3::fuzz
