// The packers' command-line numbers: decimal, hexadecimal and octal spellings up to a maximum; a
// word with anything else in it, or a larger number, is refused and leaves the value as it was.
#include <gtest/gtest.h>

#include "CommandLineNumber.h"

namespace {

TEST(CommandLineNumberTest, AWholeNumberUpToTheMaximumIsTakenAndAnythingElseRefused) {
  struct Case {
    const char* text;
    unsigned long long max;
    bool taken;
    unsigned long long value;  // when taken
  } cases[] = {
      {"255", 0xFF, true, 255},
      {"0xFF", 0xFF, true, 255},
      {"017", 0xFF, true, 15},
      {"0", 0xFF, true, 0},
      {"256", 0xFF, false, 0},
      {"0x100", 0xFF, false, 0},
      {"4294967295", 0xFFFFFFFF, true, 4294967295ull},
      {"18446744073709551615", ~0ull, true, ~0ull},
      {"18446744073709551616", ~0ull, false, 0},  // out of range of the type itself
      {"", 0xFF, false, 0},
      {"12x", 0xFF, false, 0},
      {"0x1g", 0xFF, false, 0},
      {"09", 0xFF, false, 0},  // a leading 0 is octal
      {"ten", 0xFF, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned long long value = 7;
    EXPECT_EQ(pellan3::tools::ParseNumber(c.text, c.max, &value), c.taken);
    EXPECT_EQ(value, c.taken ? c.value : 7u);
  }
}

}  // namespace
