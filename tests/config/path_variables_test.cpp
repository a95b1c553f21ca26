// Path variables of the settings file and the driver configuration node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/PathVariables.h"
#include "core/OsVersion.h"
#include "core/Wow64Helper.h"
#include "pebuilder/PeBuilder.h"
#include "settings_test_support.h"
#include "winsim/environment.h"
#include "winsim/versionres.h"

namespace pellan3::testing {
namespace {

// A machine of user "bob", WOW64 or not.
class PathVariablesTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // This follows the base SetUp so that the WOW64 state is read from the machine this test has
    // just configured. The variable table is built once and then kept, so it is dropped as well,
    // or folders of an earlier test would remain.
    CWow64Helper::Instance().Refresh();
    ResetPathVariablesForTesting();
  }
  void TearDown() override {
    ResetPathVariablesForTesting();
    SettingsTest::TearDown();
    // Refreshing after the base TearDown keeps this test's WOW64 setting from staying cached for
    // later tests.
    CWow64Helper::Instance().Refresh();
  }
  std::vector<winsim::test::Setting> MachineSettings() const override {
    // Wow64() is virtual, so a derived fixture changes this setting by overriding that method
    // alone.
    return {{"machine", "username", "bob"}, {"machine", "wow64", Wow64() ? "1" : "0"}};
  }
  virtual bool Wow64() const { return true; }

  // A kernel file with version major.minor.build.revision at the Windows path's host folder.
  void WriteKernel(const std::string& hostFolder, WORD major, WORD minor, WORD build, WORD revision) const {
    winsim::VersionFacts facts;
    // Each half packs two 16-bit numbers: 10.0 becomes 0x000A0000 and 19041.150 becomes
    // 0x4A610096. Widening to DWORD first keeps the shift unsigned, since a build of 32768 or more
    // would overflow a signed int.
    facts.fileVersionMS = (DWORD{major} << 16) | minor;
    facts.fileVersionLS = (DWORD{build} << 16) | revision;
    pe::PeBuilder builder;
    builder.AddSection(".text", pe::Bytes(32, 0xC3));
    builder.AddResource(pe::ResourceName::Id(16), pe::ResourceName::Id(1), 0x0409, winsim::BuildVersionResource(facts));
    const pe::Bytes image = builder.Build();
    // The string is built from an iterator pair because the image contains zero bytes, which would
    // end a C string early.
    WriteHostFile(hostFolder + "/ntoskrnl.exe", std::string(image.begin(), image.end()));
  }
};

class PathVariables32BitWindowsTest : public PathVariablesTest {
 protected:
  bool Wow64() const override { return false; }
  std::vector<winsim::test::Setting> MachineSettings() const override {
    auto settings = PathVariablesTest::MachineSettings();
    // The base list already says "wow64" is 0 through the override above; the native architecture
    // must agree with it to describe a real 32-bit system.
    settings.push_back({"machine", "native", "x86"});
    return settings;
  }
};

TEST_F(PathVariablesTest, VariablesInAnyCaseBecomeLowerCaseFolders) {
  // The common files case below depends on this state, so the test stops here if the machine was
  // not set up as WOW64.
  ASSERT_TRUE(CWow64Helper::Instance().isWow64);
  struct Case {
    const char16_t* text;
    const char16_t* expected;
  } const cases[] = {
      {u"%SystemRoot%\\Temp\\*", u"c:\\windows\\temp\\*"},
      {u"%USER_ALLUSER%", u"c:\\users\\all users"},
      {u"%UserProfile%\\Desktop", u"c:\\users\\bob\\desktop"},
      {u"%allusersprofile%\\X.dat", u"c:\\programdata\\x.dat"},
      {u"%APPDATA%\\a", u"c:\\users\\bob\\appdata\\roaming\\a"},
      {u"%temp%\\*.tmp", u"c:\\users\\bob\\appdata\\local\\temp\\*.tmp"},
      // The patterns mean the native folder, not the one a 32-bit process is shown.
      {u"%CommonProgramFiles%\\x", u"c:\\program files\\common files\\x"},
      {u"%windir%\\X", u"%windir%\\x"},  // not a variable of the table
      {u"%temp%%temp%", u"c:\\users\\bob\\appdata\\local\\tempc:\\users\\bob\\appdata\\local\\temp"},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandPathVariables(c.text), c.expected) << winsim::Utf16ToUtf8(c.text);

  // The environment itself still gives a WOW64 process the " (x86)" folder. This shows that the
  // table drops that part on purpose and does not just copy the variable.
  char16_t common[MAX_PATH] = {};
  ExpandEnvironmentStringsW(u"%commonprogramfiles%", common, MAX_PATH);
  EXPECT_EQ(std::u16string(common), u"C:\\Program Files (x86)\\Common Files");  // what was removed
}

TEST_F(PathVariablesTest, TheTableIsBuiltOnceAndListsAreExpandedInPlace) {
  // This first call builds the table, so the later change of TEMP must have no effect on the list.
  // The entry "B" holds no variable and is still lower-cased.
  EXPECT_EQ(ExpandPathVariables(u"%temp%"), u"c:\\users\\bob\\appdata\\local\\temp");
  SetEnvironmentVariableW(u"TEMP", u"D:\\Elsewhere");
  std::vector<std::u16string> list = {u"%TEMP%\\a", u"B"};
  ExpandPathVariablesInList(&list);
  EXPECT_EQ(list, (std::vector<std::u16string>{u"c:\\users\\bob\\appdata\\local\\temp\\a", u"b"}));
}

TEST_F(PathVariablesTest, ExpandAndLongPath) {
  EXPECT_EQ(ExpandAndLongPath(nullptr), u"");
  EXPECT_EQ(ExpandAndLongPath(u"%SystemRoot%"), u"C:\\Windows");
  // A path that does not exist has no long form to look up, so the expanded text is returned as it
  // is instead of an empty one.
  EXPECT_EQ(ExpandAndLongPath(u"%SystemRoot%\\missing\\file"), u"C:\\Windows\\missing\\file");
  EXPECT_EQ(ExpandAndLongPath(u"%nosuchvariable%"), u"%nosuchvariable%");
}

TEST_F(PathVariables32BitWindowsTest, CommonFilesStayAsTheyAre) {
  ASSERT_FALSE(CWow64Helper::Instance().isWow64);
  EXPECT_EQ(ExpandPathVariables(u"%commonprogramfiles%"), u"c:\\program files\\common files");
}

TEST(ReplaceAllInTextTest, Replacements) {
  std::u16string text = u"a%X%b%X%%X%";
  // Each of the three matches is doubled, giving six. Because the replacement contains the search
  // text, scanning it again would never finish.
  ReplaceAllInText(&text, u"%X%", u"%X%%X%");  // the replacement is not scanned again
  EXPECT_EQ(text, u"a%X%%X%b%X%%X%%X%%X%");
  std::u16string same = u"abc";
  // An empty search text would match at every position, so the call must leave the text unchanged.
  ReplaceAllInText(&same, u"", u"z");
  EXPECT_EQ(same, u"abc");
}

// A settings body with one "configitem" per entry below driverconfig/<component>/<os>.
struct Item {
  const char* os;  // "x64os" or "x86os"
  const char* component;
  const char* major;
  const char* minor;
  const char* build;
  const char* maxRevision;  // null: no element
};
// Every item gets a "driverconfig" node of its own, so two items become two sibling nodes and the
// reader has to go on past a first one that does not match.
std::string DriverConfig(const std::vector<Item>& items) {
  std::string body;
  for (const Item& item : items) {
    std::string config = Element("ntmainver", item.major) + Element("ntsubver", item.minor) +
                         Element("ntbuildnumber", item.build);
    if (item.maxRevision != nullptr) config += Element("maxntrevision", item.maxRevision);
    body += "<driverconfig><" + std::string(item.component) + "><" + item.os + "><configitem>" + config +
            "</configitem></" + item.os + "></" + item.component + "></driverconfig>";
  }
  return body;
}

struct DriverCase {
  const char* name;
  std::vector<Item> items;
  int ats;
  int tdws;
};

TEST_F(PathVariablesTest, DriverConfigurationOfA32BitProcessOn64BitWindows) {
  ASSERT_TRUE(IsOsVistaOrLater());
  // An item matches when major, minor and build equal the kernel's and the kernel's revision is
  // not above the highest one. With revision 150, a highest of 200 or 150 passes and 149 fails; an
  // item without a highest revision does not match.
  const DriverCase cases[] = {
      {"matching 64-bit item", {{"x64os", "ats", "10", "0", "19041", "200"}}, 1, 0},
      {"32-bit items are not read", {{"x86os", "ats", "10", "0", "19041", "200"}}, 0, 0},
      {"revision above the highest", {{"x64os", "ats", "10", "0", "19041", "149"}}, 0, 0},
      {"revision equal to the highest", {{"x64os", "tdws", "10", "0", "19041", "150"}}, 0, 1},
      {"without highest revision", {{"x64os", "ats", "10", "0", "19041", nullptr}}, 0, 0},
      {"other build", {{"x64os", "ats", "10", "0", "19042", "999"}}, 0, 0},
      {"the redirected kernel's version", {{"x64os", "ats", "6", "1", "7601", "999"}}, 0, 0},
      {"second item matches",
       {{"x64os", "ats", "6", "3", "9600", "9"}, {"x64os", "ats", "10", "0", "19041", "65535"}},
       1,
       0},
  };
  for (const DriverCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules object would otherwise keep the settings of the previous case, and the file
    // written below would not be read.
    CBlackWhiteRuleTypes::ResetForTesting();
    WriteKernel("drive_c/Windows/System32", 10, 0, 19041, 150);
    // The two kernels differ so that the case for 6.1.7601 fails unless the native System32 file
    // is the one read.
    WriteKernel("drive_c/Windows/SysWOW64", 6, 1, 7601, 5);  // what "system32" shows this process
    WriteOwnSettings(DriverConfig(c.items));
    EXPECT_EQ(Settings().IsAtsSupportedOs(), c.ats);
    EXPECT_EQ(Settings().IsTdwsSupportedOs(), c.tdws);
  }
}

TEST_F(PathVariables32BitWindowsTest, DriverConfigurationOn32BitWindows) {
  WriteKernel("drive_c/Windows/System32", 6, 1, 7601, 3);
  // Both items fit kernel 6.1.7601.3, as 3 is not above 5, so only the choice of the "x86os" node
  // separates the two answers.
  WriteOwnSettings(DriverConfig({{"x64os", "ats", "6", "1", "7601", "5"}, {"x86os", "tdws", "6", "1", "7601", "5"}}));
  EXPECT_EQ(Settings().IsAtsSupportedOs(), 0);
  EXPECT_EQ(Settings().IsTdwsSupportedOs(), 1);
}

TEST_F(PathVariablesTest, WithoutKernelVersionOrNameNoDriverIsSupported) {
  WriteOwnSettings(DriverConfig({{"x64os", "ats", "0", "0", "0", "0"}}));
  EXPECT_EQ(Settings().IsAtsSupportedOs(), 0);
  EXPECT_EQ(Settings().LoadDriverConfig(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace pellan3::testing
