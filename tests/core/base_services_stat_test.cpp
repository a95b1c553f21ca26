// The statistics reporter: the user-experience switch, the product block, record sizes.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/StatReporter.h"
#include "core/base_library_support.h"
#include "pellan3/BaseLibraryObjects.h"
#include "winsim/registry.h"

namespace pellan3::testing {
namespace {

class StatReporterTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    BindInDeepscan();
  }
  // The assertion returns from this helper only, so a failed registry write marks the test as
  // failed but the caller's body runs on.
  static void SetExperience(DWORD on) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience", REG_DWORD, &on,
                          sizeof on),
              ERROR_SUCCESS);
  }
  std::vector<std::u16string> Records() {
    auto count = Control<StandinStatRecordCountFn>("StandinStatRecordCount");
    auto record = Control<StandinStatRecordFn>("StandinStatRecord");
    std::vector<std::u16string> out;
    for (int i = 0; i < count(); ++i) {
      // Two calls per record: a null buffer with size 0 yields the length, then the second call
      // gets one unit more for the terminator, which lands on the string's own closing zero.
      std::u16string text(record(i, nullptr, 0), u'\0');
      record(i, text.data(), static_cast<int>(text.size() + 1));
      out.push_back(text);
    }
    return out;
  }
};

// Writes no terminator; the text ends only because the caller's block is zero-filled. Offset is in
// bytes, and the caller must keep the text inside the block.
void PutText(std::vector<BYTE>& block, std::size_t offset, const std::u16string& text) {
  std::memcpy(block.data() + offset, text.data(), text.size() * 2);
}

std::u16string TextAt(const BYTE* block, std::size_t offset, std::size_t units) {
  std::u16string text;
  for (std::size_t i = 0; i < units; ++i) {
    char16_t c;
    std::memcpy(&c, block + offset + 2 * i, 2);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

TEST_F(StatReporterTest, SwitchOffCreatesNothing) {
  SetExperience(0);
  EXPECT_EQ(StatReporterSend(u"<tp=x>"), 0);
  // An answer of 1 does not prove that an object exists: with the switch off nothing is created,
  // yet this is no failure.
  EXPECT_EQ(StatReporterEnsure(nullptr), 1);
  EXPECT_EQ(StatReporterSend(u"<tp=x>"), 0);
  StatReporterFlush();
  EXPECT_EQ(Calls("StatInit"), 0);
  EXPECT_EQ(Calls("StatFlush"), 0);
  EXPECT_EQ(GetStatReporter().object, nullptr);
  // The switch being off must not use up the single creation attempt, or the Ensure below could
  // not succeed.
  EXPECT_EQ(GetStatReporter().attempted, 0);
  // The next call asks again and, with the switch on, creates the object.
  SetExperience(1);
  EXPECT_EQ(StatReporterEnsure(nullptr), 1);
  EXPECT_EQ(StatReporterSend(u"<tp=y>%d", 4), 1);
  StatReporterFlush();
  EXPECT_EQ(Calls("StatFlush"), 1);
  EXPECT_EQ(Records(), std::vector<std::u16string>{u"<tp=y>4"});
}

TEST_F(StatReporterTest, ProductBlockCopiesTheHostTextsCutAndTerminated) {
  SetExperience(1);
  std::vector<BYTE> host(kHostOptionBlockSize, 0);
  PutText(host, 4, u"product");
  // 516 + 256 * 2 = 1028, so these units run right up to the next text with no terminator between
  // them.
  PutText(host, 516, std::u16string(256, u'v'));  // fills its field: cut to 255
  PutText(host, 1028, u"C:\\cache");
  // The last text read below ends at 1028 + 260 * 2 = 1548, so this final byte of the 2068 lies
  // well past it.
  host[2067] = 0x7F;                                // outside the texts: not copied
  ASSERT_EQ(StatReporterEnsure(host.data()), 1);
  BYTE block[kStatProductBlockSize];
  ASSERT_EQ(Control<StandinStatBlockFn>("StandinStatBlock")(block), 1);
  DWORD size = 0;
  std::memcpy(&size, block, 4);
  EXPECT_EQ(size, 2068u);
  EXPECT_EQ(TextAt(block, 4, 256), u"product");
  EXPECT_EQ(TextAt(block, 516, 256), std::u16string(255, u'v'));
  EXPECT_EQ(TextAt(block, 1028, 260), u"C:\\cache");
  EXPECT_EQ(block[2067], 0);
  // Ensured once: later calls only answer.
  EXPECT_EQ(StatReporterEnsure(host.data()), 1);
  EXPECT_EQ(Calls("StatInit"), 1);
}

TEST_F(StatReporterTest, RecordsUpTo519CharactersAndLongOnesCutAt4095) {
  SetExperience(1);
  ASSERT_EQ(StatReporterEnsure(nullptr), 1);
  // 519 units plus a terminator make 520, so the first two lengths sit on either side of that
  // size. Both must come back whole; only the 5000 is shortened.
  const std::u16string small(519, u's');
  const std::u16string large(520, u'l');
  const std::u16string huge(5000, u'h');
  for (const std::u16string* text : {&small, &large, &huge}) EXPECT_EQ(StatReporterSend(u"%s", text->c_str()), 1);
  EXPECT_EQ(Records(), (std::vector<std::u16string>{small, large, std::u16string(4095, u'h')}));
}

TEST_F(StatReporterTest, FailedCreationIsNotRetried) {
  SetExperience(1);
  Control<StandinSetObjectFailureFn>("StandinSetObjectFailure")(&IID_BaseStatReporter, E_OUTOFMEMORY);
  EXPECT_EQ(StatReporterEnsure(nullptr), 0);
  Control<StandinSetObjectFailureFn>("StandinSetObjectFailure")(&IID_BaseStatReporter, S_OK);
  // The cause of the failure is gone, but the first attempt is remembered, so the answer stays 0.
  EXPECT_EQ(StatReporterEnsure(nullptr), 0);
  EXPECT_EQ(StatReporterSend(u"<tp=z>"), 0);
  EXPECT_EQ(Calls("StatInit"), 0);
}

TEST_F(StatReporterTest, SendsFromSeveralThreads) {
  SetExperience(1);
  ASSERT_EQ(StatReporterEnsure(nullptr), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) StatReporterSend(u"<tp=t>%d.%d", t, i);
    });
  for (auto& th : threads) th.join();
  // 4 threads times 50 records. Their order depends on scheduling, so only the count can be
  // checked, and only after the joins.
  EXPECT_EQ(Records().size(), 200u);
}

}  // namespace
}  // namespace pellan3::testing
