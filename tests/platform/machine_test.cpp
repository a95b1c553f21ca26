#include <gtest/gtest.h>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/sync.h"

namespace {

using MachineBasics = pellan3::testing::MachineTest;

TEST_F(MachineBasics, SettingsComeFromMachineIni) {
  EXPECT_EQ(winsim::MachineSettingInt("machine", "os.build", 0), 19045);
  winsim::test::SetMachineSetting("Machine", "OS.Build", "7601");
  EXPECT_EQ(winsim::MachineSettingInt("MACHINE", "os.build", 0), 7601);
}

TEST_F(MachineBasics, ClosingAnUnknownHandleFailsWithInvalidHandle) {
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x12344)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace

namespace {

TEST_F(MachineBasics, DuplicatingTheThreadPseudoHandleGivesAWaitableThreadHandle) {
  HANDLE real = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(real, GetCurrentThread());
  // The calling thread is running, so a wait on its own handle times out.
  EXPECT_EQ(WaitForSingleObject(real, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(real));
}

}  // namespace
