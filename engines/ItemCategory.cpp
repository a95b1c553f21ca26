/*
 * Stores a category on an item as its display text, null when clean.
 */
#include "engines/ItemCategory.h"

namespace pellan3 {

void SetItemCategory(IDSScanResultItem* item, DWORD category) {
  if (item == nullptr) return;
  item->SetThreatClass(category == kCategoryClean ? nullptr : CategoryDisplayText(category));
}

}  // namespace pellan3
