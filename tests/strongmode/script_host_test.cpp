// The strong-mode script host over packages built here: loading (a chunk that raises still loads,
// its message in the scan log), the driver table the script sees, the answer it gives read back
// (bounds, indexes, omitted keys) and answers of the wrong shape, which never end the process;
// the summary; closing after an abandon.
#include <gtest/gtest.h>

#include "core/CheckerLibrary.h"
#include "strongmode/ScriptHost.h"
#include "strongmode/checker_fixture.h"
#include "support/checker_standin.h"

namespace pellan3::testing {
namespace {

// Runs small Lua packages through CScriptHost and checks from C++ what comes back. Load builds a
// package image from Lua source, writes it to one fixed path and opens it in host_; a test then
// calls RunFilter or RunSummary and reads the result records, or uses Probe to fetch a global that
// the script set. The open script state lives in host_ from the load until Close, so the calls
// within one test share its globals. Abort breaks that tie, after which the state belongs to
// whoever kept its pointer.
class ScriptHostTest : public StrongModeCheckerTest {
 protected:
  // The order matters: the script state closes while the checker library is still mapped, and the
  // scan log's binding is dropped once the library is freed, because it lasts for the process and
  // would otherwise carry over into the next test. The base fixture goes last.
  void TearDown() override {
    host_.Close();
    if (checker_ != nullptr) FreeLibrary(checker_);
    ForgetCheckerScanLogBinding();
    StrongModeCheckerTest::TearDown();
  }
  // Returns LoadPackage's own answer, 1 for loaded and 0 for refused, so callers choose which one
  // to expect. A failed build is reported with EXPECT because the ASSERT macros cannot be used in
  // a function that returns a value. A second call overwrites the file of the first.
  int Load(const std::string& source) {
    std::string error;
    const std::string image = BuildStrongModePackage(source, &error);
    EXPECT_FALSE(image.empty()) << error;
    const std::u16string path = SelfModuleRelativePath(u"..\\host_test.sign");
    WriteFileAt(path, image);
    return host_.LoadPackage(path.c_str(), u"strong.sign");
  }
  // Names the records svc0, svc1 and so on by adding i to the character '0', which gives digits
  // for up to ten records.
  static std::vector<DriverRecord> Records(std::size_t count) {
    std::vector<DriverRecord> records(count);
    for (std::size_t i = 0; i < count; ++i) records[i].ServiceName = u"svc" + std::u16string(1, u'0' + i);
    return records;
  }
  // The global `probe` of the script state after a filter run, as text.
  std::string Probe() {
    lua_getglobal(host_.State(), "probe");
    // The text belongs to the value on the Lua stack, so it is copied into a std::string before
    // the pop. lua_tostring gives null for anything but a string or a number, so a boolean or
    // table in probe also reads as "nil".
    const char* text = lua_tostring(host_.State(), -1);
    std::string value = text != nullptr ? text : "nil";
    lua_pop(host_.State(), 1);
    return value;
  }

  CScriptHost host_;
  HMODULE checker_ = nullptr;
};

TEST_F(ScriptHostTest, AChunkThatRaisesStillLoadsAndIsLogged) {
  zorsafechecker::State* state = LoadCheckerStandin(CheckerStandinFolder(), &checker_);
  ASSERT_NE(state, nullptr);
  ForgetCheckerScanLogBinding();  // the scan log binds once per process: bind it to this checker
  // The source compiles and fails only when it runs, which counts as loaded. The next source is a
  // syntax error and gives 0.
  EXPECT_EQ(Load("error('broken main chunk')"), 1);
  ASSERT_GE(state->scanLogCalls, 1u);
  EXPECT_NE(std::u16string(state->scanLog[0].text).find(u"broken main chunk"), std::u16string::npos);
  EXPECT_EQ(Load("this is not Lua"), 0);
  EXPECT_EQ(host_.Close(), 1) << "a chunk that does not load leaves the state open";
  EXPECT_EQ(host_.LoadPackage(u"C:\\absent.sign", u"strong.sign"), 0);
  EXPECT_EQ(host_.LoadPackage(nullptr, u"strong.sign"), 0);
}

TEST_F(ScriptHostTest, ThePackageMustBeSignedForItsEntryName) {
  std::string error;
  const std::string image = BuildStrongModePackage("function filter1() end", &error);
  const std::u16string path = SelfModuleRelativePath(u"..\\host_test.sign");
  WriteFileAt(path, image);
  // The package itself is intact here; asking for it under another entry name is enough to have it
  // refused.
  EXPECT_EQ(host_.LoadPackage(path.c_str(), u"other.sign"), 0);
  std::string tampered = image;
  // Flips the lowest bit of the last byte. The size stays the same and the entry name is now the
  // right one, so the refusal comes from the changed content.
  tampered[tampered.size() - 1] ^= 1;
  WriteFileAt(path, tampered);
  EXPECT_EQ(host_.LoadPackage(path.c_str(), u"strong.sign"), 0);
}

TEST_F(ScriptHostTest, TheDriverTableTheScriptSees) {
  // The script gathers what it sees into one comma-separated string. table.concat takes strings
  // and numbers alone, so values that may be booleans, nil or int64 objects go through tostring
  // first.
  ASSERT_EQ(Load("function filter1(t, c)\n"
                 "  local d = t[0]\n"
                 "  probe = table.concat({t[1001.5], t[1000.5], d[9003.5], d[2], d[6], tostring(d[7]), d[14][1000.5],\n"
                 "    d[52][1000.5], tostring(d[52][0]), tostring(d[52][1]), tostring(d[42]), type(c),\n"
                 "    t.finding[1000.5], t.finding[0].ftype, t.finding[0][1000.5], tostring(t.finding[1])}, ',')\n"
                 "  return {[1000.5] = 0}\n"
                 "end"),
            1);
  std::vector<DriverRecord> records = Records(2);
  records[0].Field6 = 0x1234;
  // The repeated 5 collapses: the script sees a count of 2, with 5 at index 0 and 9 at index 1.
  records[0].MatchedAddresses = {5, 9, 5};
  std::vector<FindingEntry> findings(2);
  // Just the first of the two findings is filled. The script still sees a count of 2 at
  // t.finding[1000.5], but t.finding[1] is nil.
  findings[0] = {7, {0x100, 0x200}};
  std::vector<DriverRecord> results;
  EXPECT_EQ(host_.RunFilter(&records, &results, nullptr, &findings), S_OK);
  // Read in the order of the script's list: 4660 is Field6, 0x1234, in decimal; "2,7,2,nil" at the
  // end is the finding count, the first finding's type, its two addresses and the empty second
  // finding.
  EXPECT_EQ(Probe(), "1,2,0,svc0,-1,4660,0,2,5,9,true,userdata,2,7,2,nil");
  EXPECT_TRUE(results.empty());
}

struct AnswerCase {
  const char* name;
  // Must be a Lua expression: "42" becomes "function filter1(t, c) return 42 end".
  const char* answer;  // the body of filter1 after "return "
  HRESULT hr;
  int kept;            // -1: not looked at
};

// The count at key 1000.5 alone sets how many results there are: 1999 with no entries behind it
// still gives 1999 default records. In the last row a lookup of the missing entry 0 that honoured
// __index would raise; the expected S_OK with one record shows that the table is read raw.
const AnswerCase kAnswerCases[] = {
    {"1999 entries are taken", "{[1000.5] = 1999}", S_OK, 1999},
    {"2000 are refused", "{[1000.5] = 2000}", E_FAIL, -1},
    {"a negative count is refused", "{[1000.5] = -1}", E_FAIL, -1},
    {"no table", "42", E_FAIL, -1},
    {"nothing", "nil", E_FAIL, -1},
    {"entries that are no tables stay default", "{[1000.5] = 2, [0] = 5, [1] = 'x'}", S_OK, 2},
    {"a metatable that raises is not consulted",
     "setmetatable({[1000.5] = 1}, {__index = function() error('no') end})", S_OK, 1},
};

class ScriptHostAnswerTest : public ScriptHostTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ScriptHostAnswerTest, ReadsOnlyWellShapedAnswers) {
  ASSERT_EQ(Load(std::string("function filter1(t, c) return ") + GetParam().answer + " end"), 1);
  std::vector<DriverRecord> records = Records(1);
  std::vector<DriverRecord> results;
  EXPECT_EQ(host_.RunFilter(&records, &results, nullptr, nullptr), GetParam().hr);
  // A refused answer says nothing about the contents of results, so the size is compared for
  // accepted answers alone.
  if (GetParam().kept >= 0) {
    EXPECT_EQ(results.size(), static_cast<std::size_t>(GetParam().kept));
  }
}

// Test names may hold just letters, digits and underscores, so "no table" becomes "no_table". The
// cast is needed because std::isalnum is undefined for negative char values.
std::string AnswerName(const ::testing::TestParamInfo<AnswerCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != 0; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptHostAnswerTest, ::testing::ValuesIn(kAnswerCases), AnswerName);

TEST_F(ScriptHostTest, AnswerEntriesAreReadBackIntoCopiesOfTheirDrivers) {
  // Four answer entries for two drivers: key 9003.5 of an entry picks the driver it is copied
  // from, not the entry's own position. Indexes -1 and 2 lie just outside the valid range of 0 to
  // 1.
  ASSERT_EQ(Load("function filter1(t, c)\n"
                 "  return {[1000.5] = 4,\n"
                 "    [0] = {[9003.5] = 1, [29] = 'text one', [36] = int64.new(2^32 + 7), [47] = true, [48] = 'answer',\n"
                 "           [1002.5] = 3.9, [51] = -2},\n"
                 "    [1] = {[9003.5] = -1}, [2] = {[9003.5] = 2}, [3] = {[9003.5] = 0, [36] = 5}}\n"
                 "end"),
            1);
  std::vector<DriverRecord> records = Records(2);
  std::vector<DriverRecord> results;
  ASSERT_EQ(host_.RunFilter(&records, &results, nullptr, nullptr), S_OK);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].ServiceName, u"svc1");
  EXPECT_EQ(results[0].CheckText1, u"text one");
  // 2^32 + 7 loses its upper half and leaves 7.
  EXPECT_EQ(results[0].CheckFlag1, 7u) << "low 32 bits";
  EXPECT_EQ(results[0].CheckNumber3, 1u);
  EXPECT_EQ(results[0].CheckText11, u"answer");
  // 3.9 is cut to 3, not rounded to 4.
  EXPECT_EQ(results[0].CheckNumber2, 3u);
  EXPECT_EQ(static_cast<std::int32_t>(results[0].CheckNumber4), -2);
  EXPECT_EQ(results[0].CheckNumber6, 0u) << "an omitted key 42 is false, though the driver had true";
  EXPECT_EQ(results[1].ServiceName, u"") << "index -1: a default record";
  EXPECT_EQ(results[2].ServiceName, u"") << "index equal to the count: a default record";
  EXPECT_EQ(results[3].ServiceName, u"svc0");
  EXPECT_EQ(results[3].CheckFlag1, 0u) << "a number at key 36 is no 64-bit integer";
  EXPECT_EQ(results[3].CheckNumber3, 0u);
}

TEST_F(ScriptHostTest, FilterErrorsStopsAndMissingFunctions) {
  ASSERT_EQ(Load("function isspemp() return false end"), 1);
  std::vector<DriverRecord> records = Records(1);
  std::vector<DriverRecord> results;
  // A package without filter1 gives E_NOTIMPL, which sets it apart from a filter that raises,
  // E_FAIL below.
  EXPECT_EQ(host_.RunFilter(&records, &results, nullptr, nullptr), E_NOTIMPL);
  host_.RunSummary();
  EXPECT_TRUE(host_.SummaryPresent());
  EXPECT_FALSE(host_.SummaryAnswer());
  host_.Close();
  ASSERT_EQ(Load("function filter1() error('filter broke') end function isspemp() error('x') end"), 1);
  EXPECT_EQ(host_.RunFilter(&records, &results, nullptr, nullptr), E_FAIL);
  host_.RunSummary();
  // An isspemp that raises still counts as present; its answer is then false.
  EXPECT_TRUE(host_.SummaryPresent());
  EXPECT_FALSE(host_.SummaryAnswer());
  host_.Close();
  ASSERT_EQ(Load("function filter1() return {[1000.5] = 0} end"), 1);
  // The filter itself would succeed with zero results; the flag alone turns the outcome into
  // E_FAIL. It is shared by the whole process, so it is cleared again right after.
  StrongModeState::stop.store(1);
  EXPECT_EQ(host_.RunFilter(&records, &results, nullptr, nullptr), E_FAIL) << "a stop after the call";
  StrongModeState::stop.store(0);
  host_.RunSummary();
  EXPECT_FALSE(host_.SummaryPresent());
}

TEST_F(ScriptHostTest, CloseAfterAbortLeavesTheStateOpen) {
  ASSERT_EQ(Load("x = 1"), 1);
  // Taken before Abort, because the host no longer hands the state out afterwards.
  lua_State* state = host_.State();
  host_.Abort();
  // The first Close reports 1 without closing the Lua state; the second finds nothing left and
  // gives 0.
  EXPECT_EQ(host_.Close(), 1);
  EXPECT_EQ(host_.Close(), 0);
  lua_getglobal(state, "x");
  EXPECT_EQ(lua_tonumber(state, -1), 1) << "still open";
  // The host has let go of the state, so the test has to close it or it leaks.
  lua_close(state);
}

}  // namespace
}  // namespace pellan3::testing
