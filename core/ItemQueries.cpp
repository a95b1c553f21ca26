/*
 * Answers yes-or-no questions about a scan-result item by asking it, or an object behind it, for a
 * further interface and reading one value there. The queries turn a null item, a refused interface
 * or a value of another type into "no", so a caller cannot tell a missing answer from a false one.
 * QueryItemInterfaceAndGet carries ItemSourceKindIs, and ItemBoolProperty carries
 * WantsRedirectionOff.
 */
#include "core/ItemQueries.h"

#include "winsim/oleaut.h"

namespace pellan3 {

bool QueryItemInterfaceAndGet(IDSScanResultItem* item, ComPtr<IAutorunItem>& out) {
  out.Reset();
  if (item == nullptr || item->GetEnumItem() == nullptr || item->GetItemType() != 1) return false;
  return QueryEnumItemInterface(item, IID_IAutorunItem, out);
}

bool ItemSourceKindIs(IDSScanResultItem* item, DWORD kind) {
  ComPtr<IAutorunItem> source;
  return QueryItemInterfaceAndGet(item, source) && source->GetPosition() == kind;
}

bool GetItemVariantProperty(IDSScanResultItem* item) {
  ComPtr<IDsUnknown> package;
  if (item == nullptr || FAILED(item->QueryInterface(IID_IPackageItem, package.ReceiveVoid())) || !package) return false;
  // The value goes in as false: an item that answers without writing one stays false.
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = VARIANT_FALSE;
  package->GetProperty(1001, &value);
  // Anything but VARIANT_FALSE counts as true, so a 1 does as well as VARIANT_TRUE (-1). The
  // answer is taken before VariantClear, which resets the type to VT_EMPTY.
  const bool on = value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
  VariantClear(&value);
  return on;
}

bool GetItemVariantProperty2(IDSScanResultItem* item) {
  IFileInfo* info = item != nullptr ? item->GetFileInfo() : nullptr;
  if (info == nullptr || info->GetValue30() == 0) return false;
  ComPtr<IDeepFileInfo> deep;
  if (FAILED(info->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid())) || !deep) return false;
  const FileRecord* record = deep->GetRecord();
  return record != nullptr && record->fileKind == 9;
}

bool ItemBoolProperty(IDSScanResultItem* item, DWORD id) {
  if (item == nullptr) return false;
  winsim::Variant value;
  // Only S_OK counts: a success code such as S_FALSE is read as a missing property.
  return item->GetProperty(id, value.out()) == S_OK && value.type() == VT_BOOL &&
         value->boolVal != VARIANT_FALSE;
}

void SetItemBoolProperty(IDSScanResultItem* item, DWORD id, bool on) {
  if (item == nullptr) return;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
  item->SetProperty(id, &value);
}

bool WantsRedirectionOff(IDSScanResultItem* item) { return ItemBoolProperty(item, kItemPropNoRedirection); }

}  // namespace pellan3
