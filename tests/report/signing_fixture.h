// Shared helpers of the signature tests: the build's signing keys (loaded once) and a machine test
// that writes an image into the simulated machine and opens it for reading.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "modsign/ModuleSigner.h"
#include "support/machine_fixture.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/utf.h"

namespace pellan3::testing {

// The build's module-signature private keys; null when the key set has no private halves.
inline const modsign::SignerKeys* BuildSignerKeys() {
  static modsign::SignerKeys keys;
  static const bool loaded = [] {
    std::string error;
    return modsign::LoadBuildSignerKeys(&keys, &error);
  }();
  return loaded ? &keys : nullptr;
}

class SignedFileTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    keys_ = BuildSignerKeys();
    if (keys_ == nullptr) GTEST_SKIP() << "the build's private keys are not available";
  }
  void TearDown() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    MachineTest::TearDown();
  }

  // Writes `image` as C:\fixtures\<name> and opens it for shared reading.
  HANDLE Open(const modsign::Bytes& image, const std::string& name = "module.dll") {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    WriteHostFile("drive_c/fixtures/" + name, std::string(image.begin(), image.end()));
    std::u16string path = winsim::Utf8ToUtf16("C:\\fixtures\\" + name);
    file_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file_, INVALID_HANDLE_VALUE);
    return file_;
  }

  const modsign::SignerKeys* keys_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

}  // namespace pellan3::testing
