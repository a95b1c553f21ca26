// The WOW64 registry view: HKLM\Software of a 32-bit process is HKLM\Software\WOW6432Node.
#include "platform/registry_support.h"
#include "support/machine_fixture.h"
#include "winsim/utf.h"

namespace {

using namespace registry_test;

using RegistryWow64 = pellan3::testing::MachineTest;  // the default machine runs us under WOW64

// Runs its tests as a native process by switching the machine's wow64 setting off.
class RegistryNative : public pellan3::testing::MachineTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"machine", "wow64", "0"}}; }
};

// Two keys are created through different views and then looked up by plain path, by view flag and
// by the spelled-out WOW6432Node path.
TEST_F(RegistryWow64, SoftwareIsRedirectedUnlessThe64BitViewIsAsked) {
  // The Key temporaries end with their statements, so the look-ups below do not lean on a handle
  // held by the test.
  Key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Thirty"));
  Key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Sixty", KEY_ALL_ACCESS | KEY_WOW64_64KEY));
  struct Case {
    const char16_t* path;
    REGSAM view;
    bool exists;
  };
  // Thirty was created without a view flag and so lies below WOW6432Node: the 64-bit view finds it
  // by that path and not by the plain one. A path that already names WOW6432Node is not redirected
  // a second time, hence the row with view 0. Sixty is the reverse and exists only in the 64-bit
  // view.
  const Case cases[] = {
      {u"Software\\ZorSafe\\Thirty", 0, true},
      {u"Software\\ZorSafe\\Thirty", KEY_WOW64_32KEY, true},
      {u"Software\\ZorSafe\\Thirty", KEY_WOW64_64KEY, false},
      {u"Software\\WOW6432Node\\ZorSafe\\Thirty", KEY_WOW64_64KEY, true},
      {u"Software\\WOW6432Node\\ZorSafe\\Thirty", 0, true},
      {u"Software\\ZorSafe\\Sixty", KEY_WOW64_64KEY, true},
      {u"Software\\ZorSafe\\Sixty", 0, false},
      {u"Software\\WOW6432Node\\ZorSafe\\Sixty", KEY_WOW64_64KEY, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, c.path, c.view), c.exists) << winsim::Utf16ToUtf8(c.path) << " view " << c.view;
}

TEST_F(RegistryWow64, ClassesAndOtherHivesAreShared) {
  // Created in the 32-bit view, yet expected in the 64-bit view, under HKEY_CLASSES_ROOT and below
  // WOW6432Node, as Classes is one shared key.
  Key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.zor"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.zor", KEY_WOW64_64KEY));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u".zor"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\WOW6432Node\\Classes\\.zor", KEY_WOW64_64KEY));
  // Keys outside HKLM\Software, here in System and in HKEY_CURRENT_USER, are the same in both
  // views.
  Key(CreateKey(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\ZorSvc"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\ZorSvc", KEY_WOW64_64KEY));
  Key(CreateKey(HKEY_CURRENT_USER, u"Software\\ZorSafe"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\ZorSafe", KEY_WOW64_64KEY));
}

TEST_F(RegistryWow64, EachCallChoosesItsViewEvenBelowAnOpenKey) {
  Key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Thirty"));
  Key software;
  // Opened in the 64-bit view, but the handle does not pass that view on. The look-up without a
  // flag below goes to the 32-bit side and finds Thirty, and the one with KEY_WOW64_64KEY does
  // not.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ | KEY_WOW64_64KEY, software.put()), ERROR_SUCCESS);
  EXPECT_TRUE(KeyExists(software.get(), u"ZorSafe\\Thirty"));
  EXPECT_FALSE(KeyExists(software.get(), u"ZorSafe\\Thirty", KEY_WOW64_64KEY));
  EXPECT_TRUE(KeyExists(software.get(), u"WOW6432Node", KEY_WOW64_64KEY));
}

TEST_F(RegistryWow64, ValuesAndDeletionFollowTheView) {
  const DWORD v = 32;
  // No view is given, so the value lands below WOW6432Node, where the next open looks for it by
  // its full path.
  ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe", u"bits", REG_DWORD, &v, 4), ERROR_SUCCESS);
  Key native;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\WOW6432Node\\ZorSafe", 0, KEY_READ | KEY_WOW64_64KEY,
                          native.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadDword(native.get(), u"bits"), 32u);
  DWORD out = 0, size = 4;
  // RRF_SUBKEY_WOW6464KEY is the view flag of RegGetValueW. It turns the look-up to the 64-bit
  // side, where the value was not written.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe", u"bits", RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                         nullptr, &out, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe", u"bits", RRF_RT_REG_DWORD, nullptr, &out, &size),
            ERROR_SUCCESS);

  Key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Gone", KEY_ALL_ACCESS | KEY_WOW64_64KEY));
  // Gone exists only in the 64-bit view. This call and the plain RegDeleteKeyW after it look on
  // the 32-bit side, and both must fail, or nothing would be left for the delete that names the
  // right view.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Gone", KEY_WOW64_32KEY, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Gone"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Gone", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Gone", KEY_WOW64_64KEY));
}

// The mirror image of the WOW64 case: without a flag the process gets the 64-bit side, and a key
// made with KEY_WOW64_32KEY turns up below WOW6432Node.
TEST_F(RegistryNative, NativeProcessesSeeSoftwareUnlessThe32BitViewIsAsked) {
  Key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Native"));
  Key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Forced32", KEY_ALL_ACCESS | KEY_WOW64_32KEY));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Native"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Native", KEY_WOW64_64KEY));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Native", KEY_WOW64_32KEY));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Forced32"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\WOW6432Node\\ZorSafe\\Forced32"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\Forced32", KEY_WOW64_32KEY));
}

}  // namespace
