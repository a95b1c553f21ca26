/*
 * Keeps a bare callback pointer in an item property and reads it back, accepting the VT_BYREF type
 * alone. Neither function takes a reference, so the callback must stay alive for as long as the
 * item may use it.
 */
#include "engines/QueryCallback.h"

#include "pellan3/ScanResultItem.h"
#include "winsim/oleaut.h"

namespace pellan3 {

IQueryCallBack* ItemQueryCallback(IDSScanResultItem* item) {
  if (item == nullptr) return nullptr;
  winsim::Variant value;
  if (item->GetProperty(kItemPropCallerData, value.get()) != S_OK || value.type() != VT_BYREF) return nullptr;
  return static_cast<IQueryCallBack*>(value->byref);
}

HRESULT SetItemQueryCallback(IDSScanResultItem* item, IQueryCallBack* callback) {
  if (item == nullptr) return E_INVALIDARG;
  VARIANT value;
  VariantInit(&value);
  if (callback != nullptr) {
    value.vt = VT_BYREF;
    value.byref = callback;
  }
  return item->SetProperty(kItemPropCallerData, &value);
}

}  // namespace pellan3
