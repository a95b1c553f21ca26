// Folder listings: patterns, dot entries, order, short names and what each entry carries.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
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

// Each stem counts its own "~N" in name order, skipping every folded name the folder already
// holds or an earlier stem took; a number of two digits leaves room for five stem characters,
// so two stems can meet ("ABCDE~10.TXT"). The listing and GetShortPathNameW give the same names.
TEST_F(FindFiles, ShortNamesCountPerStemAndSkipNamesTaken) {
  const struct {
    const char* name;
    const char* shortName;  // "" for a name that already is an 8.3 name
  } entries[] = {
      {"abcdefA01.txt", "ABCDEF~1.TXT"}, {"abcdefA02.txt", "ABCDEF~2.TXT"}, {"abcdefA03.txt", "ABCDEF~4.TXT"},
      {"abcdefA04.txt", "ABCDEF~5.TXT"}, {"abcdefA05.txt", "ABCDEF~6.TXT"}, {"abcdefA06.txt", "ABCDEF~7.TXT"},
      {"abcdefA07.txt", "ABCDEF~8.TXT"}, {"abcdefA08.txt", "ABCDEF~9.TXT"}, {"abcdefA09.txt", "ABCDE~10.TXT"},
      {"abcdefA10.txt", "ABCDE~11.TXT"}, {"abcdegB01.txt", "ABCDEG~1.TXT"}, {"abcdegB02.txt", "ABCDEG~2.TXT"},
      {"abcdegB03.txt", "ABCDEG~3.TXT"}, {"abcdegB04.txt", "ABCDEG~4.TXT"}, {"abcdegB05.txt", "ABCDEG~6.TXT"},
      {"abcdegB06.txt", "ABCDEG~7.TXT"}, {"abcdegB07.txt", "ABCDEG~8.TXT"}, {"abcdegB08.txt", "ABCDEG~9.TXT"},
      {"abcdegB09.txt", "ABCDE~12.TXT"}, {"abcdegB10.txt", "ABCDE~13.TXT"}, {"abcdegB11.txt", "ABCDE~14.TXT"},
      {"ABCDEF~3.TXT", ""},              {"abcdeg~5.txt", ""},
  };
  for (const auto& e : entries) WriteHostFile(std::string("drive_c/stems/") + e.name, "x");

  std::map<std::string, std::string> listed;  // name -> short name
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW(u"C:\\stems\\*", &data);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  do listed[Narrow(data.cFileName)] = Narrow(data.cAlternateFileName);
  while (FindNextFileW(f, &data));
  FindClose(f);
  EXPECT_EQ(listed.size(), std::size(entries) + 2);  // and "." and ".."
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(listed[e.name], e.shortName);
    const std::u16string path = u"C:\\stems\\" + winsim::Utf8ToUtf16(e.name);
    char16_t shortPath[MAX_PATH];
    const DWORD n = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
    EXPECT_EQ(Narrow(std::u16string_view(shortPath, n)), std::string("C:\\stems\\") + (*e.shortName ? e.shortName : e.name));
  }
  // A pattern meets the entries through their short names too, in the order of their names.
  EXPECT_EQ(List(u"C:\\stems\\ABCDE~1?.TXT"),
            (Names{"abcdefA09.txt", "abcdefA10.txt", "abcdegB09.txt", "abcdegB10.txt", "abcdegB11.txt"}));
}

// Many entries whose generated names meet: four stems of 110 to 150 entries share their first
// five or four characters, so from ~10 and from ~100 on (room for five, then four stem
// characters) they run into each other's numbers and into 8.3 names already present. Each name
// is checked against the rule itself, worked out here entry by entry: in the order of the stems,
// then of the names, each entry takes the next number whose name is free.
TEST_F(FindFiles, GeneratedNamesFollowTheRuleWhereManyNamesMeet) {
  const struct {
    const char* prefix;  // the first six characters are the stem; with a number, too long for 8.3
    int count;
  } stems[] = {{"abcdefAx", 150}, {"abcdegBx", 120}, {"abcdffCx", 130}, {"abceeeDx", 110}};
  // 8.3 names already present. The first stem's last entry would take ABCD~153.TXT: it takes ~154
  // instead, and the next stem that runs through those numbers must take ~155.
  const char* present[] = {"ABCD~105.TXT", "abcde~42.txt", "ABCDF~11.TXT", "ABCE~100.TXT", "ABCDEF~3.TXT", "ABCD~153.TXT"};
  std::map<std::string, std::vector<std::string>> byStem;  // upper-cased stem -> its names
  for (const auto& stem : stems) {
    for (int i = 0; i < stem.count; ++i) {
      const std::string name = stem.prefix + std::to_string(i) + ".txt";
      WriteHostFile("drive_c/meet/" + name, "x");
      std::string upper = name.substr(0, 6);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      byStem[upper].push_back(name);
    }
  }
  std::set<std::string> taken;
  for (const char* name : present) {
    WriteHostFile(std::string("drive_c/meet/") + name, "x");
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    taken.insert(upper);
  }
  std::map<std::string, std::string> expected;  // name -> its short name
  for (auto& [stem, names] : byStem) {
    std::sort(names.begin(), names.end());  // names of one stem differ in digits only
    unsigned n = 1;
    for (const std::string& name : names) {
      std::string candidate;
      for (;; ++n) {
        const std::string digits = std::to_string(n);
        candidate = stem.substr(0, 7 - std::min<std::size_t>(digits.size(), 6)) + "~" + digits + ".TXT";
        if (taken.insert(candidate).second) break;
      }
      expected[name] = candidate;
      ++n;
    }
  }
  // The reference itself, by hand: the first stem's names in order are Ax0, Ax1, Ax10, Ax100 ...
  // and ~3 is present.
  ASSERT_EQ(expected["abcdefAx10.txt"], "ABCDEF~4.TXT");
  ASSERT_EQ(expected["abcdefAx105.txt"], "ABCDE~10.TXT");
  ASSERT_EQ(expected["abcdegBx106.txt"], "ABCD~155.TXT");  // the second stem's tenth name

  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW(u"C:\\meet\\*.txt", &data);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::size_t generated = 0;
  do {
    const std::string name = Narrow(data.cFileName);
    if (expected.count(name) == 0) continue;  // one of the 8.3 names present
    ++generated;
    EXPECT_EQ(Narrow(data.cAlternateFileName), expected[name]) << name;
  } while (FindNextFileW(f, &data));
  FindClose(f);
  EXPECT_EQ(generated, expected.size());
}

// Names come in the order of their upper-cased characters, a name before the longer names it
// starts, names equal but for case in the order of their own characters: worked out by hand
// (a-z are upper-cased, e with acute becomes U+00C9, omega U+03A9; digits come before letters).
// Names that agree in their first eight characters or hold characters past U+00FF are ordered
// like the others.
TEST_F(FindFiles, NamesComeInTheOrderOfTheirUpperCasedCharacters) {
  const Names expected = {".",         "..",        "a",   "A0",      "ab",     "abcdefgh", "abcdefgh0",
                          "abcdefghB", "ABCDEFGHc", "aZ",  "a\u00e9", "a\u03a9", "a\u03c9",   "z",
                          "\u00e9",    "\u03a9",    "\u4e2d"};
  for (auto it = expected.rbegin(); it != expected.rend(); ++it)
    if (*it != "." && *it != "..") WriteHostFile("drive_c/order/" + *it, "x");
  EXPECT_EQ(List(u"C:\\order\\*"), expected);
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
