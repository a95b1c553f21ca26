/*
 * Pins down how the simulated machine's code page functions convert text, count units and report
 * errors. Two helpers run the usual pair of calls, a size query and then the conversion, and the
 * tests compare their results with known byte sequences in UTF-8, GBK and Windows-1252. Error
 * tests call the functions directly and read the last error, which is mostly cleared first so that
 * an old value can't pass for a new one. The final tests run on a machine set to page 936 and
 * change its pages while threads convert.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/codepage.h"
#include "winsim/error.h"

namespace {

using CodePages = pellan3::testing::MachineTest;

// The size query fixes the buffer, and the real conversion must then report the same count. A
// failed query returns 0 and gives an empty string, which is also what an empty input yields,
// since a source length of 0 is refused.
std::u16string ToWide(UINT page, const std::string& bytes, DWORD flags = 0) {
  const int n = MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
  }
  return out;
}

// Passes neither a default character nor a used flag, because UTF-8 refuses a default character.
std::string ToBytes(UINT page, const std::u16string& text) {
  const int n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (n > 0) {
    EXPECT_EQ(WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr), n);
  }
  return out;
}

TEST_F(CodePages, Utf8BothWaysWithSizeQueries) {
  const std::string utf8 = "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // A é 中 😀
  const std::u16string wide = u"A\u00E9\u4E2D\U0001F600";
  // The last character lies outside the basic plane and takes a surrogate pair, so four characters
  // make five units.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0), 5);
  EXPECT_EQ(ToWide(CP_UTF8, utf8), wide);
  EXPECT_EQ(ToBytes(CP_UTF8, wide), utf8);
  // -1 counts the terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0), 6);
  // The UTF-8 lengths are 1 + 2 + 3 + 4 = 10, and the terminator makes 11.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr), 11);
  // The default machine's ANSI and OEM pages are UTF-8.
  EXPECT_EQ(GetACP(), 65001u);
  EXPECT_EQ(GetOEMCP(), 65001u);
  EXPECT_EQ(ToWide(CP_ACP, utf8), wide);
  EXPECT_EQ(ToWide(CP_THREAD_ACP, utf8), wide);
}

TEST_F(CodePages, InvalidInputIsReplacedOrRefused) {
  // The literal is split because "b" is a hexadecimal digit and would otherwise extend the \xFF
  // escape. The closing 0xC3 is a lead byte with nothing after it, and it becomes one U+FFFD of
  // its own.
  const std::string bad = "a\xFF" "b\xC3";
  EXPECT_EQ(ToWide(CP_UTF8, bad), u"a\uFFFDb\uFFFD");
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad.data(), 4, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  const char16_t lone[] = {u'x', 0xD800, u'y'};
  char out[16];
  // The lone surrogate becomes the three bytes of U+FFFD, so the total is 1 + 3 + 1 = 5.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, 16, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(out, 5), "x\xEF\xBF\xBDy");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(CodePages, ArgumentErrors) {
  char16_t wide[4];
  char narrow[4];
  // Each case is a call that must return 0 and the error it must leave. The lambdas use the two
  // four-unit buffers above by reference; six characters are too many for them and three fit, so
  // the three-character cases can't fail for lack of space.
  struct Case {
    const char* what;
    std::function<int()> call;
    DWORD error;
  } cases[] = {
      {"wide buffer too small", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abcdef", 6, wide, 4); }, ERROR_INSUFFICIENT_BUFFER},
      {"narrow buffer too small", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"abcdef", 6, narrow, 4, nullptr, nullptr); }, ERROR_INSUFFICIENT_BUFFER},
      {"null source", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"zero source length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"null output with a count", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 4); }, ERROR_INVALID_PARAMETER},
      {"UTF-8 takes no other flags", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, wide, 4); }, ERROR_INVALID_FLAGS},
      {"unknown page", [&] { return MultiByteToWideChar(12345, 0, "abc", 3, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"UTF-8 takes no default char", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, narrow, 4, "?", nullptr); }, ERROR_INVALID_PARAMETER},
      {"invalid-chars flag is for UTF-8", [&] { return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"abc", 3, narrow, 4, nullptr, nullptr); }, ERROR_INVALID_FLAGS},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST_F(CodePages, Cp936RoundTripOfChineseText) {
  const std::u16string chinese = u"\u4E2D\u6587\u6D4B\u8BD5 ok";  // 中文测试 ok
  const std::string gbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 ok";
  EXPECT_EQ(ToBytes(936, chinese), gbk);
  EXPECT_EQ(ToWide(936, gbk), chinese);
  // Eleven GBK bytes, two for each of the four Chinese characters and three for " ok", become
  // seven units.
  EXPECT_EQ(MultiByteToWideChar(936, 0, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0), 7);
  EXPECT_TRUE(IsValidCodePage(936));
  EXPECT_TRUE(IsValidCodePage(CP_UTF8));
  EXPECT_FALSE(IsValidCodePage(12345));
  // CP_ACP stands for whichever page the machine uses and is not itself a page identifier.
  EXPECT_FALSE(IsValidCodePage(CP_ACP));
}

TEST_F(CodePages, UnmappableCharactersUseTheDefaultCharacter) {
  const std::u16string text = u"a\u4E2Db";
  char out[8];
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(1252, 0, text.data(), 3, out, 8, nullptr, &used), 3);
  EXPECT_EQ(std::string(out, 3), "a?b");
  EXPECT_TRUE(used);
  EXPECT_EQ(WideCharToMultiByte(1252, 0, text.data(), 3, out, 8, "*", &used), 3);
  EXPECT_EQ(std::string(out, 3), "a*b");
  // Starts as TRUE so that the check below proves the call clears the flag when every character
  // maps.
  used = TRUE;
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\u00E9", 1, out, 8, nullptr, &used), 1);
  // Where char is signed, 0xE9 would widen to a negative number, so the cast comes before the
  // comparison.
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xE9u);
  EXPECT_FALSE(used);
  // An invalid GBK sequence is refused under MB_ERR_INVALID_CHARS.
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, "\xFF", 1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// An injected fault hits one call and is then spent: the same conversion fails first and succeeds
// next. The failed call is counted too, hence 2.
TEST_F(CodePages, FaultsCanBeInjected) {
  winsim::test::InjectFault("MultiByteToWideChar", ERROR_NOT_ENOUGH_MEMORY);
  char16_t wide[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, wide, 4), 1);
  EXPECT_EQ(winsim::test::CallCount("MultiByteToWideChar"), 2u);
}

// Starts the machine with GBK as both its ANSI and its OEM page, in place of the default UTF-8.
class Ansi936Machine : public pellan3::testing::MachineTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "ansicodepage", "936"}, {"machine", "oemcodepage", "936"}};
  }
};

// The pseudo pages CP_ACP and CP_OEMCP must resolve to the configured page, and a changed setting
// must show in GetACP at once, without a new machine.
TEST_F(Ansi936Machine, AnsiPageFollowsTheMachine) {
  EXPECT_EQ(GetACP(), 936u);
  EXPECT_EQ(GetOEMCP(), 936u);
  EXPECT_EQ(winsim::MultiByteToWide(CP_ACP, "\xD6\xD0"), u"\u4E2D");
  EXPECT_EQ(winsim::WideToMultiByte(CP_OEMCP, u"\u4E2D"), "\xD6\xD0");
  winsim::test::SetMachineSetting("machine", "ansicodepage", "65001");
  EXPECT_EQ(GetACP(), 65001u);
}

// A thread that has converted before sees a later change of either page in its next conversion.
TEST_F(Ansi936Machine, ConversionsFollowAPageChangedAfterEarlierConversions) {
  // The ANSI result comes first and the OEM result second. U+00E9 is used because its bytes differ
  // in all three pages, so each result tells which page was in force.
  auto convertAll = [] {
    return std::vector<std::string>{winsim::WideToMultiByte(CP_ACP, u"\u00E9"),
                                    winsim::WideToMultiByte(CP_OEMCP, u"\u00E9")};
  };
  const std::string inCp936 = "\xA8\xA6";  // U+00E9 in the GBK table
  const std::string inUtf8 = "\xC3\xA9";
  const std::string inCp1252 = "\xE9";
  std::vector<std::string> onOtherThread;
  std::thread other([&] { onOtherThread = convertAll(); });
  // Joining before onOtherThread is read keeps the two threads from touching it at the same time.
  other.join();
  EXPECT_EQ(convertAll(), (std::vector<std::string>{inCp936, inCp936}));
  EXPECT_EQ(onOtherThread, (std::vector<std::string>{inCp936, inCp936}));
  winsim::test::SetMachineSetting("machine", "ansicodepage", "65001");
  // This thread has already converted under 936. Just the ANSI page was changed, so the second
  // result must stay GBK.
  EXPECT_EQ(convertAll(), (std::vector<std::string>{inUtf8, inCp936}));
  winsim::test::SetMachineSetting("machine", "oemcodepage", "1252");
  EXPECT_EQ(winsim::MultiByteToWide(CP_OEMCP, inCp1252), u"\u00E9");
  // A new thread starts after both changes and must see both, UTF-8 for ANSI and 1252 for OEM.
  std::thread again([&] { onOtherThread = convertAll(); });
  again.join();
  EXPECT_EQ(onOtherThread, (std::vector<std::string>{inUtf8, inCp1252}));
}

}  // namespace
