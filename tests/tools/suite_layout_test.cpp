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

}  // namespace
