// Reaching the further interfaces of a scan item's enumeration item: the typed source only for
// type-1 items, any interface the enumeration item answers, and the caller's holder released
// first and left empty on failure.
#include <gtest/gtest.h>

#include "core/ItemQueries.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"

namespace pellan3::testing {
namespace {

// An enumeration item that answers IAutorunItem with a stand-in object when `offers` is set.
class EnumItem final : public StackDouble<IZorEnumItem> {
 public:
  EnumItem() : StackDouble(IID_IZorEnumItem) {}
  bool offers = true;
  DWORD GetItemType() override { return 1; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return 1; }
  LPCWSTR GetPath(DWORD) override { return u""; }
  HRESULT GetData(const BYTE**, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetStream(IUnknown**) override { return E_NOTIMPL; }

 protected:
  HRESULT OtherInterface(REFIID iid, void** object) override {
    if (!offers || iid != IID_IAutorunItem) return E_NOINTERFACE;
    // The typed source is the same object here; only its reference count is looked at.
    AddRef();
    *object = this;
    return S_OK;
  }
};

class ScanItem final : public StackDouble<NeutralScanItem> {
 public:
  ScanItem() : StackDouble(IID_IDSScanResultItem) {}
  DWORD type = 1;
  IZorEnumItem* enumItem = nullptr;
  DWORD GetItemType() override { return type; }
  IZorEnumItem* GetEnumItem() override { return enumItem; }
};

TEST(ItemQueriesTest, TypedSourceOnlyForTypeOneItemsThatOfferIt) {
  struct Case {
    const char* name;
    DWORD type;
    bool hasEnumItem;
    bool offers;
    bool expected;
  };
  const Case cases[] = {
      {"type 1 offering it", 1, true, true, true},
      {"type 4", 4, true, true, false},
      {"no enumeration item", 1, false, true, false},
      {"not offered", 1, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnumItem enumItem;
    enumItem.offers = c.offers;
    ScanItem item;
    item.type = c.type;
    item.enumItem = c.hasEnumItem ? &enumItem : nullptr;
    {
      ComPtr<IAutorunItem> source;
      EXPECT_EQ(QueryItemInterfaceAndGet(&item, source), c.expected);
      EXPECT_EQ(static_cast<bool>(source), c.expected);
      EXPECT_EQ(enumItem.References(), c.expected ? 2u : 1u);
    }
    EXPECT_EQ(enumItem.References(), 1u);
  }
  ComPtr<IAutorunItem> source;
  EXPECT_FALSE(QueryItemInterfaceAndGet(nullptr, source));
}

TEST(ItemQueriesTest, AFailedQueryReleasesWhatTheHolderHeld) {
  EnumItem enumItem;
  ScanItem item;
  item.enumItem = &enumItem;
  ComPtr<IAutorunItem> source;
  ASSERT_TRUE(QueryItemInterfaceAndGet(&item, source));
  EXPECT_EQ(enumItem.References(), 2u);
  enumItem.offers = false;
  EXPECT_FALSE(QueryEnumItemInterface(&item, IID_IAutorunItem, source));
  EXPECT_FALSE(source);
  EXPECT_EQ(enumItem.References(), 1u);
  ComPtr<IZorEnumItem> self;
  EXPECT_TRUE(QueryEnumItemInterface(&item, IID_IZorEnumItem, self));
  EXPECT_EQ(self.Get(), &enumItem);
}

}  // namespace
}  // namespace pellan3::testing
