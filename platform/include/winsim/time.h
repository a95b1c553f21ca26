// Clocks and calendar of the simulated machine: tick counts, system and local time, file-time
// conversions, the machine's time zone ([machine] timezone.bias, minutes, local = UTC - bias),
// the performance counter and the multimedia timer. The system clock and the tick count can be
// moved by tests (winsim/timectl.h). Every call is thread-safe.
#pragma once

#include "winsim/types.h"

// Milliseconds since the machine started; the 32-bit form wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// The current time as UTC or as the machine's local time.
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
void GetSystemTimePreciseAsFileTime(FILETIME* time);

// TRUE; FALSE with ERROR_INVALID_PARAMETER for a file time of 0x8000000000000000 or more.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// TRUE; FALSE with ERROR_INVALID_PARAMETER for a field out of range (year 1601..30827, month,
// day of that month, hour, minute, second, milliseconds). The day of the week is not read.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
// Shift by the machine's current bias. TRUE; FALSE with ERROR_INVALID_PARAMETER when the result
// would leave the file-time range.
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2

// The machine's zone: its bias, no daylight saving, names from [machine] timezone.standardname /
// timezone.daylightname. TIME_ZONE_ID_UNKNOWN.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone);
// Converts with the given zone (null: the machine's), applying its daylight rules when it has
// them (StandardDate.wMonth != 0; "day-in-month" rules with wYear 0, or absolute dates).
// TRUE; FALSE with ERROR_INVALID_PARAMETER for an invalid time.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc);

// A monotonic counter at 10 MHz (not moved by the test clock). TRUE.
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// Multimedia timer: milliseconds on the tick-count clock.
using MMRESULT = UINT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
DWORD timeGetTime();
// Requests are recorded (winsim::test::TimerPeriodRequests). TIMERR_NOERROR; TIMERR_NOCANDO for a
// period of 0 or above 1,000,000 ms, or an end without a matching begin.
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);
