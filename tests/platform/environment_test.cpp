/*
 * Checks the simulated process environment: how its first block is built from machine settings,
 * and how variables are read, set, expanded and listed. The fixture supplies a user, a computer
 * name and two variables of its own, and the tests read through its two helpers or call the API
 * directly where return lengths and last errors matter. Changing a machine setting during a test
 * rebuilds the derived variables, so later reads must give the new values.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/environment.h"
#include "winsim/error.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

class Environment : public pellan3::testing::MachineTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    // These values reappear in the expected table: the user name shapes the profile paths, while
    // the "environment" entries are taken as they stand. "Path" is spelled otherwise than the
    // "PATH" looked up later, which also exercises the lookup without case.
    return {{"machine", "username", "Alice"},
            {"machine", "computername", "SCANBOX"},
            {"environment", "ZOR_HOME", "C:\\Zor Suite"},
            {"environment", "Path", "C:\\Custom;C:\\Windows\\system32"}};
  }

  // The variable's value, or "<missing>".
  static std::u16string Get(const char16_t* name) {
    char16_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    // A return of 0 is ambiguous, so the last error decides: a variable that exists but is empty
    // gives an empty string, and only ERROR_ENVVAR_NOT_FOUND gives the marker.
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return u"<missing>";
    // On success the count leaves out the terminator, so it is the string's length as it stands.
    // Values read here must fit the buffer.
    return std::u16string(buffer, n);
  }

  static std::u16string Expand(const char16_t* text) {
    char16_t buffer[1024];
    const DWORD n = ExpandEnvironmentStringsW(text, buffer, 1024);
    EXPECT_GT(n, 0u);
    // Unlike the count used in Get, this one includes the terminator, hence the minus one. Empty
    // input therefore still returns 1, which is why the check above can demand more than 0.
    return std::u16string(buffer, n - 1);
  }
};

TEST_F(Environment, InitialBlockComesFromTheMachine) {
  struct Case {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      {u"SystemRoot", u"C:\\Windows"},
      {u"windir", u"C:\\Windows"},
      {u"SystemDrive", u"C:"},
      {u"USERPROFILE", u"C:\\Users\\Alice"},
      {u"APPDATA", u"C:\\Users\\Alice\\AppData\\Roaming"},
      {u"LOCALAPPDATA", u"C:\\Users\\Alice\\AppData\\Local"},
      {u"TEMP", u"C:\\Users\\Alice\\AppData\\Local\\Temp"},
      {u"TMP", u"C:\\Users\\Alice\\AppData\\Local\\Temp"},
      {u"ProgramData", u"C:\\ProgramData"},
      {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
      {u"PUBLIC", u"C:\\Users\\Public"},
      {u"COMPUTERNAME", u"SCANBOX"},
      {u"USERNAME", u"Alice"},
      {u"OS", u"Windows_NT"},
      // A WOW64 process on a 64-bit machine (the default machine).
      {u"ProgramFiles", u"C:\\Program Files (x86)"},
      {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
      {u"ProgramW6432", u"C:\\Program Files"},
      {u"CommonProgramFiles", u"C:\\Program Files (x86)\\Common Files"},
      {u"PROCESSOR_ARCHITECTURE", u"x86"},
      {u"PROCESSOR_ARCHITEW6432", u"AMD64"},
      // The machine's [environment] section comes last and wins.
      {u"ZOR_HOME", u"C:\\Zor Suite"},
      {u"PATH", u"C:\\Custom;C:\\Windows\\system32"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.name), c.value) << winsim::Utf16ToUtf8(c.name);
  // Only one extension is looked for, so the rest of the list may change without breaking the
  // test.
  EXPECT_NE(Get(u"PATHEXT").find(u".EXE"), std::u16string::npos);
}

TEST_F(Environment, TheHostEnvironmentIsNotSeen) {
  ::setenv("PELLAN3_HOST_ONLY_VARIABLE", "host", 1);
  EXPECT_EQ(Get(u"PELLAN3_HOST_ONLY_VARIABLE"), u"<missing>");
  // HOME is commonly set on the host, yet it must not show through either.
  EXPECT_EQ(Get(u"HOME"), u"<missing>");
  ::unsetenv("PELLAN3_HOST_ONLY_VARIABLE");
}

TEST_F(Environment, NamesIgnoreCase) {
  EXPECT_EQ(Get(u"WINDIR"), u"C:\\Windows");
  EXPECT_EQ(Get(u"WinDir"), u"C:\\Windows");
  EXPECT_TRUE(SetEnvironmentVariableW(u"MyVar", u"one"));
  EXPECT_EQ(Get(u"MYVAR"), u"one");
  // Setting under another spelling replaces the existing variable and does not add a second one.
  EXPECT_TRUE(SetEnvironmentVariableW(u"MYVAR", u"two"));
  EXPECT_EQ(Get(u"myvar"), u"two");
  // A null value deletes the variable, which differs from setting it to an empty string.
  EXPECT_TRUE(SetEnvironmentVariableW(u"myvar", nullptr));
  EXPECT_EQ(Get(u"MyVar"), u"<missing>");
}

TEST_F(Environment, LengthSemantics) {
  SetEnvironmentVariableW(u"FIVE", u"12345");
  char16_t buffer[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  // When the buffer is too small the result is the size needed with the terminator (5 + 1 = 6),
  // and the buffer is left untouched. On success it is the length without it, 5.
  EXPECT_EQ(GetEnvironmentVariableW(u"FIVE", buffer, 5), 6u);  // no room for the terminator
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(GetEnvironmentVariableW(u"FIVE", nullptr, 0), 6u);
  EXPECT_EQ(GetEnvironmentVariableW(u"FIVE", buffer, 6), 5u);
  EXPECT_EQ(std::u16string(buffer), u"12345");
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(u"NO_SUCH_VARIABLE", buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  SetEnvironmentVariableW(u"EMPTY", u"");
  // A marker value: the ERROR_SUCCESS expected below can only come from the call itself, and that
  // is what tells an empty variable from a missing one.
  SetLastError(99);
  EXPECT_EQ(GetEnvironmentVariableW(u"EMPTY", buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // "=" separates name from value in the block, so a name may not contain it.
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// An unknown name is copied through, and its closing percent sign may open the next name. In
// "%NOPE%X%" the text "%NOPE" is kept, then "%X%" becomes "ex", giving "%NOPEex". In "%%X%%" the
// first sign stays, "%X%" expands and the last sign stays, giving "%ex%".
TEST_F(Environment, ExpansionTable) {
  SetEnvironmentVariableW(u"X", u"ex");
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"%SystemRoot%\\system32\\drivers", u"C:\\Windows\\system32\\drivers"},
      {u"%systemroot%", u"C:\\Windows"},
      {u"%NOPE%\\file", u"%NOPE%\\file"},
      {u"100%", u"100%"},
      {u"a%%b", u"a%%b"},
      {u"%%X%%", u"%ex%"},
      {u"%NOPE%X%", u"%NOPEex"},
      {u"%X%%X%", u"exex"},
      {u"no variables", u"no variables"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.in), c.out) << winsim::Utf16ToUtf8(c.in);

  char16_t small[4] = {u'#', u'#', u'#', u'#'};
  // "C:\Windows" is 10 units, plus the terminator 11.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%windir%", small, 4), 11u);  // the size needed
  EXPECT_EQ(small[0], u'#');
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%windir%", nullptr, 0), 11u);
  EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, small, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Environment, BlockIsSortedAndDoublyTerminated) {
  LPWSTR block = GetEnvironmentStringsW();
  ASSERT_NE(block, nullptr);
  std::vector<std::u16string> entries;
  // Each entry ends with a zero and an empty entry ends the block, so the step is the entry's
  // length plus one. The entries are copied, so they outlive the block freed below.
  for (const char16_t* p = block; *p != 0;) {
    entries.emplace_back(p);
    p += entries.back().size() + 1;
  }
  EXPECT_TRUE(FreeEnvironmentStringsW(block));
  bool sawOs = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == u"OS=Windows_NT") sawOs = true;
    if (i > 0) {
      // Only the names are compared. With the "=" left in, "ProgramFiles=" would sort after
      // "ProgramFiles(x86)=", since "(" comes before "=", although the shorter name rightly comes
      // first.
      const std::u16string a = entries[i - 1].substr(0, entries[i - 1].find(u'='));
      const std::u16string b = entries[i].substr(0, entries[i].find(u'='));
      EXPECT_LT(winsim::CompareNoCase(a, b), 1) << "entries out of order";
    }
  }
  EXPECT_TRUE(sawOs);
  EXPECT_GT(entries.size(), 20u);
}

TEST_F(Environment, RebuiltWhenTheMachineChanges) {
  EXPECT_EQ(Get(u"PROCESSOR_ARCHITECTURE"), u"x86");
  // Without WOW64 the process counts as a native 64-bit one: the architecture changes, the W6432
  // variable disappears and ProgramFiles loses its "(x86)".
  winsim::test::SetMachineSetting("machine", "wow64", "0");
  EXPECT_EQ(Get(u"PROCESSOR_ARCHITECTURE"), u"AMD64");
  EXPECT_EQ(Get(u"PROCESSOR_ARCHITEW6432"), u"<missing>");
  EXPECT_EQ(Get(u"ProgramFiles"), u"C:\\Program Files");
  winsim::test::SetMachineSetting("machine", "username", "Bob");
  EXPECT_EQ(Get(u"USERPROFILE"), u"C:\\Users\\Bob");
}

TEST_F(Environment, FaultsCanBeInjected) {
  winsim::test::InjectFault("GetEnvironmentVariableW", ERROR_NOT_ENOUGH_MEMORY);
  char16_t buffer[64];
  EXPECT_EQ(GetEnvironmentVariableW(u"windir", buffer, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // The injected fault is used up by one call, so the same read now succeeds with the 10 units of
  // "C:\Windows".
  EXPECT_EQ(GetEnvironmentVariableW(u"windir", buffer, 64), 10u);
}

}  // namespace
