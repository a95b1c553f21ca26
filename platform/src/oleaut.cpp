/*
 * Implements the automation strings, arrays and variants on the C heap, with owning holder classes
 * on top. Strings and arrays keep hidden data in front of the pointer callers hold (a byte length,
 * an element type), so only pointers made here may be passed back in. A type change follows a
 * reference if there is one, reads the value into a neutral scalar, converts that with a range
 * check and builds a new variant before the target is cleared. Variants own their string, array or
 * object unless VT_BYREF is set, and copying and clearing both follow that rule. Several entry
 * points ask for an injected fault under their own name, while the internal helpers do not.
 */
#include "winsim/oleaut.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "fault.h"
#include "winsim/error.h"
#include "winsim/strings.h"

// ---------------------------------------------------------------------------------------------
// BSTR: [4-byte byte length][text][2 zero bytes], the BSTR pointing at the text.

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);

// For the two characters "ab" it allocates 10 bytes: the length 4, four bytes of text and two zero
// bytes, and returns the address of the text. Null data gives a zero-filled string of the asked
// size.
BSTR AllocateBytes(const void* data, std::size_t bytes) {
  // Keeps the length within its 32-bit prefix and the sum below from overflowing.
  if (bytes > 0x7FFFFFF0u) return nullptr;
  auto* base = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (base == nullptr) return nullptr;
  const auto length = static_cast<std::uint32_t>(bytes);
  std::memcpy(base, &length, kPrefix);
  if (data != nullptr) {
    std::memcpy(base + kPrefix, data, bytes);
  } else {
    std::memset(base + kPrefix, 0, bytes);
  }
  // The terminator is not part of the stored length. It is written bytewise because an odd byte
  // count puts it at an odd address.
  base[kPrefix + bytes] = 0;
  base[kPrefix + bytes + 1] = 0;
  return reinterpret_cast<BSTR>(base + kPrefix);
}

// Valid only for a non-null string that AllocateBytes returned.
unsigned char* BaseOf(BSTR bstr) { return reinterpret_cast<unsigned char*>(bstr) - kPrefix; }

// True when a fault was set for this call; its code is then the last error and the caller must
// fail.
bool AllocationFault(const char* call) {
  if (auto e = winsim::internal::TakeFault(call)) {
    SetLastError(*e);
    return true;
  }
  return false;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  // A null text is no failure and does not use up a waiting fault.
  if (text == nullptr) return nullptr;
  if (AllocationFault("SysAllocString")) return nullptr;
  return AllocateBytes(text, wcslen(text) * sizeof(OLECHAR));
}

// Takes the length as given, so zeros inside the text are kept. A null text gives that many zero
// characters.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (AllocationFault("SysAllocStringLen")) return nullptr;
  // Checked in characters before doubling: 0x3FFFFFF0 characters are 0x7FFFFFE0 bytes, just within
  // the limit of AllocateBytes.
  if (length > 0x3FFFFFF0u) return nullptr;
  return AllocateBytes(text, static_cast<std::size_t>(length) * sizeof(OLECHAR));
}

// The bytes are copied without conversion, and their number may be odd.
BSTR SysAllocStringByteLen(LPCSTR data, UINT bytes) {
  if (AllocationFault("SysAllocStringByteLen")) return nullptr;
  return AllocateBytes(data, bytes);
}

// A null text is treated as an empty one. Faults for this call are looked up under the name
// SysReAllocStringLen.
INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  return SysReAllocStringLen(bstr, text ? text : u"", text ? static_cast<UINT>(wcslen(text)) : 0);
}

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length) {
  if (bstr == nullptr) return FALSE;
  if (AllocationFault("SysReAllocStringLen")) return FALSE;
  if (length > 0x3FFFFFF0u) return FALSE;
  // The new text may lie inside the old one: copy before freeing.
  BSTR fresh = AllocateBytes(text, static_cast<std::size_t>(length) * sizeof(OLECHAR));
  // On failure the old string is still in place and still owned by the caller.
  if (fresh == nullptr) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr != nullptr) std::free(BaseOf(bstr));
}

// Reads the stored prefix and does not scan the text, so embedded zeros count. Null has length 0,
// like an empty string.
UINT SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  std::uint32_t length = 0;
  std::memcpy(&length, BaseOf(bstr), kPrefix);
  return length;
}

// An odd last byte is dropped: 5 bytes are 2 characters.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

// ---------------------------------------------------------------------------------------------
// SAFEARRAY: one dimension of fixed-size scalars; the element type sits in front of the header.

namespace {

constexpr USHORT kHaveVarType = 0x0080;

// Callers hold the address of the inner array, and the block is what gets allocated and freed.
struct ArrayBlock {
  VARTYPE type;
  SAFEARRAY array;
};

// Steps back from the inner array to its block, so it must not be used on a SAFEARRAY that
// CreateVector did not make.
ArrayBlock* BlockOf(SAFEARRAY* array) {
  return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(array) - offsetof(ArrayBlock, array));
}

// Zero marks a type that arrays cannot hold. Strings, objects and variants are among them, so
// elements own nothing and can be copied and freed as plain bytes.
ULONG ElementSize(VARTYPE type) {
  switch (type) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_INT:
    case VT_UINT: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8: return 8;
    default: return 0;
  }
}

SAFEARRAY* CreateVector(VARTYPE type, LONG lowerBound, ULONG elements) {
  const ULONG size = ElementSize(type);
  if (size == 0) return nullptr;
  // Bounds the total to 2 GB without multiplying: with 8-byte elements, at most 268435455 are
  // allowed.
  if (elements > 0x7FFFFFFFu / size) return nullptr;
  auto* block = static_cast<ArrayBlock*>(std::calloc(1, sizeof(ArrayBlock)));
  if (block == nullptr) return nullptr;
  // An empty array still gets room for one element, so a null result can only mean that memory ran
  // out.
  void* data = std::calloc(elements == 0 ? 1 : elements, size);
  if (data == nullptr) {
    std::free(block);
    return nullptr;
  }
  block->type = type;
  block->array.cDims = 1;
  block->array.fFeatures = kHaveVarType;
  block->array.cbElements = size;
  block->array.cLocks = 0;
  block->array.pvData = data;
  block->array.rgsabound[0].cElements = elements;
  block->array.rgsabound[0].lLbound = lowerBound;
  return &block->array;
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG elements) {
  if (AllocationFault("SafeArrayCreateVector")) return nullptr;
  return CreateVector(type, lowerBound, elements);
}

// Each success adds a lock that SafeArrayUnaccessData has to take off; until then SafeArrayDestroy
// refuses and the data pointer stays valid.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  __atomic_add_fetch(&array->cLocks, 1u, __ATOMIC_SEQ_CST);
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  ULONG locks = __atomic_load_n(&array->cLocks, __ATOMIC_SEQ_CST);
  // A failed exchange loads the current count into locks and tries again, so threads unlocking
  // together cannot take the count below zero. With no lock left the call fails.
  while (locks > 0) {
    if (__atomic_compare_exchange_n(&array->cLocks, &locks, locks - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return S_OK;
  }
  return E_UNEXPECTED;
}

// Null counts as destroyed, which lets VariantClear handle an array variant with a null pointer. A
// locked array is left whole.
HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  if (__atomic_load_n(&array->cLocks, __ATOMIC_SEQ_CST) > 0) return DISP_E_ARRAYISLOCKED;
  std::free(array->pvData);
  std::free(BlockOf(array));
  return S_OK;
}

// The upper bound is inclusive: lower bound 0 with 5 elements gives 4, and an empty array gives
// -1, one below its lower bound.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  // Dimensions count from 1.
  if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = array->rgsabound[dimension - 1];
  *bound = static_cast<LONG>(static_cast<LONGLONG>(b.lLbound) + static_cast<LONGLONG>(b.cElements) - 1);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
  *bound = array->rgsabound[dimension - 1].lLbound;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type) {
  if (array == nullptr || type == nullptr) return E_INVALIDARG;
  *type = BlockOf(array)->type;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  // The result is nulled before anything can fail, so the caller never sees a stale pointer after
  // an error.
  if (copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  if (array == nullptr) return S_OK;
  const SAFEARRAYBOUND& b = array->rgsabound[0];
  // The copy is a fresh block with its own data and no locks, even when the source is locked.
  SAFEARRAY* fresh = CreateVector(BlockOf(array)->type, b.lLbound, b.cElements);
  if (fresh == nullptr) return E_OUTOFMEMORY;
  std::memcpy(fresh->pvData, array->pvData, static_cast<std::size_t>(b.cElements) * array->cbElements);
  *copy = fresh;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// VARIANT

namespace {

// One range with a hole: 15 is refused although it lies inside.
bool IsKnownBaseType(VARTYPE base) { return base <= VT_HRESULT && base != 15; }

bool IsValidType(VARTYPE vt) {
  // Refuses flag bits other than VT_ARRAY and VT_BYREF.
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (!IsKnownBaseType(base)) return false;
  // Empty and null have no value that an array or a reference could hold.
  if ((vt & (VT_ARRAY | VT_BYREF)) && (base == VT_EMPTY || base == VT_NULL)) return false;
  return true;
}

// The value a by-reference variant points at, as an unowned plain variant.
bool Dereference(const VARIANT& in, VARIANT* out) {
  *out = in;
  if (!(in.vt & VT_BYREF)) return true;
  // A reference must point somewhere; the callers turn this into E_INVALIDARG.
  if (in.byref == nullptr) return false;
  out->vt = static_cast<VARTYPE>(in.vt & ~VT_BYREF);
  // The array pointer is taken over without a copy, so the array still belongs to whoever owns the
  // reference.
  if (in.vt & VT_ARRAY) {
    out->parray = *in.pparray;
    return true;
  }
  switch (out->vt) {
    case VT_I1: out->cVal = *in.pcVal; break;
    case VT_UI1: out->bVal = *in.pbVal; break;
    case VT_I2: out->iVal = *in.piVal; break;
    case VT_UI2: out->uiVal = *in.puiVal; break;
    case VT_BOOL: out->boolVal = *in.pboolVal; break;
    case VT_I4: out->lVal = *in.plVal; break;
    case VT_UI4: out->ulVal = *in.pulVal; break;
    case VT_INT: out->intVal = *in.pintVal; break;
    case VT_UINT: out->uintVal = *in.puintVal; break;
    case VT_ERROR: out->scode = *in.pscode; break;
    case VT_HRESULT: out->lVal = *in.plVal; break;
    case VT_I8: out->llVal = *in.pllVal; break;
    case VT_UI8: out->ullVal = *in.pullVal; break;
    case VT_CY: out->llVal = *in.pllVal; break;
    case VT_R4: out->fltVal = *in.pfltVal; break;
    case VT_R8: out->dblVal = *in.pdblVal; break;
    case VT_DATE: out->date = *in.pdblVal; break;
    case VT_BSTR: out->bstrVal = *in.pbstrVal; break;
    // No AddRef here: the result is borrowed, and CopyOwned adds the reference if the value is
    // kept.
    case VT_UNKNOWN:
    case VT_DISPATCH: out->punkVal = *in.ppunkVal; break;
    // Replaces the whole result, type included, so the caller sees the inner variant's type and
    // not VT_VARIANT.
    case VT_VARIANT:
      if (in.pvarVal->vt & VT_BYREF) return false;  // one level of indirection only
      *out = *in.pvarVal;
      break;
    default: return false;
  }
  return true;
}

// Overwrites dest without releasing what it held, so it must be cleared or uninitialised. On
// failure dest is not written.
HRESULT CopyOwned(VARIANT* dest, const VARIANT& src) {
  VARIANT copy = src;
  // A by-reference variant is copied as the bare pointer, so both then point at the same value.
  if (!(src.vt & VT_BYREF)) {
    if (src.vt & VT_ARRAY) {
      if (HRESULT hr = SafeArrayCopy(src.parray, &copy.parray); FAILED(hr)) return hr;
    } else if (src.vt == VT_BSTR && src.bstrVal != nullptr) {
      // Copies by byte length, which keeps embedded zeros and an odd last byte.
      copy.bstrVal = AllocateBytes(src.bstrVal, SysStringByteLen(src.bstrVal));
      if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if ((src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) && src.punkVal != nullptr) {
      src.punkVal->AddRef();
    }
  }
  *dest = copy;
  return S_OK;
}

// A scalar read out of a variant, ready to be converted to another type.
struct Scalar {
  // The kind tells which field below counts: s for kSigned, u for kUnsigned, d for kReal. A scalar
  // left at kOther cannot be converted.
  enum Kind { kEmpty, kNull, kSigned, kUnsigned, kReal, kBool, kText, kOther } kind = kOther;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool single = false;  // the real came from a 4-byte float
  bool b = false;
  std::u16string_view text;
};

// The text is a view into the variant's own string, so the scalar must not outlive it. Arrays,
// objects and types without a case stay kOther.
Scalar Read(const VARIANT& v) {
  Scalar x;
  if (v.vt & VT_ARRAY) return x;
  switch (v.vt) {
    case VT_EMPTY: x.kind = Scalar::kEmpty; break;
    case VT_NULL: x.kind = Scalar::kNull; break;
    case VT_I1: x.kind = Scalar::kSigned; x.s = v.cVal; break;
    case VT_I2: x.kind = Scalar::kSigned; x.s = v.iVal; break;
    case VT_I4: x.kind = Scalar::kSigned; x.s = v.lVal; break;
    case VT_INT: x.kind = Scalar::kSigned; x.s = v.intVal; break;
    case VT_I8: x.kind = Scalar::kSigned; x.s = v.llVal; break;
    case VT_UI1: x.kind = Scalar::kUnsigned; x.u = v.bVal; break;
    case VT_UI2: x.kind = Scalar::kUnsigned; x.u = v.uiVal; break;
    case VT_UI4: x.kind = Scalar::kUnsigned; x.u = v.ulVal; break;
    case VT_UINT: x.kind = Scalar::kUnsigned; x.u = v.uintVal; break;
    case VT_UI8: x.kind = Scalar::kUnsigned; x.u = v.ullVal; break;
    case VT_R4: x.kind = Scalar::kReal; x.d = v.fltVal; x.single = true; break;
    case VT_R8: x.kind = Scalar::kReal; x.d = v.dblVal; break;
    // Any nonzero value reads as true, not just VARIANT_TRUE.
    case VT_BOOL: x.kind = Scalar::kBool; x.b = v.boolVal != VARIANT_FALSE; break;
    case VT_BSTR:
      x.kind = Scalar::kText;
      // A null string reads as empty text.
      x.text = std::u16string_view(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
      break;
    default: break;
  }
  return x;
}

bool IsSpace(char16_t c) { return c == u' ' || (c >= 0x09 && c <= 0x0D); }

// Text as a number: an exact integer when it is one, else a real. TYPEMISMATCH otherwise.
HRESULT ParseNumber(std::u16string_view text, Scalar* out) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  // Blank text is no number, unlike an empty variant, which converts to 0.
  if (b == e) return DISP_E_TYPEMISMATCH;
  std::string ascii;
  for (std::size_t i = b; i < e; ++i) {
    // Only ASCII passes, so narrowing to char loses nothing.
    if (text[i] > 0x7F) return DISP_E_TYPEMISMATCH;
    ascii.push_back(static_cast<char>(text[i]));
  }
  const char* p = ascii.c_str();
  char* end = nullptr;
  const bool negative = ascii[0] == '-';
  const std::size_t digitsFrom = (ascii[0] == '-' || ascii[0] == '+') ? 1 : 0;
  // Digits with at most one sign take the exact integer path. A lone "-" has no digits, falls
  // through to strtod and is refused there.
  if (digitsFrom < ascii.size() && ascii.find_first_not_of("0123456789", digitsFrom) == std::string::npos) {
    // The conversions set errno only on failure, so an old ERANGE would look like an overflow.
    errno = 0;
    // Negative text goes to the signed field and the rest to the unsigned one, which together
    // cover -9223372036854775808 to 18446744073709551615.
    if (negative) {
      const long long v = std::strtoll(p, &end, 10);
      if (errno != ERANGE) {
        out->kind = Scalar::kSigned;
        out->s = v;
        return S_OK;
      }
    } else {
      const unsigned long long v = std::strtoull(p + digitsFrom, &end, 10);
      if (errno != ERANGE) {
        out->kind = Scalar::kUnsigned;
        out->u = v;
        return S_OK;
      }
    }
    // A whole number beyond 64 bits is not retried as a real, so 18446744073709551616 overflows
    // even when the target is VT_R8.
    return DISP_E_OVERFLOW;
  }
  // strtod would also read hexadecimal such as 0x10; these letters rule it out.
  if (ascii.find_first_of("xXpP") != std::string::npos) return DISP_E_TYPEMISMATCH;
  errno = 0;
  const double d = std::strtod(p, &end);
  // The number must take up the entire trimmed text, so "12abc" is refused.
  if (end == p || *end != 0 || std::isnan(d)) return DISP_E_TYPEMISMATCH;
  // ERANGE also reports values too small to represent. 1e999 overflows, while 1e-999 is accepted
  // as the tiny value or zero that strtod returns.
  if (errno == ERANGE && std::isinf(d)) return DISP_E_OVERFLOW;
  out->kind = Scalar::kReal;
  out->d = d;
  return S_OK;
}

// Round half to even, as automation converts reals to integers.
double RoundEven(double d) {
  // So 2.5 becomes 2, 3.5 becomes 4 and 0.5 becomes 0.
  double r = std::nearbyint(d);  // the default rounding mode is to nearest, ties to even
  return r;
}

// Both bounds are inclusive, and *out is written only on success.
HRESULT ToSigned(const Scalar& x, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  switch (x.kind) {
    case Scalar::kEmpty: *out = 0; return S_OK;
    // True is -1, matching VARIANT_TRUE.
    case Scalar::kBool: *out = x.b ? -1 : 0; return S_OK;
    case Scalar::kSigned:
      if (x.s < lo || x.s > hi) return DISP_E_OVERFLOW;
      *out = x.s;
      return S_OK;
    case Scalar::kUnsigned:
      if (x.u > static_cast<std::uint64_t>(hi)) return DISP_E_OVERFLOW;
      *out = static_cast<std::int64_t>(x.u);
      return S_OK;
    case Scalar::kReal: {
      if (std::isnan(x.d)) return DISP_E_OVERFLOW;
      const double r = RoundEven(x.d);
      // For 64 bits, hi as a double rounds up to 2^63 and would let that value through; comparing
      // with -lo stops it. For VT_I1, 127.4 rounds to 127 and fits, while 127.5 rounds to 128 and
      // overflows.
      if (r < static_cast<double>(lo) || r >= -static_cast<double>(lo) || r > static_cast<double>(hi))
        return DISP_E_OVERFLOW;
      *out = static_cast<std::int64_t>(r);
      return S_OK;
    }
    case Scalar::kText: {
      // ParseNumber yields a signed, unsigned or real scalar and never text, so the call below
      // recurses just once.
      Scalar n;
      if (HRESULT hr = ParseNumber(x.text, &n); FAILED(hr)) return hr;
      return ToSigned(n, lo, hi, out);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToUnsigned(const Scalar& x, std::uint64_t hi, std::uint64_t* out) {
  switch (x.kind) {
    case Scalar::kEmpty: *out = 0; return S_OK;
    // True sets all bits of the target: 255 for VT_UI1, 65535 for VT_UI2.
    case Scalar::kBool: *out = x.b ? hi : 0; return S_OK;
    case Scalar::kSigned:
      if (x.s < 0 || static_cast<std::uint64_t>(x.s) > hi) return DISP_E_OVERFLOW;
      *out = static_cast<std::uint64_t>(x.s);
      return S_OK;
    case Scalar::kUnsigned:
      if (x.u > hi) return DISP_E_OVERFLOW;
      *out = x.u;
      return S_OK;
    case Scalar::kReal: {
      if (std::isnan(x.d)) return DISP_E_OVERFLOW;
      const double r = RoundEven(x.d);
      // The test follows the rounding, so -0.4 becomes 0 and is accepted while -0.6 becomes -1 and
      // overflows. The 2^64 bound is needed because UINT64_MAX as a double rounds up to it.
      if (r < 0 || r >= 18446744073709551616.0 || r > static_cast<double>(hi)) return DISP_E_OVERFLOW;
      *out = static_cast<std::uint64_t>(r);
      return S_OK;
    }
    case Scalar::kText: {
      Scalar n;
      if (HRESULT hr = ParseNumber(x.text, &n); FAILED(hr)) return hr;
      return ToUnsigned(n, hi, out);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Does no range check; 64-bit integers beyond 2^53 may lose their lowest digits.
HRESULT ToReal(const Scalar& x, double* out) {
  switch (x.kind) {
    case Scalar::kEmpty: *out = 0; return S_OK;
    case Scalar::kBool: *out = x.b ? -1.0 : 0.0; return S_OK;
    case Scalar::kSigned: *out = static_cast<double>(x.s); return S_OK;
    case Scalar::kUnsigned: *out = static_cast<double>(x.u); return S_OK;
    case Scalar::kReal: *out = x.d; return S_OK;
    case Scalar::kText: {
      Scalar n;
      if (HRESULT hr = ParseNumber(x.text, &n); FAILED(hr)) return hr;
      return ToReal(n, out);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToBool(const Scalar& x, bool* out) {
  switch (x.kind) {
    case Scalar::kEmpty: *out = false; return S_OK;
    case Scalar::kBool: *out = x.b; return S_OK;
    case Scalar::kSigned: *out = x.s != 0; return S_OK;
    case Scalar::kUnsigned: *out = x.u != 0; return S_OK;
    // Not rounded first, so 0.4 is true although it converts to the integer 0.
    case Scalar::kReal: *out = x.d != 0; return S_OK;
    case Scalar::kText: {
      std::u16string_view t = x.text;
      while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
      while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
      // The two words are tried before numbers, in any case and with spaces around them. Other
      // text must be a number: "2" is true, "0" is false and "yes" is a type mismatch.
      if (winsim::EqualsNoCase(t, u"true")) {
        *out = true;
        return S_OK;
      }
      if (winsim::EqualsNoCase(t, u"false")) {
        *out = false;
        return S_OK;
      }
      Scalar n;
      if (HRESULT hr = ParseNumber(x.text, &n); FAILED(hr)) return hr;
      return ToBool(n, out);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// The caller owns the new string. Apart from text, which is copied whole, each value is printed as
// ASCII into the buffer and widened.
HRESULT ToText(const Scalar& x, USHORT flags, BSTR* out) {
  char buffer[64];
  switch (x.kind) {
    // An empty variant becomes an empty string, not "0".
    case Scalar::kEmpty: buffer[0] = 0; break;
    case Scalar::kBool:
      std::snprintf(buffer, sizeof buffer, "%s",
                    (flags & VARIANT_ALPHABOOL) ? (x.b ? "True" : "False") : (x.b ? "-1" : "0"));
      break;
    case Scalar::kSigned: std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(x.s)); break;
    case Scalar::kUnsigned: std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(x.u)); break;
    // Seven digits hide the noise of widening a float: 0.1 stored in 4 bytes prints as 0.1, where
    // 15 digits would give 0.100000001490116.
    case Scalar::kReal: std::snprintf(buffer, sizeof buffer, x.single ? "%.7G" : "%.15G", x.d); break;
    case Scalar::kText:
      *out = AllocateBytes(x.text.data(), x.text.size() * sizeof(OLECHAR));
      return *out ? S_OK : E_OUTOFMEMORY;
    default: return DISP_E_TYPEMISMATCH;
  }
  std::u16string wide(buffer, buffer + std::strlen(buffer));
  *out = AllocateBytes(wide.data(), wide.size() * sizeof(OLECHAR));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Builds the converted value into *out (a fresh variant owning what it holds).
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE type, VARIANT* out) {
  VariantInit(out);
  // An equal type is only copied, so arrays, dates and objects pass here although Read cannot turn
  // them into a scalar.
  if (src.vt == type) return CopyOwned(out, src);
  // Any source converts to empty; the value is simply dropped.
  if (type == VT_EMPTY) return S_OK;
  const Scalar x = Read(src);
  if (type == VT_NULL) {
    // Only null and empty turn into null, and the next check keeps null from turning into anything
    // else.
    if (x.kind != Scalar::kNull && x.kind != Scalar::kEmpty) return DISP_E_TYPEMISMATCH;
    out->vt = VT_NULL;
    return S_OK;
  }
  if (x.kind == Scalar::kNull || x.kind == Scalar::kOther) return DISP_E_TYPEMISMATCH;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
  HRESULT hr = DISP_E_TYPEMISMATCH;
  switch (type) {
    case VT_I1: if (SUCCEEDED(hr = ToSigned(x, INT8_MIN, INT8_MAX, &s))) out->cVal = static_cast<CHAR>(s); break;
    case VT_I2: if (SUCCEEDED(hr = ToSigned(x, INT16_MIN, INT16_MAX, &s))) out->iVal = static_cast<SHORT>(s); break;
    case VT_I4: if (SUCCEEDED(hr = ToSigned(x, INT32_MIN, INT32_MAX, &s))) out->lVal = static_cast<LONG>(s); break;
    case VT_INT: if (SUCCEEDED(hr = ToSigned(x, INT32_MIN, INT32_MAX, &s))) out->intVal = static_cast<INT>(s); break;
    case VT_I8: if (SUCCEEDED(hr = ToSigned(x, INT64_MIN, INT64_MAX, &s))) out->llVal = s; break;
    case VT_UI1: if (SUCCEEDED(hr = ToUnsigned(x, UINT8_MAX, &u))) out->bVal = static_cast<BYTE>(u); break;
    case VT_UI2: if (SUCCEEDED(hr = ToUnsigned(x, UINT16_MAX, &u))) out->uiVal = static_cast<USHORT>(u); break;
    case VT_UI4: if (SUCCEEDED(hr = ToUnsigned(x, UINT32_MAX, &u))) out->ulVal = static_cast<ULONG>(u); break;
    case VT_UINT: if (SUCCEEDED(hr = ToUnsigned(x, UINT32_MAX, &u))) out->uintVal = static_cast<UINT>(u); break;
    case VT_UI8: if (SUCCEEDED(hr = ToUnsigned(x, UINT64_MAX, &u))) out->ullVal = u; break;
    case VT_R4:
      if (SUCCEEDED(hr = ToReal(x, &d))) {
        // A finite value too large for a float overflows, but infinity and NaN pass through as
        // they are.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) hr = DISP_E_OVERFLOW;
        else out->fltVal = static_cast<FLOAT>(d);
      }
      break;
    case VT_R8: if (SUCCEEDED(hr = ToReal(x, &d))) out->dblVal = d; break;
    case VT_BOOL: if (SUCCEEDED(hr = ToBool(x, &b))) out->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_BSTR: hr = ToText(x, flags, &out->bstrVal); break;
    default: hr = DISP_E_TYPEMISMATCH; break;
  }
  // The type is set last, so after a failure *out is still VT_EMPTY and clearing it frees nothing.
  if (SUCCEEDED(hr)) out->vt = type;
  return hr;
}

}  // namespace

// All zero bytes are a valid VT_EMPTY variant. The old content is not released, so use
// VariantClear on a variant that owns something.
void VariantInit(VARIANTARG* v) {
  if (v != nullptr) std::memset(static_cast<void*>(v), 0, sizeof(VARIANT));
}

HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  // With an unknown type the union cannot be interpreted, so nothing is freed or changed.
  if (!IsValidType(v->vt)) return DISP_E_BADVARTYPE;
  // A reference does not own its target, so it is just forgotten.
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      // A locked array makes the call fail with the variant unchanged.
      if (HRESULT hr = SafeArrayDestroy(v->parray); FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal != nullptr) {
      v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // Clearing the target would free the very value about to be copied.
  if (dest == src) return S_OK;
  if (AllocationFault("VariantCopy")) return E_OUTOFMEMORY;
  // A bad source type still empties the target.
  if (!IsValidType(src->vt)) {
    VariantClear(dest);
    return DISP_E_BADVARTYPE;
  }
  // From here the old value is gone: if the copy then fails, dest stays VT_EMPTY.
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) return hr;
  return CopyOwned(dest, *src);
}

// Unlike VariantCopy it follows a reference and stores the value itself. The copy is made before
// dest is cleared, because src may refer to data that dest owns.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT plain;
  if (!Dereference(*src, &plain)) return E_INVALIDARG;
  VARIANT copy;
  if (HRESULT hr = CopyOwned(&copy, plain); FAILED(hr)) return hr;
  if (dest != src) {
    // If dest holds a locked array it keeps its value, and the new copy is released.
    if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
      VariantClear(&copy);
      return hr;
    }
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE type) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // The fault comes back as the result itself and is not stored as the last error.
  if (auto e = winsim::internal::TakeFault("VariantChangeType")) return HRESULT_FROM_WIN32(*e);
  // A value can be read through a reference but not converted into one.
  if (!IsValidType(src->vt) || !IsValidType(type) || (type & VT_BYREF)) return DISP_E_BADVARTYPE;
  VARIANT plain;
  if (!Dereference(*src, &plain)) return E_INVALIDARG;
  VARIANT converted;
  if (HRESULT hr = Convert(plain, flags, type, &converted); FAILED(hr)) {
    VariantClear(&converted);
    return hr;
  }
  // dest may be src: the source is no longer needed once the new value is built.
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
    // The target could not be cleared, so the value just built is released and dest keeps its old
    // one.
    VariantClear(&converted);
    return hr;
  }
  *dest = converted;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Holders

namespace winsim {

// If the allocation fails the holder is null, so a caller who must tell that from empty text has
// to check the pointer.
Bstr::Bstr(std::u16string_view text)
    : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}

Bstr& Bstr::operator=(Bstr&& other) noexcept {
  // Without this test a self-move would free the string and then keep the dangling pointer.
  if (this != &other) {
    SysFreeString(value_);
    value_ = other.Detach();
  }
  return *this;
}

// Takes ownership without copying, so the caller must no longer free the value.
Bstr Bstr::Attach(BSTR value) {
  Bstr b;
  b.value_ = value;
  return b;
}

// Frees the held string first, as the function receiving this address overwrites the pointer
// without looking at it.
BSTR* Bstr::out() {
  Reset();
  return &value_;
}

// The caller now has to free the string; the holder is null and frees nothing later.
BSTR Bstr::Detach() {
  BSTR v = value_;
  value_ = nullptr;
  return v;
}

void Bstr::Reset() {
  SysFreeString(value_);
  value_ = nullptr;
}

Variant::Variant(LONG value) : Variant() {
  value_.vt = VT_I4;
  value_.lVal = value;
}

Variant::Variant(std::u16string_view text) : Variant() {
  value_.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // The type is set only once the string exists, so a failed allocation does not leave a VT_BSTR
  // with a null pointer.
  if (value_.bstrVal != nullptr) value_.vt = VT_BSTR;
}

Variant Variant::Bool(bool value) {
  Variant v;
  v.value_.vt = VT_BOOL;
  v.value_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// Moves the bits and leaves the other holder empty, so just one of the two releases the value.
Variant::Variant(Variant&& other) noexcept : value_(other.Detach()) {}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    VariantClear(&value_);
    value_ = other.Detach();
  }
  return *this;
}

// Clears the held value before lending out the address, for callees that fill the variant without
// releasing it.
VARIANT* Variant::out() {
  VariantClear(&value_);
  return &value_;
}

// A plain copy of the bits with no AddRef or string copy: ownership passes to the caller, who has
// to call VariantClear on the result.
VARIANT Variant::Detach() {
  VARIANT v = value_;
  VariantInit(&value_);
  return v;
}

}  // namespace winsim
