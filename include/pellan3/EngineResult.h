// The engine result record: what one engine concluded about one scan item. An engine fills one
// and hands it to the item (IDSScanResultItem::SetEngineResult), which keeps its own copy per
// engine id. Plain data; a record is used by one thread at a time.
//
// The record is handed out by pointer between modules, so its field order is fixed. Its three
// texts are pointer-sized, so the size field holds sizeof(EngineResultRecord), not a 32-bit count.
#pragma once

#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

struct EngineResultRecord {
  DWORD size;         // sizeof(EngineResultRecord)
  DWORD engineId;     // the reporting engine
  DWORD flags;        // the repair actions asked for; above 1 marks a detection (0x1 = looked at)
  DWORD threatId;     // result code, becomes the item's threat identifier
  DWORD threatKind;   // category: 1 trojan, 2 file infector; 0 = the engine gave no verdict
  DWORD level;        // 0-100, the verdict's priority
  BSTR threatName;    // owned by the record
  BSTR description;   // owned by the record
  DWORD value;        // engine-specific
  BSTR text;          // owned by the record
  DWORD count;        // engine-specific count (the local engine writes 1)
  DWORD repairResult; // kept by updates of a stored record: the engine's fix result
  DWORD reserved;     // kept by updates of a stored record
  DWORD extraFlags;   // 0x4 set by the local engine's name checks; the rest the decision engine's
};

}  // namespace pellan3
