// The network-check decision kept in the registry, on an injected clock: the interval in days, the
// percentage of due checks that run, the time stamp written, and "netconf.dat" that tunes it.
#include <optional>
#include <string>
#include <vector>

#include "config/network_test_support.h"
#include "core/SelfModule.h"
#include "winsim/format.h"
#include "winsim/profile.h"
#include "winsim/time.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

constexpr LONGLONG kDay = 864'000'000'000LL;  // 100-ns units

std::u16string Stamp(const SYSTEMTIME& t) {
  return winsim::FormatW(u"%d-%d-%d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// The local time `days` days before now (negative: after now; fractions allowed).
SYSTEMTIME LocalDaysAgo(double days) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  FILETIME time{};
  EXPECT_TRUE(SystemTimeToFileTime(&now, &time));
  ULONGLONG value = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  value -= static_cast<LONGLONG>(days * static_cast<double>(kDay));
  time.dwLowDateTime = static_cast<DWORD>(value);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  SYSTEMTIME then{};
  EXPECT_TRUE(FileTimeToSystemTime(&time, &then));
  return then;
}

class NetCheckTest : public NetworkConfigTest {
 protected:
  void SetUp() override {
    NetworkConfigTest::SetUp();
    // The clock starts at 2024-03-10 12:00:00 UTC and runs on from there.
    SYSTEMTIME utc{2024, 3, 0, 10, 12, 0, 0, 0};
    FILETIME now{};
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &now));
    winsim::test::SetSystemTime(now);
    config_.uatd = 3;
    config_.Umxr = 300;
    config_.Urat = 100;
  }
  // The stamp texts that count as "now" around a call made between the two readings.
  static bool IsStampOfNow(const std::optional<std::u16string>& stamp, const std::u16string& before) {
    SYSTEMTIME after{};
    GetLocalTime(&after);
    return stamp.has_value() && (*stamp == before || *stamp == Stamp(after));
  }
  static std::u16string NowStamp() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return Stamp(now);
  }

  CBlackWhiteRuleTypes config_;
};

struct NetCheckCase {
  const char* name;
  int uatd;
  int umxr;
  int urat;
  std::optional<DWORD> netCheck;  // nullopt: value missing
  std::optional<double> daysAgo;  // a stamp this many days old, unless `rawStamp` is set
  const char16_t* rawStamp;       // nullptr: use daysAgo (neither: no stamp)
  int expected;
  bool stamped;  // the stamp now holds the current time; otherwise it is as before
};

const NetCheckCase kNetCheckCases[] = {
    {"WithinInterval", 3, 300, 100, 1, 2.0, nullptr, 0, false},
    {"IntervalPassedAlwaysRuns", 3, 300, 100, 1, 4.0, nullptr, 1, true},
    {"IntervalPassedNeverRuns", 3, 300, 0, 1, 4.0, nullptr, 0, true},
    {"ExactlyTheIntervalIsDue", 3, 300, 100, 1, 3.0, nullptr, 1, true},
    {"NegativeRateKeepsDue", 3, 300, -5, 1, 4.0, nullptr, 1, true},
    {"NoStampYetIsDue", 3, 300, 100, 1, std::nullopt, nullptr, 1, true},
    {"UnparsableStampRestartsInterval", 3, 300, 100, 1, std::nullopt, u"last tuesday", 0, true},
    {"ThreeFieldStampIsUnparsable", 3, 300, 100, 1, std::nullopt, u"2024-3-1", 0, true},
    {"ZeroMonthIsUnparsable", 3, 300, 100, 1, std::nullopt, u"2024-0-1 10:00:00", 0, true},
    {"FutureStampRestartsInterval", 3, 300, 100, 1, -5.0, nullptr, 0, true},
    // Less than a day ahead truncates to 0 days: inside the interval.
    {"StampHoursAheadIsWithinInterval", 3, 300, 100, 1, -0.25, nullptr, 0, false},
    {"NetCheckMissing", 3, 300, 100, std::nullopt, 4.0, nullptr, 0, false},
    {"NetCheckZero", 3, 300, 100, 0, 4.0, nullptr, 0, false},
    {"NoIntervalConfigured", 0, 300, 100, 1, 4.0, nullptr, 0, false},
    {"UploadsDisabled", 3, 0, 100, 1, 4.0, nullptr, 0, false},
};

class NetCheckCases : public NetCheckTest, public ::testing::WithParamInterface<NetCheckCase> {};

TEST_P(NetCheckCases, AnswerAndStamp) {
  const NetCheckCase& c = GetParam();
  config_.uatd = c.uatd;
  config_.Umxr = c.umxr;
  config_.Urat = c.urat;
  if (c.netCheck) SetScanDword(u"netCheck", *c.netCheck);
  std::optional<std::u16string> before;
  if (c.rawStamp != nullptr) {
    before = c.rawStamp;
  } else if (c.daysAgo) {
    before = Stamp(LocalDaysAgo(*c.daysAgo));
  }
  if (before) SetScanText(u"uatt", *before);

  const std::u16string nowText = NowStamp();
  EXPECT_EQ(config_.UpdateNetCheck(), c.expected);
  std::optional<std::u16string> after = ScanText(u"uatt");
  if (c.stamped) {
    EXPECT_TRUE(IsStampOfNow(after, nowText)) << winsim::Utf16ToUtf8(after.value_or(u"<missing>"));
  } else {
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NetCheckCases, ::testing::ValuesIn(kNetCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetCheckTest, StampIsWrittenWithoutTerminator) {
  SetScanDword(u"netCheck", 1);
  ASSERT_EQ(config_.UpdateNetCheck(), 1);
  DWORD size = 0;
  DWORD type = 0;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kScanRegistryKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExW(key, u"uatt", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, ScanText(u"uatt")->size() * sizeof(char16_t));
}

TEST_F(NetCheckTest, SecondCallRightAfterARunIsWithinTheInterval) {
  SetScanDword(u"netCheck", 1);
  EXPECT_EQ(config_.UpdateNetCheck(), 1);
  EXPECT_EQ(config_.UpdateNetCheck(), 0);
}

TEST_F(NetCheckTest, RateIsAPercentageOfDueChecks) {
  SetScanDword(u"netCheck", 1);
  config_.Urat = 50;
  int runs = 0;
  for (int i = 0; i < 200; ++i) {
    winsim::test::SetTickCount(1000 + static_cast<ULONGLONG>(i) * 7919);
    SetScanText(u"uatt", Stamp(LocalDaysAgo(10)));
    runs += config_.UpdateNetCheck();
  }
  EXPECT_GT(runs, 60);
  EXPECT_LT(runs, 140);
}

// "netconf.dat" beside the library tunes the check and the upload type lists; without the file
// every value keeps its default.
TEST_F(NetworkConfigTest, NetConfValuesAndTypeLists) {
  using Texts = std::vector<std::u16string>;
  struct Expected {
    int uatd, urat, umxr, euatflg, ecatflg;
    Texts uatTypes, catTypes;
  };
  const Expected defaults{0, 0, 300, 0, 0, {}, {}};
  const Expected written{7, 25, 40, 3, -2, {u"1", u"3_5", u"9"}, {u"2", u"4"}};
  const std::u16string path = SelfModuleRelativePath(u"..\\netconf.dat");
  ASSERT_FALSE(path.empty());
  for (const Expected* expected : {&defaults, &written}) {
    if (expected == &written) {
      const std::vector<std::pair<const char16_t*, const char16_t*>> values = {
          {u"uatd", u"7"},     {u"Urat", u"25"},     {u"Umxr", u"40"},         {u"Uattyps1", u"1, 3_5,"},
          {u"Uattyps2", u"9"}, {u"cattype", u"2,4"}, {u"euatflg", u"3 flags"}, {u"ecatflg", u"-2"},
      };
      for (const auto& [key, value] : values) ASSERT_TRUE(WritePrivateProfileStringW(u"MAIN", key, value, path.c_str()));
    }
    SCOPED_TRACE(expected == &written ? "written" : "defaults");
    CBlackWhiteRuleTypes config;
    EXPECT_EQ(config.LoadNetConf(), 1);
    EXPECT_EQ(config.uatd, expected->uatd);
    EXPECT_EQ(config.Urat, expected->urat);
    EXPECT_EQ(config.Umxr, expected->umxr);
    EXPECT_EQ(config.euatflg, expected->euatflg);
    EXPECT_EQ(config.ecatflg, expected->ecatflg);
    EXPECT_EQ(config.uatTypes, expected->uatTypes);
    EXPECT_EQ(config.catTypes, expected->catTypes);
  }
}

}  // namespace
}  // namespace pellan3::testing
