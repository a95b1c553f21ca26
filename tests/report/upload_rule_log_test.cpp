// The rule log: which entries get a line, how lines leave behind "dlog:" (drain), how records are
// lent at the end of a scan (flush), the switch, the record cap, and concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "report/UnusualServiceImage.h"
#include "report/UploadRuleLog.h"
#include "report/report_fixture.h"
#include "report/report_items.h"

namespace pellan3::testing {
namespace {

// Thirty-two digits stand for the sixteen bytes of an MD5 in hex, which is what a line carries for
// a record whose digest was not set.
const std::u16string kZeroMd5(32, u'0');

class UploadRuleLogTest : public ReportTest {
 protected:
  // Position 31 lies inside the range 30_39, so the shared entry qualifies by its position alone;
  // euatflg at 0 keeps the unusual-service route closed. Umxr is the number of lines one drain may
  // take, and 300 is more than the single-threaded tests add, so a test that needs a partial drain
  // lowers it.
  void SetUp() override {
    ReportTest::SetUp();
    Config().uatTypes = {u"30_39"};
    Config().euatflg = 0;
    Config().Umxr = 300;
    entry_.position = 31;
    entry_.logText = u"<rid=5><x64=1>";
    log_.SetEnabled(true);
  }
  // The line the test's entry gives for a file at `path` with a zero digest and size.
  static std::u16string LineFor(const std::u16string& path) {
    // After the digest come the file size, -1, the executable mark and 0. Tests that set a size, a
    // digest or the mark spell out their own line instead of using this one.
    return u"<tp=st><rid=5><x64=1><fi=" + path + u"|" + kZeroMd5 + u"|0|-1|0|0|||||||>\n";
  }
  // Adds `count` lines (and records) for the test's entry to `log`.
  void AddLinesTo(CUploadRuleLog& log, int count = 1) {
    // The path and entry are the same for each call, so all lines added here are equal and have
    // one length. A failed ASSERT leaves only this helper, not the test that called it.
    ReportItem item(1, u"C:\\data\\run.exe", &entry_);
    for (int i = 0; i < count; ++i) ASSERT_EQ(log.AddItem(item.item()), 1);
  }
  void AddLines(int count) { AddLinesTo(log_, count); }

  FakeAutorunItem entry_;
  CUploadRuleLog log_;
};

TEST_F(UploadRuleLogTest, ADisabledLogAnswersAtOnceAndKeepsNothing) {
  log_.SetEnabled(false);
  EXPECT_FALSE(log_.IsEnabled());
  ReportItem item(1, u"C:\\data\\run.exe", &entry_);
  // The answer 1 is also what a kept line gives, so only the pending count shows that nothing was
  // stored.
  EXPECT_EQ(log_.AddItem(item.item()), 1);
  EXPECT_EQ(log_.PendingLineCount(), 0u);
  // Preset text tells a call that leaves the output alone from one that empties it.
  std::u16string text = u"untouched";
  std::vector<FileRecord*> records;
  EXPECT_EQ(log_.DrainToQuery(&text), 0u);
  EXPECT_EQ(log_.Flush(&text, &records, 0), 0);
  EXPECT_EQ(text, u"untouched");
  EXPECT_TRUE(records.empty());
}

TEST_F(UploadRuleLogTest, OnlyQualifyingEntriesWithALogTextGetALine) {
  ReportItem file(4, u"C:\\data\\a.exe");
  EXPECT_EQ(log_.AddItem(file.item()), 0);  // no start-up entry
  EXPECT_EQ(log_.AddItem(nullptr), 0);

  FakeAutorunItem outside;
  // Position 50 is outside 30_39 and euatflg is 0, so neither route accepts the entry although it
  // has a log text.
  outside.position = 50;
  outside.logText = u"<rid=1>";
  ReportItem other(1, u"C:\\data\\b.exe", &outside);
  EXPECT_EQ(log_.AddItem(other.item()), 0);  // not in list A, not an unusual service

  FakeAutorunItem mute;
  // Position 33 is inside the range, which leaves the missing log text as the only reason for the
  // refusal.
  mute.position = 33;
  ReportItem silent(1, u"C:\\data\\c.exe", &mute);
  EXPECT_EQ(log_.AddItem(silent.item()), 0);  // property 4 missing
  EXPECT_EQ(log_.PendingLineCount(), 0u);

  ReportItem wanted(1, u"C:\\data\\run.exe", &entry_);
  // Only the first and last digest bytes are set, so the expected hex is c0, 28 zeros and de: 2 +
  // 28 + 2 = 32 digits.
  wanted.SetMd5(0xC0, 0xDE);
  wanted.Record().fileSize = 77;
  wanted.Record().executableMark = 0;
  EXPECT_EQ(log_.AddItem(wanted.item()), 1);
  EXPECT_EQ(log_.PendingLineCount(), 1u);
  ASSERT_EQ(log_.PendingRecordCount(), 1u);

  std::u16string text;
  std::vector<FileRecord*> records;
  ASSERT_EQ(log_.Flush(&text, &records, 0), 1);
  EXPECT_EQ(text, u"dlog:<tp=st><rid=5><x64=1><fi=C:\\data\\run.exe|c0" + std::u16string(28, u'0') +
                      u"de|77|-1|0|0|||||||>\n");
  ASSERT_EQ(records.size(), 1u);
  // This reference points into a record the log owns, so it may be used only until ClearPending
  // below.
  const FileRecord& copy = *records[0];
  EXPECT_EQ(copy.size, sizeof(FileRecord));
  EXPECT_EQ(std::u16string(copy.path), u"C:\\data\\run.exe");
  EXPECT_EQ(copy.unused04, kRuleLogRequestKind);
  EXPECT_EQ(copy.fileSize, 77u);
  EXPECT_EQ(copy.md5[0], 0xC0);
  EXPECT_EQ(copy.md5[15], 0xDE);
  EXPECT_EQ(copy.securityLevel, -1);
  EXPECT_NE(&copy, &wanted.Record());  // a copy, owned by the log
  log_.ClearPending();
  EXPECT_EQ(log_.PendingRecordCount(), 0u);
}

TEST_F(UploadRuleLogTest, AnUnusualServiceQualifiesOutsideListA) {
  // The flag opens the second route: the same kind of entry that is refused for its position can
  // now pass as a service whose image is unusual. The file is created on disk first, with its
  // folder.
  Config().euatflg = kUnusualImageServiceTest;
  MakeFolder(u"C:\\ProgramData\\evil");
  MakeFile(u"C:\\ProgramData\\evil\\svc.exe", 1);
  FakeAutorunItem service;
  service.position = kAutorunPositionService;
  service.valueName = u"ImagePath";
  service.filePath = u"C:\\ProgramData\\evil\\svc.exe";
  service.logText = u"<svc=1>";
  ReportItem item(1, u"C:\\ProgramData\\evil\\svc.exe", &service);
  EXPECT_EQ(log_.AddItem(item.item()), 1);
  std::u16string text;
  EXPECT_GT(log_.DrainToQuery(&text), 0u);
  // rfind with start position 0 is a prefix test; the digest, size and whatever follows the path
  // are left open here.
  EXPECT_EQ(text.rfind(u"dlog:<tp=st><svc=1><fi=C:\\ProgramData\\evil\\svc.exe|", 0), 0u);
}

TEST_F(UploadRuleLogTest, ExecutableFilesAddTheirFolderSnapshotInTags) {
  // The folder time is fixed because it comes back in the line: 2024-01-02 03:04:05 UTC is written
  // as 20240102030405.
  MakeFolder(u"C:\\drop", Utc(2024, 1, 2, 3, 4, 5));
  MakeFile(u"C:\\drop\\run.exe", 0);
  ReportItem item(1, u"C:\\drop\\run.exe", &entry_);
  // The mark is what brings the folder tags; lines for entries with mark 0 end right after the
  // closing bracket of the file field.
  item.Record().executableMark = 1;
  ASSERT_EQ(log_.AddItem(item.item()), 1);
  std::u16string text;
  log_.DrainToQuery(&text);
  EXPECT_EQ(text, u"dlog:<tp=st><rid=5><x64=1><fi=C:\\drop\\run.exe|" + kZeroMd5 +
                      u"|0|-1|1|0|||||||><dsfc=0><dsdc=0><dct=20240102030405>\n");
}

TEST_F(UploadRuleLogTest, DrainsMoveAtMostTheLimitOldestFirst) {
  const std::u16string line = LineFor(u"C:\\data\\run.exe");
  AddLines(3);
  Config().Umxr = 2;
  std::u16string text = u"replaced";
  // The returned size counts the five characters of the prefix as well as the lines. With three
  // lines and a limit of two, the drains carry two lines, then one, and each replaces the old
  // text.
  EXPECT_EQ(log_.DrainToQuery(&text), (u"dlog:" + line + line).size());
  EXPECT_EQ(text, u"dlog:" + line + line);
  EXPECT_EQ(log_.PendingLineCount(), 1u);
  EXPECT_EQ(log_.DrainToQuery(&text), (u"dlog:" + line).size());
  EXPECT_EQ(text, u"dlog:" + line);
  // Nothing pending: the text stays.
  EXPECT_EQ(log_.DrainToQuery(&text), 0u);
  EXPECT_EQ(text, u"dlog:" + line);
  EXPECT_EQ(log_.DrainToQuery(nullptr), 0u);
}

TEST_F(UploadRuleLogTest, ALimitOfZeroEmptiesTheTextAndKeepsTheLines) {
  AddLines(2);
  Config().Umxr = 0;
  std::u16string text = u"old";
  EXPECT_EQ(log_.DrainToQuery(&text), 0u);
  // A limit of zero clears the text, unlike a drain with no line pending, which leaves it as it
  // was. Both answer 0, so a caller can't tell them apart by the size.
  EXPECT_EQ(text, u"");
  EXPECT_EQ(log_.PendingLineCount(), 2u);
}

TEST_F(UploadRuleLogTest, KeepsAtMostOneHundredRecords) {
  ReportItem item(4, u"C:\\data\\x.exe");
  // One add more than the cap of 100; the surplus record doesn't raise the count.
  for (int i = 0; i < 101; ++i) log_.AddPending(item.Record());
  EXPECT_EQ(log_.PendingRecordCount(), kRuleLogMaxPendingRecords);
  // A record without a path is kept with an empty one.
  CUploadRuleLog other;
  FileRecord bare;
  other.AddPending(bare);
  other.SetEnabled(true);
  // Flush lends records only when it also drains a line, so a normal entry is added after the bare
  // record. The bare one came first and is therefore at index 0.
  AddLinesTo(other);
  std::u16string text;
  std::vector<FileRecord*> records;
  ASSERT_EQ(other.Flush(&text, &records, 0), 1);
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(std::u16string(records[0]->path), u"");
}

TEST_F(UploadRuleLogTest, FlushLendsTenRecordsFromTheStartIndex) {
  AddLines(25);
  ASSERT_EQ(log_.PendingRecordCount(), 25u);
  Config().Umxr = 1;  // so that every flush still finds a line to drain
  std::u16string text;
  std::vector<FileRecord*> records;
  ASSERT_EQ(log_.Flush(&text, &records, 20), 1);
  // From index 20 of 25 only five records remain, fewer than the ten a flush may lend.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(text, u"dlog:" + LineFor(u"C:\\data\\run.exe"));
  std::vector<FileRecord*> none;
  // Start index 25 is past the last record. The answer is 0 with an empty list, yet 1 below with a
  // list that already holds five, so a caller can't read 1 as proof that this call added
  // something.
  EXPECT_EQ(log_.Flush(&text, &none, 25), 0);
  EXPECT_TRUE(none.empty());
  // The list is appended to, not cleared.
  EXPECT_EQ(log_.Flush(&text, &records, 25), 1);
  EXPECT_EQ(records.size(), 5u);
  ASSERT_EQ(log_.Flush(&text, &records, 0), 1);
  // Five from before plus ten from index 0 make 15; the entry at 14 is thus the tenth record of
  // the log.
  EXPECT_EQ(records.size(), 15u);
  // Lent records stay the log's and alive until they are cleared.
  EXPECT_EQ(std::u16string(records[14]->path), u"C:\\data\\run.exe");
  EXPECT_EQ(log_.PendingRecordCount(), 25u);
  // No line left to drain: nothing is lent.
  Config().Umxr = 300;
  // The limit is raised above the 25 lines added, so this one drain takes all that are left while
  // the records stay.
  log_.DrainToQuery(&text);
  std::vector<FileRecord*> late;
  EXPECT_EQ(log_.Flush(&text, &late, 0), 0);
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(log_.Flush(nullptr, &late, 0), 0);
}

TEST_F(UploadRuleLogTest, InitWithoutALoadableLibraryStaysUnbound) {
  // Init reports failure by 0 and leaves the log unbound, for paths that lead nowhere as for null
  // ones.
  EXPECT_EQ(log_.Init(u"C:\\nowhere\\skycomm2.dll", u"C:\\nowhere\\verify.dat"), 0u);
  EXPECT_FALSE(log_.IsBound());
  EXPECT_EQ(log_.Init(nullptr, nullptr), 0u);
  EXPECT_FALSE(log_.IsBound());
}

TEST_F(UploadRuleLogTest, ConcurrentAddersAndDrainersLoseNoLine) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  // Each thread works on its own item and entry, as scan threads do.
  std::vector<std::unique_ptr<FakeAutorunItem>> entries;
  // Each item holds a pointer to its entry. The entries live on the heap, so growth of the vector
  // doesn't move them, and being declared first they outlive the items.
  std::vector<std::unique_ptr<ReportItem>> items;
  for (int t = 0; t < kThreads; ++t) {
    entries.push_back(std::make_unique<FakeAutorunItem>());
    entries.back()->position = entry_.position;
    entries.back()->logText = entry_.logText;
    items.push_back(std::make_unique<ReportItem>(1, u"C:\\data\\run.exe", entries.back().get()));
  }
  Config().Umxr = 7;
  const std::u16string line = LineFor(u"C:\\data\\run.exe");
  std::atomic<std::size_t> drained{0};
  std::atomic<bool> adding{true};
  // Works because all lines have the same length L: seven lines give a text of 5 + 7L characters,
  // and (5 + 7L - 5) / L = 7. The empty case is split off because subtracting 5 from an unsigned 0
  // would wrap.
  auto countLines = [&line](const std::u16string& text) { return text.empty() ? 0 : (text.size() - 5) / line.size(); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &items, t] {
      for (int i = 0; i < kPerThread; ++i) log_.AddItem(items[static_cast<std::size_t>(t)]->item());
    });
  }
  std::thread drainer([&] {
    std::u16string text;
    // The flag is cleared only after the adders are joined, so once it reads false no line can
    // still arrive, and an empty log then really ends the loop.
    while (adding.load() || log_.PendingLineCount() > 0) {
      if (log_.DrainToQuery(&text) > 0) drained += countLines(text);
    }
  });
  for (std::thread& thread : threads) thread.join();
  adding = false;
  drainer.join();
  EXPECT_EQ(drained.load(), static_cast<std::size_t>(kThreads * kPerThread));
  // 200 adds exceed the cap, and draining lines doesn't remove records, so the count ends at the
  // cap.
  EXPECT_EQ(log_.PendingRecordCount(), kRuleLogMaxPendingRecords);
}

}  // namespace
}  // namespace pellan3::testing
