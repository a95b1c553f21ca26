// Installing built files into a machine while another process may have them open or mapped: a
// file already holding the wanted bytes is left as it is, and a different one is replaced by a
// new file renamed over it, so whoever has the old one keeps reading the old bytes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "SuiteLayout.h"
#include "support/machine_fixture.h"

namespace {

using pellan3::suite::InstallHostFile;
using pellan3::suite::ReplaceHostFile;

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string Contents(std::istream& in) {
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class SuiteLayoutTest : public pellan3::testing::MachineTest {};

TEST_F(SuiteLayoutTest, TheSameBytesLeaveTheFileAlone) {
  const std::string path = HostPath("drive_c/lib/installed.dll");
  WriteHostFile("drive_c/lib/installed.dll", "library bytes");
  const ino_t before = InodeOf(path);
  ASSERT_TRUE(ReplaceHostFile(path, "library bytes"));
  EXPECT_EQ(InodeOf(path), before);
}

TEST_F(SuiteLayoutTest, OtherBytesComeInANewFileAndTheOpenOneKeepsItsOwn) {
  const std::string path = HostPath("drive_c/lib/installed.dll");
  WriteHostFile("drive_c/lib/installed.dll", "old library bytes");
  std::ifstream held(path, std::ios::binary);  // as a running scan holds the library
  const ino_t before = InodeOf(path);
  ASSERT_TRUE(ReplaceHostFile(path, "new bytes"));
  EXPECT_NE(InodeOf(path), before);
  EXPECT_EQ(Contents(held), "old library bytes");
  std::ifstream now(path, std::ios::binary);
  EXPECT_EQ(Contents(now), "new bytes");
  // Nothing is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(HostPath("drive_c/lib"))) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(SuiteLayoutTest, ASecondInstallationOfTheSameBuildRewritesNothing) {
  WriteHostFile("build/sibling.dll", "sibling bytes");
  const std::u16string installed = InstallHostFile(HostPath("build/sibling.dll"), u"C:\\suite\\deepscan");
  ASSERT_EQ(installed, u"C:\\suite\\deepscan\\sibling.dll");
  const std::string path = HostPath("drive_c/suite/deepscan/sibling.dll");
  const ino_t first = InodeOf(path);
  EXPECT_EQ(InstallHostFile(HostPath("build/sibling.dll"), u"C:\\suite\\deepscan"), installed);
  EXPECT_EQ(InodeOf(path), first);
  EXPECT_TRUE(InstallHostFile(HostPath("build/missing.dll"), u"C:\\suite\\deepscan").empty());
}

std::filesystem::file_time_type WrittenAt(const std::string& path) { return std::filesystem::last_write_time(path); }

// An installed copy someone changed afterwards: whatever was done to it, the next installation
// puts the built bytes back, as a new file.
struct AlteredCopy {
  const char* name;
  void (*alter)(const std::string& path);
  bool keepsTheStamp;  // the change leaves size and last-write time as the installation set them
};

class InstalledCopyTest : public SuiteLayoutTest, public ::testing::WithParamInterface<AlteredCopy> {};

TEST_P(InstalledCopyTest, AnAlteredCopyIsReplacedByTheBuiltBytes) {
  WriteHostFile("build/sibling.dll", "sibling bytes");
  // Built well before: a change to the copy cannot share the build's last-write time.
  std::filesystem::last_write_time(HostPath("build/sibling.dll"), WrittenAt(HostPath("build/sibling.dll")) - std::chrono::hours(1));
  ASSERT_FALSE(InstallHostFile(HostPath("build/sibling.dll"), u"C:\\suite\\deepscan").empty());
  const std::string path = HostPath("drive_c/suite/deepscan/sibling.dll");
  const auto stamped = WrittenAt(path);
  GetParam().alter(path);
  if (GetParam().keepsTheStamp) std::filesystem::last_write_time(path, stamped);
  const ino_t altered = InodeOf(path);
  ASSERT_FALSE(InstallHostFile(HostPath("build/sibling.dll"), u"C:\\suite\\deepscan").empty());
  std::ifstream now(path, std::ios::binary);
  EXPECT_EQ(Contents(now), "sibling bytes");
  EXPECT_NE(InodeOf(path), altered);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, InstalledCopyTest,
    ::testing::Values(
        // The same size, other bytes: only its last-write time tells.
        AlteredCopy{"SameSizeOtherBytes",
                    [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::trunc) << "tampered!!!!!"; },
                    false},
        AlteredCopy{"Truncated", [](const std::string& path) { std::filesystem::resize_file(path, 4); }, false},
        // Its last-write time put back: the size still tells.
        AlteredCopy{"TruncatedWithItsTimePutBack", [](const std::string& path) { std::filesystem::resize_file(path, 4); },
                    true},
        AlteredCopy{"Appended", [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "!"; },
                    false}),
    [](const ::testing::TestParamInfo<AlteredCopy>& info) { return std::string(info.param.name); });

TEST_F(SuiteLayoutTest, ARebuiltSourceIsInstalledAgain) {
  WriteHostFile("build/sibling.dll", "sibling bytes");
  const std::string path = HostPath("drive_c/suite/deepscan/sibling.dll");
  ASSERT_FALSE(InstallHostFile(HostPath("build/sibling.dll"), u"C:\\suite\\deepscan").empty());
  const auto firstBuild = WrittenAt(HostPath("build/sibling.dll"));
  // A rebuild of the same size, written later.
  WriteHostFile("build/sibling.dll", "rebuilt bytes");
  std::filesystem::last_write_time(HostPath("build/sibling.dll"), firstBuild + std::chrono::seconds(1));
  ASSERT_FALSE(InstallHostFile(HostPath("build/sibling.dll"), u"C:\\suite\\deepscan").empty());
  std::ifstream now(path, std::ios::binary);
  EXPECT_EQ(Contents(now), "rebuilt bytes");
}

TEST_F(SuiteLayoutTest, ACopyWithTheBuiltBytesButAnotherTimeIsKeptAndStamped) {
  WriteHostFile("build/sibling.dll", "sibling bytes");
  WriteHostFile("drive_c/suite/deepscan/sibling.dll", "sibling bytes");
  const std::string path = HostPath("drive_c/suite/deepscan/sibling.dll");
  std::filesystem::last_write_time(path, WrittenAt(HostPath("build/sibling.dll")) - std::chrono::hours(1));
  const ino_t before = InodeOf(path);
  ASSERT_FALSE(InstallHostFile(HostPath("build/sibling.dll"), u"C:\\suite\\deepscan").empty());
  EXPECT_EQ(InodeOf(path), before);
  EXPECT_EQ(WrittenAt(path), WrittenAt(HostPath("build/sibling.dll")));
}

}  // namespace
