// The strong-mode native script library, called from a real script state: the argument-error
// table of every function (each raised as a script error and caught by the script's pcall), the
// file and image reader over files it builds, the registry and symbolic-link readers, the stop
// and trust questions through the checker the host named, and the text scrambler's round trip
// for every key byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Wow64Helper.h"
#include "pebuilder/PeBuilder.h"
#include "strongmode/ShiftCipher.h"
#include "strongmode/script_state_fixture.h"
#include "winsim/debug.h"
#include "winsim/registry.h"
#include "winsim/symlink.h"

namespace pellan3::testing {
namespace {

// A checker that records its questions.
class RecordingOwner final : public IStrongModeScriptOwner {
 public:
  int stopAnswer = 0;
  int trustAnswer = 1;
  // An arbitrary marker: seeing "true,7" in a script shows that the value written through the
  // result pointer came back beside the answer.
  DWORD trustResult = 7;
  std::u16string lastPath;
  DWORD lastLevel = 0, lastFlags = 0;
  int stopQuestions = 0;

  int IsStopRequested() override {
    ++stopQuestions;
    return stopAnswer;
  }
  // Records the arguments as they arrive and writes the result whatever the answer is, so a test
  // can check the forwarding by itself.
  int QueryTrust(const char16_t* path, DWORD level, DWORD flags, DWORD* result) override {
    lastPath = path;
    lastLevel = level;
    lastFlags = flags;
    *result = trustResult;
    return trustAnswer;
  }
};

// The script sees two checkers as light userdata, which are bare pointers. Both are real objects
// of the same type, but only "checker" is registered as the owner, so "stranger" tests the
// identity check and not a bad pointer.
class NativeLibraryTest : public ScriptStateTest {
 protected:
  void SetUp() override {
    ScriptStateTest::SetUp();
    if (HasFatalFailure()) return;
    native_library::SetScriptOwner(L, &owner);
    lua_pushlightuserdata(L, &owner);
    lua_setglobal(L, "checker");
    lua_pushlightuserdata(L, &stranger);
    lua_setglobal(L, "stranger");
    // The stop flag is shared by the whole process. It is cleared here and in TearDown, since a 1
    // left by one test would change the answers of stopped and trust in the next.
    StrongModeState::stop.store(0);
  }
  void TearDown() override {
    StrongModeState::stop.store(0);
    winsim::test::ClearSymbolicLinks();
    winsim::test::SetDebuggerPresent(false);
    ScriptStateTest::TearDown();
  }
  // "kdrv.<function>(<arguments>)" run in a pcall: its results, or "error: <message>".
  std::string Call(const std::string& call) {
    // pcall's success flag is r[1], and select(2, ...) drops it, so only the function's own
    // results come back, joined by commas. unpack goes by the table's length, which can lose nil
    // results at the end; tests that need the exact number use Run with select('#') instead.
    return Run("local r = {pcall(function() return kdrv." + call +
               " end)}\n"
               "if not r[1] then return 'error: ' .. tostring(r[2]) end\n"
               "return select(2, unpack(r))");
  }

  RecordingOwner owner;
  RecordingOwner stranger;
};

// The call is the text after "kdrv."; the message is what the script catches, before Call puts
// "error: " ahead of it.
struct ArgumentCase {
  const char* call;
  const char* message;
};

// Each row fails exactly one argument test of its function; the message is the function's own.
const ArgumentCase kArgumentCases[] = {
    {"dbgout({})", "error: 001"},
    {"rdfile(1, 'x', 0, false, false, false, false)", "error 004"},
    {"rdfile(true, int64.new(1), 5, false, false, false, false)", "error 005"},
    {"rdfile(true, 5, int64.new(5), false, false, false, false)", "error 005"},
    {"rdfile(true, buffer.new(8), int64.new(5), false, false, false, false)", "error 005"},
    {"rdfile(false, {}, 0, false, false, false, false)", "error 006"},
    {"rdfile(false, 'x', 'y', false, false, false, false)", "error 006"},
    {"rdfile(false, 'x', 0, false, false, false, 1)", "error 007"},
    {"rdfile(false, 'x', 0, nil, false, false, false)", "error 007"},
    {"regex('a', {}, true)", "error 011"},
    {"regex('a', 'b', 1)", "error 011"},
    {"split({})", "error 012"},
    {"drvpath(nil)", "error 013"},
    {"readreg('svc', 0, 1)", "error 009"},
    {"readreg('svc', 'x', true)", "error 009"},
    {"readreg({}, 0, true)", "error 009"},
    {"finfo('p', true, 0)", "error 008"},
    {"finfo({}, true, true)", "error 008"},
    {"stopped(5)", "error 003"},
    {"kread(5, 10)", "error 010"},
    {"kread(int64.new(1), 'x')", "error 010"},
    {"trust(5, 'p', 1, 2)", "error 014"},
    {"trust(checker, {}, 1, 2)", "error 014"},
    {"trust(checker, 'p', 'x', 2)", "error 014"},
    {"trust(checker, 'p', 1, {})", "error 014"},
    {"symlink({})", "error 013q"},
    {"cipher('a', {}, 0, 1)", "error 002cc"},
    {"cipher('a', 'k', 'x', 1)", "error 002cc"},
    {"cipher('a', 'k', 0, {})", "error 002cc"},
    {"khash(5, 10)", "error 004_m"},
    {"khash(int64.new(5), 'x')", "error 004_m"},
};

// The whole string is compared, so a script position ahead of the message would fail the row. The
// first row, for example, must give "error: error: 001". EXPECT lets the other rows run after a
// failure, and the streamed call names the row.
TEST_F(NativeLibraryTest, EachArgumentErrorRaisesItsText) {
  for (const ArgumentCase& c : kArgumentCases)
    EXPECT_EQ(Call(c.call), std::string("error: ") + c.message) << c.call;
}

TEST_F(NativeLibraryTest, DebugPrintWritesDollarsAndALineEndOnlyUnderADebugger) {
  winsim::test::ClearDebugOutput();
  EXPECT_EQ(Call("dbgout('50% done')"), "");
  EXPECT_EQ(winsim::test::DebugOutput(), u":::::::: 50$ done");
  // The output is compared whole, so the first text has to go before the second print.
  winsim::test::ClearDebugOutput();
  winsim::test::SetDebuggerPresent(true);
  Call("dbgout('x')");
  EXPECT_EQ(winsim::test::DebugOutput(), u":::::::: x\r\n");
}

TEST_F(NativeLibraryTest, SmallFactsAndPathFunctions) {
  EXPECT_EQ(Call("iswow64()"), CWow64Helper::Instance().isWow64 ? "true" : "false");
  EXPECT_EQ(Run("return select('#', kdrv.osver())"), "6");
  // The backslashes pass through two languages: four in C++ are two in the Lua source and one in
  // the pattern, which is \.sys$. The last argument set to true ignores case, so ".SYS" matches
  // here and not in the next line.
  EXPECT_EQ(Call("regex('Driver.SYS', '\\\\.sys$', true)"), "true");
  EXPECT_EQ(Call("regex('Driver.SYS', '\\\\.sys$', false)"), "false");
  EXPECT_EQ(Call("split('C:\\\\Windows\\\\system32\\\\drivers\\\\a.sys')"), "C:,\\Windows\\system32\\drivers\\,a,.sys");
  // The path has 3 + 300 + 4 = 307 characters. The answer is four empty parts, shown by the three
  // commas, and not a shortened name.
  EXPECT_EQ(Call("split('C:\\\\' .. string.rep('n', 300) .. '.sys')"), ",,,");
  EXPECT_EQ(Call("drvpath('\\\\SystemRoot\\\\system32\\\\drivers\\\\a.sys')"), "C:\\Windows\\system32\\drivers\\a.sys");
}

TEST_F(NativeLibraryTest, KernelMemoryAboveTheLimitIsFalseWithoutARead) {
  // Each of the three calls breaks one bound: a size too large, address 0, size 0. All give false
  // as a normal result, whereas an argument of the wrong type raises a script error.
  EXPECT_EQ(Call("kread(int64.new(0x1000), 20000000)"), "false");
  EXPECT_EQ(Call("kread(int64.new(0), 16)"), "false");
  EXPECT_EQ(Call("kread(int64.new(0x1000), 0)"), "false");
}

TEST_F(NativeLibraryTest, RegistryTablesOfAServiceKey) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Demo", &key), ERROR_SUCCESS);
  const DWORD start = 3;
  RegSetValueExW(key, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4);
  const std::u16string image = u"\\SystemRoot\\demo.sys";
  // The size of a string value counts its terminator: (20 + 1) * 2 = 42 bytes.
  RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                 static_cast<DWORD>((image.size() + 1) * 2));
  const BYTE blob[3] = {1, 2, 3};
  RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob, 3);
  RegCloseKey(key);

  // With the last argument true the table holds nothing but key 8, which tells whether the service
  // key exists.
  EXPECT_EQ(Run("local t = kdrv.readreg('Demo', 0, true); local n = 0; for k in pairs(t) do n = n + 1 end; return t[8], n"),
            "true,1");
  // Values are filed under their names in lower case. In each, 110 is the registry type (REG_DWORD
  // is 4), 111 the data and 112 the name as stored. Binary data is not handed over: 111 then holds
  // the type's name.
  EXPECT_EQ(Run("local t = kdrv.readreg('Demo', 0, false)\n"
                "return t[8], t[1], tostring(t.start[111]), t.start[110], t.start[112], t.imagepath[111], t.blob[111]"),
            "true,true,3,4,Start,\\SystemRoot\\demo.sys,REG_BINARY");
  EXPECT_EQ(Run("local t = kdrv.readreg('Absent', 0, false); return t[8], t[1]"), "false,false");
  // The key exists, but access path 3 reads nothing, so the answer is the same as for an absent
  // key.
  EXPECT_EQ(Run("local t = kdrv.readreg('Demo', 3, false); return t[8], t[1]"), "false,false");
}

TEST_F(NativeLibraryTest, StopAndTrustGoToTheHostsOwnCheckerOnly) {
  EXPECT_EQ(Call("stopped(checker)"), "false");
  owner.stopAnswer = 1;
  EXPECT_EQ(Call("stopped(checker)"), "true");
  // The owner would answer 1 at this point, so false shows that a foreign checker is not replaced
  // by the registered one; the next line shows that it is not asked either.
  EXPECT_EQ(Call("stopped(stranger)"), "false");
  EXPECT_EQ(stranger.stopQuestions, 0);

  EXPECT_EQ(Call("trust(checker, 'C:\\\\a.sys', 70, 3)"), "true,7");
  EXPECT_EQ(owner.lastPath, u"C:\\a.sys");
  EXPECT_EQ(owner.lastLevel, 70u);
  EXPECT_EQ(owner.lastFlags, 3u);
  // A refused trust question returns no value at all, which a script can tell from an answer of
  // false.
  EXPECT_EQ(Run("return select('#', kdrv.trust(stranger, 'p', 1, 2))"), "0");

  // The shared stop flag comes before the owner: stopped is true without a question, and trust
  // returns nothing even for the right checker. The counter is set back first because the calls
  // above have already raised it.
  StrongModeState::stop.store(1);
  owner.stopQuestions = 0;
  EXPECT_EQ(Call("stopped(checker)"), "true");
  EXPECT_EQ(owner.stopQuestions, 0);
  EXPECT_EQ(Run("return select('#', kdrv.trust(checker, 'p', 1, 2))"), "0");
}

TEST_F(NativeLibraryTest, SymbolicLinkTargetsAreCutTo130Characters) {
  winsim::test::SetSymbolicLink(u"\\GLOBAL??\\C:", u"\\Device\\HarddiskVolume3");
  winsim::test::SetSymbolicLink(u"\\GLOBAL??\\Long", std::u16string(200, u'x'));
  EXPECT_EQ(Call("symlink('\\\\global??\\\\c:')"), "\\Device\\HarddiskVolume3");
  EXPECT_EQ(Run("return select('#', kdrv.symlink('\\\\GLOBAL??\\\\D:'))"), "0");
  // A target longer than the 260-byte answer buffer is refused by the query.
  EXPECT_EQ(Run("return select('#', kdrv.symlink('\\\\GLOBAL??\\\\Long'))"), "0");
  // 130 characters of 2 bytes are exactly 260 bytes, the longest target that fits; the 200
  // characters above need 400.
  winsim::test::SetSymbolicLink(u"\\GLOBAL??\\Fits", std::u16string(130, u'y'));
  EXPECT_EQ(Call("symlink('\\\\GLOBAL??\\\\Fits')"), std::string(130, 'y'));
}

TEST(ShiftCipherTest, DecodingInvertsEncodingForEveryKeyByte) {
  const std::string text = "Mixed Case 0123 !/[`:@ text~";
  for (int k = 0; k < 256; ++k) {
    // Built with an explicit length, so key byte 0 is a key of one character and not an empty one.
    const std::string key(1, static_cast<char>(k));
    EXPECT_EQ(ShiftCipher(true, ShiftCipher(false, text, key), key), text) << "key byte " << k;
  }
  // Several key bytes, two of them above 0x7F, where a signed char is negative. The escape \xC0
  // ends at 'z' because that is no hex digit.
  const std::string longKey = "k\x40\x80\xC0z";
  EXPECT_EQ(ShiftCipher(true, ShiftCipher(false, text, longKey), longKey), text);
}

TEST(ShiftCipherTest, HandComputedCases) {
  // One character, key "b" (98): m mod n = 0, 'A' moves by 98 mod 26 = 20.
  EXPECT_EQ(ShiftCipher(false, "A", "b"), "U");
  // "ab" with key "\x01": start 1, so position 0 takes 'b' + 1 and position 1 takes 'a' + 1.
  EXPECT_EQ(ShiftCipher(false, "ab", "\x01"), "cb");
  // The bracket class moves against the key: '[' by -1 wraps to '`'; ':' moves by twice the key.
  EXPECT_EQ(ShiftCipher(false, "[", "\x01"), "`");
  // ':' is 58, and twice the key byte 1 makes it 60, which is '<'.
  EXPECT_EQ(ShiftCipher(false, ":", "\x01"), "<");
  EXPECT_EQ(ShiftCipher(false, "", "k"), "");
  // Without a key byte there is nothing to shift by, so the text comes back unchanged.
  EXPECT_EQ(ShiftCipher(false, "abc", ""), "abc");
}

TEST_F(NativeLibraryTest, CipherThroughTheScriptWithKeyLimits) {
  // The last argument limits how many key characters count. With 0, or a negative number as in the
  // next line, none do, and the text is unchanged.
  EXPECT_EQ(Call("cipher('Hello, World 42!', 'k', 0, 0)"), "Hello, World 42!");
  EXPECT_EQ(Call("cipher('Hello', 'key', 0, -3)"), "Hello");
  // The third argument picks the direction: 0 encodes, 1 decodes.
  EXPECT_EQ(Run("local e = kdrv.cipher('Hello, World 42!', 'k', 0, 1); return kdrv.cipher(e, 'k', 1, 1)"),
            "Hello, World 42!");
  // The limit of 1 cuts "bcd" to "b", which gives the hand-computed case again: 98 mod 26 = 20
  // takes 'A' to 'U'.
  EXPECT_EQ(Call("cipher('A', 'bcd', 0, 1)"), "U");
}

// ---- the file and image reader ----

class NativeFileReaderTest : public NativeLibraryTest {
 protected:
  // The host's side of C:\drivers\demo.sys, the path the scripts use; change both together.
  static constexpr char kHostFile[] = "drive_c/drivers/demo.sys";
  // Turns the fact table into one string. The keys are sorted because pairs() has no fixed order.
  // After the comma comes the content: "none" for nil (not asked for), "false" for asked but not
  // available, or "buffer" and its length, as in "1=false 8=true,buffer3".
  std::string ReadCall(const std::string& arguments) {
    return Run("local t, c = kdrv.rdfile(" + arguments +
               ")\n"
               "local keys = {}\n"
               "for k in pairs(t) do keys[#keys + 1] = k end\n"
               "table.sort(keys)\n"
               "local parts = {}\n"
               "for _, k in ipairs(keys) do parts[#parts + 1] = k .. '=' .. tostring(t[k]) end\n"
               "local content = c == nil and 'none' or (c == false and 'false' or ('buffer' .. buffer.len(c)))\n"
               "return table.concat(parts, ' '), content");
  }
};

TEST_F(NativeFileReaderTest, AccessPathThreeOpensNothing) {
  WriteHostFile(kHostFile, "abc");
  // The file is there, so 8=false comes from the access path and not from a missing file.
  EXPECT_EQ(ReadCall("false, 'C:\\\\drivers\\\\demo.sys', 3, false, false, false, false"), "1=false 8=false,none");
}

TEST_F(NativeFileReaderTest, ANonPeFileGivesItsDigestAndContent) {
  WriteHostFile(kHostFile, "abc");
  // The four flags at the end are, in order: leave out the image facts, digest (key 10), signer
  // (key 11), content. A key that was not asked for is absent, as 11 is in the second call, while
  // an unsigned file gives 11 as empty text.
  EXPECT_EQ(ReadCall("false, 'C:\\\\drivers\\\\demo.sys', 0, false, true, true, true"),
            "1=false 8=true 10=900150983cd24fb0d6963f7d28e17f72 11=,buffer3");
  EXPECT_EQ(ReadCall("false, 'C:\\\\drivers\\\\demo.sys', 1, true, true, false, false"),
            "1=false 8=true 10=900150983cd24fb0d6963f7d28e17f72,none");
}

TEST_F(NativeFileReaderTest, AnEmptyFileHasNoContent) {
  WriteHostFile(kHostFile, "");
  // Key 8 is true because the file was opened; the content is false and not a buffer of length 0.
  EXPECT_EQ(ReadCall("false, 'C:\\\\drivers\\\\demo.sys', 0, true, false, false, true"), "1=false 8=true,false");
}

TEST_F(NativeFileReaderTest, AMissingFileGivesAZeroDigestAndNoSigner) {
  // The digest key is present even though nothing was read, so a script must look at key 8 before
  // it uses the digest.
  EXPECT_EQ(ReadCall("false, 'C:\\\\drivers\\\\absent.sys', 0, false, true, true, true"),
            "1=false 8=false 10=00000000000000000000000000000000 11=,false");
}

TEST_F(NativeFileReaderTest, PeFactsAndSectionTables) {
  pe::PeBuilder builder;
  builder.SetTimeDateStamp(0x5F000000).SetCheckSum(0x1234);
  builder.AddSection(".text", pe::Bytes(32, 0xC3));
  const pe::Bytes image = builder.Build();
  WriteHostFile(kHostFile, std::string(image.begin(), image.end()));
  // The header numbers come back in decimal: 0x5F000000 is 1593835520 and 0x1234 is 4660. Key 13
  // counts the sections, and the table under 14 starts at index 0, unlike a usual Lua list.
  EXPECT_EQ(Run("local t = kdrv.rdfile(false, 'C:\\\\drivers\\\\demo.sys', 0, false, false, false, false)\n"
                "return t[1], t[8], tostring(t[2]), tostring(t[3]), t[4], t[9], t[5], t[6], t[12], t[13], t[14][0][120]"),
            "true,true,1593835520,4660,true,false,,,false,1,.text");
  // The same image with the first flag set: only keys 1 and 8 remain. Key 1 is false although the
  // file is a PE image, so false can also mean that nobody looked.
  EXPECT_EQ(Run("local t = kdrv.rdfile(false, 'C:\\\\drivers\\\\demo.sys', 0, true, false, false, false)\n"
                "local n = 0; for k in pairs(t) do n = n + 1 end; return t[1], n"),
            "false,2");
}

TEST_F(NativeFileReaderTest, MemoryModeNeverReadsDigestOrContent) {
  // In memory mode the second and third arguments are an address and a size, both int64, in place
  // of a path and an access path number. The digest and content flags are set here, yet they give
  // only zeros and false.
  EXPECT_EQ(ReadCall("true, int64.new(0), int64.new(16), false, true, false, true"),
            "1=false 8=false 10=00000000000000000000000000000000,false");
}

}  // namespace
}  // namespace pellan3::testing
