// Folder listings: patterns, dot entries, order, short names and what each entry carries.
#include <vector>

#include "files_test_util.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

class FindFiles : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    for (const char* name : {"alpha.txt", "Beta.TXT", "gamma.doc", "noext", "LongFileName.html", "x.tar.gz"})
      WriteHostFile(std::string("drive_c/list/") + name, "data");
    HostDir("drive_c/list/sub");
  }

  // Names a listing gives, in order; "error N" when it fails.
  static std::vector<std::string> List(const char16_t* pattern) {
    WIN32_FIND_DATAW data;
    HANDLE f = FindFirstFileW(pattern, &data);
    if (f == INVALID_HANDLE_VALUE) return {"error " + std::to_string(GetLastError())};
    std::vector<std::string> names;
    do names.push_back(Narrow(data.cFileName));
    while (FindNextFileW(f, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(f));
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(FindFiles, PatternsMatchWithoutCaseAsWindowsDoes) {
  struct Case {
    const char16_t* pattern;
    Names expected;
  } cases[] = {
      {u"C:\\list\\*", {".", "..", "alpha.txt", "Beta.TXT", "gamma.doc", "LongFileName.html", "noext", "sub", "x.tar.gz"}},
      {u"C:\\list\\*.*", {".", "..", "alpha.txt", "Beta.TXT", "gamma.doc", "LongFileName.html", "noext", "sub", "x.tar.gz"}},
      {u"C:\\list\\*.txt", {"alpha.txt", "Beta.TXT"}},
      {u"c:/LIST/?ETA.*", {"Beta.TXT"}},
      {u"C:\\list\\*.", {".", "..", "noext", "sub"}},
      {u"C:\\list\\g*", {"gamma.doc"}},
      {u"C:\\list\\*.gz", {"x.tar.gz"}},
      {u"C:\\list\\alph?.txt", {"alpha.txt"}},
      {u"C:\\list\\noext?", {"noext"}},  // '?' also matches nothing at the end
      {u"C:\\list\\ALPHA.TXT", {"alpha.txt"}},  // a plain name finds the entry itself
      {u"C:\\list", {"list"}},
      {u"C:\\list\\*.htm", {"LongFileName.html"}},  // matched through its 8.3 name LONGFI~1.HTM
      {u"C:\\list\\LONGFI~1.HTM", {"LongFileName.html"}},
      {u"C:\\list\\*.zip", {"error 2"}},
      {u"C:\\missing\\*", {"error 3"}},
      {u"C:\\list\\", {"error 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.pattern));
    EXPECT_EQ(List(c.pattern), c.expected);
  }
}

TEST_F(FindFiles, RootListingHasNoDotEntries) {
  const Names root = List(u"C:\\*");
  ASSERT_FALSE(root.empty());
  EXPECT_NE(root.front(), ".");
  EXPECT_NE(std::find(root.begin(), root.end(), "Windows"), root.end());
  EXPECT_NE(std::find(root.begin(), root.end(), "list"), root.end());
}

TEST_F(FindFiles, RelativePatternsUseTheCurrentDirectory) {
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\list"));
  EXPECT_EQ(List(u"*.doc"), Names{"gamma.doc"});
  EXPECT_EQ(List(u"sub\\*"), (Names{".", ".."}));
}

TEST_F(FindFiles, EntriesCarryAttributesSizesAndShortNames) {
  ASSERT_TRUE(SetFileAttributesW(u"C:\\list\\gamma.doc", FILE_ATTRIBUTE_HIDDEN));
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW(u"C:\\list\\*", &data);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  int seen = 0;
  do {
    const std::string name = Narrow(data.cFileName);
    if (name == "gamma.doc") {
      ++seen;
      EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);  // hidden entries are listed too
      EXPECT_EQ(data.nFileSizeLow, 4u);
      EXPECT_EQ(Narrow(data.cAlternateFileName), "");  // already an 8.3 name
    } else if (name == "LongFileName.html") {
      ++seen;
      EXPECT_EQ(Narrow(data.cAlternateFileName), "LONGFI~1.HTM");
    } else if (name == "sub" || name == ".") {
      ++seen;
      EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
      EXPECT_EQ(data.nFileSizeLow, 0u);
    }
    EXPECT_EQ(data.dwReserved0, 0u);
  } while (FindNextFileW(f, &data));
  FindClose(f);
  EXPECT_EQ(seen, 4);
}

TEST_F(FindFiles, ListingIsTakenWhenItStarts) {
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW(u"C:\\list\\*.txt", &data);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  WriteHostFile("drive_c/list/late.txt", "x");
  int count = 1;
  while (FindNextFileW(f, &data)) ++count;
  FindClose(f);
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(FindNextFileW(f, &data));  // closed
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
