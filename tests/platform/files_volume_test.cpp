// Drives and volumes: types, the drive mask, free space and volume facts from the machine settings.
#include "files_test_util.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

// Checks what the drive and volume calls report when the facts come from machine settings. The
// fixture describes a removable E: with its own file system, label and serial number, and creates
// the host folder behind it. Drive C: keeps its defaults and serves as the contrast, while Q: is
// left unmapped to provoke the failures. Free space is taken from the host, so only relations
// between the figures are tested.
class Volumes : public FilesTest {
 protected:
  // Each entry is a section, a key and a value; the key is the drive letter, and type "2" is the
  // value of DRIVE_REMOVABLE.
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"drives", "E", "drive_e"},     {"drivetypes", "E", "2"},     {"drivefs", "E", "FAT32"},
            {"drivelabels", "E", "STICK"}, {"driveserials", "E", "1234-ABCD"}};
  }
  void SetUp() override {
    FilesTest::SetUp();
    HostDir("drive_e");
  }
};

TEST_F(Volumes, DriveTypesComeFromTheSettings) {
  struct Case {
    const char16_t* root;
    UINT type;
  } cases[] = {
      {u"C:\\", DRIVE_FIXED},    {u"c:", DRIVE_FIXED},          {u"E:\\", DRIVE_REMOVABLE},
      {u"Z:\\", DRIVE_FIXED},    {u"Q:\\", DRIVE_NO_ROOT_DIR},  {u"C:\\Windows\\", DRIVE_NO_ROOT_DIR},
      {u"\\\\?\\E:\\", DRIVE_REMOVABLE}, {nullptr, DRIVE_FIXED},  // the current drive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root ? Narrow(c.root) : "null");
    EXPECT_EQ(GetDriveTypeW(c.root), c.type);
  }
  // Bit 0 stands for A:, so bits 2, 4 and 25 are C:, E: and Z:.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4) | (1u << 25));
  // A setting changed while the machine runs counts from the next call; 5 is the value of
  // DRIVE_CDROM.
  winsim::test::SetMachineSetting("drivetypes", "C", "5");
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_CDROM);
}

TEST_F(Volumes, VolumeInformation) {
  char16_t label[32], fs[32];
  DWORD serial = 0, maxComponent = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", label, 32, &serial, &maxComponent, &flags, fs, 32));
  EXPECT_EQ(Narrow(fs), "NTFS");
  EXPECT_EQ(Narrow(label), "");
  EXPECT_EQ(maxComponent, 255u);
  EXPECT_NE(flags & FILE_SUPPORTS_REPARSE_POINTS, 0u);
  const DWORD serialC = serial;
  // Outputs the caller does not want may be null; only the serial number is asked for.
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial, serialC);  // stable

  ASSERT_TRUE(GetVolumeInformationW(u"E:\\", label, 32, &serial, nullptr, &flags, fs, 32));
  EXPECT_EQ(Narrow(fs), "FAT32");
  EXPECT_EQ(Narrow(label), "STICK");
  // The setting "1234-ABCD" is read as hexadecimal, with the dash dropped.
  EXPECT_EQ(serial, 0x1234ABCDu);
  EXPECT_EQ(flags & FILE_SUPPORTS_REPARSE_POINTS, 0u);

  // Unlike GetDriveTypeW, this call insists on the trailing backslash.
  EXPECT_FALSE(GetVolumeInformationW(u"C:", nullptr, 0, nullptr, nullptr, nullptr, fs, 32));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_FALSE(GetVolumeInformationW(u"Q:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 32));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DRIVE));
  // "NTFS" needs 5 characters with its terminator, one more than the buffer offers.
  EXPECT_FALSE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
}

TEST_F(Volumes, FreeSpaceOfTheHostFileSystem) {
  ULARGE_INTEGER available{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\Windows", &available, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  // Space available to the caller can be less than the free space, for instance through quotas or
  // reserved blocks, but not more.
  EXPECT_LE(available.QuadPart, free.QuadPart);
  EXPECT_LE(free.QuadPart, total.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExW(u"Q:\\", &available, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DRIVE));
  // The drive exists but the folder does not, which gives a different error from the unmapped Q:
  // above.
  EXPECT_FALSE(GetDiskFreeSpaceExW(u"C:\\nothing\\", &available, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
