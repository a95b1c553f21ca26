// The script-analysis library "JOL.dll" as the script engine binds it: its one export
// "CreateInstance", the library object it makes, the callback through which it reports scan
// events and the layout of the event it passes. The object is entered by one thread at a time
// (the engine serialises every call); the callback runs on the scanning thread, inside the call.
#pragma once

#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/types.h"
#include "winsim/unknown.h"

namespace pellan3 {

inline constexpr char kJolLibraryName[] = "JOL.dll";
inline constexpr IID IID_IJolEngine = winsim::MakeGuid("{8229B470-9DF2-4835-9FDD-C68D53B07E00}");

// The scan-event callback (number 1) and the second callback (number 2): the context handed to
// the scan, the event (kJolEventSize bytes), the callback's 32-bit answer.
using JolCallback = void (*)(void* context, const BYTE* event, DWORD* answer);

// The scan event's fields by byte offset (little-endian).
inline constexpr std::size_t kJolEventFoundAt = 4;        // 32-bit: non-zero when something was found
inline constexpr std::size_t kJolEventNameAt = 1056;      // UTF-16 threat name, at most 128 units
inline constexpr std::size_t kJolEventNameUnits = 128;
inline constexpr std::size_t kJolEventExtraAt = 1312;     // 32-bit: 5 sets the extra mark
inline constexpr std::size_t kJolEventRepairAt = 1324;    // 32-bit: 4 asks for repair in place
inline constexpr std::size_t kJolEventKindAt = 1332;      // 32-bit: event kind 0 to 6
inline constexpr std::size_t kJolEventSize = 1336;

// Callback answers.
inline constexpr DWORD kJolAnswerGoOn = 0;
inline constexpr DWORD kJolAnswerRepair = 4;

// Library option numbers (SetOption).
inline constexpr DWORD kJolOptionArchiveFolder = 5;  // text
inline constexpr DWORD kJolOptionUrlLibrary = 7;     // text: the URL library's path
inline constexpr DWORD kJolOptionUrlEnabled = 8;     // VT_BOOL
inline constexpr DWORD kJolOptionUrlKind = 9;        // text "addrbar"
inline constexpr DWORD kJolOptionCloud = 56;         // VT_BOOL
inline constexpr DWORD kJolOptionConf1 = 57;         // text
inline constexpr DWORD kJolOptionConf2 = 58;         // text
inline constexpr DWORD kJolOptionQuery = 59;         // text
inline constexpr DWORD kJolOptionProduct = 60;       // text
inline constexpr DWORD kJolOptionCombo = 61;         // text

// The library object. Slots count from 0 with QueryInterface first.
struct IJolEngine : IUnknown {
  // 2: Release frees the object at 0.
  // 3: non-zero when the library is ready to scan.
  virtual BOOL Initialize() = 0;
  // 4: sets callback `number` (1 scan events, 2 the second callback): non-zero when taken.
  virtual BOOL SetCallback(DWORD number, JolCallback callback) = 0;
  // 5: scans the file `path`, reporting to callback 1 with `context`: a status, negative on failure.
  virtual LONG ScanFile(LPCWSTR path, void* context) = 0;
  virtual LONG Reserved6() = 0;  // 6
  virtual LONG Reserved7() = 0;  // 7
  // 8: scans `size` bytes at `data`.
  virtual LONG ScanBuffer(const BYTE* data, DWORD size, void* context) = 0;
  virtual LONG Reserved9() = 0;   // 9
  virtual LONG Reserved10() = 0;  // 10
  virtual LONG Reserved11() = 0;  // 11
  virtual LONG Reserved12() = 0;  // 12
  virtual LONG Reserved13() = 0;  // 13
  virtual LONG Reserved14() = 0;  // 14
  virtual LONG Reserved15() = 0;  // 15
  virtual LONG Reserved16() = 0;  // 16
  virtual LONG Reserved17() = 0;  // 17
  // 18: sets option `number`: 0 or a non-negative status when taken, negative when refused.
  virtual LONG SetOption(DWORD number, VARIANT* value) = 0;
  virtual LONG Reserved19() = 0;  // 19
  // 20: scans a stream object (IStream-shaped; the caller keeps its reference).
  virtual LONG ScanStream(IUnknown* stream, void* context) = 0;
};

// "CreateInstance"(interface id): a new object with one reference, null when none can be made.
inline constexpr char kJolCreateInstanceExport[] = "CreateInstance";
using JolCreateInstanceFunction = IJolEngine* (*)(const IID* iid);

}  // namespace pellan3
