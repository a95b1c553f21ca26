/*
 * Implements the Win32 clock, date, time zone and timer-period calls on top of the host's steady
 * and system clocks. Tick counts and wall-clock time each pass through their own atomic offset, so
 * a test can move either one without touching the host. Dates are worked on as signed 64-bit
 * counts of 100 ns ticks since 1601-01-01: ToTicks turns a SYSTEMTIME into ticks, bias and
 * daylight rules are applied to the tick count, and FromTicks turns it back. Timer-period requests
 * are only recorded, under a lock, and change no resolution.
 */
#include "winsim/time.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/timectl.h"
#include "winsim/utf.h"

namespace {

constexpr std::int64_t kTicksPerMs = 10000;          // FILETIME units
constexpr std::int64_t kTicksPerMinute = 600000000;
constexpr std::int64_t kTicksPerDay = 864000000000;
constexpr std::int64_t kDaysTo1970 = 134774;         // 1601-01-01 .. 1970-01-01
// Largest value that fits a signed 64-bit tick count; anything above it would turn negative in the
// casts used here.
constexpr std::uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Offsets that tests put on the host clocks.
std::atomic<std::int64_t> g_tickOffsetMs{0};
// Kept apart from the tick offset, so setting the wall clock leaves GetTickCount64 as it was.
std::atomic<std::int64_t> g_systemOffset{0};  // FILETIME units

// Allocated once and never deleted, so the lock stays valid even for calls made during static
// destruction.
std::mutex& PeriodLock() {
  static auto* m = new std::mutex;
  return *m;
}
// A multiset because the same period may be requested several times, and each request is ended on
// its own.
std::multiset<UINT>& Periods() {
  static auto* p = new std::multiset<UINT>;
  return *p;
}

std::int64_t HostMonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t HostFileTime() {
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  return since1970 / 100 + static_cast<std::int64_t>(winsim::kFileTimeUnixEpoch);
}

std::int64_t NowFileTime() { return HostFileTime() + g_systemOffset.load(); }

// The machine's bias in FILETIME units (local = UTC - bias).
std::int64_t MachineBiasMinutes() { return winsim::MachineSettingInt("machine", "timezone.bias", 0); }

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  // Eras are 400 years long. The -399 makes the division round down for negative years: -1 gives
  // era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. With months counted from March as 0, May is 2 and (153 * 2 + 2) / 5 = 61,
  // the 31 days of March plus the 30 of April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so 1970-01-01
  // itself comes out as 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year stays in its
  // year. For the era's last day, 146096 - 100 + 4 - 1 = 145999, and 145999 / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The month is tested before DaysInMonth uses it as an index. wDayOfWeek is not looked at, and
// ToTicks ignores it too. 30827 is the last year that lies wholly within signed 64-bit ticks.
bool ValidSystemTime(const SYSTEMTIME& t) {
  return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
         t.wMilliseconds < 1000;
}

std::int64_t ToTicks(const SYSTEMTIME& t) {
  const std::int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDaysTo1970;
  // The time of day is at most 86399000 ms, which fits an int; kTicksPerMs then widens the product
  // to 64 bits.
  return days * kTicksPerDay + ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000 * kTicksPerMs +
         static_cast<std::int64_t>(t.wMilliseconds) * kTicksPerMs;
}

// Expects ticks of 0 or more, because division and remainder round toward zero. Anything below a
// millisecond is dropped.
SYSTEMTIME FromTicks(std::int64_t ticks) {
  const std::int64_t days = ticks / kTicksPerDay;
  std::int64_t ms = (ticks % kTicksPerDay) / kTicksPerMs;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days - kDaysTo1970, &y, &m, &d);
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(y);
  t.wMonth = static_cast<WORD>(m);
  t.wDay = static_cast<WORD>(d);
  t.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  t.wMilliseconds = static_cast<WORD>(ms % 1000);
  ms /= 1000;
  t.wSecond = static_cast<WORD>(ms % 60);
  ms /= 60;
  t.wMinute = static_cast<WORD>(ms % 60);
  t.wHour = static_cast<WORD>(ms / 60);
  return t;
}

std::int64_t TicksOf(const FILETIME& ft) { return static_cast<std::int64_t>(winsim::FileTimeToU64(ft)); }

// Adds `delta` ticks to a FILETIME for the two machine-bias conversions. `out` is written last, so
// it may be the same object as `in`, and it keeps its value on failure.
bool Shift(const FILETIME* in, FILETIME* out, std::int64_t delta) {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::uint64_t v = winsim::FileTimeToU64(*in);
  const std::int64_t shifted = static_cast<std::int64_t>(v) + delta;
  // A result before 1601 is refused, for example time 0 moved back by an hour.
  if (v > kMaxFileTime || shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *out = winsim::U64ToFileTime(static_cast<std::uint64_t>(shifted));
  return true;
}

// Local time of a daylight rule's transition in `year` (the wDay-th wDayOfWeek of the month,
// 5 meaning the last one; or the rule's own date when it names a year).
std::int64_t TransitionTicks(const SYSTEMTIME& rule, unsigned year) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = rule.wMonth;
  t.wHour = rule.wHour;
  t.wMinute = rule.wMinute;
  t.wSecond = rule.wSecond;
  t.wMilliseconds = rule.wMilliseconds;
  if (rule.wYear != 0) {
    t.wDay = rule.wDay;
  } else {
    const std::int64_t first = DaysFromCivil(year, rule.wMonth, 1) + kDaysTo1970;
    const unsigned firstWeekday = static_cast<unsigned>((first + 1) % 7);
    // First day of the month that falls on the rule's weekday. March 2024 began on a Friday (5),
    // so for Sunday (0) this is 1 + (0 + 7 - 5) % 7 = 3.
    unsigned day = 1 + (rule.wDayOfWeek + 7 - firstWeekday) % 7;
    const unsigned occurrence = rule.wDay < 1 ? 1 : rule.wDay;
    // Occurrence 5 can run past the month's end, and the loop then steps back by weeks to the last
    // such weekday. For Sundays in April 2024, 7 + 28 = 35 becomes 28.
    day += 7 * (occurrence - 1);
    while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
    t.wDay = static_cast<WORD>(day);
  }
  // A day taken straight from the rule may not exist in this month or year; 29 February becomes
  // the 28th in a common year.
  if (t.wDay < 1 || t.wDay > DaysInMonth(year, t.wMonth)) t.wDay = static_cast<WORD>(DaysInMonth(year, t.wMonth));
  return ToTicks(t);
}

// A month of 0 in either date means the zone has no daylight time. The range check also keeps
// DaysInMonth within its table when TransitionTicks runs.
bool HasDaylightRules(const TIME_ZONE_INFORMATION& z) {
  return z.StandardDate.wMonth >= 1 && z.StandardDate.wMonth <= 12 && z.DaylightDate.wMonth >= 1 &&
         z.DaylightDate.wMonth <= 12;
}

// Whether a moment (UTC ticks, or local ticks when `local`) falls in daylight time.
bool InDaylight(const TIME_ZONE_INFORMATION& z, std::int64_t ticks, bool local) {
  if (!HasDaylightRules(z)) return false;
  const SYSTEMTIME when = FromTicks(local ? ticks : ticks - z.Bias * kTicksPerMinute);
  std::int64_t start = TransitionTicks(z.DaylightDate, when.wYear);
  std::int64_t end = TransitionTicks(z.StandardDate, when.wYear);
  // Rule times are wall-clock times, so each one is converted with the bias in force just before
  // it. With Bias 300 and DaylightBias -60, a start at 02:00 is 07:00 UTC and an end at 02:00 is
  // 06:00 UTC.
  if (!local) {
    start += (z.Bias + z.StandardBias) * kTicksPerMinute;
    end += (z.Bias + z.DaylightBias) * kTicksPerMinute;
  }
  if (start < end) return ticks >= start && ticks < end;
  // Daylight time runs over the new year, as in the southern hemisphere, so it is everything
  // outside the stretch from `end` to `start`.
  return !(ticks >= end && ticks < start);
}

void CopyName(WCHAR (&out)[32], const std::string& utf8) {
  const std::u16string wide = winsim::Utf8ToUtf16(utf8);
  // Keeps one of the 32 units for the terminator; longer names are cut.
  const std::size_t n = wide.size() < 31 ? wide.size() : 31;
  std::memcpy(out, wide.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

}  // namespace

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(HostMonotonicMs() + g_tickOffsetMs.load()); }

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (time != nullptr) *time = winsim::U64ToFileTime(static_cast<std::uint64_t>(NowFileTime()));
}

void GetSystemTimePreciseAsFileTime(FILETIME* time) { GetSystemTimeAsFileTime(time); }

void GetSystemTime(SYSTEMTIME* time) {
  if (time != nullptr) *time = FromTicks(NowFileTime());
}

void GetLocalTime(SYSTEMTIME* time) {
  // The bias is in minutes and is subtracted: -480 turns 12:00 UTC into 20:00 local time.
  if (time != nullptr) *time = FromTicks(NowFileTime() - MachineBiasMinutes() * kTicksPerMinute);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr || winsim::FileTimeToU64(*fileTime) > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *systemTime = FromTicks(TicksOf(*fileTime));
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (systemTime == nullptr || fileTime == nullptr || !ValidSystemTime(*systemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fileTime = winsim::U64ToFileTime(static_cast<std::uint64_t>(ToTicks(*systemTime)));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime) {
  return Shift(fileTime, localFileTime, -MachineBiasMinutes() * kTicksPerMinute) ? TRUE : FALSE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime) {
  return Shift(localFileTime, fileTime, MachineBiasMinutes() * kTicksPerMinute) ? TRUE : FALSE;
}

// Both pointers must be valid. The comparison is unsigned, so values above kMaxFileTime sort last
// instead of as negative numbers.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  const std::uint64_t x = winsim::FileTimeToU64(*a), y = winsim::FileTimeToU64(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) {
  if (zone == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  // The zeroed transition dates have month 0, which HasDaylightRules reads as no daylight time.
  // The machine's own zone therefore has one fixed bias all year.
  std::memset(zone, 0, sizeof *zone);
  const std::int64_t bias = MachineBiasMinutes();
  zone->Bias = static_cast<LONG>(bias);
  const char* fallback = bias == 0 ? "Coordinated Universal Time"
                                   : (bias == -480 ? "China Standard Time" : "Local Standard Time");
  const std::string standard = winsim::MachineSettingOr("machine", "timezone.standardname", fallback);
  CopyName(zone->StandardName, standard);
  CopyName(zone->DaylightName, winsim::MachineSettingOr("machine", "timezone.daylightname", standard));
  return TIME_ZONE_ID_UNKNOWN;
}

namespace {

// `from` moved by the zone's bias for its date (the machine's zone when `zone` is null): to local
// time, or with `fromLocal` from local time to UTC.
BOOL ShiftByZone(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* from, SYSTEMTIME* to, bool fromLocal) {
  if (from == nullptr || to == nullptr || !ValidSystemTime(*from)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TIME_ZONE_INFORMATION machine;
  if (zone == nullptr) {
    GetTimeZoneInformation(&machine);
    zone = &machine;
  }
  const std::int64_t ticks = ToTicks(*from);
  // `fromLocal` also tells InDaylight which clock `ticks` is on, so the transitions are compared
  // in the same terms.
  const LONG extra = InDaylight(*zone, ticks, fromLocal) ? zone->DaylightBias : zone->StandardBias;
  const std::int64_t bias = (zone->Bias + extra) * kTicksPerMinute;
  const std::int64_t shifted = fromLocal ? ticks + bias : ticks - bias;
  if (shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *to = FromTicks(shifted);
  return TRUE;
}

}  // namespace

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc, SYSTEMTIME* local) {
  return ShiftByZone(zone, utc, local, false);
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local, SYSTEMTIME* utc) {
  return ShiftByZone(zone, local, utc, true);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  if (counter == nullptr) return FALSE;
  // Counts 100 ns units to match the 10000000 per second that QueryPerformanceFrequency reports.
  // The test offsets do not move this counter.
  counter->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count() /
                      100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) return FALSE;
  frequency->QuadPart = 10000000;
  return TRUE;
}

DWORD timeGetTime() { return GetTickCount(); }

MMRESULT timeBeginPeriod(UINT period) {
  if (period == 0 || period > 1000000) return TIMERR_NOCANDO;
  std::lock_guard<std::mutex> guard(PeriodLock());
  Periods().insert(period);
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period) {
  std::lock_guard<std::mutex> guard(PeriodLock());
  auto it = Periods().find(period);
  if (it == Periods().end()) return TIMERR_NOCANDO;
  // Erasing by iterator ends one request; erasing by value would end all requests for the same
  // period.
  Periods().erase(it);
  return TIMERR_NOERROR;
}

namespace winsim::test {

// The offset makes the count read `value` now and run on from there; it is negative when the
// host's count is higher.
void SetTickCount(ULONGLONG value) { g_tickOffsetMs.store(static_cast<std::int64_t>(value) - HostMonotonicMs()); }

void AdvanceTickCount(ULONGLONG milliseconds) { g_tickOffsetMs.fetch_add(static_cast<std::int64_t>(milliseconds)); }

void SetSystemTime(const FILETIME& now) {
  g_systemOffset.store(static_cast<std::int64_t>(winsim::FileTimeToU64(now)) - HostFileTime());
}

// Also forgets open period requests, so a later timeEndPeriod for one of them returns
// TIMERR_NOCANDO.
void ResetClock() {
  g_tickOffsetMs.store(0);
  g_systemOffset.store(0);
  std::lock_guard<std::mutex> guard(PeriodLock());
  Periods().clear();
}

std::size_t TimerPeriodRequests() {
  std::lock_guard<std::mutex> guard(PeriodLock());
  return Periods().size();
}

}  // namespace winsim::test
