/*
 * Checks how a command line is split into program and arguments, and how it is rewritten with a
 * quoted full path. Each test runs on a simulated machine holding a few small files, and some add
 * App Paths entries to its registry. ResolveAppPath reports the program, the line and the
 * arguments separately and clears them on failure; NormalizeCommandLine gives one finished line
 * and leaves its output alone on failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/CommandLine.h"
#include "core/WideText.h"
#include "support/machine_fixture.h"
#include "winsim/file.h"
#include "winsim/registry.h"
#include "winsim/utf.h"

namespace {

using pellan3::NormalizeCommandLine;
using pellan3::ResolveAppPath;

class CommandLine : public pellan3::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    WriteHostFile("drive_c/Windows/tool.exe", "MZ");
    WriteHostFile("drive_c/Program Files/x.exe", "MZ");
    WriteHostFile("drive_c/Program Files/My App/app.exe", "MZ");
    WriteHostFile("drive_c/Apps/zs.exe", "MZ");
  }

  void RegisterAppPath(const char16_t* name, const std::u16string& program) {
    const std::u16string key =
        std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + name;
    // The null value name selects the key's default value, where App Paths keeps the program path.
    // The size is in bytes and includes the terminator.
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, program.c_str(),
                          static_cast<DWORD>((program.size() + 1) * 2)),
              ERROR_SUCCESS);
  }

  struct Resolved {
    bool found = false;
    std::u16string program, line, arguments;
  };
  Resolved Resolve(const char16_t* commandLine) {
    Resolved r;
    r.found = ResolveAppPath(commandLine, &r.program, &r.line, &r.arguments);
    return r;
  }
};

TEST_F(CommandLine, BareNameWithArgumentsIsFoundOnTheSearchPath) {
  const Resolved r = Resolve(u"tool -a -b");
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(pellan3::EqualsNoCase(r.program, u"C:\\Windows\\tool.exe")) << winsim::Utf16ToUtf8(r.program);
  // A bare name is kept as typed; the full path appears only in the program output.
  EXPECT_EQ(r.line, u"tool -a -b");
  EXPECT_EQ(r.arguments, u"-a -b");
}

TEST_F(CommandLine, QuotedPathWithSpacesIsNeverSplit) {
  const Resolved r = Resolve(u"\"C:\\Program Files\\My App\\app.exe\" --x");
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(pellan3::EqualsNoCase(r.program, u"C:\\Program Files\\My App\\app.exe"));
  EXPECT_EQ(r.line, u"\"C:\\Program Files\\My App\\app.exe\" --x");
  // After a quoted program the arguments keep their leading space, unlike the unquoted forms,
  // where it is removed.
  EXPECT_EQ(r.arguments, u" --x");

  // "C:\Program Files\x.exe" exists, but a quoted candidate is only ever the whole text.
  EXPECT_FALSE(Resolve(u"\"C:\\Program Files\\x.exe a\"").found);
  EXPECT_FALSE(Resolve(u"\"C:\\Program Files\\My App\\app.exe").found);  // no closing quote
}

TEST_F(CommandLine, UnquotedPathIsExtendedPastSpaces) {
  // C:\Program is no file, so the candidate grows past the space until C:\Program Files\x.exe
  // matches. The rest becomes the arguments, and the returned line gains quotes.
  const Resolved r = Resolve(u"C:\\Program Files\\x.exe a");
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(pellan3::EqualsNoCase(r.program, u"C:\\Program Files\\x.exe"));
  EXPECT_EQ(r.line, u"\"C:\\Program Files\\x.exe\" a");
  EXPECT_EQ(r.arguments, u"a");
}

TEST_F(CommandLine, AppPathsKnowsBareNames) {
  RegisterAppPath(u"zorsafe.exe", u"C:\\Apps\\zs.exe");
  // The first form needs .exe added before the lookup; the second shows that case is ignored.
  for (const char16_t* line : {u"zorsafe /s", u"ZORSAFE.EXE /s"}) {
    const Resolved r = Resolve(line);
    ASSERT_TRUE(r.found) << winsim::Utf16ToUtf8(line);
    EXPECT_EQ(r.program, u"C:\\Apps\\zs.exe");
    EXPECT_EQ(r.arguments, u"/s");
  }
}

TEST_F(CommandLine, AppPathsEntryMustNameAnExistingFile) {
  RegisterAppPath(u"ghost.exe", u"C:\\Apps\\ghost.exe");
  EXPECT_FALSE(Resolve(u"ghost").found);
  RegisterAppPath(u"zorsafe.com", u"C:\\Apps\\zs.exe");
  // The target file exists, so the extension of the requested name alone causes the refusal.
  EXPECT_FALSE(Resolve(u"zorsafe.com").found);  // only .exe names are looked up
}

TEST_F(CommandLine, NotFoundClearsTheOutputs) {
  // Filled beforehand, so that empty strings afterwards prove the function cleared them.
  Resolved r{true, u"p", u"l", u"a"};
  r.found = ResolveAppPath(u"nosuchprogram arg", &r.program, &r.line, &r.arguments);
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.program.empty());
  EXPECT_TRUE(r.line.empty());
  EXPECT_TRUE(r.arguments.empty());
  EXPECT_FALSE(ResolveAppPath(nullptr, &r.program, &r.line, &r.arguments));
}

TEST_F(CommandLine, FoundDirectoryCountsAsNotFound) {
  // Writing the inner file creates Tools.exe as a folder, so the path exists but names no program.
  WriteHostFile("drive_c/Tools.exe/inner.txt", "x");  // a folder named like a program
  EXPECT_FALSE(Resolve(u"C:\\Tools.exe -a").found);
}

TEST_F(CommandLine, NormalizeQuotesTheProgram) {
  std::u16string out;
  // The run of three spaces shrinks to the single one after the closing quote.
  ASSERT_TRUE(NormalizeCommandLine(u"tool   -a", out));
  EXPECT_TRUE(pellan3::EqualsNoCase(out, u"\"C:\\Windows\\tool.exe\" -a")) << winsim::Utf16ToUtf8(out);
  ASSERT_TRUE(NormalizeCommandLine(u"tool", out));
  // Without arguments the line ends at the quote, with no trailing space.
  EXPECT_TRUE(pellan3::EqualsNoCase(out, u"\"C:\\Windows\\tool.exe\""));
  ASSERT_TRUE(NormalizeCommandLine(u"C:\\Program Files\\x.exe a b", out));
  EXPECT_TRUE(pellan3::EqualsNoCase(out, u"\"C:\\Program Files\\x.exe\" a b"));
}

TEST_F(CommandLine, NormalizeExpandsShortNames) {
  char16_t shortForm[MAX_PATH];
  // The short form has to be asked for, since its exact spelling is up to the file system.
  ASSERT_GT(GetShortPathNameW(u"C:\\Program Files\\My App\\app.exe", shortForm, MAX_PATH), 0u);
  std::u16string out;
  ASSERT_TRUE(NormalizeCommandLine((std::u16string(shortForm) + u" -q").c_str(), out));
  EXPECT_EQ(out, u"\"C:\\Program Files\\My App\\app.exe\" -q");
}

TEST_F(CommandLine, NormalizeWritesNothingWhenNotFound) {
  std::u16string out = u"kept";
  EXPECT_FALSE(NormalizeCommandLine(u"nosuchprogram", out));
  // Callers may therefore keep a fallback in the output.
  EXPECT_EQ(out, u"kept");
}

}  // namespace
