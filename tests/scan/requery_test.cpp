// The re-query of held items at the end of a scan: fresh queries in batches of 100, a decisive
// answer copied into the held item, which then goes to engine 11 (or to the host without one),
// and an answer still in 40..49 (or none) leaving the held item as it was.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "engines/QueryCallback.h"
#include "scan/scan_run_fixture.h"
#include "support/item_doubles.h"
#include "winsim/timectl.h"

namespace pellan3::testing {
namespace {

// The clock stands long after the last upload: the minute of waiting is over, so one pass asks
// every held item once.
constexpr DWORD kNow = 10000000;
constexpr DWORD kLastUpload = kNow - 70000;
constexpr LONG kHeldLevel = 42;

// What message 30 showed of a held item.
struct Reported {
  LONG level = 0;
  LONG result = 0;
  DWORD answer = 0;
  DWORD value64 = 0, value68 = 0, value6C = 0, value70 = 0;
  DWORD uploadFlag = 0;
  std::u16string textA0, textA4, text90, answerText, tagged, taggedInfo2;
  bool engine11Marks = false;  // properties 2 and 10
};

class RequeryTest : public ScanRunTest {
 protected:
  void SetUp() override {
    ScanRunTest::SetUp();
    if (HasFatalFailure()) return;
    // The file query engine answers each fresh item at once from `answers_` (by path) and
    // records the batches: the last item of a batch asks for the flush (the flush of every engine
    // after engine 11 was used comes with no items).
    cloud_->engine->onAdd = [this](IDSScanResultItem* fresh, DWORD*) {
      ++open_;
      const auto found = answers_.find(fresh->GetPath());
      if (found != answers_.end()) Answer(fresh->GetFileInfo(), found->second);
      IQueryCallBack* callback = ItemQueryCallback(fresh);
      if (callback != nullptr) callback->OnQueryResult(fresh);
      return S_OK;
    };
    cloud_->engine->onNotify = [this](DWORD code) {
      if (code != kNotifyDrain || open_ == 0) return;
      batches_.push_back(open_);
      open_ = 0;
    };
    ASSERT_NO_FATAL_FAILURE(InitAndListen());
    host_.onItem = [this](DWORD message, IDSScanResultItem* item) {
      if (message != ENGLIB_MSG_ITEM_FINISH) return;
      IFileInfo* info = item->GetFileInfo();
      Reported r;
      r.level = info->GetSecLevel();
      r.result = info->GetResult();
      r.answer = info->GetAnswer();
      r.value64 = info->GetValue64();
      r.value68 = info->GetValue68();
      r.value6C = info->GetValue6C();
      r.value70 = info->GetValue70();
      r.uploadFlag = info->GetUploadFlag();
      r.textA0 = info->GetTextA0();
      r.textA4 = info->GetVirusName();
      r.text90 = info->GetText90();
      r.answerText = info->GetAnswerText();
      r.tagged = info->GetTaggedInfo();
      r.taggedInfo2 = info->GetTaggedInfo2();
      r.engine11Marks = ResultBoolProperty(item, 2) && ResultBoolProperty(item, 10);
      reported_[item->GetPath()] = r;
      ++reports_;
    };
    winsim::test::SetTickCount(kNow);
  }
  void TearDown() override {
    winsim::test::ResetClock();
    ScanRunTest::TearDown();
  }
  // The cloud's fresh answer: level `level` with a distinct value in every field it fills.
  static void Answer(IFileInfo* info, LONG level) {
    info->SetSecLevel(level);
    info->SetResult(7);
    info->SetValue64(0x64);
    info->SetValue68(0x68);
    info->SetValue6C(0x6C);
    info->SetValue70(0x70);
    info->SetTextA0(u"fresh A0");
    info->SetVirusName(u"fresh A4");
    info->SetText90(u"fresh 90");
    info->SetAnswerText(u"fresh 98");
    info->SetTaggedInfo(u"<sha1>fresh</sha1>");
    info->SetTaggedInfo2(u"fresh B0");
  }
  // Holds a finished item for `path`, with the record of an uncertain uploaded file.
  void Hold(const std::u16string& path) {
    auto* enumItem = new FakeEnumItem;
    enumItems_.emplace_back(enumItem);
    enumItem->path = path;
    IDSScanResultItem* item = FinishedItem(*enumItem);
    ASSERT_NE(item, nullptr);
    IFileInfo* info = item->GetFileInfo();
    info->SetSecLevel(kHeldLevel);
    info->SetAnswer(1);
    info->SetUploadFlag(1);
    info->SetValue68(0x99);
    info->SetTextA0(u"held A0");
    info->SetTaggedInfo2(u"held B0");
    controller_->Uploader().HoldItem(item, kLastUpload);
  }
  static std::u16string PathOf(int n) { return u"C:\\held\\item" + winsim::Utf8ToUtf16(std::to_string(n)) + u".exe"; }
  void ExpectCopied(const Reported& r, bool toEngine11) {
    EXPECT_EQ(r.level, 20);
    EXPECT_EQ(r.answer, 0u);
    EXPECT_EQ(r.result, 7);
    EXPECT_EQ(r.value64, 0x64u);
    EXPECT_EQ(r.value6C, 0x6Cu);
    EXPECT_EQ(r.value70, 0x70u);
    EXPECT_EQ(r.textA0, u"fresh A0");
    EXPECT_EQ(r.textA4, u"fresh A4");
    EXPECT_EQ(r.text90, u"fresh 90");
    EXPECT_EQ(r.answerText, u"fresh 98");
    EXPECT_EQ(r.tagged, u"<sha1>fresh</sha1>");
    EXPECT_EQ(r.uploadFlag, 0u);
    // Not part of the copy.
    EXPECT_EQ(r.value68, 0x99u);
    EXPECT_EQ(r.taggedInfo2, u"held B0");
    EXPECT_EQ(r.engine11Marks, toEngine11);
  }
  static void ExpectUnchanged(const Reported& r) {
    EXPECT_EQ(r.level, kHeldLevel);
    EXPECT_EQ(r.answer, 1u);
    EXPECT_EQ(r.uploadFlag, 1u);
    EXPECT_EQ(r.textA0, u"held A0");
    EXPECT_EQ(r.value64, 0u);
    EXPECT_FALSE(r.engine11Marks);
  }

  std::map<std::u16string, LONG> answers_;
  std::vector<std::size_t> batches_;
  std::size_t open_ = 0;
  std::map<std::u16string, Reported> reported_;
  std::size_t reports_ = 0;
  std::vector<std::unique_ptr<FakeEnumItem>> enumItems_;
};

TEST_F(RequeryTest, BatchesOf100AndADecisiveAnswerGoesToEngine11) {
  // Engine 11 takes what it is given and reports it back when told to flush.
  auto engine11 = std::make_shared<QueryEngineRecord>();
  engine11->engineId = kEngineIdEngine11;
  std::vector<IDSScanResultItem*> given;
  engine11->onAdd = [&given](IDSScanResultItem* item, DWORD* pending) {
    given.push_back(item);
    *pending = 1;
    return S_OK;
  };
  engine11->onNotify = [&given, this](DWORD code) {
    if (code != kNotifyDrain) return;
    std::vector<IDSScanResultItem*> report;
    report.swap(given);
    for (IDSScanResultItem* item : report) controller_->OnEngineItemDone(kEngineIdEngine11, item);
  };
  ASSERT_EQ(controller_->EngineManager().AddEngine(new FakeQueryEngine(engine11, S_OK)), S_OK);
  // Every fifth item gets a decisive answer, every fifth but one a level still uncertain, the
  // rest none.
  for (int n = 0; n < 250; ++n) {
    ASSERT_NO_FATAL_FAILURE(Hold(PathOf(n)));
    if (n % 5 == 0) answers_[PathOf(n)] = 20;
    if (n % 5 == 1) answers_[PathOf(n)] = 45;
  }
  controller_->RequeryHeldItems();
  EXPECT_EQ(batches_, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(reports_, 250u);
  ASSERT_EQ(reported_.size(), 250u);
  for (int n = 0; n < 250; ++n) {
    SCOPED_TRACE(n);
    const Reported& r = reported_[PathOf(n)];
    if (n % 5 == 0) {
      ExpectCopied(r, true);
    } else {
      ExpectUnchanged(r);
    }
  }
  EXPECT_TRUE(given.empty());
  EXPECT_EQ(controller_->PendingCount(), 0);
  EXPECT_TRUE(controller_->Uploader().HeldItems().empty());
  for (const auto& enumItem : enumItems_) EXPECT_EQ(enumItem->References(), 1u);
}

TEST_F(RequeryTest, WithoutEngine11ADecisiveAnswerGoesStraightToTheHost) {
  struct Case {
    const char* name;
    std::optional<LONG> answer;
    bool copied;
  };
  const Case cases[] = {
      {"level 20", 20, true}, {"level 45", 45, false}, {"level 40", 40, false}, {"level 49", 49, false},
      {"no answer", std::nullopt, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NO_FATAL_FAILURE(Hold(PathOf(static_cast<int>(i))));
    if (cases[i].answer) answers_[PathOf(static_cast<int>(i))] = *cases[i].answer;
  }
  controller_->RequeryHeldItems();
  EXPECT_EQ(batches_, std::vector<std::size_t>{std::size(cases)});
  ASSERT_EQ(reports_, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Reported& r = reported_[PathOf(static_cast<int>(i))];
    if (cases[i].copied) {
      ExpectCopied(r, false);
    } else {
      ExpectUnchanged(r);
    }
  }
  for (const auto& enumItem : enumItems_) EXPECT_EQ(enumItem->References(), 1u);
}

}  // namespace
}  // namespace pellan3::testing
