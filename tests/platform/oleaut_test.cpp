/*
 * Exercises the BSTR, VARIANT and SAFEARRAY calls of winsim, then the winsim::Bstr and
 * winsim::Variant holders that own such values. The tests make values with the allocation calls or
 * small VARIANT builders, pass them through copy, conversion or reallocation, and compare the
 * result codes and contents. Ownership runs through all of this: a string, array or object
 * reference put into a VARIANT belongs to it until VariantClear or a holder's destructor gives it
 * up. Conversions are driven by a table whose rows each build a fresh source value.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "winsim/oleaut.h"

namespace {

TEST(Bstr, LengthPrefixSitsBeforeTheText) {
  BSTR s = SysAllocString(u"hello");
  ASSERT_NE(s, nullptr);
  std::uint32_t prefix = 0;
  // The prefix counts bytes without the terminator, so five char16_t units give 10. memcpy reads
  // it without treating character storage as a uint32_t.
  std::memcpy(&prefix, reinterpret_cast<const char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(SysStringByteLen(s), 10u);
  EXPECT_EQ(s[5], 0);
  SysFreeString(s);
  // A null source gives a null BSTR, and a null BSTR counts as an empty string: its length is 0
  // and freeing it does nothing.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(Bstr, EmbeddedZerosAndByteLengths) {
  const char16_t withZero[] = {u'a', 0, u'b'};
  // The length comes from the caller and is kept in the prefix, so the zero at index 1 does not
  // end the string; the terminator follows at index 3.
  BSTR s = SysAllocStringLen(withZero, 3);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s[2], u'b');
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);

  BSTR zeros = SysAllocStringLen(nullptr, 4);
  // The loop runs to index 4 inclusive, covering the four requested units and the terminator after
  // them.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(zeros[i], 0);
  SysFreeString(zeros);

  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  // Three bytes make one whole char16_t, as 3 / 2 = 1. The five compared bytes are the text and a
  // full two-byte terminator, which has to follow even an odd byte length.
  EXPECT_EQ(std::memcmp(odd, "abc\0\0", 5), 0);
  SysFreeString(odd);
}

TEST(Bstr, ReallocationMayReuseItsOwnText) {
  BSTR s = SysAllocString(u"0123456789");
  // The source points into the string being replaced, so its text must be copied before the old
  // block is released. Skipping four characters leaves "456789", and keeping two of those leaves
  // "45".
  EXPECT_TRUE(SysReAllocString(&s, s + 4));
  EXPECT_EQ(std::u16string(s), u"456789");
  EXPECT_TRUE(SysReAllocStringLen(&s, s, 2));
  EXPECT_EQ(std::u16string(s), u"45");
  EXPECT_TRUE(SysReAllocString(&s, nullptr));
  EXPECT_EQ(SysStringLen(s), 0u);
  SysFreeString(s);
}

TEST(Bstr, HolderOwnsAndMoves) {
  winsim::Bstr a(u"text");
  EXPECT_EQ(a.view(), u"text");
  // Moving takes the pointer and leaves null in a, so the two destructors cannot free the same
  // string.
  winsim::Bstr b = std::move(a);
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.Length(), 4u);
  *b.out() = SysAllocString(u"replaced");
  EXPECT_EQ(b.view(), u"replaced");
  // Detach hands the string to raw and empties b, and Attach gives it to c. Between the two calls
  // no holder would free it.
  BSTR raw = b.Detach();
  EXPECT_TRUE(b.empty());
  winsim::Bstr c = winsim::Bstr::Attach(raw);
  EXPECT_EQ(c.view(), u"replaced");
}

TEST(Variant, LayoutMatchesWindows) {
  EXPECT_EQ(offsetof(VARIANT, vt), 0u);
  EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
  EXPECT_EQ(offsetof(VARIANT, bstrVal), 8u);
  // The type tag and reserved words fill 8 bytes, and the value union is as large as two pointers:
  // 16 bytes in total with 4-byte pointers, 24 with 8-byte ones.
  EXPECT_EQ(sizeof(VARIANT), 8 + 2 * sizeof(void*));
}

// A COM object that counts its references.
struct Counted : IUnknown {
  // Starts at 1 for the reference held by the creator. Release just counts down and deletes
  // nothing, so the object can live on the stack.
  ULONG refs = 1;
  // Refuses every interface, so a VARIANT copy has to take its reference through AddRef.
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(Variant, CopyAndClearOwnTheirValues) {
  winsim::Variant text(std::u16string_view(u"copied"));
  winsim::Variant copy;
  ASSERT_EQ(VariantCopy(copy.get(), text.get()), S_OK);
  EXPECT_EQ(copy->vt, VT_BSTR);
  EXPECT_NE(copy->bstrVal, text->bstrVal);  // a new BSTR
  EXPECT_EQ(std::u16string(copy->bstrVal), u"copied");

  Counted object;
  VARIANT unknown;
  VariantInit(&unknown);
  unknown.vt = VT_UNKNOWN;
  unknown.punkVal = &object;
  VARIANT second;
  VariantInit(&second);
  // Copying an interface pointer shares the object and adds a reference (1 to 2); clearing the
  // copy gives it back (2 to 1).
  EXPECT_EQ(VariantCopy(&second, &unknown), S_OK);
  EXPECT_EQ(object.refs, 2u);
  EXPECT_EQ(VariantClear(&second), S_OK);
  EXPECT_EQ(second.vt, VT_EMPTY);
  EXPECT_EQ(object.refs, 1u);

  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 3);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(bytes, &data), S_OK);
  std::memcpy(data, "xyz", 3);
  // SafeArrayAccessData locks the array, and a locked array refuses to be destroyed but stays
  // usable. The first unaccess drops that lock; the second finds none and fails.
  EXPECT_EQ(SafeArrayDestroy(bytes), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(bytes), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(bytes), E_UNEXPECTED);
  VARIANT array;
  VariantInit(&array);
  array.vt = VT_ARRAY | VT_UI1;
  // From here the VARIANT owns the array, so the last VariantClear destroys it and
  // SafeArrayDestroy must not be called on bytes again.
  array.parray = bytes;
  VARIANT arrayCopy;
  VariantInit(&arrayCopy);
  ASSERT_EQ(VariantCopy(&arrayCopy, &array), S_OK);
  EXPECT_NE(arrayCopy.parray, bytes);
  EXPECT_EQ(std::memcmp(arrayCopy.parray->pvData, "xyz", 3), 0);
  EXPECT_EQ(VariantClear(&arrayCopy), S_OK);
  EXPECT_EQ(VariantClear(&array), S_OK);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(Variant, ByReferenceValuesAreReadThrough) {
  LONG target = 41;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &target;
  VARIANT out;
  VariantInit(&out);
  // Follows the pointer and stores the value itself, so the result is a plain VT_I4 without
  // VT_BYREF.
  EXPECT_EQ(VariantCopyInd(&out, &ref), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 41);
  target = 7;
  // The reference is read at the time of the call, so the text shows the new 7 and not the earlier
  // 41.
  EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(out.bstrVal), u"7");
  VariantClear(&out);
}

struct ChangeCase {
  const char* what;
  // Builds a new source for the row, so the test can clear it afterwards even when it owns a BSTR.
  VARIANT (*make)();
  VARTYPE to;
  HRESULT result;
  const char16_t* text;  // expected text when converting to VT_BSTR, else null
  LONGLONG number;       // expected integer value otherwise (bool: 0 / -1)
};

VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
VARIANT R8(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
// Allocates a BSTR, so the caller must pass the result to VariantClear.
VARIANT Text(const char16_t* v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = SysAllocString(v);
  return x;
}
VARIANT Bool(bool v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BOOL;
  // VARIANT_TRUE is -1, which is why the table expects -1 when a true value becomes an integer or
  // text.
  x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}
// Sets the tag and no value, which suits types without a payload such as VT_EMPTY and VT_NULL.
VARIANT Of(VARTYPE vt) {
  VARIANT x;
  VariantInit(&x);
  x.vt = vt;
  return x;
}

// Reads the union member that the tag names and widens it with that member's own sign. The largest
// VT_UI8 value wraps to -1 in the cast, as its table row expects.
LONGLONG IntegerOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: return v.lVal;
    case VT_UI4: return v.ulVal;
    case VT_I8: return v.llVal;
    case VT_UI8: return static_cast<LONGLONG>(v.ullVal);
    case VT_BOOL: return v.boolVal;
    case VT_R8: return static_cast<LONGLONG>(v.dblVal);
    // No row expects -999, so a type missing from this switch makes the comparison fail.
    default: return -999;
  }
}

TEST(Variant, ChangeTypeTable) {
  // Several rows sit around a limit: 256 is one above the UI1 maximum, and 40000 exceeds the I2
  // maximum of 32767. The 20-digit UI8 text must be parsed as an integer, since a double would
  // round it up to 2^64, out of range.
  const ChangeCase cases[] = {
      {"I4 -> I2", [] { return I4(300); }, VT_I2, S_OK, nullptr, 300},
      {"I4 -> UI1 overflow", [] { return I4(256); }, VT_UI1, DISP_E_OVERFLOW, nullptr, 0},
      {"I4 -> UI4 negative", [] { return I4(-1); }, VT_UI4, DISP_E_OVERFLOW, nullptr, 0},
      {"I4 -> BSTR", [] { return I4(-123); }, VT_BSTR, S_OK, u"-123", 0},
      {"I4 -> BOOL", [] { return I4(5); }, VT_BOOL, S_OK, nullptr, -1},
      {"I4 -> I8", [] { return I4(-5); }, VT_I8, S_OK, nullptr, -5},
      {"R8 2.5 -> I4 rounds to even", [] { return R8(2.5); }, VT_I4, S_OK, nullptr, 2},
      {"R8 3.5 -> I4 rounds to even", [] { return R8(3.5); }, VT_I4, S_OK, nullptr, 4},
      {"R8 -> I2 overflow", [] { return R8(40000.0); }, VT_I2, DISP_E_OVERFLOW, nullptr, 0},
      {"R8 -> BSTR", [] { return R8(1.5); }, VT_BSTR, S_OK, u"1.5", 0},
      {"BSTR -> I4", [] { return Text(u" 42 "); }, VT_I4, S_OK, nullptr, 42},
      {"BSTR -> UI8 exact", [] { return Text(u"18446744073709551615"); }, VT_UI8, S_OK, nullptr, -1},
      {"BSTR real -> I4", [] { return Text(u"7.6"); }, VT_I4, S_OK, nullptr, 8},
      {"BSTR -> I1 overflow", [] { return Text(u"200"); }, VT_I1, DISP_E_OVERFLOW, nullptr, 0},
      {"BSTR not a number", [] { return Text(u"12abc"); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"BSTR empty", [] { return Text(u""); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"BSTR -> BOOL true", [] { return Text(u"TRUE"); }, VT_BOOL, S_OK, nullptr, -1},
      {"BSTR -> BOOL numeric", [] { return Text(u"0"); }, VT_BOOL, S_OK, nullptr, 0},
      {"BOOL -> I4", [] { return Bool(true); }, VT_I4, S_OK, nullptr, -1},
      {"BOOL -> BSTR", [] { return Bool(true); }, VT_BSTR, S_OK, u"-1", 0},
      {"EMPTY -> I4", [] { return Of(VT_EMPTY); }, VT_I4, S_OK, nullptr, 0},
      {"EMPTY -> BSTR", [] { return Of(VT_EMPTY); }, VT_BSTR, S_OK, u"", 0},
      {"NULL -> I4", [] { return Of(VT_NULL); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"I4 -> DATE", [] { return I4(1); }, VT_DATE, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"to a bad type", [] { return I4(1); }, 0x0FFF, DISP_E_BADVARTYPE, nullptr, 0},
  };
  for (const auto& c : cases) {
    VARIANT src = c.make();
    VARIANT dst;
    // The destination must hold a valid type first, because a successful conversion releases its
    // old contents.
    VariantInit(&dst);
    EXPECT_EQ(VariantChangeType(&dst, &src, 0, c.to), c.result) << c.what;
    if (c.result == S_OK) {
      EXPECT_EQ(dst.vt, c.to) << c.what;
      if (c.text != nullptr) {
        EXPECT_EQ(std::u16string(dst.bstrVal, SysStringLen(dst.bstrVal)), c.text) << c.what;
      } else {
        EXPECT_EQ(IntegerOf(dst), c.number) << c.what;
      }
    } else {
      EXPECT_EQ(dst.vt, VT_EMPTY) << c.what;  // untouched on failure
    }
    VariantClear(&dst);
    VariantClear(&src);
  }
}

TEST(Variant, ChangeTypeInPlaceAndAlphaBool) {
  VARIANT v = Text(u"123");
  // Source and destination are the same VARIANT, so the text has to be read before its BSTR is
  // freed and overwritten by the number.
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 123);
  VARIANT b = Bool(false);
  // VARIANT_ALPHABOOL selects words; without it the table's true value converts to the digits
  // "-1".
  EXPECT_EQ(VariantChangeType(&b, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(b.bstrVal), u"False");
  VariantClear(&b);
  VARIANT f;
  VariantInit(&f);
  f.vt = VT_R4;
  f.fltVal = 0.1f;
  EXPECT_EQ(VariantChangeType(&f, &f, 0, VT_BSTR), S_OK);
  // 0.1f widened to double is about 0.100000001, so the text must be made with float precision to
  // read "0.1".
  EXPECT_EQ(std::u16string(f.bstrVal), u"0.1");
  VariantClear(&f);
}

TEST(SafeArray, BoundsAndTypes) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 5, 10);
  ASSERT_NE(a, nullptr);
  LONG lower = 0, upper = 0;
  EXPECT_EQ(SafeArrayGetLBound(a, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(a, 1, &upper), S_OK);
  EXPECT_EQ(lower, 5);
  // The second and third creation arguments are the lower bound and the element count, so the
  // upper bound is 5 + 10 - 1 = 14. Dimensions are numbered from 1, which makes 2 a bad index
  // here.
  EXPECT_EQ(upper, 14);
  EXPECT_EQ(SafeArrayGetUBound(a, 2, &upper), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetDim(a), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(a), 1u);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &upper), S_OK);
  // With no elements the upper bound lies one below the lower: 0 + 0 - 1 = -1.
  EXPECT_EQ(upper, -1);
  SafeArrayDestroy(empty);
  EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(Variant, HolderClearsAndMoves) {
  winsim::Variant a(static_cast<LONG>(5));
  EXPECT_EQ(a.type(), VT_I4);
  winsim::Variant b = std::move(a);
  EXPECT_EQ(a.type(), VT_EMPTY);
  EXPECT_EQ(b->lVal, 5);
  winsim::Variant flag = winsim::Variant::Bool(true);
  EXPECT_EQ(flag->boolVal, VARIANT_TRUE);
  // out() clears the old value before giving access, so the slot arrives as VT_EMPTY and can be
  // filled without leaking.
  VARIANT* slot = b.out();
  EXPECT_EQ(slot->vt, VT_EMPTY);
  slot->vt = VT_BSTR;
  slot->bstrVal = SysAllocString(u"owned by the holder");  // freed when b goes
}

}  // namespace
