// Stand-in of the suite's loader library "trayload.dll": the ten process-library entries of
// pellan3/ProcessLibrary.h over a list of processes the machine settings describe ("UserConfig-
// ObjectTracer" is not exported). Section [trayload], read when an enumeration starts:
//   processes = 0: how many processes run;
//   process.<i> (i from 0) = "image path|module;module;...|record bytes": the image path, the
//     sections it has loaded, and the bytes its record needs (at least and by default 2092; the
//     command text fills the rest).
// pslFindFirstProcess / pslFindNextProcess answer -1 / 0 with last error 122 when the buffer is
// smaller than the record needs (the record comes again on the next call), and -1 / 0 with last
// error 18 when there is no (further) process. The record entries answer 0 and do nothing.
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe):
#pragma once

#include <cstddef>

// "TrayloadStandinLog": the process calls since the last reset, as "first:<size>",
// "next:<size>" and "close" separated by spaces, into `buffer` (`capacity` bytes, terminated);
// answers the full length.
using TrayloadStandinLogFunction = std::size_t (*)(char* buffer, std::size_t capacity);
inline constexpr char kTrayloadStandinLog[] = "TrayloadStandinLog";
// "TrayloadStandinOpenEnumerations": enumerations started and not closed.
using TrayloadStandinOpenEnumerationsFunction = unsigned (*)();
inline constexpr char kTrayloadStandinOpenEnumerations[] = "TrayloadStandinOpenEnumerations";
// "TrayloadStandinResetLog": forgets the log.
using TrayloadStandinResetLogFunction = void (*)();
inline constexpr char kTrayloadStandinResetLog[] = "TrayloadStandinResetLog";
