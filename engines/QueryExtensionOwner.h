// What the cloud hash query engine needs of its owner to dress a batch query: the item's query
// extension fields (built with the owner's rule functions) and the pending lines of the owner's
// upload rule log. The controller answers this interface through
// QueryInterface(IID_IQueryExtensionOwner); engines keep it beside the owner without a reference.
// An owner without it sends batches without extension fields or rule-log lines. Called from task
// workers at the same time; the owner guards its own state.
#pragma once

#include <string>

#include "winsim/guid.h"
#include "winsim/types.h"
#include "winsim/unknown.h"

namespace pellan3 {

struct IDSScanResultItem;
struct IMainController;

inline constexpr IID IID_IQueryExtensionOwner = winsim::MakeGuid("{3F6A9D12-7C4B-4E08-B5A1-92D0C6E47B38}");

// Slots count from 0 with QueryInterface first.
struct IQueryExtensionOwner : IUnknown {
  // 3: writes the query extension fields of `item` into its file information's second tagged
  //    text: 0 when that text holds query fields afterwards, 1 when the item gets none,
  //    E_FAIL when the item has no file information.
  virtual HRESULT BuildQueryExtFields(IDSScanResultItem* item) = 0;
  // 4: moves pending rule-log lines into *text (replacing it; "dlog:" and the lines): the length
  //    of *text afterwards; 0 when nothing was drained (the text is then left alone, unless lines
  //    were pending and none may leave, which empties it).
  virtual DWORD DrainRuleLog(std::u16string* text) = 0;
};

// The owner's query-extension face: QueryInterface on `owner`, the reference given straight back
// (the engine keeps the owner without a reference). Null for a null owner or one without it.
IQueryExtensionOwner* QueryExtensionOwnerOf(IMainController* owner);

}  // namespace pellan3
