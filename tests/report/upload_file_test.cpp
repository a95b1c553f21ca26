// The sample uploader over the cloud library stand-in: what one upload sends (blocks, kind and
// extension text), its notifications, the upload log and counter after a success, the one-day
// rule, duplicates, the per-scan limit, failures, held uncertain files, and a stop that comes
// before the upload thread binds.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engines/cloud_library_fixture.h"
#include "report/FileInfoRecord.h"
#include "report/UploadFile.h"
#include "report/report_items.h"
#include "winsim/file.h"
#include "winsim/registry.h"
#include "winsim/shlobj.h"
#include "winsim/timectl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

const std::u16string kLogPath = u"C:\\logs\\uploadlog.dat";
// The uploader gets the SHA-1 from this tagged text. Its second byte, 0x11, is what the log record
// is checked for.
constexpr char16_t kSha1Text[] = u"<sha1>00112233445566778899aabbccddeeff00112233</sha1>";

// What the uploader told its owner.
struct Notice {
  DWORD message;
  // Keeps a notice without a block apart from one whose block is all zero.
  bool hadBlock;
  EngLibUploadNotifyBlock block;
};
// Filled by the upload thread and read by the test's thread, so both sides take the lock.
struct NoticeLog {
  std::mutex lock;
  std::vector<Notice> notices;
  static DWORD Record(ULONG_PTR message, LONG_PTR block, void* context) {
    auto* self = static_cast<NoticeLog*>(context);
    Notice notice{static_cast<DWORD>(message), block != 0, {}};
    // The block is copied by value, so the notice does not depend on the sender's memory after the
    // callback returns.
    if (block != 0) notice.block = *reinterpret_cast<const EngLibUploadNotifyBlock*>(block);
    std::lock_guard<std::mutex> hold(self->lock);
    self->notices.push_back(notice);
    return 0;
  }
  std::vector<Notice> Take() {
    std::lock_guard<std::mutex> hold(lock);
    // The copy is made before the guard is released, so the caller can walk it while notices still
    // arrive.
    return notices;
  }
};

// An uploader whose thread the test runs by hand (UploadWorker on the test's thread).
class HandRunUploader : public CUploadFile {
 public:
  using CUploadFile::CUploadFile;
  int starts = 0;

 protected:
  // Claims that the thread runs, so the uploader goes on as usual, but nothing empties the queue.
  // Tasks() can then be checked without a race.
  bool StartWorkerThread() override {
    ++starts;
    return true;
  }
};

class UploadFileTest : public CloudLibraryTest {
 protected:
  void SetUp() override {
    CloudLibraryTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\logs", nullptr));
    // These values come back in the sent data: position 7 as NT_7, and the key, value name and
    // value data in the extension text.
    entry_.position = 7;
    entry_.rootKey = reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE);
    entry_.keyPath = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    entry_.valueName = u"bad";
    entry_.valueData = u"C:\\bad\\bad.exe /start";
  }
  void TearDown() override {
    // One test sets the tick count, and that clock must not carry over into the next test.
    winsim::test::ResetClock();
    CloudLibraryTest::TearDown();
  }
  // Also serves to start over with the same uploader: Reset drops the queued tasks and clears an
  // earlier stop. The callback gets the address of notices_, which outlives the uploaders because
  // they are locals of the tests.
  void Prepare(CUploadFile& uploader, bool enabled = true) {
    CUploadFile::Settings& settings = uploader.GetSettings();
    settings.product = u"zorsafe";
    settings.combo = u"mole_sweep";
    settings.libraryPath = library_;
    settings.verify = u"C:\\verify.dat";
    settings.afdMode = 3;
    uploader.Reset(&NoticeLog::Record, &notices_, enabled);
  }
  // A finished item for `path` asking for its upload with `mark`, MD5 bytes (first, last) and
  // the test's SHA-1.
  std::unique_ptr<ReportItem> Item(const std::u16string& path, LONG level, BYTE md5First, DWORD mark = 0x00050001,
                                   FakeAutorunItem* entry = nullptr, DWORD type = 4) {
    auto item = std::make_unique<ReportItem>(type, path, entry);
    // Only the first and last MD5 bytes vary, so two items with the same md5First count as the
    // same file whatever their paths.
    item->SetMd5(md5First, 0xEE);
    item->info()->SetTaggedInfo(kSha1Text);
    item->info()->SetSecLevel(level);
    // The default mark 0x00050001 shows up in the extension as upflag 5, its high word. A mark of
    // 0 means no upload is wanted.
    item->info()->SetUploadFlag(mark);
    item->info()->SetFileSize(4321, 0);
    item->Record().executableMark = 1;  // executable: a specimen
    return item;
  }
  DWORD UploadCount() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kUploadCountKey, u"UploadCount", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS) {
      // A counter that was never written reads as 0, the same as no upload.
      return 0;
    }
    return value;
  }
  std::vector<Skycomm2StandinUpload> Uploads() {
    std::vector<Skycomm2StandinUpload> out;
    auto at = Control<Skycomm2StandinUploadAtFunction>(kSkycomm2StandinUploadAt);
    Skycomm2StandinUpload seen{};
    for (DWORD i = 0; at(i, &seen); ++i) out.push_back(seen);
    return out;
  }
  std::vector<UploadLogRecord> LogRecords() {
    std::vector<UploadLogRecord> records;
    // The result is not checked: without a log file the list stays empty, which is what the tests
    // without a success expect.
    ReadUploadLogFile(kLogPath, &records);
    return records;
  }

  // Items hold only a pointer to this entry, so it is a member and lives as long as the test.
  FakeAutorunItem entry_;
  NoticeLog notices_;
};

TEST_F(UploadFileTest, OneUploadSendsTheBlocksTheExtensionAndIsLoggedAndCounted) {
  // Entries are separated by semicolons, each an event number with its values. Event 5 with 10 and
  // 100 arrives at the owner as message 2, and event 2 as message 5 without a block.
  Set("uploadevents", "5,10,100;2");
  CUploadFile uploader(kLogPath);
  Prepare(uploader);
  auto item = Item(u"C:\\bad\\bad.exe", 70, 0x01, 0x00050001, &entry_, 1);
  // Starts at 7 so that the check for 0 proves StartUpload wrote the value.
  DWORD held = 7;
  EXPECT_EQ(uploader.StartUpload(item->item(), &held), 0u);
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(item->info()->GetUploadFlag(), 0u);  // consumed
  // Waits for the worker to finish its queue; the checks below would otherwise race with it.
  EXPECT_EQ(uploader.StopAndWait(), 1u);

  pellan3::UploadSessionBlock session{};
  ASSERT_TRUE(Control<Skycomm2StandinLastSessionFunction>(kSkycomm2StandinLastSession)(&session));
  EXPECT_EQ(session.size, 2084u);
  EXPECT_EQ(std::u16string(session.product), u"zorsafe");
  EXPECT_EQ(std::u16string(session.combination), u"mole_sweep");
  const std::vector<Skycomm2StandinUpload> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const Skycomm2StandinUpload& sent = uploads[0];
  EXPECT_EQ(sent.one, 1u);
  EXPECT_EQ(sent.block.size, 4716u);
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&sent.block);
  // The path has 14 characters and a terminator, so 15 * 2 = 30 bytes, the same span that the loop
  // below leaves out. NT_7 takes 5 * 2 = 10 bytes.
  EXPECT_EQ(0, std::memcmp(bytes + 592, u"C:\\bad\\bad.exe", 15 * 2));
  EXPECT_EQ(0, std::memcmp(bytes + 1112, u"NT_7", 5 * 2));
  // Nothing else in the block.
  for (std::size_t i = 4; i < 4716; ++i) {
    if ((i >= 592 && i < 592 + 30) || (i >= 1112 && i < 1112 + 10)) continue;
    ASSERT_EQ(bytes[i], 0) << i;
  }
  EXPECT_EQ(std::u16string(sent.kind), u"specimen");
  // The value name stands in brackets behind the key path. Of the three closing brackets in a row,
  // the first belongs to [bad] and the other two begin the end of the CDATA section.
  EXPECT_EQ(std::u16string(sent.extension),
            u"<ext><deepscan><pid><![CDATA[]]></pid><uid>1</uid><regpath><![CDATA["
            u"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\[bad]]]></regpath><regvalue><![CDATA["
            u"C:\\bad\\bad.exe /start]]></regvalue></deepscan><upflag>5</upflag></ext>");
  EXPECT_EQ(Calls(kSetVerifyFilePathExport), 1u);
  EXPECT_EQ(LastValues(kSmartUploadSetOptionExport).values[1], 1u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleUpload), 0u);  // closed at the end

  // Messages: start, the library's progress and its event 2, end with success.
  const std::vector<Notice> notices = notices_.Take();
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0].message, 1u);
  EXPECT_EQ(std::u16string(notices[0].block.path), u"C:\\bad\\bad.exe");
  EXPECT_EQ(notices[0].block.taskCount, 1u);
  EXPECT_EQ(notices[0].block.taskIndex, 1u);
  EXPECT_EQ(notices[1].message, 2u);
  EXPECT_EQ(notices[1].block.value1, 10u);
  EXPECT_EQ(notices[1].block.value2, 100u);
  EXPECT_EQ(notices[2].message, 5u);
  EXPECT_FALSE(notices[2].hadBlock);
  EXPECT_EQ(notices[3].message, 3u);
  EXPECT_EQ(notices[3].block.succeeded, 1u);

  const std::vector<UploadLogRecord> records = LogRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::u16string(records[0].path), u"C:\\bad\\bad.exe");
  // The text is the 16 MD5 bytes in lower-case hex: 0x01 first, 0xEE last and zeros between.
  EXPECT_EQ(std::u16string(records[0].md5), u"010000000000000000000000000000ee");
  EXPECT_EQ(records[0].size, 4321u);
  EXPECT_EQ(records[0].sha1[1], 0x11);
  EXPECT_EQ(UploadCount(), 1u);
  EXPECT_EQ(uploader.LastUploadTick(), 0u);  // level 70 is not uncertain
  EXPECT_TRUE(uploader.HandledPaths().empty());
}

TEST_F(UploadFileTest, TheSameFileIsNotSentAgainTheSameDay) {
  {
    // The first uploader is destroyed before the second one exists, so the second can know about
    // the upload only from the log file.
    CUploadFile first(kLogPath);
    Prepare(first);
    auto item = Item(u"C:\\a.exe", 70, 0x02);
    DWORD held = 0;
    first.StartUpload(item->item(), &held);
    first.StopAndWait();
  }
  CUploadFile second(kLogPath);
  Prepare(second);
  auto again = Item(u"C:\\a.exe", 70, 0x02);
  DWORD held = 0;
  EXPECT_EQ(second.StartUpload(again->item(), &held), 0u);
  // The file is already turned away by StartUpload, so it never reaches the queue.
  EXPECT_TRUE(second.Tasks().empty());
  second.StopAndWait();
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(UploadCount(), 1u);
}

TEST_F(UploadFileTest, AnItemWithoutUploadMarkIsNeverQueued) {
  HandRunUploader uploader(kLogPath);
  Prepare(uploader);
  // Level 45 alone would make the item held, as the next test shows. With mark 0 it is neither
  // queued nor held.
  auto item = Item(u"C:\\a.exe", 45, 0x03, 0);
  DWORD held = 0;
  EXPECT_EQ(uploader.StartUpload(item->item(), &held), 0u);
  EXPECT_EQ(held, 0u);
  EXPECT_TRUE(uploader.Tasks().empty());
  EXPECT_TRUE(uploader.HeldItems().empty());
  EXPECT_EQ(item->info()->GetUploadFlag(), 0u);
}

TEST_F(UploadFileTest, ADuplicateIsQueuedOnceAndAnUncertainOneIsHeldEachTime) {
  HandRunUploader uploader(kLogPath);
  Prepare(uploader);
  const struct {
    LONG level;
    // Level 45 is uncertain: StartUpload answers 1 and holds the item. Level 70 answers 0 and
    // holds nothing.
    DWORD answer;
  } cases[] = {{45, 1}, {70, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Prepare(uploader);
    auto one = Item(u"C:\\one.exe", c.level, 0x04);
    auto two = Item(u"C:\\two.exe", c.level, 0x04);
    DWORD held1 = 0, held2 = 0;
    EXPECT_EQ(uploader.StartUpload(one->item(), &held1), c.answer);
    EXPECT_EQ(uploader.StartUpload(two->item(), &held2), c.answer);
    EXPECT_EQ(held1, c.answer);
    EXPECT_EQ(held2, c.answer);
    // The two paths differ but the MD5 is the same, so one task is enough. Holding goes by item,
    // so both uncertain ones are held.
    EXPECT_EQ(uploader.Tasks().size(), 1u);
    EXPECT_EQ(uploader.HeldItems().size(), c.answer == 1 ? 2u : 0u);
    // The held list has plain pointers to items that the unique_ptrs free at the end of this
    // round, while the uploader lives on. It has to be emptied first.
    uploader.HeldItems().clear();  // the items stay the test's
  }
  // Two calls per round, but only one thread start in each.
  EXPECT_EQ(uploader.starts, 2);
}

TEST_F(UploadFileTest, The129thFileIsRefusedUnlessItLiesInTheSuitesFolders) {
  HandRunUploader uploader(kLogPath);
  Prepare(uploader);
  ASSERT_FALSE(uploader.OwnFolder1().empty());
  ASSERT_FALSE(uploader.OwnFolder2().empty());
  WCHAR appData[MAX_PATH] = {};
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appData), S_OK);
  EXPECT_EQ(uploader.OwnFolder1(), std::u16string(appData) + u"\\" + GetSuiteFolderName() + u"\\");
  EXPECT_EQ(GetSuiteFolderName().size(), 7u);
  EXPECT_EQ(uploader.GetUploadLimits(), 128u);
  // Keeps every item alive while its task waits in the queue that nobody empties.
  std::vector<std::unique_ptr<ReportItem>> items;
  for (int n = 0; n < 128; ++n) {
    // The MD5 first bytes run from 0 to 127 and the later items use 0xF0 to 0xF2. No two are
    // alike, so only the limit can refuse a file, not the duplicate check.
    items.push_back(Item(u"C:\\f" + winsim::Utf8ToUtf16(std::to_string(n)), 70, static_cast<BYTE>(n)));
    DWORD held = 0;
    uploader.StartUpload(items.back()->item(), &held);
  }
  ASSERT_EQ(uploader.Tasks().size(), 128u);
  auto outside = Item(u"C:\\f128", 70, 0xF0);
  DWORD held = 0;
  uploader.StartUpload(outside->item(), &held);
  EXPECT_EQ(uploader.Tasks().size(), 128u);
  auto inside1 = Item(uploader.OwnFolder1() + u"x.exe", 70, 0xF1);
  auto inside2 = Item(uploader.OwnFolder2() + u"y.exe", 70, 0xF2);
  uploader.StartUpload(inside1->item(), &held);
  uploader.StartUpload(inside2->item(), &held);
  // The queue is already full at 128, and both files in the own folders are still added, so 128 +
  // 2 = 130.
  EXPECT_EQ(uploader.Tasks().size(), 130u);
  // Own folders compare with case.
  std::u16string lower = uploader.OwnFolder1();
  for (char16_t& c : lower) c = static_cast<char16_t>(c >= u'A' && c <= u'Z' ? c + 32 : c);
  EXPECT_EQ(uploader.IsOwnFolderPath((lower + u"x.exe").c_str()), lower == uploader.OwnFolder1() ? 1u : 0u);
}

TEST_F(UploadFileTest, AFailedUploadIsHandledWithoutLogOrCount) {
  Set("uploadfail", "C:\\bad.exe");
  CUploadFile uploader(kLogPath);
  Prepare(uploader);
  auto bad = Item(u"C:\\bad.exe", 45, 0x05);
  auto good = Item(u"C:\\good.exe", 70, 0x06);
  DWORD held = 0;
  EXPECT_EQ(uploader.StartUpload(bad->item(), &held), 1u);
  EXPECT_EQ(held, 1u);
  uploader.StartUpload(good->item(), &held);
  uploader.StopAndWait();
  EXPECT_EQ(uploader.HandledPaths(), std::vector<std::u16string>{u"C:\\bad.exe"});
  // The library is asked for its error once, for the one failure.
  EXPECT_EQ(Calls(kSmartUploadGetErrorExport), 1u);
  const std::vector<UploadLogRecord> records = LogRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::u16string(records[0].path), u"C:\\good.exe");
  EXPECT_EQ(UploadCount(), 1u);
  EXPECT_EQ(uploader.LastUploadTick(), 0u);  // the uncertain file was not sent
  const std::vector<Notice> notices = notices_.Take();
  // No library events are set here, so each file gives only a start and an end: notices 0 and 1
  // belong to the bad file, 2 and 3 to the good one.
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[1].message, 3u);
  EXPECT_EQ(notices[1].block.succeeded, 0u);
  EXPECT_EQ(notices[3].block.succeeded, 1u);
  uploader.HeldItems().clear();
}

TEST_F(UploadFileTest, AnUncertainSuccessSetsTheLastUploadTickAndAScriptGoesAsScript) {
  winsim::test::SetTickCount(5000000);
  CUploadFile uploader(kLogPath);
  Prepare(uploader);
  auto script = Item(u"C:\\s.vbs", 45, 0x07);
  // Item marks everything as executable. Clearing the mark is what turns the kind from specimen
  // into script.
  script->Record().executableMark = 0;
  DWORD held = 0;
  EXPECT_EQ(uploader.StartUpload(script->item(), &held), 1u);
  uploader.StopAndWait();
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(std::u16string(Uploads()[0].kind), u"script");
  // The clock may move on during the upload, so the tick is only checked to be no earlier than the
  // one set.
  EXPECT_GE(uploader.LastUploadTick(), 5000000u);
  ASSERT_EQ(uploader.HeldItems().size(), 1u);
  EXPECT_EQ(uploader.HeldItems()[0], script->item());
  uploader.HeldItems().clear();
}

TEST_F(UploadFileTest, AStopBeforeTheThreadBindsIsKeptUntilReset) {
  HandRunUploader uploader(kLogPath);
  Prepare(uploader);
  auto item = Item(u"C:\\a.exe", 70, 0x08);
  DWORD held = 0;
  uploader.StartUpload(item->item(), &held);
  EXPECT_EQ(uploader.CancelUpload(), 0u);  // no session yet
  uploader.StopAndWait();
  uploader.UploadWorker();  // the thread begins only now
  // A task was queued and the worker did run, yet the earlier cancel still holds and nothing is
  // sent.
  EXPECT_EQ(Calls(kSmartUploadWithExtInfoExport), 0u);
  // A stopped uploader takes nothing more.
  auto later = Item(u"C:\\b.exe", 70, 0x09);
  EXPECT_EQ(uploader.StartUpload(later->item(), &held), 0u);
  // The one task is the old one: a stop keeps the queue as it is but adds nothing to it.
  EXPECT_EQ(uploader.Tasks().size(), 1u);
  // Reset clears the stop.
  Prepare(uploader);
  auto fresh = Item(u"C:\\c.exe", 70, 0x0A);
  uploader.StartUpload(fresh->item(), &held);
  uploader.StopAndWait();
  uploader.UploadWorker();
  // Only the fresh file goes out. The task left over from before went away with Reset.
  EXPECT_EQ(Calls(kSmartUploadWithExtInfoExport), 1u);
}

TEST_F(UploadFileTest, AStopDuringAnUploadCancelsTheSessionAndSendsNothingMore) {
  struct Stopper {
    CUploadFile* uploader = nullptr;
    // 7 means that no cancel was made yet, so only the first start notice cancels. The answer 1
    // also shows that the session is already open when that notice comes.
    DWORD cancelled = 7;
    static DWORD OnNotice(ULONG_PTR message, LONG_PTR, void* context) {
      auto* self = static_cast<Stopper*>(context);
      if (message == ENGLIB_UPLOAD_STARTS && self->cancelled == 7) self->cancelled = self->uploader->CancelUpload();
      return 0;
    }
  } stopper;
  CUploadFile uploader(kLogPath);
  stopper.uploader = &uploader;
  Prepare(uploader);
  // Prepare has filled the settings and registered NoticeLog; this second Reset puts the stopper
  // in its place.
  uploader.Reset(&Stopper::OnNotice, &stopper, true);
  auto first = Item(u"C:\first.exe", 70, 0x0C);
  auto second = Item(u"C:\second.exe", 70, 0x0D);
  DWORD held = 0;
  uploader.StartUpload(first->item(), &held);
  // The worker may have cancelled by now. The second file is then refused here instead of being
  // left in the queue, and the expected counts are the same either way.
  uploader.StartUpload(second->item(), &held);
  uploader.StopAndWait();
  EXPECT_EQ(stopper.cancelled, 1u);  // the open session's cancel answered
  EXPECT_EQ(Calls(kSmartUploadCancelExport), 1u);
  EXPECT_EQ(Calls(kSmartUploadWithExtInfoExport), 1u);  // only the upload under way
  EXPECT_EQ(OpenHandles(kSkycomm2HandleUpload), 0u);
}

TEST_F(UploadFileTest, WithoutASessionTheThreadEndsAndNothingIsSent) {
  Set("upload", "0");
  CUploadFile uploader(kLogPath);
  Prepare(uploader);
  auto item = Item(u"C:\\a.exe", 70, 0x0B);
  DWORD held = 0;
  uploader.StartUpload(item->item(), &held);
  uploader.StopAndWait();
  EXPECT_EQ(Calls(kSmartUploadWithExtInfoExport), 0u);
  EXPECT_TRUE(LogRecords().empty());
}

TEST_F(UploadFileTest, CdataEndsInsideTextsAreSplitSoTheXmlStaysWellFormed) {
  // Each ]]> is cut between its brackets and the >, by closing the section and opening a new one.
  // So a]]>b becomes a]], the end mark, a new start mark, then >b. In ]]]> the first bracket is
  // plain text, and ]>]] holds no end mark and stays as it is.
  const struct {
    std::u16string text, safe;
  } cases[] = {
      {u"", u""},
      {u"plain", u"plain"},
      {u"a]]>b", u"a]]]]><![CDATA[>b"},
      {u"]]>]]>", u"]]]]><![CDATA[>]]]]><![CDATA[>"},
      {u"]]]>", u"]]]]]><![CDATA[>"},
      {u"]>]]", u"]>]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CdataSafe(c.text), c.safe) << winsim::Utf16ToUtf8(c.text);
  std::u16string xml;
  EXPECT_TRUE(BuildUploadExtXml(&xml, u"x]]>y", u"", 0x12));
  EXPECT_NE(xml.find(u"<regpath><![CDATA[x]]]]><![CDATA[>y]]></regpath>"), std::u16string::npos);
  EXPECT_NE(xml.find(u"<regvalue><![CDATA[]]></regvalue>"), std::u16string::npos);
  // The flag is written in decimal, so 0x12 gives 18.
  EXPECT_NE(xml.find(u"<upflag>18</upflag>"), std::u16string::npos);
}

}  // namespace
}  // namespace pellan3::testing
