#include <gtest/gtest.h>

#include <string>

#include "core/CheckerLibrary.h"
#include "support/checker_standin.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/module.h"

namespace {

using namespace pellan3;
using pellan3::testing::kSuiteFolder;

const std::u16string kUtilsFolder = pellan3::testing::CheckerStandinFolder();

// Creates the folder and the missing ones above it.
void MakeFolders(const std::u16string& folder) {
  // Searching from index 3 skips the drive's own backslash. For C:\A\B the loop creates C:\A, then
  // finds no further separator and creates the whole path before leaving. Results are ignored
  // because a folder that already exists also makes the call fail.
  for (std::size_t at = folder.find(u'\\', 3); ; at = folder.find(u'\\', at + 1)) {
    CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
    if (at == std::u16string::npos) break;
  }
}

class CheckerLibraryTest : public pellan3::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    for (const std::u16string& folder : {std::u16string(pellan3::testing::kDeepscanFolder), kUtilsFolder,
                                         std::u16string(kSuiteFolder) + u"\\Other"})
      MakeFolders(folder);
    self_ = pellan3::testing::InstallSelfModule();
    ASSERT_NE(self_, nullptr) << "error " << GetLastError();
    ForgetCheckerScanLogBinding();
  }
  void TearDown() override {
    ForgetCheckerScanLogBinding();  // the bound entry goes with the library
    // These may still be null: many tests load no checker, and TearDown also runs after a failed
    // assertion in SetUp.
    if (checker_ != nullptr) FreeLibrary(checker_);
    if (self_ != nullptr) FreeLibrary(self_);
    MachineTest::TearDown();
  }
  // Installs the stand-in into `folder` and loads it, as the host does.
  zorsafechecker::State* LoadChecker(const std::u16string& folder) {
    // Stores the handle in checker_, so TearDown unloads it. The returned state belongs to the
    // library and must not be used after that.
    zorsafechecker::State* state = pellan3::testing::LoadCheckerStandin(folder, &checker_);
    EXPECT_NE(state, nullptr);
    return state;
  }
  HMODULE self_ = nullptr;
  HMODULE checker_ = nullptr;
};

TEST_F(CheckerLibraryTest, WithoutTheLibraryEveryCallDoesNothing) {
  // The scan-log calls return nothing to check; the test is that they come back normally with no
  // library behind them.
  CallCheckerOperateScanLog();
  CheckerScanLogOp1(u"line");
  CheckerScanLogOp2();
  EXPECT_EQ(CallCheckerGetEmpStage(), 0u);
  EXPECT_FALSE(CallCheckerSendMainCommand());
  EXPECT_FALSE(CallCheckerSkinMsgBox());
  EXPECT_EQ(ShowCheckerSkinMsgBox(u"text", u"caption", nullptr), 0u);
}

TEST_F(CheckerLibraryTest, ALibraryInstalledButNotLoadedIsNotUsed) {
  ASSERT_FALSE(pellan3::testing::InstallSuiteFile("ZorSafeChecker.dll", kUtilsFolder).empty());
  EXPECT_EQ(CallCheckerGetEmpStage(), 0u);
  EXPECT_FALSE(CallCheckerSkinMsgBox());
  // GetModuleHandleW finds only modules already loaded and loads none itself, so null shows that
  // the calls above did not bring the library in.
  EXPECT_EQ(GetModuleHandleW((kUtilsFolder + u"\\ZorSafeChecker.dll").c_str()), nullptr);  // never loaded here
}

TEST_F(CheckerLibraryTest, ALibraryLoadedFromAnotherFolderIsNotTheChecker) {
  zorsafechecker::State* state = LoadChecker(std::u16string(kSuiteFolder) + u"\\Other");
  ASSERT_NE(state, nullptr);
  // A nonzero stage makes the 0 below meaningful: it can only be the default, not this library's
  // answer.
  state->empStage = 3;
  EXPECT_EQ(CallCheckerGetEmpStage(), 0u);
  EXPECT_FALSE(CallCheckerSendMainCommand());
  EXPECT_EQ(state->commandCalls, 0u);
}

TEST_F(CheckerLibraryTest, ScanLogLinesGoToTheLoadedChecker) {
  zorsafechecker::State* state = LoadChecker(kUtilsFolder);
  ASSERT_NE(state, nullptr);
  CheckerScanLogOp1(u"first line");
  CheckerScanLogOp1(nullptr);  // skipped
  CheckerScanLogOp1(u"second line");
  CheckerScanLogOp2();
  // Four calls were made, but the null line is dropped before it reaches the checker.
  ASSERT_EQ(state->scanLogCalls, 3u);
  EXPECT_EQ(state->scanLog[0].op, 1u);
  EXPECT_EQ(std::u16string(state->scanLog[0].text), u"first line");
  EXPECT_EQ(state->scanLog[1].op, 1u);
  EXPECT_EQ(std::u16string(state->scanLog[1].text), u"second line");
  EXPECT_EQ(state->scanLog[2].op, 2u);
  EXPECT_TRUE(state->scanLog[2].textNull);
}

TEST_F(CheckerLibraryTest, TheScanLogBindingIsSettledByTheFirstCall) {
  CheckerScanLogOp1(u"before");  // no checker yet: bound to nothing
  zorsafechecker::State* state = LoadChecker(kUtilsFolder);
  ASSERT_NE(state, nullptr);
  CheckerScanLogOp1(u"after");
  CheckerScanLogOp2();
  // The call made before loading settled the binding on nothing, so neither later line arrives.
  EXPECT_EQ(state->scanLogCalls, 0u);
  state->empStage = 3;
  EXPECT_EQ(CallCheckerGetEmpStage(), 3u);  // the other calls look the library up every time
}

TEST_F(CheckerLibraryTest, SendMainCommandIsTrueOnlyForAnswerOne) {
  zorsafechecker::State* state = LoadChecker(kUtilsFolder);
  ASSERT_NE(state, nullptr);
  struct Case {
    DWORD answer;
    bool expected;
  };
  // The values 2 and 0xFFFFFFFF are nonzero yet count as false, so the answer is compared with 1
  // and not merely tested for zero.
  const Case cases[] = {{1, true}, {2, false}, {0, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    state->commandAnswer = c.answer;
    EXPECT_EQ(CallCheckerSendMainCommand(), c.expected) << c.answer;
    EXPECT_EQ(state->lastCommand, kCheckerMainCommand);
    EXPECT_EQ(state->lastWparam, 0u);
    EXPECT_EQ(state->lastLparam, 0u);
  }
  EXPECT_EQ(state->commandCalls, 4u);
}

TEST_F(CheckerLibraryTest, EmpStageAndMessageBoxAnswersComeFromTheChecker) {
  zorsafechecker::State* state = LoadChecker(kUtilsFolder);
  ASSERT_NE(state, nullptr);
  for (DWORD stage : {0u, 3u, 7u}) {
    state->empStage = stage;
    EXPECT_EQ(CallCheckerGetEmpStage(), stage);
  }
  EXPECT_TRUE(CallCheckerSkinMsgBox());
  const int buttons[2] = {6, 7};
  state->msgBoxAnswer = 7;
  EXPECT_EQ(ShowCheckerSkinMsgBox(u"remove trust?", u"caption", buttons), 7u);
  EXPECT_EQ(state->msgBoxCalls, 1u);
  EXPECT_EQ(std::u16string(state->msgBoxText), u"remove trust?");
  EXPECT_EQ(std::u16string(state->msgBoxCaption), u"caption");
  EXPECT_EQ(state->msgBoxOwner, nullptr);
  // Compares addresses, not contents: the caller's array is handed on as it is and has to stay
  // alive during the call.
  EXPECT_EQ(state->msgBoxButtons, buttons);
  // From here on the values are not the caller's; ShowCheckerSkinMsgBox fills in the style, size
  // and remaining arguments itself.
  EXPECT_EQ(state->msgBoxStyle, 52u);
  EXPECT_EQ(state->msgBoxA6, 0u);
  EXPECT_EQ(state->msgBoxA7, 0u);
  EXPECT_EQ(state->msgBoxA8, -1);
  EXPECT_EQ(state->msgBoxWidth, 560u);
  EXPECT_EQ(state->msgBoxHeight, 190u);
  // The OR is 0 only when all three are 0.
  EXPECT_EQ(state->msgBoxA11 | state->msgBoxA12 | state->msgBoxA13, 0u);
}

}  // namespace
