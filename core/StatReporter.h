// The statistics reporter: the one way tagged statistics records ("<tp=...") leave the library,
// through the base library's reporter object. It exists only while the user-experience switch is
// on. Safe from any thread: creation is serialised by the reporter's lock; sends and flushes call
// the (thread-safe) object without a lock.
#pragma once

#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

struct IBaseStatReporter;

struct StatReporter {
  volatile LONG attempted = 0;
  CRITICAL_SECTION lock;
  IBaseStatReporter* object = nullptr;
};

// The host option block of kind 1 the product block is copied from: 2,068 bytes, texts at byte
// offsets 4 (256 units), 516 (256 units) and 1028 (260 units).
inline constexpr unsigned kHostOptionBlockSize = 2068;

// The process-wide reporter (flags 0, object null, lock ready on first use).
StatReporter& GetStatReporter();

// Creates the reporter object once. When the attempt was made already: 1 with an object, else 0.
// When the user-experience switch is off: 1 and nothing is created (a later call asks again).
// Otherwise builds the product block from `hostOptionBlock` (null: empty texts), creates the
// object and initialises it: 1 when it took the block, else 0 (the object is released).
int StatReporterEnsure(const BYTE* hostOptionBlock);

// Formats one record (printf-style, wide) and hands it to the object. 1 when it took it; 0
// without an object, on a formatting error, when the object refuses it or memory runs out.
// A record of more than 519 characters goes through a larger buffer and is cut to 4,095.
int StatReporterSend(const char16_t* format, ...);

// Asks the object to send what it holds (nothing without an object).
void StatReporterFlush();

// Releases the object and clears the attempted flag (the library's unload; tests between cases).
void StatReporterReset();

}  // namespace pellan3
