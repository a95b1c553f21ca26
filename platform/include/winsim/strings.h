// Wide (UTF-16, char16_t) text functions of the simulated machine: the C runtime's wcs* family,
// the Microsoft runtime's _wcs* extras, the Win32 lstr*/Char* calls and case-insensitive helpers.
// Pure functions over caller memory: safe from any thread. Case mapping is full Unicode simple
// case mapping, independent of the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "winsim/types.h"

using errno_t = int;

// Result codes of the checked (_s) functions besides 0, EINVAL and ERANGE.
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#ifndef _TRUNCATE
#define _TRUNCATE (static_cast<std::size_t>(-1))
#endif

// ---- Case mapping of one UTF-16 unit (surrogate halves map to themselves). ----
char16_t ToLowerW(char16_t c);
char16_t ToUpperW(char16_t c);

// ---- C runtime functions. Arguments must not be null unless stated. ----
std::size_t wcslen(const char16_t* s);
// Length, at most `max` (does not read past max units).
std::size_t wcsnlen(const char16_t* s, std::size_t max);
int wcscmp(const char16_t* a, const char16_t* b);
int wcsncmp(const char16_t* a, const char16_t* b, std::size_t n);
// First/last occurrence of c (c == 0 finds the terminator); null when absent.
const char16_t* wcschr(const char16_t* s, char16_t c);
char16_t* wcschr(char16_t* s, char16_t c);
const char16_t* wcsrchr(const char16_t* s, char16_t c);
char16_t* wcsrchr(char16_t* s, char16_t c);
// First occurrence of `part`; an empty part finds s itself.
const char16_t* wcsstr(const char16_t* s, const char16_t* part);
char16_t* wcsstr(char16_t* s, const char16_t* part);
const char16_t* wcspbrk(const char16_t* s, const char16_t* set);
char16_t* wcspbrk(char16_t* s, const char16_t* set);
std::size_t wcsspn(const char16_t* s, const char16_t* set);
std::size_t wcscspn(const char16_t* s, const char16_t* set);
// Number parsing as the Microsoft runtime: leading white space, optional sign, "0x" for base 16
// or 0, octal for a leading 0 with base 0. `end` (may be null) receives the first unused unit
// (s itself when no digit was read). Out of range: the limit of the type and errno ERANGE.
// long is 32-bit on Windows, so wcstol/wcstoul answer LONG/ULONG.
LONG wcstol(const char16_t* s, char16_t** end, int base);
ULONG wcstoul(const char16_t* s, char16_t** end, int base);
LONGLONG wcstoll(const char16_t* s, char16_t** end, int base);
ULONGLONG wcstoull(const char16_t* s, char16_t** end, int base);
LONGLONG _wcstoi64(const char16_t* s, char16_t** end, int base);
ULONGLONG _wcstoui64(const char16_t* s, char16_t** end, int base);
// Decimal conversions; clamp to the type's limits on overflow; 0 for no digits.
int _wtoi(const char16_t* s);
LONG _wtol(const char16_t* s);
LONGLONG _wtoi64(const char16_t* s);
// Unchecked copies; wcsncpy pads with zeros up to n and leaves no terminator when src is longer.
char16_t* wcscpy(char16_t* dst, const char16_t* src);
char16_t* wcsncpy(char16_t* dst, const char16_t* src, std::size_t n);
char16_t* wcscat(char16_t* dst, const char16_t* src);
// Heap copy (free with free()); null for a null input or when memory runs out.
char16_t* _wcsdup(const char16_t* s);

// Case-insensitive comparisons (each unit lowered, then compared as numbers): <0, 0, >0.
int _wcsicmp(const char16_t* a, const char16_t* b);
int _wcsnicmp(const char16_t* a, const char16_t* b, std::size_t n);
// In-place lower/upper casing of a terminated text within `size` units. 0; EINVAL for a null
// text or one without a terminator within size (the text is then emptied when size > 0).
errno_t _wcslwr_s(char16_t* s, std::size_t size);
errno_t _wcsupr_s(char16_t* s, std::size_t size);
// Checked copies. 0 on success. EINVAL for a null dst or a size of 0; a null src empties dst
// and answers EINVAL; a src that does not fit empties dst and answers ERANGE. wcsncpy_s copies
// at most `count` units; count _TRUNCATE copies what fits and answers STRUNCATE when cut.
errno_t wcscpy_s(char16_t* dst, std::size_t size, const char16_t* src);
errno_t wcsncpy_s(char16_t* dst, std::size_t size, const char16_t* src, std::size_t count);
errno_t wcscat_s(char16_t* dst, std::size_t size, const char16_t* src);
template <std::size_t N>
errno_t wcscpy_s(char16_t (&dst)[N], const char16_t* src) {
  return wcscpy_s(dst, N, src);
}
template <std::size_t N>
errno_t wcsncpy_s(char16_t (&dst)[N], const char16_t* src, std::size_t count) {
  return wcsncpy_s(dst, N, src, count);
}
template <std::size_t N>
errno_t wcscat_s(char16_t (&dst)[N], const char16_t* src) {
  return wcscat_s(dst, N, src);
}

// Narrow twins (ASCII letters fold, other bytes compare as unsigned values).
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, std::size_t n);

// ---- Win32 calls. A null text counts as empty where Windows tolerates it. ----
int lstrlenW(LPCWSTR s);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
// Copies at most max - 1 units and always terminates (max > 0); returns dst.
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
// -1, 0 or 1. lstrcmpW orders without case first and, for texts that differ only in case,
// lower case before upper case (the word order of the user locale, reduced to these two rules);
// lstrcmpiW compares without case only.
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
// In place; a pointer value below 0x10000 is one character whose mapping is returned instead.
LPWSTR CharLowerW(LPWSTR s);
LPWSTR CharUpperW(LPWSTR s);
// In place over exactly `length` units; returns the number of units processed.
DWORD CharLowerBuffW(LPWSTR s, DWORD length);
DWORD CharUpperBuffW(LPWSTR s, DWORD length);

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
// Ordinal comparison (units as numbers; ignoreCase maps both to upper case first). A count of -1
// means "up to the terminator". CSTR_*; 0 with ERROR_INVALID_PARAMETER for a null text or a
// count below -1.
int CompareStringOrdinal(LPCWSTR a, int countA, LPCWSTR b, int countB, BOOL ignoreCase);

// ---- std::u16string helpers. ----
namespace winsim {
// Equality and order without case (the order of _wcsicmp).
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
int CompareNoCase(std::u16string_view a, std::u16string_view b);
struct LessNoCase {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const {
    return CompareNoCase(a, b) < 0;
  }
};
// Hash and equality without case, consistent with each other: for sets of paths, which often
// share a long prefix and would cost a whole-prefix comparison at every step of an ordered set.
struct HashNoCase {
  std::size_t operator()(std::u16string_view text) const;
};
struct EqualNoCase {
  bool operator()(std::u16string_view a, std::u16string_view b) const { return EqualsNoCase(a, b); }
};
std::u16string ToLower(std::u16string_view text);
std::u16string ToUpper(std::u16string_view text);
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);
bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix);
// Index of the first occurrence of `part` at or after `from`, without case; npos when absent.
std::size_t FindNoCase(std::u16string_view text, std::u16string_view part, std::size_t from = 0);
}  // namespace winsim

// ---- Path splitting of the C runtime (added with the file walk). ----
// Splits `path` into drive ("X:" when the path starts with a letter and a colon, else empty),
// folder (up to and including the last '\' or '/'), name and extension (from the last '.' of the
// part after the folder). Any output may be null with size 0 to skip it. 0 on success; EINVAL
// (outputs emptied) for a null path or a null output with a non-zero size, or a non-null output
// with size 0; ERANGE (outputs emptied) when a part does not fit its output with its terminator.
errno_t _wsplitpath_s(const char16_t* path, char16_t* drive, std::size_t driveSize, char16_t* dir,
                      std::size_t dirSize, char16_t* fname, std::size_t fnameSize, char16_t* ext,
                      std::size_t extSize);
