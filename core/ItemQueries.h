// Queries of a scan-result item's enumeration item for the further interfaces it may answer
// (typed source, package entry, large file, file path). Each answer is a new reference held by
// the caller's ComPtr. Safe from any thread that may use the item.
#pragma once

#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/guid.h"

namespace pellan3 {

// True with `out` holding the interface `iid` of the item's enumeration item; false (and `out`
// empty) for a null item, an item without enumeration item, or an enumeration item that does not
// answer `iid`. The previous value of `out` is released first.
template <class Interface>
bool QueryEnumItemInterface(IDSScanResultItem* item, const IID& iid, ComPtr<Interface>& out) {
  out.Reset();
  if (item == nullptr) return false;
  IZorEnumItem* enumItem = item->GetEnumItem();
  if (enumItem == nullptr) return false;
  if (FAILED(enumItem->QueryInterface(iid, out.ReceiveVoid()))) out.Reset();
  return static_cast<bool>(out);
}

// The typed-source interface of a type-1 item: true with `out` holding it; false for a null
// item, one without enumeration item, a type other than 1, or no such interface.
bool QueryItemInterfaceAndGet(IDSScanResultItem* item, ComPtr<IAutorunItem>& out);

// Whether the item's typed-source interface answers source kind `kind` (false without one).
bool ItemSourceKindIs(IDSScanResultItem* item, DWORD kind);
inline bool ItemSourceKindIs9000(IDSScanResultItem* item) { return ItemSourceKindIs(item, 9000); }
inline bool ItemSourceKindIs9001(IDSScanResultItem* item) { return ItemSourceKindIs(item, 9001); }

// Whether the item's package-item interface answers property 1001 with a non-zero VT_BOOL (the
// value starts as false); false without the interface.
bool GetItemVariantProperty(IDSScanResultItem* item);

// Whether the item's file record, when its exclusion mark (0x30) is non-zero, is of file kind 9.
bool GetItemVariantProperty2(IDSScanResultItem* item);

// Whether the item's property `id` is VT_BOOL true; false when it is missing or of another type.
bool ItemBoolProperty(IDSScanResultItem* item, DWORD id);
// Sets the item's property `id` to the VT_BOOL `on`; nothing for a null item.
void SetItemBoolProperty(IDSScanResultItem* item, DWORD id, bool on);

// Whether the item's property 23 (look at the file with redirection turned off) is VT_BOOL true;
// false for a null item.
bool WantsRedirectionOff(IDSScanResultItem* item);

}  // namespace pellan3
