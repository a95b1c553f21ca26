// Service and driver entries whose image lies where the system's own images never do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/PathTests.h"
#include "core/Wow64Helper.h"
#include "report/UnusualServiceImage.h"
#include "report/report_fixture.h"
#include "report/report_items.h"

namespace pellan3::testing {
namespace {

// Creates each folder of the path that is missing.
void MakeFolders(const std::u16string& folder) {
  // The search starts at index 3, past the drive's own backslash. For C:\A\B it makes C:\A, then
  // finds no further backslash, and substr(0, npos) yields the whole path, so C:\A\B is made too.
  // That is why the create call stands before the break.
  for (std::size_t at = folder.find(u'\\', 3);; at = folder.find(u'\\', at + 1)) {
    // The result is ignored on purpose: a folder that already exists makes the call fail, and the
    // walk must still go on to the deeper ones.
    CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
    if (at == std::u16string::npos) break;
  }
}

class UnusualServiceImageTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // The helper is one shared instance, so it is refreshed once the base class has set up this
    // test's machine, and again after teardown so that no later test sees stale values.
    CWow64Helper::Instance().Refresh();
    // Both test bits go into euatflg, the word used when the second argument is true. ecatflg
    // stays 0, so a call with false must find nothing until a test sets it.
    Config().euatflg = kUnusualImageServiceTest | kUnusualImageDriverTest;
    Config().ecatflg = 0;
  }
  void TearDown() override {
    ReportTest::TearDown();
    CWow64Helper::Instance().Refresh();
  }
  // A file at `path`, with its folders.
  static void Place(const std::u16string& path) {
    // The folder part is cut at the last backslash, so a path with forward slashes has to be
    // normalized before it comes here.
    MakeFolders(path.substr(0, path.rfind(u'\\')));
    MakeFile(path, 4);
  }
};

struct ServiceCase {
  DWORD position;
  const char16_t* valueName;
  DWORD flags;
  const char16_t* path;
  bool placed;
  bool unusual;
};

// Same tests on a 32-bit machine, where System32 needs no redirection.
class UnusualServiceImage32Test : public UnusualServiceImageTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "wow64", "0"}, {"machine", "native", "x86"}};
  }
};

TEST_F(UnusualServiceImage32Test, JudgesServicesAndDriversByKindAndPlace) {
  // The rows work in pairs. ImagePath in System32 is usual as .exe, unusual as .dll, and usual
  // again as .dll with flag 0x20; ServiceDll is the reverse. Position 76 wants a .sys directly in
  // the drivers folder, so drivers\sub counts as unusual. Files that do not exist are not
  // reported, and position 12 repeats a path that is unusual at 77.
  const ServiceCase cases[] = {
      {77, u"ImagePath", 0, u"C:\\Windows\\System32\\svchost.exe", true, false},
      {77, u"ImagePath", 0, u"C:\\ProgramData\\evil\\svc.exe", true, true},
      {77, u"ImagePath", 0, u"C:\\Users\\User\\AppData\\Roaming\\x\\svc.EXE", true, true},
      {77, u"ImagePath", 0, u"C:\\Windows\\System32\\drivers\\k.sys", true, true},
      {77, u"ImagePath", 0, u"C:\\Windows\\System32\\a.dll", true, true},
      {77, u"ImagePath", 0x20, u"C:\\Windows\\System32\\b.dll", true, false},
      {77, u"ServiceDll", 0, u"C:\\Windows\\System32\\c.dll", true, false},
      {77, u"ServiceDll", 0, u"C:\\Windows\\System32\\d.exe", true, true},
      {77, u"Other", 0, u"C:/ProgramData//evil2/e.bin", true, true},
      {77, u"Other", 0, u"C:\\Tools\\e.bin", true, false},
      {77, u"ImagePath", 0, u"C:\\ProgramData\\gone\\svc.exe", false, false},
      {76, u"", 0, u"C:\\Windows\\System32\\drivers\\good.sys", true, false},
      {76, u"", 0, u"C:/Windows//system32/DRIVERS/good2.sys", true, false},
      {76, u"", 0, u"C:\\Windows\\System32\\drivers\\sub\\deep.sys", true, true},
      {76, u"", 0, u"C:\\Users\\User\\AppData\\Local\\Temp\\r.sys", true, true},
      {76, u"", 0, u"C:\\Windows\\System32\\drivers\\odd.exe", true, true},
      {76, u"", 0, u"C:\\Windows\\System32\\drivers\\missing.sys", false, false},
      {12, u"ImagePath", 0, u"C:\\ProgramData\\evil\\svc.exe", true, false},
  };
  for (const ServiceCase& c : cases) {
    std::u16string path = c.path;
    if (c.placed) {
      // Only the copy used to create the file is normalized. The entry keeps its forward and
      // doubled slashes, so the judged function has to cope with them itself.
      std::u16string windowsPath = path;
      NormalizePathSeparators(windowsPath);
      Place(windowsPath);
    }
    FakeAutorunItem entry;
    entry.position = c.position;
    entry.valueName = c.valueName;
    entry.flags = c.flags;
    entry.filePath = path;
    EXPECT_EQ(IsUnusualServiceImage(&entry, true), c.unusual) << std::string(path.begin(), path.end());
    // The query fields' flag word enables neither test.
    EXPECT_FALSE(IsUnusualServiceImage(&entry, false));
  }
  EXPECT_FALSE(IsUnusualServiceImage(nullptr, true));
}

TEST_F(UnusualServiceImage32Test, EachTestHasItsOwnFlagBit) {
  Place(u"C:\\ProgramData\\evil\\svc.exe");
  Place(u"C:\\Temp\\r.sys");
  FakeAutorunItem service;
  service.position = kAutorunPositionService;
  service.valueName = u"ImagePath";
  service.filePath = u"C:\\ProgramData\\evil\\svc.exe";
  FakeAutorunItem driver;
  driver.position = kAutorunPositionDriver;
  driver.filePath = u"C:\\Temp\\r.sys";
  // With false as second argument the bits come from ecatflg. Each bit is set alone and both items
  // are asked, so a mixed-up bit fails in both halves.
  Config().ecatflg = kUnusualImageDriverTest;
  EXPECT_FALSE(IsUnusualServiceImage(&service, false));
  EXPECT_TRUE(IsUnusualServiceImage(&driver, false));
  Config().ecatflg = kUnusualImageServiceTest;
  EXPECT_TRUE(IsUnusualServiceImage(&service, false));
  EXPECT_FALSE(IsUnusualServiceImage(&driver, false));
}

// On 64-bit Windows drivers live in the native drivers folder or in SysWOW64's.
TEST_F(UnusualServiceImageTest, On64BitSystemsBothDriverFoldersAreUsual) {
  // Without this guard the test could pass or fail under the 32-bit rule and say nothing about
  // SysWOW64.
  ASSERT_TRUE(CWow64Helper::Instance().isWow64);
  Place(u"C:\\Windows\\SysWOW64\\drivers\\w.sys");
  Place(u"C:\\Windows\\SysWOW64\\w2.sys");
  FakeAutorunItem driver;
  driver.position = kAutorunPositionDriver;
  // The folder is spelled in another case than on disk, so the comparison must ignore case.
  driver.filePath = u"C:\\Windows\\syswow64\\drivers\\w.sys";
  EXPECT_FALSE(IsUnusualServiceImage(&driver, true));
  driver.filePath = u"C:\\Windows\\SysWOW64\\w2.sys";
  EXPECT_TRUE(IsUnusualServiceImage(&driver, true));
}

}  // namespace
}  // namespace pellan3::testing
