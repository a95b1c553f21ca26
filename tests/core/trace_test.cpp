// Trace lines as the base library receives them, byte for byte.
#include <string>
#include <vector>

#include "core/Trace.h"
#include "core/base_library_support.h"

namespace pellan3::testing {
namespace {

class TraceTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    BindInDeepscan();
  }
  // Fetches each line in two calls: a null buffer yields the length, then a buffer of that size is
  // filled.
  std::vector<std::u16string> Lines() {
    auto count = Control<StandinTraceCountFn>("StandinTraceCount");
    auto line = Control<StandinTraceLineFn>("StandinTraceLine");
    std::vector<std::u16string> lines;
    for (int i = 0; i < count(); ++i) {
      std::u16string text(line(i, nullptr, 0), u'\0');
      // The capacity counts one unit more than size(), so the terminator lands on the string's own
      // closing zero.
      line(i, text.data(), static_cast<int>(text.size() + 1));
      lines.push_back(text);
    }
    return lines;
  }
};

struct LineCase {
  DWORD module, operation, error;
  std::u16string expected;
};

// The second case has operation 0, and its [op=] field is left out. The error is printed as
// unsigned decimal, so 0x80004005 reads 2147500037.
TEST_F(TraceTest, PrefixAndMessage) {
  const std::vector<LineCase> cases = {
      {3, 7, 0x80004005u, u"[md=3][op=7][e=2147500037]x=5 name=abc"},
      {3, 0, 12, u"[md=3][e=12]x=5 name=abc"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(TraceModuleEvent(c.module, c.operation, c.error, u"x=%d name=%s", 5, u"abc"), S_OK);
  }
  const std::vector<std::u16string> lines = Lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected);
  char16_t component[16] = {};
  Control<StandinTraceComponentFn>("StandinTraceComponent")(0, component, 16);
  EXPECT_EQ(std::u16string(component), u"DEEPSCAN");
}

TEST_F(TraceTest, ModuleZeroWritesNothing) {
  // A zero module is refused before a line is sent, hence the empty list below.
  EXPECT_EQ(TraceModuleEvent(0, 1, 2, u"never"), E_FAIL);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(TraceTest, LongMessagesUseTheLargeBufferAndAreCutAt4095) {
  const std::u16string prefix = u"[md=1][op=2][e=3]";
  // The prefix has 17 units, so this is 520 - 1 - 17 = 502 letters. Prefix, text and terminator
  // then take exactly 520.
  const std::u16string fits(520 - 1 - prefix.size(), u'a');   // exactly fills the line buffer
  const std::u16string over(fits.size() + 1, u'b');            // one more: the large buffer
  const std::u16string huge(5000, u'c');
  for (const std::u16string* message : {&fits, &over, &huge})
    EXPECT_EQ(TraceModuleEvent(1, 2, 3, u"%s", message->c_str()), S_OK);
  const std::vector<std::u16string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], prefix + fits);
  EXPECT_EQ(lines[1], prefix + over);
  // The cut applies to the message alone. The prefix comes on top, giving 17 + 4095 = 4112 units.
  EXPECT_EQ(lines[2], prefix + std::u16string(4095, u'c'));
}

// A system error of 0 leaves out the [se=] field, and a nonzero one also changes the composed code
// from 0xE0210021 to 0xE0810021.
TEST_F(TraceTest, SysErrorLines) {
  EXPECT_EQ(TraceSysError(0x21, 0), S_OK);
  EXPECT_EQ(TraceSysError(0x21, 5), S_OK);
  const std::vector<std::u16string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], u"[md=8][op=1][e=" + std::u16string(u"3760259105") + u"]");  // 0xE0210021
  EXPECT_EQ(lines[1], u"[md=8][op=1][e=" + std::u16string(u"3766550561") + u"][se=5]");  // 0xE0810021
}

TEST_F(TraceTest, WithoutTheTraceFunctionTheAnswerIsNotImplemented) {
  Control<StandinSetFunctionNullFn>("StandinSetFunctionNull")(6, 1);
  // This answer differs from the E_FAIL given for module zero.
  EXPECT_EQ(TraceModuleEvent(1, 1, 1, u"x"), E_NOTIMPL);
}

}  // namespace
}  // namespace pellan3::testing
