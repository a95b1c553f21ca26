// QueryDosDeviceW: the device a drive letter names, from the settings or by the letter.
#include "files_test_util.h"

namespace {

using pellan3::testing::FilesTest;

// Gives E: both a mapped folder and a device name of its own. C: gets no name here, so the one
// expected for it comes from the letter.
class DosDevices : public FilesTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"drives", "E", "drive_e"}, {"dosdevices", "E", "\\Device\\HarddiskVolume9"}};
  }
  void SetUp() override {
    FilesTest::SetUp();
    HostDir("drive_e");
  }
};

TEST_F(DosDevices, ALetterNamesItsVolume) {
  const struct {
    const char16_t* name;
    const char16_t* target;  // null: not found
    DWORD error;
  } cases[] = {
      {u"C:", u"\\Device\\HarddiskVolume1", 0},
      {u"c:", u"\\Device\\HarddiskVolume1", 0},
      {u"E:", u"\\Device\\HarddiskVolume9", 0},
      {u"Q:", nullptr, ERROR_FILE_NOT_FOUND},   // not mapped
      {u"C:\\", nullptr, ERROR_FILE_NOT_FOUND},  // not a device name
      {u"C", nullptr, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pellan3::testing::Narrow(c.name));
    char16_t buffer[MAX_PATH];
    // Filled with a non-zero unit, so the zeros checked below must have been written by the call.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    SetLastError(0);
    const DWORD stored = QueryDosDeviceW(c.name, buffer, MAX_PATH);
    if (c.target == nullptr) {
      EXPECT_EQ(stored, 0u);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    const std::u16string target(c.target);
    // The count takes in both closing zeros: "\Device\HarddiskVolume1" is 23 units, so 25 comes
    // back.
    ASSERT_EQ(stored, target.size() + 2);
    EXPECT_EQ(std::u16string(buffer), target);
    // The first zero ends the string at index 23 for C:, the second ends the list at index 24.
    EXPECT_EQ(buffer[target.size() + 1], 0) << "the list ends with a second zero";
  }
}

TEST_F(DosDevices, ASmallBufferOrNullArgumentIsRefused) {
  char16_t buffer[25];
  EXPECT_EQ(QueryDosDeviceW(u"C:", buffer, 24), 0u);  // 23 units and two zeros do not fit
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // 25 units is the exact fit: the same call that failed with 24 now succeeds and reports all 25
  // as stored.
  EXPECT_EQ(QueryDosDeviceW(u"C:", buffer, 25), 25u);
  EXPECT_EQ(QueryDosDeviceW(nullptr, buffer, 24), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(QueryDosDeviceW(u"C:", nullptr, 24), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
