// The smart-decision engine's verdict merge: which records take part and win, the naming engine,
// the verdict clearing record, fallback names, the fixed process verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/LocalisedTexts.h"
#include "engines/ItemCategory.h"
#include "engines/VerdictMerge.h"
#include "engines/smart_decision_doubles.h"
#include "report/HostReportTexts.h"
#include "support/item_doubles.h"

namespace pellan3::testing {
namespace {

class MergeTest : public ::testing::Test {
 protected:
  MergeTest() : services(&log), owner(&log) {
    context.owner = &owner;
    context.services = &services;
    context.recordStoreQueryFlag = 1;  // the system-file test has tests of its own
    item.itemType = 2;                 // no per-type naming unless a case asks for it
  }
  CallLog log;
  ScriptedServices services;
  DecisionOwner owner;
  DecisionContext context;
  DecisionItem item;
};

// The fields after records are the values expected on the item after the merge; flags is the sum
// of what the records contributed, not the winner's flags alone.
struct MergeCase {
  const char* name;
  std::vector<RecordFacts> records;
  DWORD flags, threatId, category, level;
  std::u16string threatName, description;
};

class MergeTableTest : public MergeTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTableTest, VerdictFollowsTheRecords) {
  const MergeCase& c = GetParam();
  for (const RecordFacts& record : c.records) item.Add(record);
  MergeResults(&item, context);
  EXPECT_EQ(item.fixFlags, c.flags);
  EXPECT_EQ(item.threatId, c.threatId);
  EXPECT_EQ(GetItemCategory(&item), c.category);
  EXPECT_EQ(item.level, c.level);
  EXPECT_EQ(item.name, c.threatName);
  EXPECT_EQ(item.description, c.description);
}

// Flags are joined over the records that take part, so 0x100 and 0x80 give 0x180. The winner, by
// level and then by larger flags, supplies the rest, except that an empty description does not
// overwrite an earlier one. Engine 12 is apart: at level 10 against 90 it still fixes the name and
// identifier 2012, while category 2 and level 90 come from the winner. Identifier 3009 takes part
// even with no flags and no category, provided its level is above 0.
INSTANTIATE_TEST_SUITE_P(
    Records, MergeTableTest,
    ::testing::Values(
        MergeCase{"FlagsOnlyRecordLeavesClean", {{101, 0x1, 2000, 1, 90, u"Virus.A", u"d"}}, 0, 0, 0, 0, u"", u""},
        MergeCase{"NoCategoryTakesNoPart", {{101, 0x100, 2000, 0, 90, u"Virus.A", u"d"}}, 0, 0, 0, 0, u"", u""},
        MergeCase{"HigherLevelWins",
                  {{101, 0x100, 2000, 1, 50, u"Low", u"low"}, {21, 0x80, 2001, 2, 60, u"High", u"high"}},
                  0x180, 2001, 2, 60, u"High", u"high"},
        MergeCase{"EqualLevelLargerFlagsWin",
                  {{101, 0x100, 2000, 1, 50, u"First", u"a"}, {21, 0x2000, 2001, 2, 50, u"Second", u"b"}},
                  0x2100, 2001, 2, 50, u"Second", u"b"},
        MergeCase{"FullTieKeepsTheFirst",
                  {{101, 0x100, 2000, 1, 50, u"First", u"a"}, {21, 0x100, 2001, 2, 50, u"Second", u"b"}},
                  0x100, 2000, 1, 50, u"First", u"a"},
        MergeCase{"EmptyDescriptionKeepsEarlierOne",
                  {{101, 0x100, 2000, 1, 50, u"First", u"kept"}, {21, 0x100, 2001, 2, 70, u"Second", u""}},
                  0x100, 2001, 2, 70, u"Second", u"kept"},
        MergeCase{"NamingEngineFixesNameAndId",
                  {{12, 0x100, 2012, 1, 10, u"Named", u"named"}, {101, 0x2000, 2000, 2, 90, u"Other", u"other"}},
                  0x2100, 2012, 2, 90, u"Named", u"named"},
        MergeCase{"NamingEngineLaterStillFixesName",
                  {{101, 0x2000, 2000, 2, 90, u"Other", u"other"}, {12, 0x100, 2012, 1, 10, u"Named", u""}},
                  0x2100, 2012, 2, 90, u"Named", u"other"},
        MergeCase{"ClearMarkRecordTakesPartOnLevel", {{21, 0x0, 3009, 0, 40, u"Kept", u"k"}}, 0, 3009, 0, 40, u"Kept", u"k"},
        MergeCase{"LevelZeroFlagsZeroNeverWins", {{21, 0x0, 3009, 5, 0, u"Never", u"n"}}, 0, 0, 0, 0, u"", u""}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// The item starts with an old verdict, and the first record adds a new one; both must be gone
// afterwards. The clearing record has no category and level 0, so its extra flag alone gives it
// effect.
TEST_F(MergeTest, ClearingRecordWipesTheVerdictAndStopsReading) {
  item.name = u"Earlier";
  item.fixFlags = 0x100;
  item.threatId = 2000;
  item.detectedMark = 1;
  SetItemCategory(&item, 1);
  item.Add({101, 0x2000, 2000, 1, 90, u"Virus", u"d"});
  item.Add({21, 0x1, 2001, 0, 0, u"", u"", kExtraClearVerdict});
  EngineResultRecord* later = item.Add({23, 0x100, 3009, 1, 95, u"Later", u"l"});
  // A 3009 record sets the trust mark to 0, as the next test shows, so a mark still at 1 proves
  // that reading stopped earlier.
  item.trustMark = 1;
  const MergeOutcome outcome = MergeResults(&item, context);
  EXPECT_TRUE(outcome.cleared);
  EXPECT_EQ(item.fixFlags, 0u);
  EXPECT_EQ(item.name, u"");
  EXPECT_EQ(GetItemCategory(&item), 0u);
  EXPECT_EQ(item.level, 0u);
  EXPECT_EQ(item.threatId, 0u);
  EXPECT_EQ(item.detectedMark, 0u);
  EXPECT_EQ(item.trustMark, 1u) << "the record after the clearing one is not read";
  (void)later;
}

TEST_F(MergeTest, ClearMarkRecordClearsTheTrustMarkAndKeepsItsIdentifier) {
  item.trustMark = 1;
  // The winning record carries identifier 2000, which would replace this value if the item were
  // not already at 3009.
  item.threatId = 3009;
  item.Add({14, 0x100, 2000, 1, 90, u"Virus", u"d"});
  item.Add({23, 0x2, 3009, 0, 10, u"", u""});
  MergeResults(&item, context);
  EXPECT_EQ(item.trustMark, 0u);
  EXPECT_EQ(item.threatId, 3009u) << "an item already at 3009 keeps it";
  EXPECT_EQ(GetItemCategory(&item), 1u) << "the clear mark was taken away, so the detection stays";
}

TEST_F(MergeTest, FallbackNameReplacesEvenTheNamingEngineOnOrdinaryItems) {
  item.itemType = 1;
  item.Add({12, 0x100, 2012, 1, 50, u"Named", u"named"});
  item.Add({21, 0x100, 2044, 1, 40, u"Fallback", u"fallback", kExtraFallbackName});
  MergeResults(&item, context);
  // The naming engine came first, so the fallback was never taken; the name stays.
  EXPECT_EQ(item.name, u"Named");

  // With the order reversed the fallback is taken first. It loses on level, 40 against 50, and
  // engine 12 follows it, yet its name and description are the ones that stay.
  DecisionItem second;
  second.itemType = 1;
  second.Add({21, 0x100, 2044, 1, 40, u"Fallback", u"fb", kExtraFallbackName});
  second.Add({12, 0x100, 2012, 1, 50, u"Named", u"named"});
  MergeResults(&second, context);
  EXPECT_EQ(second.name, u"Fallback");
  EXPECT_EQ(second.description, u"fb");
}

// Item type 2 is what this case rests on: the fallback record still takes part in the merge, but
// its name is not used.
TEST_F(MergeTest, StartupEntriesIgnoreFallbackNames) {
  item.itemType = 2;
  item.Add({21, 0x100, 2000, 1, 50, u"Winner", u"w"});
  item.Add({101, 0x100, 2044, 1, 40, u"Fallback", u"fb", kExtraFallbackName});
  MergeResults(&item, context);
  EXPECT_EQ(item.name, u"Winner");
}

TEST_F(MergeTest, LocalListQuarantineIsSkippedOnMarkedFiles) {
  DecisionFileInfo info;
  info.markA = 1;
  item.fileInfo = &info;
  item.Add({100, 0x100, 2100, 1, 90, u"Listed", u""});
  MergeResults(&item, context);
  EXPECT_EQ(GetItemCategory(&item), 0u);
  // The item holds a pointer to info and still has its record, so merging again is enough to see
  // the effect of the second mark.
  info.markB = 1;  // both marks: taken
  MergeResults(&item, context);
  EXPECT_EQ(GetItemCategory(&item), 1u);
  EXPECT_EQ(item.name, u"Listed");
}

// The flag 0x2000 is the same in each pass, so the engine alone decides. Engines 2 and 11 may
// carry the flag without counting as a request for repair.
TEST_F(MergeTest, RepairAskedOnlyByTheEnginesThatRepairInPlace) {
  struct Case {
    DWORD engineId;
    bool asked;
  };
  for (const Case& c : {Case{14, true}, Case{100, true}, Case{101, true}, Case{15, true}, Case{21, true},
                        Case{23, true}, Case{2, false}, Case{11, false}}) {
    DecisionItem one;
    one.itemType = 2;
    one.Add({c.engineId, 0x2000, 2000, 1, 50, u"x", u""});
    EXPECT_EQ(MergeResults(&one, context).repairAsked, c.asked) << c.engineId;
  }
}

class ProcessVerdictTest : public MergeTest {
 protected:
  ProcessVerdictTest() {
    item.itemType = kItemTypeProcess;
    item.enumItem = &process;
    process.itemType = kItemTypeProcess;
    // The lambda reads the fixture's members when it is called, not when it is made, so a test can
    // change description, afterRestart or rescueKit after construction.
    process.property = [this](DWORD id, VARIANT* value) -> HRESULT {
      switch (id) {
        case 1200: value->vt = VT_UINT; value->uintVal = 4242; return S_OK;
        case 1201:
          if (!description) return E_NOTIMPL;
          value->vt = VT_BSTR;
          // By COM convention the BSTR belongs to whoever receives the VARIANT, so a new one is
          // allocated for each call.
          value->bstrVal = SysAllocString(description->c_str());
          return S_OK;
        // VARIANT_TRUE is -1, not 1, so the C++ bool is translated rather than assigned.
        case 1203: value->vt = VT_BOOL; value->boolVal = afterRestart ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
        case 1204: value->vt = VT_BOOL; value->boolVal = rescueKit ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
        default: return E_NOTIMPL;
      }
    };
  }
  FakeEnumItem process;
  std::optional<std::u16string> description = u"injected";
  bool afterRestart = false, rescueKit = false;
};

// The engine record has flag 0x1 alone and takes no part, so its name and level 90 leave no trace.
// With both restart and rescue off, the flags stay at 0x200.
TEST_F(ProcessVerdictTest, FixedVerdictWithTheProcessId) {
  // A record that takes no part leaves the category texts to the process verdict.
  item.Add({21, 0x1, 2000, 1, 90, u"Engine", u"e"});
  MergeResults(&item, context);
  EXPECT_EQ(item.fixFlags, 0x200u);
  EXPECT_EQ(item.name, LangTextInfectedProcess + u" (" + LangTextProcessId + u": 4242)");
  EXPECT_EQ(item.description, u"injected");
  EXPECT_EQ(GetItemCategory(&item), 2u);
  EXPECT_EQ(item.level, 80u);
  EXPECT_EQ(item.threatId, kThreatIdProcess);
  EXPECT_EQ(item.note1, LangTextDangerousProcess);
  EXPECT_EQ(item.note2, LangTextInjectedProcess);
}

// The flags replace one another: 0x200 gives way to 0x4000, and that to 0x800 although
// afterRestart is still true. Joined, they would be 0x4A00.
TEST_F(ProcessVerdictTest, LastApplyingFlagStays) {
  afterRestart = true;
  ApplyProcessVerdict(&item);
  EXPECT_EQ(item.fixFlags, 0x4000u);
  rescueKit = true;
  ApplyProcessVerdict(&item);
  EXPECT_EQ(item.fixFlags, 0x800u);
}

// With the description gone, property 1201 answers E_NOTIMPL. The flags and the name are still
// written, but the category and level are 0 and the earlier identifier is not replaced.
TEST_F(ProcessVerdictTest, WithoutDescriptionTheItemEndsClean) {
  description.reset();
  item.threatId = 3009;
  ApplyProcessVerdict(&item);
  EXPECT_EQ(item.fixFlags, 0x200u);
  EXPECT_FALSE(item.name.empty());
  EXPECT_EQ(GetItemCategory(&item), 0u);
  EXPECT_EQ(item.level, 0u);
  EXPECT_EQ(item.threatId, 3009u);
}

// The item stores no number for the category: GetItemCategory works it back from the text in
// threatClass. Category 0 is stored as null, and a null item also reads as 0.
TEST_F(MergeTest, CategoryIsKeptAsTheDisplayText) {
  SetItemCategory(&item, 4);
  EXPECT_EQ(item.threatClass, CategoryDisplayText(4));
  EXPECT_EQ(GetItemCategory(&item), 4u);
  SetItemCategory(&item, 0);
  EXPECT_EQ(item.threatClass, nullptr);
  EXPECT_EQ(GetItemCategory(nullptr), 0u);
}

}  // namespace
}  // namespace pellan3::testing
