// What the smart-decision engine's merge, post-filters and repairs share of the engine: its
// owner, its outside services, its system-file lock and the switches its options and probes
// set. Plain data handed by reference to one call on one thread; the engine keeps it alive.
#pragma once

#include "engines/DecisionServices.h"
#include "pellan3/MainController.h"
#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

struct DecisionContext {
  IMainController* owner = nullptr;         // not reference counted
  IDecisionServices* services = nullptr;    // never null while the engine lives
  CRITICAL_SECTION* systemFileLock = nullptr;  // serialises the system-file judgement
  bool popupEngineAvailable = false;        // the pop-up software engine probe at Init
  bool rhoLoaded = false;                   // the engine's own RHO scanner loaded at Init
  bool scanFlagBit = false;                 // bit 0 of "generic.scanflag"
  LONG recordStoreQueryFlag = 0;            // "generic.xdquery.flag"
};

}  // namespace pellan3
