// The completion callback of a direct file query: the object a caller stores as an item's
// property 1 (VT_BYREF) before it hands the item to the file query engine, called once per item
// when the item's answer is in its file information. Called on the querying thread (an answer
// from the caches) or on a task worker (a net answer); implementations guard their own state.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;

// Slots count from 0 (no IUnknown part).
struct IQueryCallBack {
  // 0: the query of `item` ended; its answer is in the item's file information. The callback
  //    receives the reference the query held: it releases it (or keeps it) itself. 0;
  //    E_INVALIDARG for a null item.
  virtual HRESULT OnQueryResult(IDSScanResultItem* item) = 0;
  // 1: a further notification; answers 0 and does nothing in this library's callbacks.
  virtual HRESULT OnQueryEvent(DWORD code, DWORD first, LONG_PTR second) = 0;

 protected:
  ~IQueryCallBack() = default;
};

// The callback stored in `item`'s property 1 (VT_BYREF), null when the property holds none.
IQueryCallBack* ItemQueryCallback(IDSScanResultItem* item);
// Stores `callback` as `item`'s property 1 (VT_BYREF; null stores VT_EMPTY, which clears it).
// The item's SetProperty result; E_INVALIDARG for a null item.
HRESULT SetItemQueryCallback(IDSScanResultItem* item, IQueryCallBack* callback);

}  // namespace pellan3
