// OLE automation values: BSTR (length-prefixed UTF-16 text), VARIANT (a tagged value laid out
// as on Windows), byte SAFEARRAYs, and the owning holders winsim::Bstr and winsim::Variant.
// The functions keep no shared state: safe from any thread on distinct values.
#pragma once

#include <cstddef>
#include <string_view>

#include "winsim/guid.h"
#include "winsim/types.h"
#include "winsim/unknown.h"

// A BSTR points at the text; the 32-bit byte length is stored right before it, and the text is
// always followed by a zero unit. It may hold zero units inside. A null BSTR is an empty text.
using BSTR = OLECHAR*;
using VARTYPE = std::uint16_t;
using SCODE = LONG;
using DATE = double;
using FLOAT = float;
using DOUBLE = double;
struct CY {
  LONGLONG int64;
};

// Allocation results are null when memory runs out (or the call was made to fail).
// Copy of a terminated text; null for a null text.
BSTR SysAllocString(const OLECHAR* text);
// `length` units copied from text (zeros when text is null), then a terminator.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `bytes` bytes copied from data (zeros when null), then two zero bytes; SysStringLen is bytes/2.
BSTR SysAllocStringByteLen(LPCSTR data, UINT bytes);
// Replaces *bstr with a new copy (the old one is freed; text may point into it). TRUE; FALSE
// when memory runs out (*bstr unchanged). A null text gives an empty BSTR.
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);
void SysFreeString(BSTR bstr);
// Units and bytes of the text (0 for null).
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHresult(0x80020008u);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000Bu);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHresult(0x8002000Du);

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

struct IDispatch;
struct VARIANT;

// Windows layout: the type, three reserved words, then a 16-byte union.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  };
};
using VARIANTARG = VARIANT;
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));

// Empties the variant (vt = VT_EMPTY) without freeing anything.
void VariantInit(VARIANTARG* v);
// Frees what the variant owns (BSTR freed, IUnknown released, array destroyed; by-reference
// values are not owned) and makes it VT_EMPTY. S_OK; DISP_E_BADVARTYPE for an unknown type (the
// variant is left as it is); DISP_E_ARRAYISLOCKED for an accessed array.
HRESULT VariantClear(VARIANTARG* v);
// Clears dest, then copies src deeply (new BSTR, AddRef, array copy; by-reference values are
// copied as pointers). S_OK; E_OUTOFMEMORY; DISP_E_BADVARTYPE (dest then empty).
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);
// As VariantCopy, but a by-reference src is copied as the value it points at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src);

#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10
// Converts src (a by-reference value is read through) to `type` into dest (dest may be src).
// Numbers, booleans, text and VT_EMPTY convert among themselves; floating values round half to
// even into integers; texts parse as decimal numbers or "True"/"False" (any case); booleans
// print as "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL. S_OK (dest cleared and
// replaced); DISP_E_OVERFLOW when the value does not fit the target; DISP_E_TYPEMISMATCH for
// text that is no number or for a pair without conversion (VT_NULL, interfaces, arrays, dates);
// DISP_E_BADVARTYPE for an unknown type. On failure dest is unchanged.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE type);

// One-dimensional arrays of fixed-size scalars (VT_UI1, VT_I1, VT_I2, VT_UI2, VT_I4, VT_UI4,
// VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_INT, VT_UINT): zeroed elements. Null for another
// element type or when memory runs out.
SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG elements);
// S_OK with the data pointer, counting one lock; E_INVALIDARG for null arguments.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
// S_OK; E_UNEXPECTED when the array was not accessed; E_INVALIDARG for null.
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// S_OK (null is fine); DISP_E_ARRAYISLOCKED while accessed.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// Bounds of dimension 1..cDims. S_OK; DISP_E_BADINDEX for another dimension; E_INVALIDARG.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* bound);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* bound);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
// A new array with the same type, bounds and bytes. S_OK (null in gives null out); E_OUTOFMEMORY.
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
// Element type recorded at creation. S_OK; E_INVALIDARG.
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type);

namespace winsim {

// An owned BSTR, freed when the holder goes. Move-only.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text);
  explicit Bstr(const char16_t* text) : Bstr(text ? std::u16string_view(text) : std::u16string_view()) {}
  Bstr(Bstr&& other) noexcept : value_(other.Detach()) {}
  Bstr& operator=(Bstr&& other) noexcept;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(value_); }

  // Takes ownership of an existing BSTR.
  static Bstr Attach(BSTR value);
  BSTR get() const { return value_; }
  // Frees the held value and answers the slot, for calls that store a new BSTR.
  BSTR* out();
  // Gives up ownership.
  BSTR Detach();
  void Reset();
  UINT Length() const { return SysStringLen(value_); }
  bool empty() const { return Length() == 0; }
  std::u16string_view view() const { return std::u16string_view(value_ ? value_ : u"", Length()); }

 private:
  BSTR value_ = nullptr;
};

// An owned VARIANT, cleared when the holder goes. Move-only.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  explicit Variant(LONG value);
  explicit Variant(std::u16string_view text);  // VT_BSTR
  static Variant Bool(bool value);
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&value_); }

  VARIANT* get() { return &value_; }
  const VARIANT* get() const { return &value_; }
  VARIANT* operator->() { return &value_; }
  const VARIANT* operator->() const { return &value_; }
  VARTYPE type() const { return value_.vt; }
  // Clears the held value and answers it, for calls that store a new value.
  VARIANT* out();
  // Gives up ownership: the raw value (the holder is left empty).
  VARIANT Detach();

 private:
  VARIANT value_;
};

}  // namespace winsim
