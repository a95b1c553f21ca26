// The path anonymiser: user folders under the profiles root and UNC host names leave statistics
// paths, in both forms of the root, while everything else stays as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/PathAnonymiser.h"
#include "report/report_fixture.h"

namespace pellan3::testing {
namespace {

using PathAnonymiserTest = ReportTest;

struct AnonymiseCase {
  const char16_t* input;
  const char16_t* expected;
};

TEST_F(PathAnonymiserTest, ReplacesExistingUserFoldersOnly) {
  ASSERT_EQ(PathAnonymizer::ProfilesRoot(), u"C:\\Users");
  MakeFolder(u"C:\\Users\\user1");
  MakeFolder(u"C:\\Users\\user one");
  MakeFile(u"C:\\Users\\notes.txt");
  const AnonymiseCase cases[] = {
      // A quoted command line keeps its quotes and switches.
      {u"\"C:\\Users\\user1\\Desktop\\a.exe\" /s -k", u"\"%UserProfile%\\Desktop\\a.exe\" /s -k"},
      // The name runs to the next backslash, not to the space.
      {u"C:\\Users\\user one\\docs\\x.txt", u"%UserProfile%\\docs\\x.txt"},
      // Without a quote the name may run on past a space: the folder before the space is found.
      {u"C:\\Users\\user1 -run C:/x", u"%UserProfile% -run C:/x"},
      // Case does not matter; forward slashes and doubled separators count as separators.
      {u"c:\\users\\USER1\\a", u"%UserProfile%\\a"},
      {u"C:\\Users//\\user1/a", u"%UserProfile%/a"},
      // Every occurrence is looked at.
      {u"C:\\Users\\user1\\a;C:\\Users\\user1\\b", u"%UserProfile%\\a;%UserProfile%\\b"},
      // A user folder that does not exist, a file under the root, the root alone: unchanged.
      {u"C:\\Users\\ghost\\x.txt", u"C:\\Users\\ghost\\x.txt"},
      {u"C:\\Users\\notes.txt", u"C:\\Users\\notes.txt"},
      {u"C:\\Users", u"C:\\Users"},
      {u"C:\\Users\\", u"C:\\Users\\"},
      {u"C:\\UsersX\\user1", u"C:\\UsersX\\user1"},
      {u"D:\\data\\file", u"D:\\data\\file"},
      {u"", u""},
  };
  for (const AnonymiseCase& c : cases) {
    EXPECT_EQ(PathAnonymizer::Anonymize(c.input), c.expected);
  }
  EXPECT_EQ(PathAnonymizer::Anonymize(nullptr), u"");
}

TEST_F(PathAnonymiserTest, UncHostNamesBecomeTheMachineToken) {
  const AnonymiseCase cases[] = {
      {u"\\\\server\\share\\f.txt", u"%machinename%\\share\\f.txt"},
      {u"\"\\\\server\\share\\f.exe\" /q", u"\"%machinename%\\share\\f.exe\" /q"},
      {u"\\\\server", u"\\\\server"},
      {u"\\server\\share", u"\\server\\share"},
      {u"C:\\a\\\\b", u"C:\\a\\\\b"},
  };
  for (const AnonymiseCase& c : cases) EXPECT_EQ(PathAnonymizer::ReplaceMachineName(c.input), c.expected);
}

class ShortProfileRootTest : public ReportTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"shellfolders", "Profile", "C:\\Documents and Settings\\User"}};
  }
};

TEST_F(ShortProfileRootTest, ThePathWrittenWithTheShortRootIsReplacedToo) {
  MakeFolder(u"C:\\Documents and Settings");
  MakeFolder(u"C:\\Documents and Settings\\User");
  PathAnonymizer::ResetForTesting();
  ASSERT_EQ(PathAnonymizer::ProfilesRoot(), u"C:\\Documents and Settings");
  char16_t shortRoot[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(u"C:\\Documents and Settings", shortRoot, MAX_PATH), 0u);
  const std::u16string shortForm = shortRoot;
  ASSERT_NE(shortForm, u"C:\\Documents and Settings");
  EXPECT_EQ(PathAnonymizer::Anonymize((shortForm + u"\\User\\Desktop\\a.exe").c_str()),
            u"%UserProfile%\\Desktop\\a.exe");
  EXPECT_EQ(PathAnonymizer::Anonymize(u"C:\\Documents and Settings\\User\\b.txt"), u"%UserProfile%\\b.txt");
  // Both forms in one text, the short one first.
  EXPECT_EQ(PathAnonymizer::Anonymize((shortForm + u"\\User\\a C:\\Documents and Settings\\User\\b").c_str()),
            u"%UserProfile%\\a %UserProfile%\\b");
}

}  // namespace
}  // namespace pellan3::testing
