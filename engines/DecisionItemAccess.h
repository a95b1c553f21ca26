// Small readings of items and their properties that the smart-decision engine's merge, filters
// and repairs share: a text as a string, a VT_BOOL property of any object, a VT_BOOL property
// set on an item, and the source kind of an item's typed-source face. Pure functions on the
// objects given; safe wherever those objects may be used.
#pragma once

#include <string>

#include "core/ItemQueries.h"
#include "pellan3/ComPtr.h"
#include "pellan3/DsUnknown.h"
#include "pellan3/EnumItem.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

// The text, or the empty text for null.
inline std::u16string TextOrEmpty(LPCWSTR text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// True when the object's property `id` answers a VT_BOOL that is not 0.
inline bool ReadBoolProperty(IDsUnknown* object, DWORD id) {
  winsim::Variant value;
  return object != nullptr && object->GetProperty(id, value.get()) == S_OK && value.type() == VT_BOOL &&
         value->boolVal != 0;
}

// Sets the item's property `id` to the VT_BOOL `flag`.
inline void SetBoolProperty(IDSScanResultItem* item, DWORD id, VARIANT_BOOL flag) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = flag;
  item->SetProperty(id, &value);
}

// The source kind (start-up position) of the item's typed-source face; 0 without one.
inline DWORD SourceKindOf(IDSScanResultItem* item) {
  ComPtr<IAutorunItem> source;
  return QueryEnumItemInterface(item, IID_IAutorunItem, source) ? source->GetPosition() : 0;
}

}  // namespace pellan3
