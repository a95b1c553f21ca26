/*
 * Tests the path helpers that depend on the Windows folder and on WOW64 redirection. Table-driven
 * tests pass paths through the Sysnative and System32 mappings and the driver image resolver,
 * while single tests cover short names, scan items and the Windows folder itself. They run on a
 * simulated machine whose version and folder can be changed, since the same input may resolve
 * differently there. The slash helper needs no machine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/SystemPaths.h"
#include "core/WideText.h"
#include "support/machine_fixture.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"
#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/oleaut.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

using namespace pellan3;

// The default machine: a 32-bit process under WOW64 on Windows 10, Windows in C:\Windows.
using SystemPaths = pellan3::testing::MachineTest;

// One input with the result of both mappings. A path that a mapping does not apply to comes back
// as it was spelled.
struct MapCase {
  const char16_t* path;
  const char16_t* system32;   // SysnativeToSystem32
  const char16_t* sysnative;  // System32ToSysnative
};

class RedirectedForms : public pellan3::testing::MachineTest,
                        public ::testing::WithParamInterface<MapCase> {};

TEST_P(RedirectedForms, MapsOnlyTheWholeFolderComponent) {
  // The same string is used for both calls, so each has to replace what was there. Both return
  // true even when nothing is mapped.
  std::u16string out = u"stale";
  EXPECT_TRUE(SysnativeToSystem32(GetParam().path, out));
  EXPECT_EQ(out, GetParam().system32);
  EXPECT_TRUE(System32ToSysnative(GetParam().path, out));
  EXPECT_EQ(out, GetParam().sysnative);
}

// A scan-result item with a path and, when set, a property 23.
class PathItem final : public pellan3::testing::StackDouble<pellan3::testing::NeutralScanItem> {
 public:
  // VT_EMPTY as the type makes the item answer no property at all; another type is reported as
  // given, so a property of the wrong type can be tried.
  PathItem(const char16_t* itemPath, VARTYPE type, LONG value)
      : StackDouble(IID_IDSScanResultItem), path(itemPath), property23Type(type), property23(value) {}
  LPCWSTR GetPath() override { return path; }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    // An unanswered property fails with E_NOTIMPL and leaves the caller's VARIANT untouched.
    if (id != kItemPropNoRedirection || property23Type == VT_EMPTY || value == nullptr) return E_NOTIMPL;
    value->vt = property23Type;
    // VARIANT_TRUE is -1 and not 1, so the flag is translated instead of copied.
    if (property23Type == VT_BOOL) value->boolVal = property23 != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    if (property23Type == VT_I4) value->lVal = property23;
    return S_OK;
  }
  const char16_t* path;
  VARTYPE property23Type;
  LONG property23;
};

// Despite its name, the function turns a Sysnative path into the System32 form. The property stops
// this only when it is a boolean with the value true. A false boolean, another type or no answer
// lets the mapping go on.
TEST_F(SystemPaths, ToSysnativePathGivesTheSystem32FormOfSysnativeItems) {
  const struct {
    const char16_t* path;
    VARTYPE type;  // of property 23; VT_EMPTY: not answered
    LONG value;
    const char16_t* system32;  // null: false, output untouched
  } cases[] = {
      {u"C:\\Windows\\Sysnative\\drivers\\x.sys", VT_EMPTY, 0, u"C:\\Windows\\System32\\drivers\\x.sys"},
      {u"c:\\windows\\SYSNATIVE\\a.dll", VT_EMPTY, 0, u"C:\\Windows\\System32\\a.dll"},
      {u"C:\\Windows\\Sysnative\\a.dll", VT_BOOL, 0, u"C:\\Windows\\System32\\a.dll"},
      {u"C:\\Windows\\Sysnative\\a.dll", VT_I4, 1, u"C:\\Windows\\System32\\a.dll"},  // not a boolean
      {u"C:\\Windows\\Sysnative\\a.dll", VT_BOOL, 1, nullptr},  // looks past redirection itself
      {u"C:\\Windows\\System32\\a.dll", VT_EMPTY, 0, nullptr},
      {u"C:\\Windows\\Sysnative", VT_EMPTY, 0, nullptr},  // shorter than the folder text
      {u"C:\\Windows\\Sysnativex\\a.dll", VT_EMPTY, 0, nullptr},
      {u"D:\\Windows\\Sysnative\\a.dll", VT_EMPTY, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.path));
    PathItem item(c.path, c.type, c.value);
    std::u16string out = u"stale";
    EXPECT_EQ(ToSysnativePath(&item, out), c.system32 != nullptr);
    // On false the output must still hold its old text, so a caller can keep a default in it.
    EXPECT_EQ(out, c.system32 != nullptr ? c.system32 : u"stale");
  }
  std::u16string out = u"stale";
  EXPECT_FALSE(ToSysnativePath(nullptr, out));
  EXPECT_EQ(out, u"stale");
}

// The folder is matched without regard to case and replaced in fixed spelling, so
// c:\WINDOWS\SYSNATIVE becomes C:\Windows\System32. System32x and a folder on another drive do not
// match.
INSTANTIATE_TEST_SUITE_P(
    Wow64, RedirectedForms,
    ::testing::Values(MapCase{u"C:\\Windows\\Sysnative\\drivers\\x.sys",
                              u"C:\\Windows\\System32\\drivers\\x.sys",
                              u"C:\\Windows\\Sysnative\\drivers\\x.sys"},
                      MapCase{u"c:\\WINDOWS\\SYSNATIVE", u"C:\\Windows\\System32", u"c:\\WINDOWS\\SYSNATIVE"},
                      MapCase{u"C:\\Windows\\system32\\a.dll", u"C:\\Windows\\system32\\a.dll",
                              u"C:\\Windows\\Sysnative\\a.dll"},
                      MapCase{u"C:\\Windows\\System32x\\a.dll", u"C:\\Windows\\System32x\\a.dll",
                              u"C:\\Windows\\System32x\\a.dll"},
                      MapCase{u"D:\\Windows\\System32\\a.dll", u"D:\\Windows\\System32\\a.dll",
                              u"D:\\Windows\\System32\\a.dll"}));

TEST_F(SystemPaths, ShortNamesAreExpandedFirst) {
  // The file is written to the real System32. This 32-bit process sees that folder under the name
  // Sysnative, which is why the short name is asked for there.
  WriteHostFile("drive_c/Windows/System32/LongFolderName/file.txt", "x");
  char16_t shortForm[MAX_PATH];
  ASSERT_GT(GetShortPathNameW(u"C:\\Windows\\Sysnative\\LongFolderName", shortForm, MAX_PATH), 0u);
  // Takes the last component alone, so the test can put it behind a Sysnative folder it spells
  // itself.
  const std::u16string shortName =
      std::u16string(shortForm).substr(std::u16string(shortForm).rfind(u'\\') + 1);
  // Without a tilde there would be no short name to expand, and the test would prove nothing.
  ASSERT_NE(shortName.find(u'~'), std::u16string::npos);
  std::u16string out;
  EXPECT_TRUE(SysnativeToSystem32((u"C:\\Windows\\Sysnative\\" + shortName).c_str(), out));
  EXPECT_TRUE(EqualsNoCase(out, u"C:\\Windows\\System32\\LongFolderName")) << winsim::Utf16ToUtf8(out);
}

TEST_F(SystemPaths, UnexpandableShortNameIsKeptCutAt259) {
  // The fixed part is 30 units, so the path is 330 units long. Its short name does not exist and
  // cannot be expanded.
  std::u16string path = u"C:\\Windows\\Sysnative\\NOSUCH~1\\";
  path.append(300, u'a');
  std::u16string out;
  EXPECT_TRUE(SysnativeToSystem32(path.c_str(), out));
  // Sysnative has nine letters and System32 has eight, so 259 units become 258, and the 30 units
  // up to the last backslash become 29.
  ASSERT_EQ(out.size(), 259u - 1);  // cut at 259 before "Sysnative" became "System32"
  EXPECT_EQ(out.substr(0, 29), u"C:\\Windows\\System32\\NOSUCH~1\\");
}

TEST_F(SystemPaths, ExpandShortPathName) {
  WriteHostFile("drive_c/Program Files/Some Application/app.exe", "x");
  char16_t shortForm[MAX_PATH];
  ASSERT_GT(GetShortPathNameW(u"C:\\Program Files\\Some Application\\app.exe", shortForm, MAX_PATH), 0u);
  char16_t buffer[MAX_PATH] = u"untouched";
  // The folder exists but its path has no short name, so the call returns false and must leave the
  // buffer alone.
  EXPECT_FALSE(ExpandShortPathName(u"C:\\Windows", buffer, MAX_PATH));
  EXPECT_EQ(std::u16string(buffer), u"untouched");
  ASSERT_TRUE(ExpandShortPathName(shortForm, buffer, MAX_PATH));
  EXPECT_EQ(std::u16string(buffer), u"C:\\Program Files\\Some Application\\app.exe");
  // The long path needs far more than the 10 units offered, so the call has to fail and not return
  // a cut path.
  EXPECT_FALSE(ExpandShortPathName(shortForm, buffer, 10));                 // does not fit
  EXPECT_FALSE(ExpandShortPathName(u"C:\\NOSUCH~1\\x", buffer, MAX_PATH));  // nothing to expand
}

struct DriverCase {
  const char16_t* image;
  const char16_t* expected;
};

class DriverImagePath : public pellan3::testing::MachineTest,
                        public ::testing::WithParamInterface<DriverCase> {};

TEST_P(DriverImagePath, ResolvesUnderTheWindowsFolder) {
  // The file is there, so the row for bare.sys shows that this Windows version leaves a bare name
  // alone even when the driver exists.
  WriteHostFile("drive_c/Windows/System32/drivers/bare.sys", "x");
  std::u16string out;
  ResolveDriverImagePath(u"C:\\Windows", GetParam().image, out);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Windows10, DriverImagePath,
    ::testing::Values(DriverCase{u"\\SystemRoot\\System32\\drivers\\a.sys",
                                 u"C:\\Windows\\System32\\drivers\\a.sys"},
                      DriverCase{u"\\systemroot\\x.sys", u"C:\\Windows\\x.sys"},
                      DriverCase{u"%SystemRoot%\\System32\\b.sys", u"C:\\Windows\\System32\\b.sys"},
                      DriverCase{u"\\??\\C:\\Drivers\\c.sys", u"C:\\Drivers\\c.sys"},
                      DriverCase{u"system32\\drivers\\d.sys", u"C:\\Windows\\system32\\drivers\\d.sys"},
                      DriverCase{u"SysWOW64\\e.sys", u"C:\\Windows\\SysWOW64\\e.sys"},
                      DriverCase{u"\\WINDOWS\\system32\\f.sys", u"C:\\Windows\\system32\\f.sys"},
                      DriverCase{u"\\windows\\SysWow64\\g.sys", u"C:\\Windows\\SysWow64\\g.sys"},
                      DriverCase{u"D:\\Other\\h.sys", u"D:\\Other\\h.sys"},
                      DriverCase{u"bare.sys", u"bare.sys"}));  // only old systems look in drivers

// An empty or null image means there is nothing to resolve, so the caller's text stays.
TEST_F(SystemPaths, EmptyDriverImagePathWritesNothing) {
  std::u16string out = u"kept";
  ResolveDriverImagePath(u"C:\\Windows", u"", out);
  EXPECT_EQ(out, u"kept");
  ResolveDriverImagePath(u"C:\\Windows", nullptr, out);
  EXPECT_EQ(out, u"kept");
}

class WindowsXp : public pellan3::testing::MachineTest {
 protected:
  // Version 5.1 build 2600 is Windows XP. The settings come from an override because the machine
  // needs them when the fixture sets it up.
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "os.major", "5"}, {"machine", "os.minor", "1"}, {"machine", "os.build", "2600"}};
  }
};

TEST_F(WindowsXp, BareDriverNameIsFoundInDrivers) {
  // Written where this process sees system32\drivers (its WOW64 view).
  const std::string system = winsim::test::HostPathOf(u"C:\\Windows\\System32");
  ASSERT_FALSE(system.empty());
  const std::filesystem::path host = std::filesystem::path(system) / "drivers" / "bare.sys";
  // The drivers folder may not exist in this view yet, and the stream below would not create it.
  std::filesystem::create_directories(host.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the resolver looks for it.
  std::ofstream(host) << "x";
  std::u16string out;
  ResolveDriverImagePath(u"C:\\Windows", u"bare.sys", out);
  EXPECT_EQ(out, u"C:\\Windows\\system32\\drivers\\bare.sys");
  // A driver that is not found keeps its bare name, and the result of the previous call is
  // replaced.
  ResolveDriverImagePath(u"C:\\Windows", u"absent.sys", out);
  EXPECT_EQ(out, u"absent.sys");
  ResolveDriverImagePath(u"C:\\Windows", u"sub/bare.sys", out);  // holds a separator
  EXPECT_EQ(out, u"sub/bare.sys");
}

TEST_F(SystemPaths, WindowsDirectoryAsBstr) {
  // The caller owns the returned BSTR and must release it with SysFreeString.
  BSTR windows = GetWindowsDirBstr();
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ(std::u16string(windows, SysStringLen(windows)), u"C:\\Windows");
  SysFreeString(windows);
}

TEST_F(SystemPaths, LongWindowsDirectoryNeedsASecondCall) {
  // Grows by 28 units a round, from 3 to 619 after 22 rounds. With the last part the path has 626
  // units, well above MAX_PATH, so a buffer of that size cannot hold it.
  std::string deep = "C:\\";
  while (deep.size() < 600) deep += "averyveryverylongfoldername\\";
  deep += "Windows";
  winsim::test::SetMachineSetting("machine", "windir", deep);
  BSTR windows = GetWindowsDirBstr();
  ASSERT_NE(windows, nullptr);
  // The whole text is compared by its stored length, so a cut result would show.
  EXPECT_EQ(winsim::Utf16ToUtf8(std::u16string(windows, SysStringLen(windows))), deep);
  SysFreeString(windows);
}

// An existing backslash is not doubled. Empty and null texts give an empty BSTR, not a null one,
// and get no backslash, since that would turn them into a root path.
TEST(BstrWithTrailingSlash, AddsOneBackslash) {
  const struct {
    const char16_t* text;
    const char16_t* expected;
  } cases[] = {{u"C:\\a", u"C:\\a\\"}, {u"C:\\a\\", u"C:\\a\\"}, {u"", u""}, {nullptr, u""}};
  for (const auto& c : cases) {
    BSTR b = BstrWithTrailingSlash(c.text);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::u16string(b, SysStringLen(b)), c.expected);
    SysFreeString(b);
  }
}

}  // namespace
