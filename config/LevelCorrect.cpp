/*
 * Looks up the source engine's record first, then tests threat identifier and flag bit, and asks
 * for file information only when both hold.
 */
#include "config/LevelCorrect.h"

#include "pellan3/FileInfo.h"

namespace pellan3 {

bool NeedsLevelCorrect(IDSScanResultItem* item) {
  if (item == nullptr) return false;
  EngineResultRecord* record = nullptr;
  if (item->FindEngineResult(kLevelCorrectSourceEngine, &record) != S_OK || record == nullptr) return false;
  if (record->threatId != kLevelCorrectThreatId || (record->flags & 0x1) == 0) return false;
  IFileInfo* info = item->GetFileInfo();
  return info != nullptr && info->GetOriginalLevel() == -1;
}

}  // namespace pellan3
