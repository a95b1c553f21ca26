// The identity query the host program's repair checks a judged file against: the same file with
// the same content keeps it; a rewrite, a replacement and a folder swapped for a link do not.
// Links are followed and told apart.
#include <filesystem>
#include <fstream>

#include "files_test_util.h"
#include "winsim/filectl.h"
#include "winsim/utf.h"

namespace {

using pellan3::testing::FilesTest;
using winsim::test::FileIdentity;
using winsim::test::QueryFileIdentity;

// Seeds two files with the same name and bytes in different folders, so a test can swap one for
// the other and leave only the identity to tell them apart.
class FileIdentityTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    WriteHostFile("drive_c/data/judged.com", "judged content");
    WriteHostFile("drive_c/elsewhere/judged.com", "judged content");
  }
  FileIdentity Identity(const char16_t* path) const {
    FileIdentity identity;
    // A failed query fails the test but does not stop it; the caller then gets the identity as it
    // was constructed.
    EXPECT_TRUE(QueryFileIdentity(path, &identity));
    return identity;
  }
};

TEST_F(FileIdentityTest, TheSameFileKeepsItsIdentity) {
  const FileIdentity first = Identity(u"C:\\data\\judged.com");
  // Another spelling of the path must lead to the same file, as Windows paths ignore case.
  const FileIdentity again = Identity(u"c:\\DATA\\Judged.com");
  EXPECT_TRUE(first.SameFile(again));
  // "judged content" is 14 bytes.
  EXPECT_EQ(first.size, 14u);
  EXPECT_FALSE(first.linked);
  EXPECT_EQ(first.finalHostPath, std::filesystem::canonical(HostPath("drive_c/data/judged.com")).string());
}

TEST_F(FileIdentityTest, ChangesAndReplacementsAreSeen) {
  // Each case works in its own folder "C:\\caseN" holding "judged.com".
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below capture nothing and work only on the two
    // folders passed in.
    void (*change)(const std::string& folder, const std::string& elsewhere);  // host paths
  };
  const Case cases[] = {
      {"content rewritten in place",
       [](const std::string& folder, const std::string&) {
         // The path still names the same host file, but its content goes from 14 bytes to 17.
         std::ofstream(folder + "/judged.com", std::ios::trunc) << "clean content now";
       }},
      {"replaced by another file of the same bytes",
       [](const std::string& folder, const std::string&) {
         std::ofstream(folder + "-other.com") << "judged content";
         // The rename puts a different host file under the old name. Bytes and size match the
         // original, so comparing content alone would miss the change.
         std::filesystem::rename(folder + "-other.com", folder + "/judged.com");
       }},
      {"folder replaced by a link to a folder with a file of the same name",
       [](const std::string& folder, const std::string& elsewhere) {
         std::filesystem::rename(folder, folder + "-moved");
         // The path now runs through a link to the seeded folder, whose file has the same name and
         // the same bytes.
         std::filesystem::create_directory_symlink(elsewhere, folder);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = "drive_c/case" + std::to_string(n++);
    WriteHostFile(folder + "/judged.com", "judged content");
    // Dropping the 8 characters of "drive_c/" turns "drive_c/case0" into "case0", giving
    // "C:\case0\judged.com".
    const std::u16string path = u"C:\\" + winsim::Utf8ToUtf16(folder.substr(8)) + u"\\judged.com";
    const FileIdentity before = Identity(path.c_str());
    c.change(HostPath(folder), HostPath("drive_c/elsewhere"));
    const FileIdentity after = Identity(path.c_str());
    EXPECT_FALSE(before.SameFile(after)) << c.what;
  }
}

TEST_F(FileIdentityTest, LinksAreFollowedAndNamed) {
  HostLink(HostPath("drive_c/data/judged.com"), "drive_c/data/link.com");
  const FileIdentity target = Identity(u"C:\\data\\judged.com");
  const FileIdentity link = Identity(u"C:\\data\\link.com");
  // The link is flagged as such, yet its identity and final path are those of the target.
  EXPECT_TRUE(link.linked);
  EXPECT_TRUE(link.SameFile(target));
  EXPECT_EQ(link.finalHostPath, target.finalHostPath);
}

TEST_F(FileIdentityTest, AMissingPathHasNone) {
  FileIdentity identity;
  EXPECT_FALSE(QueryFileIdentity(u"C:\\data\\absent.com", &identity));
  // Here the folder is missing too, not just the file.
  EXPECT_FALSE(QueryFileIdentity(u"C:\\absent\\judged.com", &identity));
}

}  // namespace
