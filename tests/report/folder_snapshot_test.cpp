// Folder snapshots: what is collected and in which order, the two output styles, short names,
// cleaned names, the system folders that are never pictured, and the configured limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "report/FolderSnapshot.h"
#include "report/report_fixture.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

using FolderSnapshotTest = ReportTest;

std::u16string Repeat(char16_t unit, std::size_t count) { return std::u16string(count, unit); }

// Each entry of a name list ends in '#', so counting that character in a piece gives the number of
// entries.
std::size_t CountOf(const std::u16string& text, char16_t unit) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), unit));
}

// The content of piece `key` in a field-style snapshot ("key:content||"), empty when absent.
std::u16string FieldPiece(const std::u16string& text, const std::u16string& key) {
  // In "dsfc:4||dsdc:2||" the key dsdc is found at 8, its content starts at 8 + 4 + 1 = 13 and
  // ends at 14, giving "2". The first match wins, so the key followed by a colon must not occur
  // earlier in the text.
  const std::size_t start = text.find(key + u":");
  if (start == std::u16string::npos) return {};
  const std::size_t from = start + key.size() + 1;
  // Without a closing "||" the length becomes huge and substr stops at the end of the text.
  return text.substr(from, text.find(u"||", from) - from);
}

// A folder name is cut from 64 characters on, a file name from 68. The cut keeps 62 characters of
// the base and adds "~1", and a file keeps its extension. A '#' becomes a blank, since it ends an
// entry in the snapshot.
TEST(FolderSnapshotNames, LongNamesAreShortenedAtTheirLimits) {
  struct Case {
    std::u16string name;
    bool isFile;
    std::u16string expected;
  };
  // A base of exactly 62 has nothing to cut, so that file name stays whole although it has 62 + 14
  // = 76 characters.
  const std::u16string base62 = Repeat(u'a', 62);
  const Case cases[] = {
      {Repeat(u'd', 63), false, Repeat(u'd', 63)},
      {Repeat(u'd', 64), false, Repeat(u'd', 62) + u"~1"},
      {Repeat(u'f', 63) + u".exe", true, Repeat(u'f', 63) + u".exe"},    // 67 characters
      {Repeat(u'f', 64) + u".exe", true, Repeat(u'f', 62) + u"~1.exe"},  // 68, base of 64
      {Repeat(u'f', 68), true, Repeat(u'f', 62) + u"~1"},                // 68, no dot
      {base62 + u".longextension", true, base62 + u".longextension"},    // 76, base of 62
      {u"a#b#.txt", true, u"a b .txt"},
      {u"x#y", false, u"x y"},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderSnapshot::ShortenName(c.name, c.isFile), c.expected);
}

TEST_F(FolderSnapshotTest, ExtensionsOrderLikelyExecutablesFirstAndTheConfigurationWins) {
  struct Case {
    const char16_t* name;
    int found;
    LONG order;
  };
  // Only the last extension counts, in any letter case: x.exe.txt is a .txt and isn't found.
  const Case builtIn[] = {{u"a.EXE", 1, 100}, {u"b.dll", 1, 99}, {u"c.bat", 1, 98},   {u"d.com", 1, 97},
                          {u"e.js", 1, 96},   {u"f.vbs", 1, 95}, {u"g.jse", 1, 94},   {u"h.Vbe", 1, 93},
                          {u"i.txt", 0, 0},   {u"noext", 0, 0},  {u"x.exe.txt", 0, 0}};
  for (const Case& c : builtIn) {
    FolderEntry entry;
    entry.name = c.name;
    // A value that no row expects, so the zeros show that an unknown extension resets the order
    // and doesn't leave it alone.
    entry.order = 7;
    EXPECT_EQ(FolderSnapshot::ClassifyByExtension(&entry), c.found) << entry.name.size();
    EXPECT_EQ(entry.order, c.order);
  }
  // One extension that the built-in table lacks and one that it has: the first is added, the
  // second replaces the built-in 100.
  Config().extOrders = {{u".txt", 120}, {u".exe", 5}};
  FolderEntry text;
  text.name = u"readme.TXT";
  EXPECT_EQ(FolderSnapshot::ClassifyByExtension(&text), 1);
  EXPECT_EQ(text.order, 120);
  FolderEntry exe;
  exe.name = u"a.exe";
  FolderSnapshot::ClassifyByExtension(&exe);
  EXPECT_EQ(exe.order, 5);
  FolderEntry dll;  // not configured: the built-in table still answers
  dll.name = u"a.dll";
  EXPECT_EQ(FolderSnapshot::ClassifyByExtension(&dll), 1);
  EXPECT_EQ(dll.order, 99);
}

TEST_F(FolderSnapshotTest, TimesAreWrittenInLocalTime) {
  // The bias is in minutes and is subtracted from UTC, so -480 adds eight hours: 20:05:06 on 4
  // March becomes 04:05:06 on 5 March.
  winsim::test::SetMachineSetting("machine", "timezone.bias", "-480");
  EXPECT_EQ(FormatFileTimeCompact(Utc(2021, 3, 4, 20, 5, 6)), u"20210305040506");
  winsim::test::SetMachineSetting("machine", "timezone.bias", "0");
  EXPECT_EQ(FormatFileTimeCompact(Utc(1999, 12, 31, 23, 59, 58)), u"19991231235958");
  // FILETIME values with the top bit set can't be converted, and the result is an empty text.
  const FILETIME beyond{0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(FormatFileTimeCompact(beyond), u"");
}

TEST_F(FolderSnapshotTest, PicturesTheNeighboursInBothStyles) {
  MakeFolder(u"C:\\data", Utc(2020, 1, 1, 8));
  MakeFile(u"C:\\data\\target.exe", 10);
  MakeFile(u"C:\\data\\old.exe", 300, Utc(2019, 5, 1));
  MakeFile(u"C:\\data\\new.exe", 200, Utc(2020, 6, 1));
  MakeFile(u"C:\\data\\lib.dll", 100, Utc(2021, 1, 1));
  MakeFile(u"C:\\data\\notes.txt", 5, Utc(2022, 1, 1));
  MakeFolder(u"C:\\data\\older", Utc(2018, 1, 1));
  MakeFolder(u"C:\\data\\newer", Utc(2023, 2, 3, 4, 5, 6));

  FolderSnapshot snapshot;
  std::u16string tagged;
  ASSERT_TRUE(snapshot.Build(u"C:\\data\\target.exe", &tagged, kSnapshotTagged));
  EXPECT_EQ(tagged,
            u"<dsfc=4><dsdc=2>"
            u"<dsfn=new.exe,200,20200601000000#old.exe,300,20190501000000#lib.dll,100,20210101000000#"
            u"notes.txt,5,20220101000000#>"
            u"<dsdn=newer,20230203040506#older,20180101000000#>"
            u"<dct=20200101080000>");
  EXPECT_EQ(snapshot.FileCount(), 4u);
  EXPECT_EQ(snapshot.FolderCount(), 2u);

  std::u16string fields = u"kept?";
  // Forward slashes and another letter case still name the same file: it stays out of the list and
  // the count remains 4. The old content of the output is replaced.
  ASSERT_TRUE(FolderSnapshot().Build(u"C:/data/TARGET.EXE", &fields, kSnapshotFields));
  EXPECT_EQ(fields,
            u"dsfc:4||dsdc:2||"
            u"dsfn:new.exe,200,20200601000000#old.exe,300,20190501000000#lib.dll,100,20210101000000#"
            u"notes.txt,5,20220101000000#||"
            u"dsdn:newer,20230203040506#older,20180101000000#||"
            u"dct:20200101080000||");
}

TEST_F(FolderSnapshotTest, AFolderHoldingOnlyTheFileGivesZeroCountsAndItsTime) {
  MakeFolder(u"C:\\lonely", Utc(2020, 2, 2, 2, 2, 2));
  MakeFile(u"C:\\lonely\\only.exe", 1);
  std::u16string text;
  ASSERT_TRUE(FolderSnapshot().Build(u"C:\\lonely\\only.exe", &text, kSnapshotFields));
  // The counts are written even when zero, but the two name lists are left out altogether.
  EXPECT_EQ(text, u"dsfc:0||dsdc:0||dct:20200202020202||");
}

TEST_F(FolderSnapshotTest, TheEntryLimitBoundsWhatIsRead) {
  MakeFolder(u"C:\\big");
  for (int i = 0; i < 20; ++i)
    MakeFile(u"C:\\big\\file" + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".bin");
  for (int i = 0; i < 10; ++i) MakeFolder(u"C:\\big\\dir" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
  FolderSnapshot snapshot;
  std::u16string text;
  // report.exe was never made: Build needs only its folder, and no entry is left out on its
  // account.
  ASSERT_TRUE(snapshot.Build(u"C:\\big\\report.exe", &text, kSnapshotFields));
  // Files and folders share one limit of 20 out of the 30 present. How the 20 divide depends on
  // the listing order, so the checks below use the sum and the smaller of 5 and each count.
  EXPECT_EQ(snapshot.FileCount() + snapshot.FolderCount(), 20u);
  EXPECT_LE(CountOf(FieldPiece(text, u"dsfn"), u'#'), 5u);
  EXPECT_LE(CountOf(FieldPiece(text, u"dsdn"), u'#'), 5u);
  EXPECT_EQ(CountOf(FieldPiece(text, u"dsfn"), u'#'), std::min<std::size_t>(5, snapshot.FileCount()));
  EXPECT_EQ(CountOf(FieldPiece(text, u"dsdn"), u'#'), std::min<std::size_t>(5, snapshot.FolderCount()));

  // The first two limit how many names are written and sdmfind how many entries are read. With
  // zero folders the dsdn piece disappears entirely.
  Config().sdmfiles = 2;
  Config().sdmfolders = 0;
  Config().sdmfind = 3;
  ASSERT_TRUE(snapshot.Build(u"C:\\big\\report.exe", &text, kSnapshotFields));
  // The same object is used again and counts 3, not 20 + 3, so Build starts afresh each time.
  EXPECT_EQ(snapshot.FileCount() + snapshot.FolderCount(), 3u);
  EXPECT_LE(CountOf(FieldPiece(text, u"dsfn"), u'#'), 2u);
  EXPECT_EQ(text.find(u"dsdn:"), std::u16string::npos);

  // With nothing to read Build fails and leaves the caller's text alone.
  Config().sdmfind = 0;
  std::u16string untouched = u"before";
  EXPECT_FALSE(snapshot.Build(u"C:\\big\\report.exe", &untouched, kSnapshotFields));
  EXPECT_EQ(untouched, u"before");
}

TEST_F(FolderSnapshotTest, NamesAreCleanedLikeOtherFreeText) {
  MakeFolder(u"C:\\odd");
  MakeFile(u"C:\\odd\\me.exe");
  // A host file name holding what the record syntax uses: the machine names the characters
  // Windows forbids by their private-use stand-ins, and the snapshot cleans the rest ('#').
  WriteHostFile("drive_c/odd/a<b>|c:d#e.exe", "12");
  const std::u16string shown = u"a\uF03Cb\uF03E\uF07Cc\uF03Ad e.exe,2,";
  std::u16string tagged;
  ASSERT_TRUE(FolderSnapshot().Build(u"C:\\odd\\me.exe", &tagged, kSnapshotTagged));
  // The list has to start right after the two counts, so the expected position is the length of
  // that prefix.
  EXPECT_EQ(tagged.find(u"<dsfn=" + shown), std::u16string(u"<dsfc=1><dsdc=0>").size());
  // Equal counts show that the name brought no bracket of its own into the tagged text.
  EXPECT_EQ(CountOf(tagged, u'<'), CountOf(tagged, u'>'));
  std::u16string fields;
  ASSERT_TRUE(FolderSnapshot().Build(u"C:\\odd\\me.exe", &fields, kSnapshotFields));
  EXPECT_EQ(FieldPiece(fields, u"dsfn").rfind(shown, 0), 0u);
  EXPECT_EQ(CountOf(FieldPiece(fields, u"dsfn"), u':'), 0u);
}

TEST_F(FolderSnapshotTest, SystemFoldersAreNeverPictured) {
  char16_t temp[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  const std::u16string tempFile = std::u16string(temp) + u"x.exe";
  // The spellings vary on purpose: forward slashes, doubled separators and other letter cases must
  // all be recognised, as must a file lying directly in the Users folder.
  const std::u16string paths[] = {
      u"C:\\Windows\\notepad.exe",
      u"C:/Windows/System32/kernel32.dll",
      u"C:\\WINDOWS\\\\system32\\drivers\\x.sys",
      u"c:\\windows\\fonts\\a.ttf",
      tempFile,
      u"C:\\Users\\User\\Desktop\\a.exe",
      u"C:\\Users\\x.exe",
  };
  for (const std::u16string& path : paths) {
    std::u16string text = u"untouched";
    EXPECT_FALSE(FolderSnapshot().Build(path.c_str(), &text, kSnapshotTagged)) << path.size();
    EXPECT_EQ(text, u"untouched");
  }
  std::u16string text = u"untouched";
  // Without a separator there is no folder to picture, so this fails like a system folder does.
  EXPECT_FALSE(FolderSnapshot().Build(u"no-separator.exe", &text, kSnapshotTagged));
  EXPECT_EQ(text, u"untouched");
  // A null folder counts as a system folder, so it is never pictured.
  EXPECT_EQ(FolderSnapshot::IsSystemFolder(nullptr), 1);
  EXPECT_EQ(FolderSnapshot::IsSystemFolder(u"C:\\data\\"), 0);
  EXPECT_EQ(FolderSnapshot::IsSystemFolder(u"C:\\Windows\\inf\\"), 1);
  EXPECT_EQ(FolderSnapshot::IsSystemFolder(u"C:\\Windows\\inf"), 0);  // folders end in their separator
}

// The Desktop folder gets a name with blanks and more than eight characters, so that it has a
// short form different from its long one.
class FolderSnapshotShortNameTest : public ReportTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"shellfolders", "Desktop", "C:\\Users\\User\\My Desktop Folder"}};
  }
};

TEST_F(FolderSnapshotShortNameTest, AShortNameFormOfASystemFolderIsRecognised) {
  // The folder has to exist, since GetShortPathNameW fails for a missing path.
  MakeFolder(u"C:\\Users\\User\\My Desktop Folder");
  char16_t shortPath[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(u"C:\\Users\\User\\My Desktop Folder", shortPath, MAX_PATH), 0u);
  const std::u16string shortForm = shortPath;
  // If the short form were the same as the long name, the checks below would pass without testing
  // any conversion.
  ASSERT_NE(shortForm.find(u'~'), std::u16string::npos);
  EXPECT_EQ(FolderSnapshot::IsSystemFolder((shortForm + u"\\").c_str()), 1);
  std::u16string text = u"untouched";
  EXPECT_FALSE(FolderSnapshot().Build((shortForm + u"\\a.exe").c_str(), &text, kSnapshotTagged));
  EXPECT_EQ(text, u"untouched");
}

}  // namespace
}  // namespace pellan3::testing
