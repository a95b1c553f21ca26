// Windows-style printf formatting into UTF-16 and narrow buffers: wsprintf, the Microsoft
// runtime's _snwprintf family, swprintf_s and the strsafe StringCch* calls.
// Pure functions over caller memory: safe from any thread.
//
// Conversions: d i u x X o c C s S p % and, outside wsprintf, e E f F g G a A. Flags - + space #
// 0; width and precision (also *); length modifiers hh h l ll w I I32 I64 z j t L. As on Windows
// long (l) is 32 bits. In wide calls %s/%ls/%ws print wide text and %S/%hs narrow text; in
// narrow calls %s/%hs print narrow text and %S/%ls/%ws wide text (%c and %C alike). Narrow text
// meets wide text through the machine's ANSI code page. A null text prints "(null)". %p prints
// the pointer as upper-case hexadecimal digits, two per byte.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "winsim/strings.h"
#include "winsim/types.h"

// ---- wsprintf: at most 1024 units including the terminator; no floating point. ----
// Returns the number of units stored, the terminator not counted.
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args);
int wsprintfA(LPSTR buffer, LPCSTR format, ...);

// ---- Microsoft runtime, count-limited. With len the formatted length: len < count stores the
// text and a terminator and answers len; len == count stores len units, no terminator, answers
// len; len > count stores count units, no terminator, answers -1. A null buffer with count 0
// answers len.
int _vsnwprintf(char16_t* buffer, std::size_t count, const char16_t* format, va_list args);
int _snwprintf(char16_t* buffer, std::size_t count, const char16_t* format, ...);
int _vsnprintf(char* buffer, std::size_t count, const char* format, va_list args);
int _snprintf(char* buffer, std::size_t count, const char* format, ...);
// Length the text would have, terminator not counted.
int _vscwprintf(const char16_t* format, va_list args);
int _scwprintf(const char16_t* format, ...);
int _vscprintf(const char* format, va_list args);
int _scprintf(const char* format, ...);
// Conformant form: stores at most size - 1 units and always terminates (size > 0); answers the
// length, or -1 when the text did not fit.
int vswprintf(char16_t* buffer, std::size_t size, const char16_t* format, va_list args);
int swprintf(char16_t* buffer, std::size_t size, const char16_t* format, ...);

// ---- Checked: the whole text and its terminator must fit. Answers the length; -1 (buffer
// emptied, errno ERANGE) when it does not fit; -1 (errno EINVAL) for a null buffer or size 0.
int vswprintf_s(char16_t* buffer, std::size_t size, const char16_t* format, va_list args);
int swprintf_s(char16_t* buffer, std::size_t size, const char16_t* format, ...);
int vsprintf_s(char* buffer, std::size_t size, const char* format, va_list args);
int sprintf_s(char* buffer, std::size_t size, const char* format, ...);
template <std::size_t N>
int swprintf_s(char16_t (&buffer)[N], const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vswprintf_s(buffer, N, format, args);
  va_end(args);
  return n;
}

// ---- strsafe. Counts are in units (Cch) or bytes (Cb); the largest allowed count is
// STRSAFE_MAX_CCH. Results: S_OK; STRSAFE_E_INSUFFICIENT_BUFFER (0x8007007A) with the text cut
// to count - 1 units and terminated; STRSAFE_E_INVALID_PARAMETER (= E_INVALIDARG) for a count of
// 0 or above the limit (the buffer is emptied when it has room) or a destination that holds no
// terminator within its count (Cat).
#define STRSAFE_MAX_CCH 2147483647
inline constexpr HRESULT STRSAFE_E_INVALID_PARAMETER = E_INVALIDARG;
HRESULT StringCchVPrintfW(LPWSTR dest, std::size_t cch, LPCWSTR format, va_list args);
HRESULT StringCchPrintfW(LPWSTR dest, std::size_t cch, LPCWSTR format, ...);
HRESULT StringCchCopyW(LPWSTR dest, std::size_t cch, LPCWSTR src);
// Copies at most `count` units of src (less when src ends first).
HRESULT StringCchCopyNW(LPWSTR dest, std::size_t cch, LPCWSTR src, std::size_t count);
HRESULT StringCchCatW(LPWSTR dest, std::size_t cch, LPCWSTR src);
// *length (may be null) receives the length; E_INVALIDARG (length 0) for a null text, a max
// above the limit or no terminator within max units.
HRESULT StringCchLengthW(LPCWSTR text, std::size_t max, std::size_t* length);
HRESULT StringCbPrintfW(LPWSTR dest, std::size_t cb, LPCWSTR format, ...);
HRESULT StringCbCopyW(LPWSTR dest, std::size_t cb, LPCWSTR src);
HRESULT StringCbCatW(LPWSTR dest, std::size_t cb, LPCWSTR src);
HRESULT StringCchVPrintfA(LPSTR dest, std::size_t cch, LPCSTR format, va_list args);
HRESULT StringCchPrintfA(LPSTR dest, std::size_t cch, LPCSTR format, ...);
HRESULT StringCchCopyA(LPSTR dest, std::size_t cch, LPCSTR src);
HRESULT StringCchCopyNA(LPSTR dest, std::size_t cch, LPCSTR src, std::size_t count);
HRESULT StringCchCatA(LPSTR dest, std::size_t cch, LPCSTR src);
HRESULT StringCchLengthA(LPCSTR text, std::size_t max, std::size_t* length);

// ---- Whole-text helpers (same conversions, no length limit). ----
namespace winsim {
std::u16string FormatW(const char16_t* format, ...);
std::u16string VFormatW(const char16_t* format, va_list args);
std::string FormatA(const char* format, ...);
std::string VFormatA(const char* format, va_list args);
}  // namespace winsim
