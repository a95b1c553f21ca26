// The self-protection device of the simulated machine: present by default, protecting the current
// process, and switched off, refusing or forgetting by machine settings.
#include <cstring>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/selfprotect.h"
#include "winsim/thread.h"

namespace {

using pellan3::testing::MachineTest;

// Opens the simulated device by name and sends it control requests, checking both the answers and
// the error codes. Queries go through Ask, which folds a failed open and a failed control into -1
// plus an error, so a test can compare one number. The settings live in the simulated machine
// rather than in a handle, and Ask opens a new handle for each question, so a setting made before
// the call covers both the open and the control.
class SelfProtectionDevice : public MachineTest {
 protected:
  static HANDLE Open() {
    return CreateFileW(winsim::kSelfProtectionDeviceName, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // The device's answer for `pid`; nullopt-like -1 when the control failed (error in *error).
  static long long Ask(DWORD pid, DWORD* error) {
    HANDLE device = Open();
    if (device == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return -1;
    }
    // The answer starts at a value that is neither 0 nor 1, so a control that succeeds without
    // writing it can't pass for a real reply.
    DWORD answer = 0xDEAD, returned = 0;
    // The error is fetched before CloseHandle, which might replace it.
    const BOOL ok = DeviceIoControl(device, winsim::kSelfProtectionQueryProcess, &pid, 4, &answer, 4, &returned,
                                    nullptr);
    *error = ok ? 0 : GetLastError();
    CloseHandle(device);
    if (!ok) return -1;
    EXPECT_EQ(returned, 4u);
    // The DWORD is widened to long long, so no device answer can collide with -1.
    return answer;
  }
};

TEST_F(SelfProtectionDevice, KnowsTheCurrentProcessByDefaultAndNoOther) {
  DWORD error = 0;
  EXPECT_EQ(Ask(GetCurrentProcessId(), &error), 1);
  EXPECT_EQ(Ask(GetCurrentProcessId() + 1, &error), 0);
  // Each of the two questions above is counted, including the one answered with 0.
  EXPECT_EQ(winsim::test::SelfProtectionQueryCount(), 2u);
}

TEST_F(SelfProtectionDevice, SettingsChangeWhatItAnswers) {
  struct Case {
    const char* what;
    void (*arrange)();
    long long answer;  // -1: the open or control fails
    DWORD error;
  };
  const DWORD self = GetCurrentProcessId();
  const Case cases[] = {
      {"absent", [] { winsim::test::SetSelfProtectionPresent(false); }, -1, ERROR_FILE_NOT_FOUND},
      {"refusing", [] { winsim::test::SetSelfProtectionRefuses(true); }, -1, ERROR_ACCESS_DENIED},
      {"not knowing", [] { winsim::test::SetSelfProtectionKnowsCurrentProcess(false); }, 0, 0},
      {"knowing again", [] { winsim::test::SetSelfProtectionKnowsCurrentProcess(true); }, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Presence and refusal are reset for each case, but the "knows" setting is not: it stays off
    // after the third case until the fourth turns it on, so the order matters.
    winsim::test::SetSelfProtectionPresent(true);
    winsim::test::SetSelfProtectionRefuses(false);
    c.arrange();
    DWORD error = 0;
    EXPECT_EQ(Ask(self, &error), c.answer);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(SelfProtectionDevice, KnowsAListOfProcessIds) {
  // The list is comma-separated, and 18 shows that a neighbour of a listed id does not match.
  winsim::test::SetMachineSetting("selfprotect", "knows", "17,4242");
  DWORD error = 0;
  EXPECT_EQ(Ask(4242, &error), 1);
  EXPECT_EQ(Ask(17, &error), 1);
  EXPECT_EQ(Ask(18, &error), 0);
}

TEST_F(SelfProtectionDevice, QueryNeedsFourBytesEachWay) {
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  DWORD pid = GetCurrentProcessId(), answer = 0, returned = 0;
  EXPECT_FALSE(DeviceIoControl(device, winsim::kSelfProtectionQueryProcess, &pid, 2, &answer, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DeviceIoControl(device, winsim::kSelfProtectionQueryProcess, &pid, 4, &answer, 3, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Both sizes are right here, so the refusal comes from the control code and has its own error.
  EXPECT_FALSE(DeviceIoControl(device, 0x222000, &pid, 4, &answer, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(device);
}

TEST_F(SelfProtectionDevice, KeepsTrustedAddressBlocks) {
  winsim::test::ClearSelfProtectionAddressBlocks();
  HANDLE device = CreateFileW(winsim::kSelfProtectionDeviceName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  std::vector<BYTE> block(80, 0);
  const BYTE address[4] = {10, 0, 0, 7};
  std::memcpy(block.data() + 4, address, 4);
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device, winsim::kSelfProtectionTrustedAddresses, block.data(), 80, nullptr, 0, &returned,
                              nullptr));
  EXPECT_EQ(returned, 0u);
  CloseHandle(device);
  const auto blocks = winsim::test::SelfProtectionAddressBlocks();
  // The list was cleared at the start, so one entry means exactly this request, kept with all 80
  // bytes.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], block);
  winsim::test::ClearSelfProtectionAddressBlocks();
  EXPECT_TRUE(winsim::test::SelfProtectionAddressBlocks().empty());
}

}  // namespace
