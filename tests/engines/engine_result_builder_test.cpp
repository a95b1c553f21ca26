// The result-record builder: a zeroed record with its native size and the engine id, texts owned
// by the builder, handed to the item as a copy.
#include "engines/EngineResultBuilder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engines/recording_item.h"
#include "pellan3/EngineBase.h"

namespace pellan3::testing {
namespace {

TEST(EngineResultBuilderTest, StartsZeroedWithItsSizeAndEngineId) {
  EngineResultBuilder builder(kEngineIdRho);
  const EngineResultRecord& r = builder.Record();
  EXPECT_EQ(r.size, sizeof(EngineResultRecord));
  EXPECT_EQ(r.engineId, kEngineIdRho);
  EngineResultRecord zero{};
  zero.size = r.size;
  zero.engineId = r.engineId;
  EXPECT_EQ(std::memcmp(&r, &zero, sizeof(r)), 0);
}

TEST(EngineResultBuilderTest, HandsTheItemACopyWithItsTexts) {
  RecordingItem item;
  {
    EngineResultBuilder builder(kEngineIdCloudApk);
    EngineResultRecord& r = builder.Record();
    r.flags = 0x1;
    r.threatId = 2052;
    r.threatKind = 1;
    r.level = 100;
    r.count = 1;
    r.extraFlags = 0x4;
    ASSERT_TRUE(builder.SetThreatName(u"first"));
    ASSERT_TRUE(builder.SetThreatName(u"Trojan.Apk"));  // replaces (and frees) the first
    ASSERT_TRUE(builder.SetDescription(u"desc"));
    ASSERT_TRUE(builder.SetText(nullptr));
    ASSERT_EQ(builder.SubmitTo(&item), S_OK);
    // The builder keeps its record and can hand it again after a change.
    ASSERT_TRUE(builder.SetDescription(nullptr));
    ASSERT_EQ(builder.SubmitTo(&item), S_OK);
  }
  ASSERT_EQ(item.results.size(), 2u);
  const StoredResult& first = item.results[0];
  EXPECT_EQ(first.numbers.size, sizeof(EngineResultRecord));
  EXPECT_EQ(first.numbers.engineId, kEngineIdCloudApk);
  EXPECT_EQ(first.numbers.flags, 0x1u);
  EXPECT_EQ(first.numbers.threatId, 2052u);
  EXPECT_EQ(first.numbers.threatKind, 1u);
  EXPECT_EQ(first.numbers.level, 100u);
  EXPECT_EQ(first.numbers.count, 1u);
  EXPECT_EQ(first.numbers.extraFlags, 0x4u);
  EXPECT_EQ(first.numbers.value, 0u);
  EXPECT_EQ(first.numbers.repairResult, 0u);
  EXPECT_EQ(first.threatName, u"Trojan.Apk");
  EXPECT_EQ(first.description, u"desc");
  EXPECT_FALSE(first.text.has_value());
  EXPECT_FALSE(item.results[1].description.has_value());
  EXPECT_EQ(item.results[1].threatName, u"Trojan.Apk");
}

TEST(EngineResultBuilderTest, SubmitAnswersTheItemsResult) {
  EngineResultBuilder builder(kEngineIdSmartDecision);
  EXPECT_EQ(builder.SubmitTo(nullptr), E_INVALIDARG);
  RecordingItem item;
  item.answer = E_OUTOFMEMORY;
  EXPECT_EQ(builder.SubmitTo(&item), E_OUTOFMEMORY);
}

}  // namespace
}  // namespace pellan3::testing

namespace pellan3 {
namespace {

TEST(CappedAnswerTextTest, KeepsShortTextsAndCutsLongOnesWithoutSplittingAPair) {
  const std::u16string fits(512, u'a');
  EXPECT_EQ(CappedAnswerText(fits), fits);
  EXPECT_EQ(CappedAnswerText(std::u16string(5 * 1024 * 1024, u'b')), std::u16string(512, u'b'));
  // A pair whose first half is unit 512: the whole pair goes.
  std::u16string pair(511, u'c');
  pair += u"\U0001F600tail";
  EXPECT_EQ(CappedAnswerText(pair), std::u16string(511, u'c'));
  EXPECT_EQ(CappedAnswerText(u""), u"");
}

}  // namespace
}  // namespace pellan3
