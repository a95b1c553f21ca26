#include "core/ItemQueries.h"

namespace pellan3 {

bool QueryItemInterfaceAndGet(IDSScanResultItem* item, ComPtr<IAutorunItem>& out) {
  out.Reset();
  if (item == nullptr || item->GetEnumItem() == nullptr || item->GetItemType() != 1) return false;
  return QueryEnumItemInterface(item, IID_IAutorunItem, out);
}

}  // namespace pellan3
