// INI files: look-ups without case, defaults, decimal numbers, lists, writing, encodings.
#include <fstream>
#include <sstream>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/profile.h"
#include "winsim/utf.h"

namespace {

// The simulated path of the file that SetUp writes through its host path; the two have to name the
// same file.
constexpr const char16_t* kIni = u"C:\\Program Files (x86)\\ZorSuite\\engsetting.ini";

// Gives each test an INI file with the awkward cases in it: blanks around names and values,
// quotes, an empty value, a commented-out key, mixed line ends, and a second section that differs
// from the first only by case.
class Profiles : public pellan3::testing::MachineTest {
 protected:
  // The base class has to set up the machine first, because the file is written into its folders.
  void SetUp() override {
    MachineTest::SetUp();
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/engsetting.ini",
                  "; engine settings\r\n"
                  "[Main]\r\n"
                  "InsertThreshold = 5\r\n"
                  "HighQueueSize=0x10\r\n"
                  "  Name = \"quoted value\"  \r\n"
                  "Neg=-12\r\n"
                  "Mixed=12abc\r\n"
                  "Empty=\r\n"
                  ";Hidden=1\r\n"
                  "\r\n"
                  "[ Msg ]\n"  // a bare line end and blanks inside the brackets
                  "ProgressInterval=250\n"
                  "[main]\r\n"
                  "Duplicate=not seen\r\n");
  }
  // Reads in binary mode, so the comparisons see the exact bytes, line ends and encoding included.
  std::string ReadHost(const std::string& relative) const {
    std::ifstream in(HostPath(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// The buffer is filled with 0xFFFF and cut to the returned count, so a count that is too large
// brings filler into the result and the comparison fails.
std::u16string GetString(LPCWSTR section, LPCWSTR key, LPCWSTR fallback, LPCWSTR file, DWORD size = 128) {
  std::u16string buffer(size, u'\xFFFF');
  const DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer.data(), size, file);
  return buffer.substr(0, n);
}

// A double-terminated list as the returned units (terminators included).
std::u16string GetList(LPCWSTR section, LPCWSTR file, DWORD size = 128) {
  std::u16string buffer(size, u'\xFFFF');
  const DWORD n = GetPrivateProfileStringW(section, nullptr, u"unused", buffer.data(), size, file);
  // The returned count leaves out the final terminator; one more unit is taken so that the
  // comparison covers it.
  return buffer.substr(0, n + 1);
}

// A key with an empty value counts as found and gives an empty string, not the default. A default
// loses its trailing blanks, and Duplicate is not found because only the first of the two main
// sections is searched.
TEST_F(Profiles, StringsAreFoundWithoutCaseOrFallBackToTheDefault) {
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* fallback;
    const char16_t* expected;
    DWORD lastError;
  };
  const Case cases[] = {
      {u"Main", u"InsertThreshold", u"x", u"5", ERROR_SUCCESS},
      {u"MAIN", u"insertthreshold", u"x", u"5", ERROR_SUCCESS},
      {u"msg", u"PROGRESSINTERVAL", u"x", u"250", ERROR_SUCCESS},
      {u"Main", u"Name", u"x", u"quoted value", ERROR_SUCCESS},
      {u"Main", u"Empty", u"x", u"", ERROR_SUCCESS},
      {u"Main", u"Missing", u"fallback  ", u"fallback", ERROR_FILE_NOT_FOUND},
      {u"Main", u"Hidden", nullptr, u"", ERROR_FILE_NOT_FOUND},
      {u"Main", u"Duplicate", u"first section wins", u"first section wins", ERROR_FILE_NOT_FOUND},
      {u"Nowhere", u"Name", u"d", u"d", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // A success must also set the last error, so the starting value is one that no row expects.
    SetLastError(0xBAD);
    EXPECT_EQ(GetString(c.section, c.key, c.fallback, kIni), c.expected) << winsim::Utf16ToUtf8(c.key);
    EXPECT_EQ(GetLastError(), c.lastError) << winsim::Utf16ToUtf8(c.key);
  }
  EXPECT_EQ(GetString(u"Main", u"Name", u"d", u"C:\\Program Files (x86)\\ZorSuite\\none.ini"), u"d");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Profiles, LongValuesAreCutToTheBuffer) {
  // Filled with ones, so the strings compare equal only if the call writes the terminator: five
  // units hold four characters and the zero.
  char16_t buffer[5] = {1, 1, 1, 1, 1};
  EXPECT_EQ(GetPrivateProfileStringW(u"Main", u"Name", u"", buffer, 5, kIni), 4u);
  EXPECT_EQ(std::u16string(buffer), u"quot");
  EXPECT_EQ(GetPrivateProfileStringW(u"Main", u"Missing", u"longdefault", buffer, 5, kIni), 4u);
  EXPECT_EQ(std::u16string(buffer), u"long");
  EXPECT_EQ(GetPrivateProfileStringW(u"Main", u"Name", u"", buffer, 0, kIni), 0u);
  EXPECT_EQ(GetPrivateProfileStringW(u"Main", u"Name", u"", nullptr, 5, kIni), 0u);
}

// Reading stops at the first character that is not a digit, so 12abc gives 12, and text without
// leading digits gives 0, not the default. The default is used for a missing key and also for an
// empty value. Negative numbers come back as unsigned: -12 is 4294967284.
TEST_F(Profiles, IntegersAreReadAsDecimal) {
  struct Case {
    const char16_t* key;
    INT fallback;
    UINT expected;
  };
  const Case cases[] = {
      {u"InsertThreshold", 1, 5u},
      {u"HighQueueSize", 5000, 0u},  // no hexadecimal: "0x10" reads as 0
      {u"Neg", 0, static_cast<UINT>(-12)},
      {u"Mixed", 0, 12u},
      {u"Name", 7, 0u},
      {u"Empty", 9, 9u},
      {u"Missing", 300, 300u},
      {u"Missing", -1, static_cast<UINT>(-1)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetPrivateProfileIntW(u"main", c.key, c.fallback, kIni), c.expected) << winsim::Utf16ToUtf8(c.key);
  EXPECT_EQ(GetPrivateProfileIntW(u"Main", u"InsertThreshold", 3, u"C:\\none.ini"), 3u);
}

TEST_F(Profiles, NullSectionOrKeyListsNames) {
  // Section names keep their spelling and the repeated one is listed again: 5 + 4 + 5 units with
  // their terminators, plus the closing one, make 15.
  EXPECT_EQ(GetList(nullptr, kIni), std::u16string(u"Main\0Msg\0main\0\0", 15));
  EXPECT_EQ(GetList(u"MAIN", kIni),
            std::u16string(u"InsertThreshold\0HighQueueSize\0Name\0Neg\0Mixed\0Empty\0\0", 52));
  // An unknown section gives an empty list of a single terminator; the default string is not used
  // when names are listed.
  EXPECT_EQ(GetList(u"Nowhere", kIni), std::u16string(u"\0", 1));
  // A list that does not fit is cut, double-terminated, and the answer is size - 2.
  char16_t small[8];
  EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, nullptr, small, 8, kIni), 6u);
  EXPECT_EQ(std::u16string(small, 8), std::u16string(u"Main\0M\0\0", 8));
  EXPECT_EQ(GetPrivateProfileSectionNamesW(small, 8, kIni), 6u);

  char16_t section[64];
  // Here the entries come as whole key=value strings: 20 characters, their terminator and the
  // closing one make 22 units, of which n counts 21.
  const DWORD n = GetPrivateProfileSectionW(u"msg", section, 64, kIni);
  EXPECT_EQ(std::u16string(section, n + 1), std::u16string(u"ProgressInterval=250\0\0", 22));
  EXPECT_EQ(GetPrivateProfileSectionW(u"Main", section, 12, kIni), 10u);
  EXPECT_EQ(GetPrivateProfileSectionW(u"Nowhere", section, 64, kIni), 0u);
}

// The steps build on one another in the same file, so each expected content depends on the writes
// before it.
TEST_F(Profiles, WritingCreatesUpdatesAndDeletes) {
  // A bare file name lives in the Windows folder; a new file is written in the ANSI code page.
  ASSERT_TRUE(WritePrivateProfileStringW(u"MAIN", u"uatd", u"3", u"netconf.dat"));
  EXPECT_EQ(ReadHost("drive_c/Windows/netconf.dat"), "[MAIN]\r\nuatd=3\r\n");
  EXPECT_EQ(GetPrivateProfileIntW(u"main", u"UATD", 0, u"C:\\Windows\\netconf.dat"), 3u);

  ASSERT_TRUE(WritePrivateProfileStringW(u"Other", u"k", u"v", u"netconf.dat"));
  // Other is already the last section, yet the new key must go to the end of MAIN and not to the
  // end of the file.
  ASSERT_TRUE(WritePrivateProfileStringW(u"main", u"Urat", u"50", u"netconf.dat"));  // added to its section
  ASSERT_TRUE(WritePrivateProfileStringW(u"main", u"UATD", u"4", u"netconf.dat"));   // replaced, spelling kept
  EXPECT_EQ(ReadHost("drive_c/Windows/netconf.dat"), "[MAIN]\r\nuatd=4\r\nUrat=50\r\n[Other]\r\nk=v\r\n");

  // A null value deletes one key, and a null key on the next line deletes the whole section with
  // its heading.
  ASSERT_TRUE(WritePrivateProfileStringW(u"MAIN", u"uatd", nullptr, u"netconf.dat"));
  ASSERT_TRUE(WritePrivateProfileStringW(u"other", nullptr, nullptr, u"netconf.dat"));
  EXPECT_EQ(ReadHost("drive_c/Windows/netconf.dat"), "[MAIN]\r\nUrat=50\r\n");
  EXPECT_TRUE(WritePrivateProfileStringW(u"Gone", u"key", nullptr, u"netconf.dat")) << "nothing to delete";

  // With three nulls the call is accepted and has nothing to write, but a null section together
  // with a key is an invalid parameter.
  EXPECT_TRUE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, u"netconf.dat"));
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"k", u"v", u"netconf.dat"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WritePrivateProfileStringW(u"s", u"k", u"v", u"C:\\NoSuchFolder\\x.ini"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Profiles, Utf16FilesAreReadAndKeptAsUtf16) {
  const std::u16string text = u"[Msg]\r\nTitle=木马\r\n";
  // The byte order mark for little-endian UTF-16. The loop below then writes the low byte of each
  // unit first: 木 is 0x6728 and is stored as 28 67.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  WriteHostFile("drive_c/Windows/wide.ini", bytes);
  EXPECT_EQ(GetString(u"msg", u"title", u"", u"wide.ini"), u"木马");
  ASSERT_TRUE(WritePrivateProfileStringW(u"Msg", u"Other", u"病毒", u"wide.ini"));
  const std::string written = ReadHost("drive_c/Windows/wide.ini");
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written.substr(0, 2), "\xFF\xFE");
  // An odd size would mean that single-byte text had been added to the two-byte file.
  EXPECT_EQ(written.size() % 2, 0u);
  EXPECT_EQ(GetString(u"msg", u"other", u"", u"wide.ini"), u"病毒");
  EXPECT_EQ(GetString(u"msg", u"title", u"", u"wide.ini"), u"木马");
}

TEST_F(Profiles, AnsiFilesUseTheMachineCodePage) {
  WriteHostFile("drive_c/Windows/utf8.ini", "[Msg]\nTitle=\xE6\x9C\xA8\xE9\xA9\xAC\n");  // UTF-8, the default page
  EXPECT_EQ(GetString(u"Msg", u"Title", u"", u"utf8.ini"), u"木马");
  // The file was made with bare line feeds. Writing one key rewrites its lines with carriage
  // returns as well, while the bytes of the existing title stay the same.
  ASSERT_TRUE(WritePrivateProfileStringW(u"Msg", u"Next", u"病毒", u"utf8.ini"));
  EXPECT_EQ(ReadHost("drive_c/Windows/utf8.ini"), "[Msg]\r\nTitle=\xE6\x9C\xA8\xE9\xA9\xAC\r\nNext=\xE7\x97\x85\xE6\xAF\x92\r\n");
}

// Runs the same fixture on a machine whose ANSI code page is 936, where the bytes of a file
// without a mark stand for other characters than on the default machine.
class ProfilesGbk : public Profiles {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"machine", "ansicodepage", "936"}}; }
};

TEST_F(ProfilesGbk, AnsiFilesInCodePage936) {
  WriteHostFile("drive_c/Windows/gbk.ini", "[Msg]\r\nTitle=\xC4\xBE\xC2\xED\r\n");  // "木马" in GBK
  EXPECT_EQ(GetString(u"Msg", u"Title", u"", u"gbk.ini"), u"木马");
  ASSERT_TRUE(WritePrivateProfileStringW(u"Msg", u"Title", u"马", u"gbk.ini"));
  // In code page 936 the character 马 takes the two bytes C2 ED; had the write used UTF-8, three
  // bytes would stand here.
  EXPECT_EQ(ReadHost("drive_c/Windows/gbk.ini"), "[Msg]\r\nTitle=\xC2\xED\r\n");
}

}  // namespace
