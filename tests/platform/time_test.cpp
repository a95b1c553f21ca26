/*
 * Checks the simulated Windows clocks: tick counts, performance counter, system clock, SYSTEMTIME
 * and FILETIME conversion, multimedia timer periods and time zones. The tests set or advance a
 * clock through winsim::test, then read it back through the Windows calls. Readings of a running
 * clock are compared with a tolerance, while pure conversions are compared exactly. Clocks resets
 * the clock after each test, and ChinaMachine builds on it with a time zone setting.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/thread.h"
#include "winsim/time.h"
#include "winsim/timectl.h"

namespace {

// Leaves wDayOfWeek at 0, so a caller that needs it sets it afterwards, as the daylight rules
// below do.
SYSTEMTIME Make(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME t{};
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

// wDayOfWeek is left out because Make does not fill it in, while FileTimeToSystemTime works it out
// from the date.
bool SameMoment(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

class Clocks : public pellan3::testing::MachineTest {
 protected:
  // Undoes whatever the test set or advanced, so the next test does not start from a shifted
  // clock.
  void TearDown() override {
    winsim::test::ResetClock();
    MachineTest::TearDown();
  }
};

TEST_F(Clocks, TickCountWrapsAfter32Bits) {
  winsim::test::SetTickCount(0xFFFFFF00u);
  const DWORD before = GetTickCount();
  EXPECT_GE(before, 0xFFFFFF00u);
  // The slack of 200 ms is less than the 0x100 (256) ms left before the count wraps.
  EXPECT_LT(before - 0xFFFFFF00u, 200u);
  // 0xFFFFFF00 + 0x200 is 0x100000100, whose low 32 bits are 0x100.
  winsim::test::AdvanceTickCount(0x200);
  const DWORD after = GetTickCount();
  EXPECT_LT(after, 0x300u);  // wrapped past zero
  EXPECT_GE(after, 0x100u);
  EXPECT_GE(GetTickCount64(), 0x100000100ull);  // the 64-bit count does not wrap
  // The count runs on in real time between the two reads: the low half of the 64-bit count, read
  // first, is at most a few milliseconds behind the 32-bit one.
  const DWORD low = static_cast<DWORD>(GetTickCount64());
  // The unsigned difference stays small only if low is the older reading; the other way round, one
  // millisecond would become a number near 2^32.
  EXPECT_LE(GetTickCount() - low, 50u);
  const DWORD multimedia = timeGetTime();  // the same clock
  EXPECT_LE(GetTickCount() - multimedia, 50u);
}

TEST_F(Clocks, TickCountRunsOnInRealTime) {
  winsim::test::SetTickCount(1000);
  const ULONGLONG start = GetTickCount64();
  Sleep(40);
  const ULONGLONG elapsed = GetTickCount64() - start;
  EXPECT_GE(elapsed, 35u);
  EXPECT_LT(elapsed, 2000u);
  LARGE_INTEGER f, a, b;
  EXPECT_TRUE(QueryPerformanceFrequency(&f));
  // At 10,000,000 counts a second one count is 100 ns, so the limit on b - a below is one second.
  // The advance of 1,000,000 ms would exceed it a thousandfold.
  EXPECT_EQ(f.QuadPart, 10000000);
  QueryPerformanceCounter(&a);
  winsim::test::AdvanceTickCount(1000000);  // the performance counter does not move with it
  QueryPerformanceCounter(&b);
  EXPECT_GE(b.QuadPart, a.QuadPart);
  EXPECT_LT(b.QuadPart - a.QuadPart, 10000000);
}

TEST_F(Clocks, SystemClockCanBeSetAndRunsOn) {
  FILETIME set{};
  const SYSTEMTIME when = Make(2021, 3, 4, 5, 6, 7, 89);
  ASSERT_TRUE(SystemTimeToFileTime(&when, &set));
  winsim::test::SetSystemTime(set);
  SYSTEMTIME now{};
  GetSystemTime(&now);
  EXPECT_EQ(now.wYear, 2021);
  EXPECT_EQ(now.wMonth, 3);
  EXPECT_EQ(now.wDay, 4);
  EXPECT_EQ(now.wDayOfWeek, 4);  // a Thursday
  // Seconds are not compared because the clock runs on; from 5:06:07.089 the minute holds for
  // almost 53 seconds.
  EXPECT_EQ(now.wHour, 5);
  EXPECT_EQ(now.wMinute, 6);
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  // In units of 100 ns. A clock behind the set time would wrap this unsigned difference to a huge
  // value and fail too.
  const ULONGLONG delta = winsim::FileTimeToU64(ft) - winsim::FileTimeToU64(set);
  EXPECT_LT(delta, 10000000ull);  // less than a second later
  winsim::test::ResetClock();
  GetSystemTime(&now);
  EXPECT_GE(now.wYear, 2024);
}

TEST_F(Clocks, FileTimeAndSystemTimeTable) {
  struct Case {
    SYSTEMTIME time;
    // Units of 100 ns since the start of 1601: the first row is 0, and 1970 is 11,644,473,600
    // seconds times 10,000,000.
    ULONGLONG fileTime;
    WORD dayOfWeek;
  } cases[] = {
      {Make(1601, 1, 1), 0, 1},
      {Make(1970, 1, 1), 116444736000000000ull, 4},
      {Make(2000, 2, 29, 12, 30, 15, 250), 125963010152500000ull, 2},
      {Make(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ull, 2},
  };
  for (const auto& c : cases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft));
    EXPECT_EQ(winsim::FileTimeToU64(ft), c.fileTime);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_TRUE(SameMoment(back, c.time));
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
  }
  // Each entry breaks one rule: 29 February outside a leap year, month 13, hour 24, a year before
  // 1601, 31 April, minute 60, millisecond 1000.
  const SYSTEMTIME invalid[] = {Make(2001, 2, 29), Make(2000, 13, 1), Make(2000, 1, 1, 24), Make(1600, 12, 31),
                                Make(2000, 4, 31), Make(2000, 1, 1, 0, 60), Make(2000, 1, 1, 0, 0, 0, 1000)};
  for (const auto& t : invalid) {
    FILETIME ft{};
    // Cleared on each round, so the code left by the previous entry cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&t, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The top bit makes this negative as a signed 64-bit number, and such times are refused.
  const FILETIME tooLarge = winsim::U64ToFileTime(0x8000000000000000ull);
  SYSTEMTIME out{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  FILETIME a = winsim::U64ToFileTime(5), b = winsim::U64ToFileTime(7);
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

TEST_F(Clocks, TimerPeriodsAreRecorded) {
  EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  // Requests for the same period are counted, not merged, so each needs its own timeEndPeriod.
  EXPECT_EQ(winsim::test::TimerPeriodRequests(), 2u);
  // Only a period that was begun can be ended. The refusal leaves the count at 2, and the matching
  // end then brings it to 1.
  EXPECT_EQ(timeEndPeriod(5), static_cast<MMRESULT>(TIMERR_NOCANDO));
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(winsim::test::TimerPeriodRequests(), 1u);
  EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

class ChinaMachine : public Clocks {
 protected:
  // The bias is the number of minutes added to local time to get UTC, so -480 puts local time
  // eight hours ahead.
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"machine", "timezone.bias", "-480"}};
  }
};

TEST_F(ChinaMachine, LocalTimeIsUtcMinusTheBias) {
  FILETIME noon{};
  const SYSTEMTIME utcNoon = Make(2022, 6, 30, 20, 0);
  SystemTimeToFileTime(&utcNoon, &noon);
  winsim::test::SetSystemTime(noon);
  SYSTEMTIME local{};
  GetLocalTime(&local);
  EXPECT_EQ(local.wYear, 2022);
  EXPECT_EQ(local.wMonth, 7);
  EXPECT_EQ(local.wDay, 1);  // eight hours later: the next day
  EXPECT_EQ(local.wHour, 4);

  FILETIME localFt{}, back{};
  EXPECT_TRUE(FileTimeToLocalFileTime(&noon, &localFt));
  EXPECT_EQ(winsim::FileTimeToU64(localFt) - winsim::FileTimeToU64(noon), 8ull * 36000000000ull);
  EXPECT_TRUE(LocalFileTimeToFileTime(&localFt, &back));
  EXPECT_EQ(winsim::FileTimeToU64(back), winsim::FileTimeToU64(noon));
  // Less eight hours, local time 0 would need a negative FILETIME.
  const FILETIME zero = winsim::U64ToFileTime(0);
  SetLastError(0);
  EXPECT_FALSE(LocalFileTimeToFileTime(&zero, &back));  // before 1601
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SYSTEMTIME converted{};
  // A null zone stands for the machine's own zone.
  EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utcNoon, &converted));
  EXPECT_EQ(converted.wHour, 4);
  EXPECT_EQ(converted.wDay, 1);
  SYSTEMTIME roundTrip{};
  EXPECT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &converted, &roundTrip));
  EXPECT_TRUE(SameMoment(roundTrip, utcNoon));

  TIME_ZONE_INFORMATION zone{};
  // This is the answer for a zone without daylight time, not a failure.
  EXPECT_EQ(GetTimeZoneInformation(&zone), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
  EXPECT_EQ(zone.Bias, -480);
  EXPECT_EQ(std::u16string(zone.StandardName), u"China Standard Time");
}

TEST_F(Clocks, DaylightRulesOfAGivenZone) {
  // Eastern time: UTC-5, daylight from the second Sunday of March 2:00 to the first Sunday of
  // November 2:00.
  TIME_ZONE_INFORMATION eastern{};
  eastern.Bias = 300;
  eastern.DaylightBias = -60;
  // Year 0 makes the date a yearly rule: day 2 is the second wDayOfWeek of the month, and the last
  // 2 is the hour.
  eastern.DaylightDate = Make(0, 3, 2, 2);
  eastern.DaylightDate.wDayOfWeek = 0;
  eastern.StandardDate = Make(0, 11, 1, 2);
  eastern.StandardDate.wDayOfWeek = 0;
  struct Case {
    SYSTEMTIME utc;
    WORD hour;
  } cases[] = {
      {Make(2021, 1, 15, 12), 7},
      {Make(2021, 7, 1, 12), 8},
      {Make(2021, 3, 14, 6, 59), 1},  // 1:59 standard, just before the switch
      {Make(2021, 3, 14, 7, 0), 3},   // 3:00 daylight
      {Make(2021, 11, 7, 5, 59), 1},  // 1:59 daylight
      {Make(2021, 11, 7, 6, 0), 1},   // 1:00 standard again
  };
  // Daylight time is 300 - 60 = 240 minutes behind UTC. In November, 5:59 UTC less four hours is
  // 1:59 and 6:00 less five is 1:00, so hour 1 comes twice.
  for (const auto& c : cases) {
    SYSTEMTIME local{};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&eastern, &c.utc, &local));
    EXPECT_EQ(local.wHour, c.hour) << c.utc.wMonth << "/" << c.utc.wDay << " " << c.utc.wHour;
  }
  SYSTEMTIME local{};
  const SYSTEMTIME bad = Make(2021, 2, 30);
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&eastern, &bad, &local));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
