/*
 * Checks GUIDs as raw bytes, as text and as container keys, and then the virtual table layout of
 * IUnknown. One sample value, parsed at compile time, is the reference that the run-time parser,
 * the formatter and the comparisons are measured against. The last part pairs a small
 * reference-counted object with a helper that reads table slots out of member pointers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

#include "winsim/guid.h"
#include "winsim/unknown.h"

namespace {

constexpr GUID kSample = winsim::MakeGuid("{AFFA64BB-1DC8-4A7C-A205-331E89D956DD}");
static_assert(kSample.Data1 == 0xAFFA64BB && kSample.Data2 == 0x1DC8 && kSample.Data3 == 0x4A7C);
static_assert(kSample.Data4[0] == 0xA2 && kSample.Data4[7] == 0xDD);
// The compile-time parser also takes text without braces, which IIDFromString refuses below.
static_assert(winsim::MakeGuid("00000000-0000-0000-C000-000000000046") == IID_IUnknown);

TEST(Guid, LayoutIsSixteenBytesInFieldOrder) {
  unsigned char bytes[16];
  std::memcpy(bytes, &kSample, 16);
  // Data1..Data3 little-endian, Data4 as written.
  const unsigned char expected[16] = {0xBB, 0x64, 0xFA, 0xAF, 0xC8, 0x1D, 0x7C, 0x4A,
                                      0xA2, 0x05, 0x33, 0x1E, 0x89, 0xD9, 0x56, 0xDD};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
}

TEST(Guid, ParseAndFormatRoundTrip) {
  GUID parsed{};
  EXPECT_EQ(CLSIDFromString(u"{affa64bb-1dc8-4a7c-a205-331e89d956dd}", &parsed), S_OK);
  EXPECT_TRUE(IsEqualGUID(parsed, kSample));
  EXPECT_EQ(parsed, kSample);
  // The text is 38 characters with its braces, so 39 units include the terminator. The returned
  // count includes it as well, and a buffer one unit shorter yields 0.
  OLECHAR text[39];
  EXPECT_EQ(StringFromGUID2(parsed, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{AFFA64BB-1DC8-4A7C-A205-331E89D956DD}");
  EXPECT_EQ(StringFromGUID2(parsed, text, 38), 0);

  // StringFromIID allocates the text itself, and the caller has to release it with CoTaskMemFree.
  LPOLESTR allocated = nullptr;
  EXPECT_EQ(StringFromIID(IID_IUnknown, &allocated), S_OK);
  EXPECT_EQ(std::u16string(allocated), u"{00000000-0000-0000-C000-000000000046}");
  CoTaskMemFree(allocated);
}

TEST(Guid, MalformedTextIsAClassStringError) {
  const char16_t* bad[] = {
      u"AFFA64BB-1DC8-4A7C-A205-331E89D956DD",     // no braces
      u"{AFFA64BB-1DC8-4A7C-A205-331E89D956D}",    // one digit short
      u"{AFFA64BB-1DC8-4A7C-A205-331E89D956DDD}",  // one too many
      u"{AFFA64BB-1DC8-4A7C-A205+331E89D956DD}",   // wrong separator
      u"{GFFA64BB-1DC8-4A7C-A205-331E89D956DD}",   // not hexadecimal
      u"",
  };
  for (const char16_t* text : bad) {
    // Starting from a non-null value proves that a failed parse clears the output.
    IID iid = kSample;
    EXPECT_EQ(IIDFromString(text, &iid), CO_E_CLASSSTRING);
    EXPECT_EQ(iid, GUID_NULL);
  }
  CLSID clsid = kSample;
  // Null text is no error: it succeeds and gives the null class id.
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_NULL);
  EXPECT_EQ(CLSIDFromString(u"{AFFA64BB-1DC8-4A7C-A205-331E89D956DD}", nullptr), E_INVALIDARG);
}

TEST(Guid, ComparisonAndContainers) {
  GUID other = kSample;
  // Changes only the lowest bit of the last byte, 0xDD to 0xDC, so a comparison that skipped the
  // end would call the two equal.
  other.Data4[7] ^= 1;
  EXPECT_NE(other, kSample);
  EXPECT_FALSE(IsEqualIID(other, kSample));
  std::set<GUID, winsim::GuidLess> ordered{kSample, other, kSample};
  EXPECT_EQ(ordered.size(), 2u);
  std::unordered_set<GUID, winsim::GuidHash> hashed{kSample, other, kSample};
  EXPECT_EQ(hashed.size(), 2u);
}

TEST(Guid, RandomGuidsAreVersion4AndDistinct) {
  GUID a{}, b{};
  EXPECT_EQ(CoCreateGuid(&a), S_OK);
  EXPECT_EQ(UuidCreate(&b), RPC_S_OK);
  EXPECT_NE(a, b);
  // In a random GUID the top four bits of Data3 hold the version, and the top two bits of Data4[0]
  // are binary 10 for the variant.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

// A minimal object proves the slot order of IUnknown.
struct Counted : IUnknown {
  // The creator holds the first reference. Release only counts and never deletes, which lets the
  // test keep the object on the stack.
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The output was cleared before this check, so a refused query hands back null instead of an
    // old pointer.
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

// The table slot of a virtual member: the Itanium ABI stores 1 + its byte offset in the table.
template <class Member>
std::ptrdiff_t SlotOf(Member member) {
  // Under this ABI a member function pointer is two words, the second being an adjustment of the
  // object pointer that is not needed here.
  std::ptrdiff_t raw[2];
  static_assert(sizeof(member) == sizeof(raw));
  std::memcpy(raw, &member, sizeof raw);
  // With 8-byte pointers the third slot is stored as 17, and (17 - 1) / 8 gives 2.
  return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(Unknown, SlotsAreQueryAddRefRelease) {
  EXPECT_EQ(SlotOf(&IUnknown::QueryInterface), 0);
  EXPECT_EQ(SlotOf(&IUnknown::AddRef), 1);
  EXPECT_EQ(SlotOf(&IUnknown::Release), 2);
  Counted object;
  void* out = nullptr;
  EXPECT_EQ(object.QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, &object);
  EXPECT_EQ(object.refs, 2u);
  EXPECT_EQ(object.QueryInterface(kSample, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
