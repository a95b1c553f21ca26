// Non-PE pass rules: the rules read from the settings and the matcher over typed-source items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "support/item_doubles.h"
#include "settings_test_support.h"

namespace pellan3::testing {
namespace {

// A typed-source item with a distinct value for every property.
void FillSource(FakeAutorunItem* source) {
  source->keyPath = u"Software\\Run";
  source->valueName = u"Updater";
  // The extension here is upper case while the one in filePath is lower case, so the property 8
  // cases can tell that the extension is taken from filePath: ".js" matches exactly and ".JS" does
  // not.
  source->valueData = u"wscript.exe C:\\x\\Run.JS";
  source->name = u"Entry Name";
  source->filePath = u"C:\\x\\Run.js";
  source->position = 138;
  // The matcher compares this as unsigned decimal text, "2147483650"; read as a signed 32-bit
  // number it would give -2147483646 and the property 7 case would fail.
  source->rootKey = 0x80000002;
}

// Conditions are written in the order comparison, property, value, so {1, 8, u".js"} is comparison
// 1 on property 8. The case table below lists the property first.
NonPePassRule Rule(DWORD back, std::vector<NonPePassCondition> conditions) {
  return NonPePassRule{back, std::move(conditions)};
}

TEST(CheckPassNoPETest, ConditionsByPropertyAndComparison) {
  struct Case {
    BYTE pos;
    BYTE cmp;
    const char16_t* value;
    int expected;
  } const cases[] = {
      {1, 0, u"Software\\Run", 1},        {1, 0, u"software\\run", 0},     {1, 1, u"software\\run", 1},
      {2, 2, u"date", 1},                 {2, 2, u"DATE", 0},              {2, 3, u"DATE", 1},
      {3, 3, u"run.js", 1},               {4, 0, u"Entry Name", 1},        {5, 0, u"C:\\x\\Run.js", 1},
      {6, 0, u"138", 1},                  {6, 0, u"0138", 0},              {7, 0, u"2147483650", 1},
      {8, 1, u".JS", 1},                  {8, 0, u".JS", 0},               {8, 0, u".js", 1},
      {9, 0, u"", 0},                     {0, 0, u"", 0},                  {1, 4, u"Software\\Run", 0},
      {5, 2, u"", 1},  // every text contains the empty text
  };
  FakeAutorunItem source;
  FillSource(&source);
  const CCheckPassNoPE checker;
  for (const Case& c : cases) {
    // The start value of 99 makes a missing write visible: when no rule matches, Check must still
    // set the result to 0.
    DWORD back = 99;
    const std::vector<NonPePassRule> rules = {Rule(7, {{c.cmp, c.pos, c.value}})};
    EXPECT_EQ(checker.Check(&source, rules, &back), c.expected) << int(c.pos) << "/" << int(c.cmp);
    EXPECT_EQ(back, c.expected ? 7u : 0u);
  }
}

TEST(CheckPassNoPETest, NullTextsCountAsEmptyAndTheFirstMatchingRuleWins) {
  FakeAutorunItem source;  // every text null
  const CCheckPassNoPE checker;
  DWORD back = 99;
  // Rule 1 fails because a null name counts as empty and differs from "x". Rules 2 and 3 would
  // both match, so a result of 2 shows that the search stops at the first match in list order.
  EXPECT_EQ(checker.Check(&source, {Rule(1, {{0, 4, u"x"}}), Rule(2, {{0, 4, u""}, {0, 8, u""}}), Rule(3, {{0, 1, u""}})},
                          &back),
            1);
  EXPECT_EQ(back, 2u);
  // A rule holds only when all its conditions do.
  FillSource(&source);
  // The extension condition holds, but the position is 138 and not 137, so the rule as a whole
  // fails.
  EXPECT_EQ(checker.Check(&source, {Rule(4, {{1, 8, u".js"}, {0, 6, u"137"}})}, &back), 0);
  EXPECT_EQ(back, 0u);
  EXPECT_EQ(checker.Check(&source, {}, &back), 0);
  back = 5;
  // Comparison 2 with an empty value matches even an empty text, so only the null item can cause
  // the 0 here. The early return also leaves the result alone, unlike the no-match path, which
  // clears it.
  EXPECT_EQ(checker.Check(nullptr, {Rule(1, {{2, 5, u""}})}, &back), 0);
  EXPECT_EQ(back, 5u);  // untouched for a null item
}

class NonPePassTest : public SettingsTest {};

TEST_F(NonPePassTest, RulesAreReadInFileOrder) {
  WriteOwnSettings(
      "<adnofile2>"
      "<cdi><back>11</back><item pos=\"8\" cmp=\"1\">.JS</item><item pos=\"261\" cmp=\"259\">Run</item></cdi>"
      "<cdi><back>12</back></cdi>"
      "<cdi><item pos=\"5\" cmp=\"3\" exp=\"1\">%windir%\\Temp\\A.js</item>"
      "<item pos=\"5\" cmp=\"0\" exp=\"0\">%windir%\\x</item><item exp=\"1\"></item></cdi>"
      "</adnofile2>");
  const std::vector<NonPePassRule>& rules = Settings().nonPePassRules;
  ASSERT_EQ(rules.size(), 2u);  // the rule without conditions is dropped
  EXPECT_EQ(rules[0].back, 11u);
  ASSERT_EQ(rules[0].conditions.size(), 2u);
  EXPECT_EQ(rules[0].conditions[0].pos, 8);
  EXPECT_EQ(rules[0].conditions[0].cmp, 1);
  EXPECT_EQ(rules[0].conditions[0].value, u".JS");
  EXPECT_EQ(rules[0].conditions[1].pos, 5);  // the low byte of 261
  EXPECT_EQ(rules[0].conditions[1].cmp, 3);  // the low byte of 259
  // The second kept rule has no "back" element, which reads as 0. It still counts as a rule
  // because it has conditions.
  EXPECT_EQ(rules[1].back, 0u);
  ASSERT_EQ(rules[1].conditions.size(), 3u);
  // This expansion resolves %windir% and keeps the case, whereas ExpandPathVariables lower-cases
  // its text and leaves %windir% in place.
  EXPECT_EQ(rules[1].conditions[0].value, u"C:\\Windows\\Temp\\A.js");  // expanded, case kept
  EXPECT_EQ(rules[1].conditions[1].value, u"%windir%\\x");
  // An item with neither text nor attributes is kept as a condition on property 0. The matcher
  // test above shows that property 0 fails even against an empty value, so this condition keeps
  // its whole rule from matching.
  EXPECT_EQ(rules[1].conditions[2].value, u"");
  EXPECT_EQ(rules[1].conditions[2].pos, 0);
}

TEST_F(NonPePassTest, OnlyItemsOfTheTwoThreatsWithATypedSourceAreTested) {
  WriteOwnSettings("<adnofile2><cdi><back>42</back><item pos=\"8\" cmp=\"1\">.JS</item></cdi></adnofile2>");
  struct Case {
    const char* name;
    DWORD threat;
    bool typedSource;
    int expected;
  } const cases[] = {
      {"threat 2016", 2016, true, 1},
      {"threat 2057", 2057, true, 1},
      {"threat 2017", 2017, true, 0},
      {"no typed source", 2016, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAutorunItem source;
    FillSource(&source);
    FakeEnumItem enumItem;
    enumItem.itemType = 1;
    if (c.typedSource) enumItem.source = &source;
    FakeScanItem item;
    item.itemType = 1;
    item.threatId = c.threat;
    item.enumItem = &enumItem;
    DWORD back = 99;
    EXPECT_EQ(Settings().CheckPassNoPE(&item, &back), c.expected);
    if (c.expected) {
      EXPECT_EQ(back, 42u);
    }
    // The source must end with the single reference it started with, on the matching and the
    // non-matching paths alike, so a reference taken during the check has to be released.
    EXPECT_EQ(source.References(), 1u);
  }
  DWORD back = 0;
  EXPECT_EQ(Settings().CheckPassNoPE(nullptr, &back), 0);
  FakeScanItem orphan;
  // The threat is one of the two tested ones, so the 0 comes from the absent enumeration item.
  orphan.threatId = 2016;
  EXPECT_EQ(Settings().CheckPassNoPE(&orphan, &back), 0);
}

}  // namespace
}  // namespace pellan3::testing
