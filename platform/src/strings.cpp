/*
 * Implements wide-character runtime functions, Win32 string calls and the case-blind helpers of
 * winsim over 16-bit units. Wide case folding goes through one pair of tables, built on first use,
 * so comparing, hashing and converting agree with each other whatever the process locale. The
 * number parsers share one routine that reads sign, prefix and digits, and two templates then fit
 * the magnitude to the result type. Text is treated unit by unit, so folding never changes a
 * length and surrogate pairs pass through unmapped. The unbounded comparisons are the bounded ones
 * with the largest possible count, and the checked copies end in wcsncpy_s.
 */
#include "winsim/strings.h"

#include "winsim/error.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Case tables for the 65,536 UTF-16 units, filled once from the C.UTF-8 locale's simple case
// mapping. A private locale object keeps the result independent of the process locale.
struct CaseTables {
  // Indexed directly by the unit. Both tables together take 256 KB, so an instance belongs on the
  // heap, not on a stack.
  char16_t lower[0x10000];
  char16_t upper[0x10000];

  CaseTables() {
    // A null result, when the locale is not available, sends the loop below to its ASCII-only
    // branch.
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    for (std::uint32_t c = 0; c < 0x10000; ++c) {
      // Each unit first maps to itself, so whatever the branches below leave alone is still a
      // valid entry.
      lower[c] = upper[c] = static_cast<char16_t>(c);
      // Halves of surrogate pairs are not characters by themselves; mapping them could break a
      // pair.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      if (loc != nullptr) {
        const wint_t l = towlower_l(static_cast<wint_t>(c), loc);
        const wint_t u = towupper_l(static_cast<wint_t>(c), loc);
        // A mapping that leaves the basic plane cannot be stored in one unit: keep the unit.
        if (l < 0x10000) lower[c] = static_cast<char16_t>(l);
        if (u < 0x10000) upper[c] = static_cast<char16_t>(u);
      } else if (c < 0x80) {
        if (c >= 'A' && c <= 'Z') lower[c] = static_cast<char16_t>(c + 32);
        if (c >= 'a' && c <= 'z') upper[c] = static_cast<char16_t>(c - 32);
      }
    }
    if (loc != nullptr) freelocale(loc);
  }
};

// The static is initialised once even when several threads make the first call together; later
// calls only read the tables.
const CaseTables& Tables() {
  static const auto* tables = new CaseTables;  // never destroyed: usable during exit
  return *tables;
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Only the space and the controls from tab to carriage return are skipped before a number; a
// no-break space, for instance, ends the parse without digits.
bool IsWideSpace(char16_t c) {
  return c == u' ' || (c >= 0x09 && c <= 0x0D);
}

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  // Full-width digits count as digits, as the wide runtime treats them.
  if (c >= 0xFF10 && c <= 0xFF19) return c - 0xFF10;
  // Above the highest base, 36, so the terminator and other non-digits end a digit run by the same
  // test as a digit too large for the base.
  return 99;
}

// Parses an unsigned magnitude with the runtime's prefix rules. `negative` reports a minus sign,
// `overflow` a magnitude above `limit`; `end` the first unused unit.
std::uint64_t ParseMagnitude(const char16_t* s, char16_t** end, int base, std::uint64_t limit,
                             bool* negative, bool* overflow) {
  const char16_t* p = s;
  *negative = false;
  *overflow = false;
  // Set to the start before anything is checked. A text such as "  -" without digits thus reports
  // that nothing was used, not even the spaces and the sign.
  if (end) *end = const_cast<char16_t*>(s);
  if (s == nullptr || base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return 0;
  }
  while (IsWideSpace(*p)) ++p;
  if (*p == u'-' || *p == u'+') {
    *negative = (*p == u'-');
    ++p;
  }
  // The prefix counts only with a hexadecimal digit behind it: "0xg" gives 0 and ends at the x.
  // The tests run left to right and stop at a terminator, so nothing beyond it is read.
  if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') &&
      DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    // The leading zero is not skipped: it is read as a digit, which makes a lone "0" a valid
    // number.
    base = (p[0] == u'0') ? 8 : 10;
  }
  std::uint64_t value = 0;
  bool any = false;
  for (;; ++p) {
    const int d = DigitValue(*p);
    if (d >= base) break;
    any = true;
    // Tests before multiplying, so value itself cannot wrap. With limit 4294967295, base 10 and
    // value 429496729, a digit 5 passes and reaches the limit exactly, while a 6 overflows.
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      *overflow = true;
      // The remaining digits are still consumed after an overflow, so *end lands behind the whole
      // number.
      value = limit;
    } else if (!*overflow) {
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  if (!any) return 0;
  if (end) *end = const_cast<char16_t*>(p);
  return value;
}

template <class T>
T ParseSigned(const char16_t* s, char16_t** end, int base) {
  using U = std::make_unsigned_t<T>;
  const std::uint64_t maxPositive = static_cast<U>(std::numeric_limits<T>::max());
  bool negative = false, overflow = false;
  // The magnitude is parsed against the full 64 bits and tested for T afterwards, because the
  // permitted range depends on the sign.
  std::uint64_t m = ParseMagnitude(s, end, base, std::numeric_limits<std::uint64_t>::max(),
                                   &negative, &overflow);
  if (!overflow && !negative && m > maxPositive) overflow = true;
  // The negative side reaches one further: for a 32-bit T, "-2147483648" is accepted, while the
  // same digits without the sign are out of range.
  if (!overflow && negative && m > maxPositive + 1) overflow = true;
  if (overflow) {
    errno = ERANGE;
    return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  // Negating in the unsigned type avoids signed overflow for the lowest value, whose magnitude has
  // no positive counterpart in T.
  return negative ? static_cast<T>(0 - static_cast<U>(m)) : static_cast<T>(m);
}

template <class T>
T ParseUnsigned(const char16_t* s, char16_t** end, int base) {
  bool negative = false, overflow = false;
  // The type's own maximum serves as the limit here, since the sign does not alter the permitted
  // magnitude. On overflow the result is that maximum, with or without a minus sign.
  std::uint64_t m = ParseMagnitude(s, end, base, std::numeric_limits<T>::max(), &negative, &overflow);
  if (overflow) {
    errno = ERANGE;
    return std::numeric_limits<T>::max();
  }
  // A minus sign negates in the unsigned type, as the C runtime does.
  return negative ? static_cast<T>(0 - static_cast<T>(m)) : static_cast<T>(m);
}

errno_t CaseInPlace(char16_t* s, std::size_t size, bool upper) {
  if (s == nullptr) return EINVAL;
  const std::size_t n = wcsnlen(s, size);
  // No terminator within size: the buffer is emptied instead of being converted in part. A size of
  // 0 also lands here, and then nothing may be written.
  if (n == size) {
    if (size > 0) s[0] = 0;
    return EINVAL;
  }
  for (std::size_t i = 0; i < n; ++i) s[i] = upper ? ToUpperW(s[i]) : ToLowerW(s[i]);
  return 0;
}

// Folds ASCII letters only; bytes from 0x80 up stay as they are. The unsigned parameter keeps
// those bytes positive, so they sort after ASCII.
int AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace

char16_t ToLowerW(char16_t c) { return Tables().lower[c]; }
char16_t ToUpperW(char16_t c) { return Tables().upper[c]; }

std::size_t wcslen(const char16_t* s) {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Returns max when no terminator was found, without reading s[max]. The checked functions below
// recognise text that does not fit by this.
std::size_t wcsnlen(const char16_t* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

int wcscmp(const char16_t* a, const char16_t* b) { return wcsncmp(a, b, static_cast<std::size_t>(-1)); }

// Units are compared as unsigned numbers. A string that ends first loses at the mismatch, its
// terminator being the lowest unit, so the zero test is reached only when both end together.
int wcsncmp(const char16_t* a, const char16_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

const char16_t* wcschr(const char16_t* s, char16_t c) {
  for (;; ++s) {
    // Matching before testing for the end lets a search for 0 return the terminator itself, as in
    // the C function.
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}
char16_t* wcschr(char16_t* s, char16_t c) {
  // The added const selects the other overload; without it this function would call itself without
  // end.
  return const_cast<char16_t*>(wcschr(const_cast<const char16_t*>(s), c));
}

const char16_t* wcsrchr(const char16_t* s, char16_t c) {
  const char16_t* found = nullptr;
  for (;; ++s) {
    // Tested before the end, so here too a search for 0 finds the terminator.
    if (*s == c) found = s;
    if (*s == 0) return found;
  }
}
char16_t* wcsrchr(char16_t* s, char16_t c) {
  return const_cast<char16_t*>(wcsrchr(const_cast<const char16_t*>(s), c));
}

// An empty part matches at the start. The comparison stops at the terminator of s, so a part
// longer than the rest is not read past it.
const char16_t* wcsstr(const char16_t* s, const char16_t* part) {
  if (*part == 0) return s;
  const std::size_t n = wcslen(part);
  for (; *s != 0; ++s)
    if (*s == *part && wcsncmp(s, part, n) == 0) return s;
  return nullptr;
}
char16_t* wcsstr(char16_t* s, const char16_t* part) {
  return const_cast<char16_t*>(wcsstr(const_cast<const char16_t*>(s), part));
}

const char16_t* wcspbrk(const char16_t* s, const char16_t* set) {
  for (; *s != 0; ++s)
    if (wcschr(set, *s) != nullptr) return s;
  return nullptr;
}
char16_t* wcspbrk(char16_t* s, const char16_t* set) {
  return const_cast<char16_t*>(wcspbrk(const_cast<const char16_t*>(s), set));
}

// The test for 0 is essential: wcschr would find the terminator of set, and the count would run
// past the end of s.
std::size_t wcsspn(const char16_t* s, const char16_t* set) {
  std::size_t n = 0;
  while (s[n] != 0 && wcschr(set, s[n]) != nullptr) ++n;
  return n;
}

std::size_t wcscspn(const char16_t* s, const char16_t* set) {
  std::size_t n = 0;
  while (s[n] != 0 && wcschr(set, s[n]) == nullptr) ++n;
  return n;
}

LONG wcstol(const char16_t* s, char16_t** end, int base) { return ParseSigned<LONG>(s, end, base); }
ULONG wcstoul(const char16_t* s, char16_t** end, int base) { return ParseUnsigned<ULONG>(s, end, base); }
LONGLONG wcstoll(const char16_t* s, char16_t** end, int base) { return ParseSigned<LONGLONG>(s, end, base); }
ULONGLONG wcstoull(const char16_t* s, char16_t** end, int base) {
  return ParseUnsigned<ULONGLONG>(s, end, base);
}
LONGLONG _wcstoi64(const char16_t* s, char16_t** end, int base) { return wcstoll(s, end, base); }
ULONGLONG _wcstoui64(const char16_t* s, char16_t** end, int base) { return wcstoull(s, end, base); }
// Null gives 0 without reaching the parser, so errno stays untouched. Otherwise parsing stops at
// the first non-digit, "12ab" giving 12, and values out of range are clamped.
int _wtoi(const char16_t* s) { return s ? ParseSigned<int>(s, nullptr, 10) : 0; }
LONG _wtol(const char16_t* s) { return s ? ParseSigned<LONG>(s, nullptr, 10) : 0; }
LONGLONG _wtoi64(const char16_t* s) { return s ? ParseSigned<LONGLONG>(s, nullptr, 10) : 0; }

// The terminator is copied too, so dst needs room for wcslen(src) + 1 units.
char16_t* wcscpy(char16_t* dst, const char16_t* src) {
  std::size_t i = 0;
  do {
    dst[i] = src[i];
  } while (src[i++] != 0);
  return dst;
}

// Fills the rest of the n units with zeros, but writes no terminator when src has n units or more:
// "abcd" with n = 3 leaves just a, b, c.
char16_t* wcsncpy(char16_t* dst, const char16_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

char16_t* wcscat(char16_t* dst, const char16_t* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}

// The copy comes from malloc, so the caller releases it with free. Null means either a null
// argument or no memory.
char16_t* _wcsdup(const char16_t* s) {
  if (s == nullptr) return nullptr;
  const std::size_t n = wcslen(s) + 1;
  auto* copy = static_cast<char16_t*>(std::malloc(n * sizeof(char16_t)));
  if (copy != nullptr) std::memcpy(copy, s, n * sizeof(char16_t));
  return copy;
}

int _wcsicmp(const char16_t* a, const char16_t* b) { return _wcsnicmp(a, b, static_cast<std::size_t>(-1)); }

int _wcsnicmp(const char16_t* a, const char16_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = ToLowerW(a[i]), y = ToLowerW(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

errno_t _wcslwr_s(char16_t* s, std::size_t size) { return CaseInPlace(s, size, false); }
errno_t _wcsupr_s(char16_t* s, std::size_t size) { return CaseInPlace(s, size, true); }

errno_t wcsncpy_s(char16_t* dst, std::size_t size, const char16_t* src, std::size_t count) {
  if (dst == nullptr || size == 0) return EINVAL;
  if (src == nullptr) {
    dst[0] = 0;
    return EINVAL;
  }
  const bool truncate = (count == _TRUNCATE);
  // Looks no further than needed: up to size units when truncating, otherwise up to count, so src
  // needs no terminator within count.
  const std::size_t n = wcsnlen(src, truncate ? size : count);
  // Strictly less, to leave room for the terminator. With size 4, "abcd" does not fit: _TRUNCATE
  // stores "abc" and returns STRUNCATE, while a count of 4 empties dst and returns ERANGE.
  if (n < size) {
    std::memcpy(dst, src, n * sizeof(char16_t));
    dst[n] = 0;
    return 0;
  }
  if (truncate) {
    std::memcpy(dst, src, (size - 1) * sizeof(char16_t));
    dst[size - 1] = 0;
    return STRUNCATE;
  }
  dst[0] = 0;
  return ERANGE;
}

errno_t wcscpy_s(char16_t* dst, std::size_t size, const char16_t* src) {
  if (dst == nullptr || size == 0) return EINVAL;
  if (src == nullptr) {
    dst[0] = 0;
    return EINVAL;
  }
  // A source that is too long gives a count equal to size, which wcsncpy_s then refuses with
  // ERANGE.
  return wcsncpy_s(dst, size, src, wcsnlen(src, size));
}

errno_t wcscat_s(char16_t* dst, std::size_t size, const char16_t* src) {
  if (dst == nullptr || size == 0) return EINVAL;
  const std::size_t used = wcsnlen(dst, size);
  if (src == nullptr || used == size) {
    dst[0] = 0;
    return EINVAL;
  }
  const errno_t e = wcscpy_s(dst + used, size - used, src);
  // The failed copy cleared only the unit at dst + used, so the old text is emptied here. With
  // size 6, appending "def" to "abc" needs 4 units where 3 are left, and dst ends up empty.
  if (e != 0) dst[0] = 0;
  return e;
}

int _stricmp(const char* a, const char* b) { return _strnicmp(a, b, static_cast<std::size_t>(-1)); }

int _strnicmp(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const int x = AsciiLower(static_cast<unsigned char>(a[i]));
    const int y = AsciiLower(static_cast<unsigned char>(b[i]));
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
  return 0;
}

int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wcslen(s)) : 0; }

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
  if (dst == nullptr) return nullptr;
  return wcscpy(dst, src ? src : u"");
}

// The limit includes the terminator: "hello" with max 4 gives "hel". A null source gives an empty
// string, and a max of 0 or less leaves dst untouched.
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
  if (dst == nullptr || max <= 0) return dst;
  int i = 0;
  if (src != nullptr)
    for (; i < max - 1 && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
  if (dst == nullptr) return nullptr;
  return wcscat(dst, src ? src : u"");
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return Sign(_wcsicmp(a ? a : u"", b ? b : u"")); }

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  a = a ? a : u"";
  b = b ? b : u"";
  // Letters decide before case does, so "Apple" comes before "banana", yet "apple" comes before
  // "Apple". A zero here also means equal lengths, which keeps the loop below inside b.
  const int folded = _wcsicmp(a, b);
  if (folded != 0) return Sign(folded);
  // Same letters: the first unit that differs only in case decides, lower case first.
  for (std::size_t i = 0; a[i] != 0; ++i)
    if (a[i] != b[i]) return (ToLowerW(a[i]) == a[i]) ? -1 : 1;
  return 0;
}

LPWSTR CharLowerW(LPWSTR s) {
  const auto value = reinterpret_cast<std::uintptr_t>(s);
  // A value below 0x10000 is a single character, not an address, and comes back converted in the
  // same form: 0x41 returns 0x61. Null takes this path too and returns null.
  if (value < 0x10000) return reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(ToLowerW(static_cast<char16_t>(value))));
  for (LPWSTR p = s; *p != 0; ++p) *p = ToLowerW(*p);
  return s;
}

LPWSTR CharUpperW(LPWSTR s) {
  const auto value = reinterpret_cast<std::uintptr_t>(s);
  if (value < 0x10000) return reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(ToUpperW(static_cast<char16_t>(value))));
  for (LPWSTR p = s; *p != 0; ++p) *p = ToUpperW(*p);
  return s;
}

// Converts exactly length units; zeros among them do not end the run, and no terminator is needed.
DWORD CharLowerBuffW(LPWSTR s, DWORD length) {
  if (s == nullptr) return 0;
  for (DWORD i = 0; i < length; ++i) s[i] = ToLowerW(s[i]);
  return length;
}

DWORD CharUpperBuffW(LPWSTR s, DWORD length) {
  if (s == nullptr) return 0;
  for (DWORD i = 0; i < length; ++i) s[i] = ToUpperW(s[i]);
  return length;
}

int CompareStringOrdinal(LPCWSTR a, int countA, LPCWSTR b, int countB, BOOL ignoreCase) {
  // Failure returns 0, which differs from the three CSTR results. A count of -1 asks for a
  // terminated string; with other counts, zeros are compared like any unit.
  if (a == nullptr || b == nullptr || countA < -1 || countB < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::size_t na = countA < 0 ? wcslen(a) : static_cast<std::size_t>(countA);
  const std::size_t nb = countB < 0 ? wcslen(b) : static_cast<std::size_t>(countB);
  const std::size_t n = na < nb ? na : nb;
  for (std::size_t i = 0; i < n; ++i) {
    // Folds to upper case, unlike _wcsicmp, and that changes the order around units between the
    // two alphabets: "a" comes before "_" here, but after it there.
    const char16_t x = ignoreCase ? ToUpperW(a[i]) : a[i];
    const char16_t y = ignoreCase ? ToUpperW(b[i]) : b[i];
    if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (na == nb) return CSTR_EQUAL;
  return na < nb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

namespace winsim {

namespace {

// How many leading units `a` and `b` share as they stand, four at a time.
std::size_t SharedPrefixLength(const char16_t* a, const char16_t* b, std::size_t n) {
  std::size_t i = 0;
  // Whole blocks are only tested for equality, so byte order does not matter, and memcpy permits
  // unaligned text. When 6 of 9 units agree, the second block differs and the loop below moves i
  // from 4 to 6.
  for (; i + 4 <= n; i += 4) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // Paths compared with each other mostly share a long prefix spelled the same: only the
  // characters that differ as they stand need the lowering table.
  for (std::size_t i = SharedPrefixLength(a.data(), b.data(), n); i < n; ++i) {
    if (a[i] == b[i]) continue;
    const char16_t x = ToLowerW(a[i]), y = ToLowerW(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // One text is a prefix of the other by now, ignoring case, so the shorter one comes first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Uses the same lowering as CompareNoCase, so texts that EqualsNoCase accepts have equal hashes,
// as a hash table requires.
std::size_t HashNoCase::operator()(std::u16string_view text) const {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the lowered units
  for (char16_t c : text) hash = (hash ^ ToLowerW(c)) * 1099511628211ull;
  return static_cast<std::size_t>(hash);
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Folding keeps the length, so different sizes settle the matter without looking at the text.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::u16string ToLower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = ToLowerW(c);
  return out;
}

std::u16string ToUpper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = ToUpperW(c);
  return out;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than the
  // text.
  return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::size_t FindNoCase(std::u16string_view text, std::u16string_view part, std::size_t from) {
  // A start equal to the size is allowed: an empty part is found there, and a longer one gives
  // npos because the loop does not run.
  if (from > text.size()) return std::u16string_view::npos;
  if (part.empty()) return from;
  for (std::size_t i = from; i + part.size() <= text.size(); ++i)
    if (EqualsNoCase(text.substr(i, part.size()), part)) return i;
  return std::u16string_view::npos;
}

}  // namespace winsim
