#include "core/ItemQueries.h"

#include "winsim/oleaut.h"

namespace pellan3 {

bool QueryItemInterfaceAndGet(IDSScanResultItem* item, ComPtr<IAutorunItem>& out) {
  out.Reset();
  if (item == nullptr || item->GetEnumItem() == nullptr || item->GetItemType() != 1) return false;
  return QueryEnumItemInterface(item, IID_IAutorunItem, out);
}

bool ItemBoolProperty(IDSScanResultItem* item, DWORD id) {
  if (item == nullptr) return false;
  winsim::Variant value;
  return item->GetProperty(id, value.out()) == S_OK && value.type() == VT_BOOL &&
         value->boolVal != VARIANT_FALSE;
}

bool WantsRedirectionOff(IDSScanResultItem* item) { return ItemBoolProperty(item, kItemPropNoRedirection); }

}  // namespace pellan3
