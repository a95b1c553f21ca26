// The WOW64 redirection guards through the extended binding's switch. Whether the process is WOW64
// is read once per process, so the 64-bit machine's cases and the 32-bit machine's live in
// separate tests (each test runs in its own process under CTest).
#include "access_fixture.h"
#include "core/FsRedirection.h"
#include "winsim/ntfile.h"
#include "winsim/sysdir.h"

namespace pellan3::testing {
namespace {

// A file that only the native System32 folder holds: seen under its name only with redirection off.
class RedirectionTest : public AccessLayerTest {
 protected:
  // The file is placed by its host path, directly in the native System32 folder, so the tests can
  // tell by its visibility alone which folder a Windows path reaches.
  void SetUp() override {
    AccessLayerTest::SetUp();
    WriteHostFile("drive_c/Windows/System32/zornative.dll", "x");
  }
  static constexpr char16_t kNativeFile[] = u"C:\\Windows\\System32\\zornative.dll";
};

TEST_F(RedirectionTest, DisableAndRevertUnderWow64) {
  InstallAndBind();
  ASSERT_TRUE(winsim::IsFsRedirectionActive());
  ResetCalls();
  // The guard doubles as the armed flag: zero means there is nothing to revert, and nonzero means
  // this guard made the switch and must undo it.
  DWORD guard = 0;
  EXPECT_NE(FsRedirectionDisable(&guard), 0u);
  EXPECT_NE(guard, 0u);
  EXPECT_FALSE(winsim::IsFsRedirectionActive());
  EXPECT_EQ(FsRedirectionDisable(&guard), 1u) << "an armed guard makes no second call";
  EXPECT_EQ(Calls("FSTurnOffRedirection"), 1u);
  // The count of 2 below is one call from the first disable and one from this revert. The repeated
  // disable and the repeated revert add none.
  FsRedirectionRevert(&guard);
  EXPECT_EQ(guard, 0u);
  EXPECT_TRUE(winsim::IsFsRedirectionActive());
  FsRedirectionRevert(&guard);
  EXPECT_EQ(Calls("FSTurnOffRedirection"), 2u) << "a cleared guard reverts nothing";
}

TEST_F(RedirectionTest, AlreadyOffLeavesTheGuardUnarmed) {
  InstallAndBind();
  // The test turns redirection off by the system call before the guard runs, so the guard has
  // nothing to change. It must stay zero, or its revert would undo a switch it did not make.
  PVOID old = nullptr;
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
  DWORD guard = 0;
  EXPECT_EQ(FsRedirectionDisable(&guard), 0u);
  EXPECT_EQ(guard, 0u);
  FsRedirectionRevert(&guard);
  EXPECT_FALSE(winsim::IsFsRedirectionActive()) << "the caller's own switch stays";
  Wow64RevertWow64FsRedirection(old);
}

TEST_F(RedirectionTest, WithoutTheExtendedBindingNothingSwitches) {
  // Without InstallAndBind the disable returns 0, as it does when redirection is already off, and
  // the existence check then runs with redirection still on and misses the native file.
  DWORD guard = 0;
  EXPECT_EQ(FsRedirectionDisable(&guard), 0u);
  EXPECT_EQ(guard, 0u);
  EXPECT_TRUE(winsim::IsFsRedirectionActive());
  EXPECT_FALSE(PathFileExistsNoRedirect(kNativeFile));
}

TEST_F(RedirectionTest, RedirectionOnIsTheMirrorImage) {
  InstallAndBind();
  // The 7 is a leftover value that Init has to clear; otherwise End would take the guard as armed.
  DWORD guard = 7;
  Wow64RedirectionOn::Init(&guard);
  EXPECT_EQ(guard, 0u);
  Wow64RedirectionOn::Begin(&guard);
  EXPECT_EQ(guard, 0u) << "redirection was on already";
  Wow64RedirectionOn::End(&guard);
  EXPECT_TRUE(winsim::IsFsRedirectionActive());

  // Two opposite guards nest here and are undone in reverse order: End brings back the off state
  // that Begin found, and only then does the outer revert turn redirection on again.
  DWORD off = 0;
  ASSERT_NE(FsRedirectionDisable(&off), 0u);
  Wow64RedirectionOn::Begin(&guard);
  EXPECT_NE(guard, 0u);
  EXPECT_TRUE(winsim::IsFsRedirectionActive());
  Wow64RedirectionOn::End(&guard);
  EXPECT_EQ(guard, 0u);
  EXPECT_FALSE(winsim::IsFsRedirectionActive());
  FsRedirectionRevert(&off);
  EXPECT_TRUE(winsim::IsFsRedirectionActive());
}

TEST_F(RedirectionTest, ExistenceWithRedirectionOffAndForcedOn) {
  InstallAndBind();
  EXPECT_TRUE(PathFileExistsNoRedirect(kNativeFile));
  EXPECT_TRUE(winsim::IsFsRedirectionActive()) << "restored afterwards";
  EXPECT_FALSE(PathFileExistsRedirected(kNativeFile));

  DWORD off = 0;
  ASSERT_NE(FsRedirectionDisable(&off), 0u);
  EXPECT_FALSE(PathFileExistsRedirected(kNativeFile)) << "forced on inside, though off outside";
  EXPECT_FALSE(winsim::IsFsRedirectionActive());
  FsRedirectionRevert(&off);
  EXPECT_FALSE(PathFileExistsNoRedirect(nullptr));
  EXPECT_FALSE(PathFileExistsRedirected(nullptr));
}

// A 32-bit process on 32-bit Windows: the guards do nothing and report success.
class NativeProcessRedirectionTest : public RedirectionTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "wow64", "0"}, {"machine", "native", "x86"}};
  }
};

TEST_F(NativeProcessRedirectionTest, GuardsDoNothingOutsideWow64) {
  InstallAndBind();
  ResetCalls();
  DWORD guard = 0;
  // Success is reported although the guard stays zero, so the guard and not the return value tells
  // whether a revert has work to do.
  EXPECT_EQ(FsRedirectionDisable(&guard), 1u);
  EXPECT_EQ(guard, 0u);
  FsRedirectionRevert(&guard);
  Wow64RedirectionOn::Begin(&guard);
  EXPECT_EQ(guard, 0u);
  Wow64RedirectionOn::End(&guard);
  EXPECT_EQ(Calls("FSTurnOffRedirection"), 0u);
  // With no redirection both checks look in the same System32 folder, so even the redirected one
  // finds the file, unlike under WOW64.
  EXPECT_TRUE(PathFileExistsNoRedirect(kNativeFile));
  EXPECT_TRUE(PathFileExistsRedirected(kNativeFile));
}

TEST_F(NativeProcessRedirectionTest, DeviceOpensThroughNtCreateFileOnNewBuilds) {
  InstallAndBind();
  EXPECT_TRUE(CFSAPIHelperExtend::Instance().Loaded());
  // The buffer is laid out as FILE_FULL_EA_INFORMATION: name length at byte 5 and the name from
  // byte 8. The length 3 covers the two tag characters and the zero at byte 10.
  const std::vector<BYTE> ea = winsim::test::LastNtCreateFileEa();
  ASSERT_EQ(ea.size(), 20u);
  EXPECT_EQ(ea[5], 3);
  EXPECT_EQ(ea[8], static_cast<BYTE>(kFsapiDeviceTag[0]));
  EXPECT_EQ(ea[9], static_cast<BYTE>(kFsapiDeviceTag[1]));
  EXPECT_EQ(ea[10], 0);
}

}  // namespace
}  // namespace pellan3::testing
