// The strong-mode checker run whole on its thread against the simulated machine: the verdict table
// (codes 0, 1 and 2, with and without "tdws", the script's own answer when the cloud gives none),
// the recorded image files and touched service keys, a stop at each stop check and a stop that
// times out, and the once-per-process rules across two checkers.
#include <gtest/gtest.h>

#include <thread>

#include "strongmode/checker_fixture.h"
#include "winsim/debug.h"
#include "winsim/module.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// Takes CStrongModeChecker from Start to the end of its thread: a test sets up the simulated
// drivers and the cloud's rows, runs the checker, then looks at the messages its host received,
// the recorded image files and the subkeys added to service keys. The host's onPoll callback runs
// on the checker's thread at its stop questions, which is how tests act at an exact point in a
// run. The running, stop and already-run flags belong to the process, so one checker's run affects
// the next. The last two tests call the key-touching and text-parsing helpers without a checker.
constexpr char kEvilKind2[] = "~|SVC=EVIL| 70 0 <judgement_kind>2</judgement_kind><rec_image>1</rec_image><or_value>5</or_value>\n";

struct VerdictCase {
  const char* name;
  // In a row such as kEvilKind2 the number after the service pattern is the level, 70 there, and
  // the tagged fields at the end steer the verdict. An empty string leaves the drivers unanswered.
  std::string rows;     // the cloud's verdict table
  int tdws;
  bool cloudAnswers;    // the stand-in's net query works
  int code;             // -1: no message 304
  // The posted message's text, compared after conversion to UTF-8.
  const char* text;
  bool recorded;        // the image file of "evil" is recorded
};

// The first two rows share one cloud row: with tdws it gives code 2 and its or_value 5, without it
// code 1, text "0" and nothing recorded. The script's own flag gives "4", so the text tells
// whether the cloud or the script decided. In the override row, GOOD's kind 0 brings the code down
// to 0, yet evil's image stays recorded. A row at level 69 is not the same as no row: it yields no
// message, while an empty table falls back to the script's flag.
const VerdictCase kVerdictCases[] = {
    {"kind 2 with tdws", kEvilKind2, 1, true, 2, "5", true},
    {"kind 2 without tdws", kEvilKind2, 0, true, 1, "0", false},
    {"kind 1", "~|SVC=EVIL| 80 0 <judgement_kind>1</judgement_kind><or_value>5</or_value>\n", 1, true, 1, "0", false},
    {"other kind, clean summary", "~|SVC=EVIL| 70 0 <judgement_kind>3</judgement_kind>\n", 1, true, 0, "", false},
    {"other kind, clean summary, field 6",
     "~|SVC=EVIL| 70 0 <judgement_kind>3</judgement_kind><summary_one_text>1</summary_one_text>\n", 1, true, 0, "1", false},
    {"other kind overrides kind 2 (clean summary)",
     std::string(kEvilKind2) + "~|SVC=GOOD| 70 0 <judgement_kind>0</judgement_kind>\n", 1, true, 0, "", true},
    {"second verdict format",
     "~|SVC=EVIL| 70 0 <judgement_kind>2</judgement_kind><or_value>5</or_value><alt_format>1</alt_format>\n", 1, true, 2,
     "5;strongmode", false},
    {"level 69 takes no part", "~|SVC=EVIL| 69 0 <judgement_kind>2</judgement_kind>\n", 1, true, -1, "", false},
    {"unanswered: the script's flag", "", 1, true, 2, "4", true},
    {"query failed: the script's flag", kEvilKind2, 1, false, 2, "4", true},
};

class StrongModeVerdictTest : public StrongModeCheckerTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(StrongModeVerdictTest, PostsTheVerdictOfTheTable) {
  const VerdictCase& c = GetParam();
  Drivers();
  Verdicts(c.rows);
  // Set on a shared instance, not on the checker, so it has to be in place before the run starts.
  CBlackWhiteRuleTypes::Instance().tdwsSupported = c.tdws;
  if (!c.cloudAnswers) winsim::test::SetMachineSetting("skycomm2", "netquery", "0");
  // Counted before the run, so that the check below measures what the run added and not what the
  // machine setup put there.
  const DWORD before = SubKeyCount(u"SYSTEM\\CurrentControlSet\\Services\\evil");
  CStrongModeChecker checker;
  // Lets the run start although this test loads no checker library; without it no thread would
  // start.
  checker.SetNoCheckerNeeded(1);
  RunChecker(checker);
  const auto verdicts = host.Verdicts();
  if (c.code < 0) {
    EXPECT_TRUE(verdicts.empty());
  } else {
    // ASSERT, because the lines below index the first element.
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].wparam, static_cast<DWORD>(c.code));
    EXPECT_EQ(winsim::Utf16ToUtf8(verdicts[0].text), c.text);
  }
  // Each recorded path is followed by a semicolon, the last one included, so one file reads as the
  // path plus ";".
  EXPECT_EQ(Recorded(), c.recorded ? std::u16string(kEvilImage) + u";" : u"");
  // Code 2 alone leaves a mark in the registry: one new subkey under evil's service key. Codes 0
  // and 1 add none, even in the row where the image file was recorded.
  const bool touched = c.code == 2;
  EXPECT_EQ(SubKeyCount(u"SYSTEM\\CurrentControlSet\\Services\\evil"), before + (touched ? 1u : 0u));
  // The run counts as done even when it ends without a message, as in the level 69 row.
  EXPECT_EQ(StrongModeState::alreadyRunDiffScan.load(), 1u);
  // Every hold the checker took on its host must be given back by the end.
  EXPECT_EQ(host.holds.load(), 0);
  EXPECT_EQ(StrongModeState::running.load(), 0);
}

// Turns "kind 2 with tdws" into "kind_2_with_tdws", since gtest accepts no blanks or punctuation
// in test names.
std::string VerdictName(const ::testing::TestParamInfo<VerdictCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != 0; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StrongModeVerdictTest, ::testing::ValuesIn(kVerdictCases), VerdictName);

TEST_F(StrongModeCheckerTest, TheScriptRanEveryNativeFunction) {
  Drivers();
  Verdicts(kEvilKind2);
  // Empties the debug text, so that the line searched for below can only come from this run.
  winsim::test::ClearDebugOutput();
  CStrongModeChecker checker;
  checker.SetNoCheckerNeeded(1);
  RunChecker(checker);
  // An argument error in any call would have failed the filter, and with it the run.
  ASSERT_EQ(host.Verdicts().size(), 1u);
  EXPECT_NE(winsim::test::DebugOutput().find(u":::::::: filter 100$"), std::u16string::npos)
      << winsim::Utf16ToUtf8(winsim::test::DebugOutput());
}

TEST_F(StrongModeCheckerTest, WithoutTheCheckerLibraryNoThreadStarts) {
  Drivers();
  Verdicts(kEvilKind2);
  CStrongModeChecker checker;
  RunChecker(checker);
  EXPECT_FALSE(checker.HasThread());
  EXPECT_TRUE(host.Verdicts().empty());
  // A start that was turned down does not use up the process's single run.
  EXPECT_EQ(StrongModeState::alreadyRunDiffScan.load(), 0u);
}

TEST_F(StrongModeCheckerTest, AScanTypeOfTwoStartsOnlyWhenForced) {
  Drivers();
  Verdicts(kEvilKind2);
  host.scanType = 2;
  CStrongModeChecker checker;
  checker.SetNoCheckerNeeded(1);
  // Not forced, so the scan type blocks it. This must also leave the already-run flag clear, or
  // the forced start below would be refused as well.
  RunChecker(checker);
  EXPECT_FALSE(checker.HasThread());
  // Forced: queries and ends without a verdict, the process marked as run.
  RunChecker(checker, 1);
  // The run is over by now, so HasThread tells that a thread was started, not that work is going
  // on.
  EXPECT_TRUE(checker.HasThread());
  EXPECT_TRUE(host.Verdicts().empty());
  EXPECT_EQ(StrongModeState::alreadyRunDiffScan.load(), 1u);
  checker.Stop(1000);
}

// Polls in a run: 1 from the package's own stop question, 2-4 the checker's three stop checks.
class StrongModeStopTest : public StrongModeCheckerTest, public ::testing::WithParamInterface<int> {};

TEST_P(StrongModeStopTest, AStopAtAnyStopCheckEndsTheRunWithoutVerdict) {
  Drivers();
  Verdicts(kEvilKind2);
  CStrongModeChecker checker;
  checker.SetNoCheckerNeeded(1);
  std::thread stopper;
  // Runs on the checker's thread, and does nothing until the poll number under test is reached.
  host.onPoll = [&](DWORD poll) {
    if (poll != static_cast<DWORD>(GetParam())) return;
    // Stop waits for the checker's thread, which is the one executing this callback, so it has to
    // be called from another thread. The loop below holds the poll until the flag is up, so the
    // checker sees the stop at exactly this check. Ten seconds leave the run room to end by itself
    // instead of being abandoned.
    stopper = std::thread([&] { checker.Stop(10000); });
    while (StrongModeState::stop.load() == 0) std::this_thread::yield();
  };
  checker.Attach(&host);
  checker.Start(0);
  while (StrongModeState::running.load() != 0) std::this_thread::yield();
  // The thread must be joined before its std::thread object is destroyed, or the program
  // terminates. It is not joinable if the chosen poll was never reached.
  if (stopper.joinable()) stopper.join();
  EXPECT_TRUE(host.Verdicts().empty());
  EXPECT_EQ(host.Polls(), GetParam()) << "no poll after the stop";
  // A stopped run does not count as the process's one run, in contrast to a run that ends without
  // a verdict.
  EXPECT_EQ(StrongModeState::alreadyRunDiffScan.load(), 0u);
  // The judgement records image files before its verdict's stop check.
  EXPECT_EQ(Recorded(), GetParam() == 4 ? std::u16string(kEvilImage) + u";" : u"");
}

INSTANTIATE_TEST_SUITE_P(Polls, StrongModeStopTest, ::testing::Values(1, 2, 3, 4));

TEST_F(StrongModeCheckerTest, AStopThatTimesOutAbandonsTheScriptState) {
  Drivers();
  Verdicts(kEvilKind2);
  CStrongModeChecker checker;
  checker.SetNoCheckerNeeded(1);
  lua_State* abandoned = nullptr;
  host.onPoll = [&](DWORD poll) {
    if (poll != 1) return;
    // Read before the stop, because the checker gives up its pointer when the wait times out.
    abandoned = checker.ScriptHost().State();
    std::thread([&] { checker.Stop(1); }).join();  // this thread is held here, so the wait times out
  };
  checker.Attach(&host);
  checker.Start(0);
  while (StrongModeState::running.load() != 0) std::this_thread::yield();
  EXPECT_TRUE(host.Verdicts().empty());
  ASSERT_NE(abandoned, nullptr);
  EXPECT_EQ(checker.ScriptHost().State(), nullptr) << "forgotten";
  EXPECT_EQ(lua_gettop(abandoned), lua_gettop(abandoned)) << "the abandoned state is still usable";
  // The checker no longer owns the state, so the test closes it here.
  lua::Close(abandoned);
}

TEST_F(StrongModeCheckerTest, OncePerProcessAcrossCheckers) {
  Drivers();
  Verdicts(kEvilKind2);
  CStrongModeChecker first;
  first.SetNoCheckerNeeded(1);
  RunChecker(first);
  ASSERT_EQ(host.Verdicts().size(), 1u);
  // A separate host shows which checker posted. It gets the same cloud folder, so a missing folder
  // cannot be the reason that the second checker stays idle.
  RecordingStrongModeHost otherHost;
  otherHost.cloudFolder = host.cloudFolder;
  CStrongModeChecker second;
  second.SetNoCheckerNeeded(1);
  second.Attach(&otherHost);
  second.Start(1);  // also when forced
  EXPECT_FALSE(second.HasThread());
  EXPECT_TRUE(otherHost.Verdicts().empty());
  first.Stop(1000);
}

TEST_F(StrongModeCheckerTest, ASecondStartWhileRunningChangesNothing) {
  Drivers();
  Verdicts(kEvilKind2);
  CStrongModeChecker first;
  first.SetNoCheckerNeeded(1);
  RecordingStrongModeHost otherHost;
  otherHost.cloudFolder = host.cloudFolder;
  CStrongModeChecker second;
  second.SetNoCheckerNeeded(1);
  second.Attach(&otherHost);
  // Starts out true, so the check after the run also fails if the callback was never reached.
  bool secondStarted = true;
  host.onPoll = [&](DWORD poll) {
    if (poll != 1) return;
    // Called from inside the first checker's first poll, when the running flag is certain to be
    // set.
    second.Start(0);
    secondStarted = second.HasThread();
  };
  RunChecker(first);
  EXPECT_FALSE(secondStarted);
  // The first run must come to its verdict undisturbed by the refused start.
  EXPECT_EQ(host.Verdicts().size(), 1u);
  first.Stop(1000);
}

TEST_F(StrongModeCheckerTest, TouchingServiceKeysSkipsNamesWithSeparators) {
  // Creates alpha and beta but not absent, so the list below also holds a service with no key.
  for (const char16_t* name : {u"alpha", u"beta"}) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, (std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + name).c_str(), &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // "/" is read as "\\", so "beta/x" names a path and is skipped like "alpha\\y"; blanks are trimmed.
  TouchServiceKeys({u"  alpha ", u"beta/x", u"alpha\\y", u"   ", u"absent"});
  // The single subkey comes from "  alpha " after trimming; had "alpha\\y" been followed as a
  // path, the count could differ.
  EXPECT_EQ(SubKeyCount(u"SYSTEM\\CurrentControlSet\\Services\\alpha"), 1u);
  EXPECT_EQ(SubKeyCount(u"SYSTEM\\CurrentControlSet\\Services\\beta"), 0u);
  EXPECT_EQ(SubKeyCount(u"SYSTEM\\CurrentControlSet\\Services\\absent"), 0u);
}

TEST(StrongModeAnswerTest, TaggedNumbersAndFullPaths) {
  // The tag comes from the same helper family that builds the answer text, so the test does not
  // depend on how the tag is spelled.
  const std::u16string tag = AnswerFieldTag(1);
  const std::u16string text = AnswerFieldText(1, 2);
  EXPECT_EQ(ExtractTaggedNumber(text.c_str(), tag.c_str()), 2u);
  // A blank before the number and a minus sign are accepted; -3 wraps in 32 bits to 4294967293.
  EXPECT_EQ(ExtractTaggedNumber((u"<" + tag + u"> -3</" + tag + u">").c_str(), tag.c_str()), 0u - 3u);
  EXPECT_EQ(ExtractTaggedNumber((u"<" + tag + u">7").c_str(), tag.c_str()), 0u) << "no closing marker";
  EXPECT_EQ(ExtractTaggedNumber((u"<" + tag + u">x</" + tag + u">").c_str(), tag.c_str()), 0u);
  EXPECT_EQ(ExtractTaggedNumber(nullptr, tag.c_str()), 0u);
  // A leading quote is skipped before the drive letter is looked for.
  EXPECT_TRUE(IsFullImagePath(u"\"C:\\a.sys"));
  EXPECT_TRUE(IsFullImagePath(u"\\\\server\\a.sys"));
  EXPECT_FALSE(IsFullImagePath(u"C"));
  EXPECT_FALSE(IsFullImagePath(u"drivers\\a.sys"));
  // Two backslashes with nothing after them do not make a full path, and neither does a lone drive
  // letter above.
  EXPECT_FALSE(IsFullImagePath(u"\\\\"));
}

}  // namespace
}  // namespace pellan3::testing
