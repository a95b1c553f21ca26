// The emp scan's pieces: kernel paths to drive paths, the classification by the cloud's answer,
// the tagged SHA-1 text, the button blocks of the trust-removal question and the question itself
// through the checker stand-in.
#include <gtest/gtest.h>

#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "scan/EmpScan.h"
#include "scan/controller_doubles.h"
#include "scan/fix_check_support.h"
#include "winsim/sysdir.h"

namespace pellan3::testing {
namespace {

class DevicePathTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ForgetVolumeTable();
  }
  void TearDown() override {
    ForgetVolumeTable();
    MachineTest::TearDown();
  }
};

TEST_F(DevicePathTest, KernelPathsBecomeDrivePaths) {
  // The mapping has to be there before the first conversion, because that call fills the table.
  winsim::test::SetMachineSetting("dosdevices", "C", "\\Device\\HarddiskVolume3");
  char16_t windows[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::u16string windowsFolder = std::u16string(windows) + u"\\";
  // Case is ignored and spaces around the path are trimmed. A path that no rule fits comes back
  // unchanged, quotes included, so a caller can't take the result for a drive path without looking
  // at it.
  const struct {
    const char16_t* kernel;
    std::u16string dos;
  } cases[] = {
      {u"\\Device\\HarddiskVolume3\\Windows\\x.dll", u"C:\\Windows\\x.dll"},
      {u"\\device\\harddiskvolume3\\a.exe", u"C:\\a.exe"},
      {u"\\??\\C:\\a.exe", u"C:\\a.exe"},
      {u"  \\SystemRoot\\system32\\drivers\\a.sys ", windowsFolder + u"system32\\drivers\\a.sys"},
      {u"\\Device\\HarddiskVolume3", u"\\Device\\HarddiskVolume3"},      // no backslash after it
      {u"\\Device\\HarddiskVolume9\\a.exe", u"\\Device\\HarddiskVolume9\\a.exe"},  // no drive names it
      {u"\\\\server\\share\\a.exe", u"\\\\server\\share\\a.exe"},
      {u"\"C:\\a b.exe\"", u"\"C:\\a b.exe\""},
      {u"\\SystemRoot\\", u"\\SystemRoot\\"},  // 12 characters: nothing after the prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.kernel));
    EXPECT_EQ(DevicePathToDosPath(c.kernel), c.dos);
  }
}

TEST_F(DevicePathTest, TheVolumeTableIsFilledOnceAndTheFirstLetterWins) {
  winsim::test::SetMachineSetting("dosdevices", "C", "\\Device\\HarddiskVolume2");
  // This call fills the table with volume 2 as C, and the later lookups answer from it.
  EXPECT_EQ(DevicePathToDosPath(u"\\Device\\HarddiskVolume2\\a"), u"C:\\a");
  // A volume mounted later is not seen: the table is never refreshed.
  winsim::test::SetMachineSetting("dosdevices", "C", "\\Device\\HarddiskVolume7");
  // The new volume 7 is unknown and its path stays as it is, while volume 2 still gives C although
  // the drive now names another volume.
  EXPECT_EQ(DevicePathToDosPath(u"\\Device\\HarddiskVolume7\\a"), u"\\Device\\HarddiskVolume7\\a");
  EXPECT_EQ(DevicePathToDosPath(u"\\Device\\HarddiskVolume2\\a"), u"C:\\a");
}

TEST(EmpClassTest, LevelsAndStatesSortFiles) {
  // With state 0 a level below 30 is clean, 30 to 49 gray and 50 or more black. State 3 makes
  // level 40 black where states 0 and 1 leave it gray, but it does not lift 29 or -1 out of clean.
  const struct {
    LONG level;
    SHORT state;
    EmpClass kind;
  } cases[] = {
      {40, 3, EmpClass::kBlack}, {40, 1, EmpClass::kGray}, {29, 3, EmpClass::kClean}, {69, 0, EmpClass::kBlack},
      {50, 0, EmpClass::kBlack}, {49, 0, EmpClass::kGray}, {30, 0, EmpClass::kGray},  {70, 0, EmpClass::kBlack},
      {-1, 3, EmpClass::kClean}, {0, 0, EmpClass::kClean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.level << " " << c.state);
    EXPECT_EQ(ClassifyEmp(c.level, c.state), c.kind);
  }
}

TEST(EmpClassTest, TheSha1TagHasFortyLowerCaseDigits) {
  EmpRecord record;
  // The bytes run from A0 to B3, so a wrong order or a lost digit would show in the text.
  for (int i = 0; i < 20; ++i) record.sha1[i] = static_cast<BYTE>(0xA0 + i);
  EXPECT_EQ(FormatSha1Tag(record), u"<sha1>a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3</sha1>");
}

// The 168-byte button blocks, byte for byte.
void ExpectButton(const BYTE* block, DWORD answer, const std::u16string& text, DWORD width, DWORD x, DWORD colour,
                  DWORD value152, DWORD style, DWORD isDefault) {
  EXPECT_EQ(WordAt(block, 0), 0u);
  EXPECT_EQ(WordAt(block, 4), answer);
  // The text field takes 64 characters from offset 8 up to 136. The part after the text must be
  // zero, so leftovers in the block are found too.
  for (std::size_t i = 0; i < 64; ++i) {
    char16_t c = 0;
    std::memcpy(&c, block + 8 + 2 * i, 2);
    EXPECT_EQ(c, i < text.size() ? text[i] : u'\0') << i;
  }
  EXPECT_EQ(WordAt(block, 136), width);
  EXPECT_EQ(WordAt(block, 140), x);
  EXPECT_EQ(WordAt(block, 144), 1u);
  EXPECT_EQ(WordAt(block, 148), colour);
  EXPECT_EQ(WordAt(block, 152), value152);
  EXPECT_EQ(WordAt(block, 156), style);
  EXPECT_EQ(WordAt(block, 160), isDefault);
  EXPECT_EQ(WordAt(block, 164), 0u);
}

class TrustQuestionTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    checkerState_ = LoadCheckerStandin(CheckerStandinFolder(), &checker_);
    ASSERT_NE(checkerState_, nullptr);
    // The question's texts come from the engine's own string table.
    ASSERT_TRUE(RegisterOwnStringTable(SelfModule()));
  }
  void TearDown() override {
    // The pointer is null when a test has already freed the checker, which avoids freeing it
    // twice.
    if (checker_ != nullptr) FreeLibrary(checker_);
    ControllerTest::TearDown();
  }
  HMODULE checker_ = nullptr;
  zorsafechecker::State* checkerState_ = nullptr;
};

TEST_F(TrustQuestionTest, ANoLeavesEveryTrustedFileAloneWithoutAskingAgain) {
  // 7 is the answer number of the second button block checked below; the first one has 6.
  checkerState_->msgBoxAnswer = 7;  // the second button
  checkerState_->copyButtons = 1;
  FileRecord record;
  record.path = SysAllocString(u"C:\\a.exe");
  CMainController::EmpRunState run;
  EXPECT_EQ(controller_->ConfirmTrustRemoval(&record, &run), 0u);
  // The run state carries the refusal over, so the second call gives the same answer while the box
  // count stays at 1.
  EXPECT_EQ(controller_->ConfirmTrustRemoval(&record, &run), 0u);
  EXPECT_EQ(checkerState_->msgBoxCalls, 1u);
  EXPECT_EQ(std::u16string(checkerState_->msgBoxText),
            u"检测到有木马文件被添加到了信任区中，建议从信任区中移除木马文件的信任项。如果不移除信任区中的信任项，强力模式将无法查杀这些木马文件。");
  EXPECT_EQ(checkerState_->msgBoxStyle, 52u);
  // The removing button is the default one, with 1 in the last argument; the keeping button has 0.
  ExpectButton(checkerState_->msgBoxButtonBlocks[0], 6, u"移除信任", 80, 460, 0xFFFFFF, 10, 1, 1);
  ExpectButton(checkerState_->msgBoxButtonBlocks[1], 7, u"保持信任", 64, 386, 0xF4BA1D, 9, 2, 0);
  // After a refusal nothing is to be removed, so the store is not opened.
  EXPECT_FALSE(run.storeOpen);
}

TEST_F(TrustQuestionTest, AYesKeepsTheFileBlackAndAsksOnce) {
  FileRecord record;
  record.path = SysAllocString(u"C:\\a.exe");
  CMainController::EmpRunState run;
  EXPECT_EQ(controller_->ConfirmTrustRemoval(&record, &run), 1u);
  // The agreement is remembered in the run just as a refusal is, so one answer covers the files
  // that follow.
  EXPECT_EQ(controller_->ConfirmTrustRemoval(&record, &run), 1u);
  EXPECT_EQ(checkerState_->msgBoxCalls, 1u);
  // A null record is refused even in a run where the user has agreed.
  EXPECT_EQ(controller_->ConfirmTrustRemoval(nullptr, &run), 0u);
}

TEST_F(TrustQuestionTest, WithoutTheSkinnedMessageBoxNothingIsRemoved) {
  // Freeing the library here takes the message box away before the question is put.
  ASSERT_TRUE(FreeLibrary(checker_));
  checker_ = nullptr;
  FileRecord record;
  CMainController::EmpRunState run;
  EXPECT_EQ(controller_->ConfirmTrustRemoval(&record, &run), 0u);
  // A question that could not be shown does not count as asked, and the result is still to leave
  // the file trusted.
  EXPECT_FALSE(run.asked);
}

}  // namespace
}  // namespace pellan3::testing
