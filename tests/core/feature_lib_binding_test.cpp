// The process-wide feature binding over the zoravyx.dll stand-in: it binds once, a failure stays,
// and extracting answers the library's data and number only while it is ready.
#include <gtest/gtest.h>

#include <string>

#include "core/FeatureLibBinding.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// The binding is a process-wide singleton, so its state would carry over from one test to the
// next. It is reset both before and after each test, the second time while the simulated machine
// still exists.
class FeatureLibBindingTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    FeatureLibBinding::Instance().ResetForTesting();
    library_ = InstallSuiteFile("zoravyx.dll", kDeepscanFolder);
    ASSERT_FALSE(library_.empty());
  }
  void TearDown() override {
    FeatureLibBinding::Instance().ResetForTesting();
    MachineTest::TearDown();
  }
  std::u16string library_;
};

TEST_F(FeatureLibBindingTest, BindsOnceAndExtracts) {
  FeatureLibBinding& binding = FeatureLibBinding::Instance();
  EXPECT_FALSE(binding.Ready());
  BYTE* data = nullptr;
  DWORD length = 0, number = 0;
  char16_t input[] = u"app.apk";
  EXPECT_FALSE(binding.Extract(input, &data, &length, &number)) << "not ready before binding";
  // A null path does not count as the one attempt, since the Load right after it still succeeds.
  EXPECT_FALSE(binding.Load(nullptr)) << "a null path does not bind";
  ASSERT_TRUE(binding.Load(library_.c_str()));
  EXPECT_TRUE(binding.Ready());
  ASSERT_TRUE(binding.Extract(input, &data, &length, &number));
  // The data is taken with its length rather than read up to a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "features of app.apk");
  EXPECT_EQ(number, 3u);
  // Zeroed so that the 3 below must come from the refused call itself.
  number = 0;
  EXPECT_FALSE(binding.Extract(nullptr, &data, &length, &number));
  EXPECT_EQ(number, 3u) << "the number comes whenever the binding is ready";
  // The library now refuses to extract although the binding stays ready. The number pointer may be
  // null.
  winsim::test::SetMachineSetting("zoravyx", "extract", "0");
  EXPECT_FALSE(binding.Extract(input, &data, &length, nullptr));
}

// Every failing step leaves the binding not ready, and a later Load with another path does not
// try again.
TEST_F(FeatureLibBindingTest, AFailureStaysForTheProcess) {
  struct Case {
    const char* key;
    const char* value;
  };
  for (const Case& c : {Case{"init", "0"}, Case{"destroy", "0"}, Case{"create", "0"}}) {
    SCOPED_TRACE(c.key);
    // Without this reset the failure of the previous case would still stand, and the step under
    // test would not be reached.
    FeatureLibBinding::Instance().ResetForTesting();
    winsim::test::SetMachineSetting("zoravyx", c.key, c.value);
    EXPECT_FALSE(FeatureLibBinding::Instance().Load(library_.c_str()));
    // The failing step would succeed again from here on, so the second Load can fail only because
    // the first failure is remembered.
    winsim::test::SetMachineSetting("zoravyx", c.key, "1");
    const std::u16string other = InstallSuiteFile("zoravyx.dll", std::u16string(kDeepscanFolder) + u"\\other");
    EXPECT_FALSE(FeatureLibBinding::Instance().Load(other.c_str())) << "not tried again";
    EXPECT_FALSE(FeatureLibBinding::Instance().Ready());
  }
  FeatureLibBinding::Instance().ResetForTesting();
  EXPECT_FALSE(FeatureLibBinding::Instance().Load(u"C:\\missing\\zoravyx.dll"));
}

}  // namespace
}  // namespace pellan3::testing
