/*
 * Formats printf-style text, narrow or UTF-16, with the Windows meaning of sizes and of %s and %S.
 * FormatCore walks the format, fills a Directive for each conversion, takes the arguments in order
 * and hands them to the Put functions, which write into a Sink. The Sink stores what fits but
 * counts everything, so one pass can serve either to measure or to fill. The public calls differ
 * mainly in what they do with that count: how they truncate, terminate and report overflow. The
 * StringCch copy, concatenate and length calls work without the formatter.
 */
#include "winsim/format.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "winsim/codepage.h"

namespace {

// Collects formatted units: stores those that fit in `capacity`, counts all of them.
template <class C>
struct Sink {
  // May be null as long as capacity is 0; Put then only counts.
  C* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t length = 0;

  // The length grows even when nothing is stored, so after a run a length above the capacity means
  // that the output was cut.
  void Put(C c) {
    if (length < capacity) buffer[length] = c;
    ++length;
  }
  void Put(const C* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Put(text[i]);
  }
  void Repeat(C c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Put(c);
  }
};

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kInt32, kInt64, kPointer, kSize, kMax, kPtrDiff, kLongDouble, kWide };

// Flags, sizes and length of one conversion. FormatCore stores a width of 0 when the format gives
// none, and the Put functions treat every width up to 0 as no padding. A precision of 0 is
// different from -1: it is a real limit, so %.0s prints no text.
struct Directive {
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  Length length = Length::kNone;
};

// Copies unit by unit without a code page, which is right only for ASCII.
template <class C>
std::basic_string<C> Widen(std::string_view ascii) {
  return std::basic_string<C>(ascii.begin(), ascii.end());
}

// Text of the other width converted through the ANSI code page.
std::u16string ToOutput(std::string_view text, char16_t*) { return winsim::MultiByteToWide(CP_ACP, text); }
// The unnamed pointer parameter is never read; its type selects the overload by the width of the
// output.
std::string ToOutput(std::u16string_view text, char*) { return winsim::WideToMultiByte(CP_ACP, text); }

// Pads with spaces only, so the zero flag has no effect on text and characters. A body longer than
// the width is put whole: width sets a minimum, never a cut.
template <class C>
void PadAndPut(Sink<C>& out, const Directive& directive, const C* body, std::size_t n) {
  const std::size_t width = directive.width > 0 ? static_cast<std::size_t>(directive.width) : 0;
  const std::size_t pad = width > n ? width - n : 0;
  if (!directive.left) out.Repeat(static_cast<C>(' '), pad);
  out.Put(body, n);
  if (directive.left) out.Repeat(static_cast<C>(' '), pad);
}

// Integer with sign/prefix, precision (minimum digits) and zero padding.
template <class C>
void PutInteger(Sink<C>& out, const Directive& directive, std::uint64_t magnitude, bool negative, int base,
                bool upper, bool isSigned, bool pointer) {
  // Room for the longest case: 64 bits take 22 octal digits, the minimum digit count is capped at
  // 64, and one octal prefix may follow, which makes 65.
  char digits[72];
  std::size_t n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits are collected from the lowest up and put in reverse at the end. Zero yields none here;
  // the minimum of one digit below supplies its 0, and an explicit precision of 0 leaves it
  // without digits.
  for (std::uint64_t v = magnitude; v != 0; v /= static_cast<std::uint64_t>(base))
    digits[n++] = set[v % static_cast<std::uint64_t>(base)];
  std::size_t minDigits = 1;
  // Pointers are filled up to their full size, 16 digits where a pointer has 8 bytes, unless a
  // precision replaces that minimum.
  if (pointer) minDigits = 2 * sizeof(void*);
  if (directive.precision >= 0) minDigits = static_cast<std::size_t>(directive.precision);
  if (directive.precision > 64) minDigits = 64;
  bool octalPrefix = false;
  // The octal prefix is one more leading 0, needed only if the precision does not add zeros
  // anyway: %#o of 8 gives 010, and %#.5o gives 00010.
  if (directive.alternate && base == 8 && (n >= minDigits) && magnitude != 0) octalPrefix = true;
  while (n < minDigits) digits[n++] = '0';
  if (octalPrefix) digits[n++] = '0';

  char prefix[3] = {0, 0, 0};
  std::size_t p = 0;
  // Only signed conversions show a sign; a minus comes first, then the plus flag wins over the
  // space flag.
  if (isSigned) {
    if (negative) prefix[p++] = '-';
    else if (directive.plus) prefix[p++] = '+';
    else if (directive.space) prefix[p++] = ' ';
  }
  // Zero gets no 0x, and pointers are printed without one even with the alternate flag.
  if (directive.alternate && base == 16 && magnitude != 0 && !pointer) {
    prefix[p++] = '0';
    prefix[p++] = upper ? 'X' : 'x';
  }
  const std::size_t width = directive.width > 0 ? static_cast<std::size_t>(directive.width) : 0;
  const std::size_t body = p + n;
  const std::size_t pad = width > body ? width - body : 0;
  // A left alignment or an explicit precision turns zero padding off: %08.3d of 5 gives five
  // spaces and 005.
  const bool zeroPad = directive.zero && !directive.left && directive.precision < 0;
  if (!directive.left && !zeroPad) out.Repeat(static_cast<C>(' '), pad);
  for (std::size_t i = 0; i < p; ++i) out.Put(static_cast<C>(prefix[i]));
  // The zeros go between the prefix and the digits, whereas spaces went before the prefix. For -42
  // with %05d the body has 3 units and the padding is 2, which gives -0042.
  if (zeroPad) out.Repeat(static_cast<C>('0'), pad);
  while (n > 0) out.Put(static_cast<C>(digits[--n]));
  if (directive.left) out.Repeat(static_cast<C>(' '), pad);
}

// Small types arrive promoted to int, so they are read as int and then cut to their size: %hhd of
// 200 gives -56. The list is passed by pointer so that the caller goes on from the next argument.
std::int64_t ReadSigned(va_list* ap, Length length) {
  switch (length) {
    case Length::kChar: return static_cast<signed char>(va_arg(*ap, int));
    case Length::kShort: return static_cast<short>(va_arg(*ap, int));
    case Length::kLongLong:
    case Length::kInt64: return va_arg(*ap, long long);
    case Length::kPointer:
    case Length::kSize:
    case Length::kPtrDiff: return static_cast<std::int64_t>(va_arg(*ap, std::intptr_t));
    case Length::kMax: return static_cast<std::int64_t>(va_arg(*ap, std::intmax_t));
    default: return va_arg(*ap, int);  // long is 32 bits on Windows
  }
}

// The unsigned counterpart of ReadSigned: values are widened with zeros, so %hu of -1 gives 65535.
// A single l reads 32 bits here too.
std::uint64_t ReadUnsigned(va_list* ap, Length length) {
  switch (length) {
    case Length::kChar: return static_cast<unsigned char>(va_arg(*ap, unsigned int));
    case Length::kShort: return static_cast<unsigned short>(va_arg(*ap, unsigned int));
    case Length::kLongLong:
    case Length::kInt64: return va_arg(*ap, unsigned long long);
    case Length::kPointer:
    case Length::kSize:
    case Length::kPtrDiff: return static_cast<std::uint64_t>(va_arg(*ap, std::uintptr_t));
    case Length::kMax: return static_cast<std::uint64_t>(va_arg(*ap, std::uintmax_t));
    default: return va_arg(*ap, unsigned int);
  }
}

// Whether a %c/%s argument is wide text: h forces narrow, l/w wide; otherwise lower-case
// conversions take the call's own width and upper-case ones the other width.
template <class C>
bool ArgumentIsWide(char conversion, Length length) {
  if (length == Length::kShort) return false;
  if (length == Length::kLong || length == Length::kWide) return true;
  const bool lower = conversion == 'c' || conversion == 's';
  const bool callIsWide = std::is_same_v<C, char16_t>;
  // In a wide call %s is wide and %S narrow; in a narrow call it is the other way round.
  return lower == callIsWide;
}

// The length of a terminated text, reading at most `limit` units.
template <class T>
std::size_t BoundedLength(const T* s, std::size_t limit) {
  // The limit is tested before the unit is read, so a text without a terminator can be printed
  // when a precision bounds it.
  std::size_t n = 0;
  while (n < limit && s[n] != 0) ++n;
  return n;
}

// Text of the other width (narrow for a wide call, wide for a narrow call) in the call's width.
template <class C>
std::basic_string<C> FromOtherWidth(const void* text, std::size_t limit) {
  // The template type is the width of the output, so the source is read as the opposite type. The
  // limit counts source units, before conversion.
  if constexpr (std::is_same_v<C, char16_t>) {
    const auto* s = static_cast<const char*>(text);
    return ToOutput(std::string_view(s, BoundedLength(s, limit)), static_cast<C*>(nullptr));
  } else {
    const auto* s = static_cast<const char16_t*>(text);
    return ToOutput(std::u16string_view(s, BoundedLength(s, limit)), static_cast<C*>(nullptr));
  }
}

template <class C>
void PutText(Sink<C>& out, const Directive& directive, const void* text, bool wide) {
  // Without a precision the limit is the largest size, and only the terminator ends the text.
  const std::size_t limit =
      directive.precision >= 0 ? static_cast<std::size_t>(directive.precision) : static_cast<std::size_t>(-1);
  // A null text is printed as a word, still subject to precision and width: %.3s gives (nu.
  if (text == nullptr) {
    const std::basic_string<C> null = Widen<C>("(null)");
    PadAndPut(out, directive, null.data(), null.size() < limit ? null.size() : limit);
    return;
  }
  if (wide == std::is_same_v<C, char16_t>) {
    const C* s = static_cast<const C*>(text);
    PadAndPut(out, directive, s, BoundedLength(s, limit));
    return;
  }
  // The precision applies twice: to the source while it is read, and to the result, because a
  // single UTF-16 unit can become several bytes in the ANSI code page.
  std::basic_string<C> converted = FromOtherWidth<C>(text, limit);
  if (converted.size() > limit) converted.resize(limit);
  PadAndPut(out, directive, converted.data(), converted.size());
}

template <class C>
void PutChar(Sink<C>& out, const Directive& directive, unsigned int value, bool wide) {
  // A character of the call's own width needs no conversion and is put as one unit whatever its
  // value, zero included.
  if (wide == std::is_same_v<C, char16_t>) {
    const C unit = static_cast<C>(value);
    PadAndPut(out, directive, &unit, 1);
    return;
  }
  // The other width goes through the same conversion as text, so the value is wrapped in a
  // one-unit terminated array. The result is put at its converted length, which may exceed one
  // unit.
  char16_t wideUnit[2] = {static_cast<char16_t>(value), 0};
  char narrowUnit[2] = {static_cast<char>(value), 0};
  const void* text = wide ? static_cast<const void*>(wideUnit) : static_cast<const void*>(narrowUnit);
  const std::basic_string<C> converted = FromOtherWidth<C>(text, 1);
  PadAndPut(out, directive, converted.data(), converted.size());
}

// Rebuilds the directive as a narrow format and leaves the digits to snprintf. Width and precision
// go in as star arguments, so the format has at most 10 characters plus its terminator however
// large the numbers are.
template <class C>
void PutFloat(Sink<C>& out, const Directive& directive, char conversion, double value) {
  char format[32];
  std::size_t p = 0;
  format[p++] = '%';
  if (directive.left) format[p++] = '-';
  if (directive.plus) format[p++] = '+';
  if (directive.space) format[p++] = ' ';
  if (directive.alternate) format[p++] = '#';
  if (directive.zero) format[p++] = '0';
  format[p++] = '*';
  format[p++] = '.';
  format[p++] = '*';
  format[p++] = conversion;
  format[p] = 0;
  const int width = directive.width > 0 ? directive.width : 0;
  // A missing precision is passed on as -1, which snprintf treats as not given, so %f of 1.5
  // prints 1.500000.
  const int precision = directive.precision;
  char small[128];
  int n = std::snprintf(small, sizeof small, format, width, precision, value);
  if (n < 0) return;
  // snprintf returns the full length without the terminator, so a result of exactly 128 no longer
  // fits and needs the second pass.
  if (static_cast<std::size_t>(n) < sizeof small) {
    for (int i = 0; i < n; ++i) out.Put(static_cast<C>(small[i]));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  // The value was already taken from the argument list, so formatting it again moves no argument.
  std::snprintf(big.data(), big.size(), format, width, precision, value);
  for (int i = 0; i < n; ++i) out.Put(static_cast<C>(big[static_cast<std::size_t>(i)]));
}

// Reads decimal digits and moves the format pointer past them. With no digit the result is 0,
// which makes the precision in %.f zero.
template <class C>
int ReadNumber(const C*& f) {
  int v = 0;
  while (*f >= C('0') && *f <= C('9')) {
    // Stops accumulating before int can overflow: the largest result is 999999999. Further digits
    // are still skipped, so they do not end up as the conversion character.
    if (v < 100000000) v = v * 10 + (*f - C('0'));
    ++f;
  }
  return v;
}

// The floats parameter is false for the wsprintf family, which has no floating-point conversions.
// A null format produces no output.
template <class C>
void FormatCore(Sink<C>& out, const C* f, va_list* ap, bool floats) {
  if (f == nullptr) return;
  while (*f != 0) {
    if (*f != C('%')) {
      out.Put(*f++);
      continue;
    }
    ++f;
    Directive directive;
    // Flags may come in any order and may repeat. A leading 0 is consumed here as a flag, so %08d
    // reads as the zero flag and width 8.
    for (;; ++f) {
      if (*f == C('-')) directive.left = true;
      else if (*f == C('+')) directive.plus = true;
      else if (*f == C(' ')) directive.space = true;
      else if (*f == C('#')) directive.alternate = true;
      else if (*f == C('0')) directive.zero = true;
      else break;
    }
    if (*f == C('*')) {
      ++f;
      directive.width = va_arg(*ap, int);
      if (directive.width < 0) {
        directive.left = true;
        // A negative star width means left alignment. The smallest int has no positive
        // counterpart, so it becomes the largest int instead of overflowing.
        directive.width = directive.width == INT32_MIN ? INT32_MAX : -directive.width;
      }
    } else {
      directive.width = ReadNumber(f);
    }
    if (*f == C('.')) {
      ++f;
      if (*f == C('*')) {
        ++f;
        directive.precision = va_arg(*ap, int);
        // A negative star precision counts as none given.
        if (directive.precision < 0) directive.precision = -1;
      } else {
        directive.precision = ReadNumber(f);
      }
    }
    switch (static_cast<char16_t>(*f)) {
      case 'h':
        ++f;
        directive.length = Length::kShort;
        if (*f == C('h')) {
          ++f;
          directive.length = Length::kChar;
        }
        break;
      case 'l':
        ++f;
        directive.length = Length::kLong;
        if (*f == C('l')) {
          ++f;
          directive.length = Length::kLongLong;
        }
        break;
      case 'w': ++f; directive.length = Length::kWide; break;
      case 'L': ++f; directive.length = Length::kLongDouble; break;
      case 'z': ++f; directive.length = Length::kSize; break;
      case 'j': ++f; directive.length = Length::kMax; break;
      case 't': ++f; directive.length = Length::kPtrDiff; break;
      case 'I':
        ++f;
        if (f[0] == C('6') && f[1] == C('4')) {
          f += 2;
          directive.length = Length::kInt64;
        } else if (f[0] == C('3') && f[1] == C('2')) {
          f += 2;
          directive.length = Length::kInt32;
        } else {
          directive.length = Length::kPointer;
        }
        break;
      default: break;
    }
    const C conv = *f;
    // A format that ends inside a directive stops here; the unfinished directive prints nothing,
    // and the pointer stays on the terminator.
    if (conv == 0) break;
    ++f;
    switch (static_cast<char16_t>(conv)) {
      case '%': out.Put(C('%')); break;
      case 'd':
      case 'i': {
        const std::int64_t v = ReadSigned(ap, directive.length);
        // The negation is done on the unsigned value, because the smallest 64-bit integer has no
        // positive signed counterpart; its magnitude comes out as 2 to the power 63.
        const std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        PutInteger(out, directive, m, v < 0, 10, false, true, false);
        break;
      }
      case 'u': PutInteger(out, directive, ReadUnsigned(ap, directive.length), false, 10, false, false, false); break;
      case 'x': PutInteger(out, directive, ReadUnsigned(ap, directive.length), false, 16, false, false, false); break;
      case 'X': PutInteger(out, directive, ReadUnsigned(ap, directive.length), false, 16, true, false, false); break;
      case 'o': PutInteger(out, directive, ReadUnsigned(ap, directive.length), false, 8, false, false, false); break;
      case 'p': {
        const auto v = reinterpret_cast<std::uintptr_t>(va_arg(*ap, void*));
        PutInteger(out, directive, v, false, 16, true, false, true);
        break;
      }
      case 'c':
      case 'C': {
        const unsigned int v = va_arg(*ap, unsigned int);
        PutChar(out, directive, v, ArgumentIsWide<C>(static_cast<char>(conv), directive.length));
        break;
      }
      case 's':
      case 'S': {
        const void* text = va_arg(*ap, const void*);
        PutText(out, directive, text, ArgumentIsWide<C>(static_cast<char>(conv), directive.length));
        break;
      }
      // The argument is still taken, so the conversions after it read the right ones.
      case 'n': (void)va_arg(*ap, void*); break;  // writing through %n is refused, as the runtime does
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (floats) {
          PutFloat(out, directive, static_cast<char>(conv), va_arg(*ap, double));
          break;
        }
        // With floats off the letter itself is printed and no argument is taken.
        out.Put(conv);
        break;
      default:
        // Unknown conversion: the character itself, as wsprintf prints it.
        out.Put(conv);
        break;
    }
  }
}

// Runs the formatter on an empty Sink, so nothing is stored and the length is the full one,
// terminator excluded. The arguments are read from a copy, which leaves the caller's list ready
// for a second pass.
template <class C>
std::size_t Measure(const C* format, va_list args, bool floats) {
  Sink<C> sink;
  va_list copy;
  va_copy(copy, args);
  FormatCore(sink, format, &copy, floats);
  va_end(copy);
  return sink.length;
}

// Formats into buffer[0..capacity) and answers the full length.
template <class C>
std::size_t FormatInto(C* buffer, std::size_t capacity, const C* format, va_list args, bool floats = true) {
  Sink<C> sink;
  sink.buffer = buffer;
  // A null buffer turns the run into a measurement, whatever capacity was passed.
  sink.capacity = buffer ? capacity : 0;
  // A local copy also gives a true va_list to point to: where va_list is an array type, a
  // parameter of that type has decayed to a pointer, and its address would have the wrong type.
  va_list copy;
  va_copy(copy, args);
  FormatCore(sink, format, &copy, floats);
  va_end(copy);
  return sink.length;
}

// The caller passes no size, so its buffer must have room for the output up to 1024 units. Longer
// output is cut silently: a full length of 2000 stores 1023 units plus the terminator and returns
// 1023.
template <class C>
int VSPrintfLimited(C* buffer, const C* format, va_list args) {
  constexpr std::size_t kLimit = 1024;  // units, terminator included
  if (buffer == nullptr) return 0;
  std::size_t n = FormatInto(buffer, kLimit - 1, format, args, false);
  if (n > kLimit - 1) n = kLimit - 1;
  buffer[n] = 0;
  return static_cast<int>(n);
}

// Does not always terminate. With a count of 4, abc is terminated and returns 3, abcd fills the
// buffer without a terminator and returns 4, and abcde leaves abcd unterminated and returns -1.
template <class C>
int VSnPrintf(C* buffer, std::size_t count, const C* format, va_list args) {
  const std::size_t n = FormatInto(buffer, count, format, args);
  // A null buffer with a count of 0 asks for the length only. This is tested before the argument
  // check, which would reject the null buffer.
  if (buffer == nullptr && count == 0) return static_cast<int>(n);
  if (buffer == nullptr || format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (n < count) {
    buffer[n] = 0;
    return static_cast<int>(n);
  }
  if (n == count) return static_cast<int>(n);
  return -1;
}

// Gives all or nothing: output that does not fit together with its terminator leaves an empty
// text, sets errno to ERANGE and returns -1. In a size of 4, abc fits and abcd fails.
template <class C>
int VSPrintfChecked(C* buffer, std::size_t size, const C* format, va_list args) {
  if (buffer == nullptr || size == 0 || format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::size_t n = FormatInto(buffer, size, format, args);
  if (n >= size) {
    buffer[0] = 0;
    errno = ERANGE;
    return -1;
  }
  buffer[n] = 0;
  return static_cast<int>(n);
}

// Keeps the beginning on overflow, always terminated, and reports it as -1 without setting errno.
// In a size of 4, abcd leaves abc.
template <class C>
int VSwPrintfConformant(C* buffer, std::size_t size, const C* format, va_list args) {
  if (buffer == nullptr || size == 0) return -1;
  const std::size_t n = FormatInto(buffer, size - 1, format, args);
  buffer[n < size - 1 ? n : size - 1] = 0;
  return n < size ? static_cast<int>(n) : -1;
}

// Accepts a non-null destination of 1 to STRSAFE_MAX_CCH units. The callers count on this when
// they compute cch - 1, which would wrap around for 0.
template <class C>
HRESULT ValidateDest(C* dest, std::size_t cch) {
  if (cch == 0 || cch > STRSAFE_MAX_CCH || dest == nullptr) {
    if (dest != nullptr && cch > 0 && cch <= STRSAFE_MAX_CCH) dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  return S_OK;
}

template <class C>
HRESULT CchVPrintf(C* dest, std::size_t cch, const C* format, va_list args) {
  if (HRESULT hr = ValidateDest(dest, cch); FAILED(hr)) return hr;
  if (format == nullptr) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  // One unit is held back for the terminator. Output that is too long stays cut but terminated,
  // and the error code tells the caller so.
  const std::size_t n = FormatInto(dest, cch - 1, format, args);
  if (n > cch - 1) {
    dest[cch - 1] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  dest[n] = 0;
  return S_OK;
}

// Copies at most count units and stops earlier at the source's terminator. A null source acts as
// an empty text.
template <class C>
HRESULT CchCopyN(C* dest, std::size_t cch, const C* src, std::size_t count) {
  if (HRESULT hr = ValidateDest(dest, cch); FAILED(hr)) return hr;
  if (count > STRSAFE_MAX_CCH) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  std::size_t i = 0;
  if (src != nullptr)
    for (; i < count && src[i] != 0; ++i) {
      // Reached only while a source unit is still waiting, so a text of exactly cch - 1 units
      // fits. With cch 4, abc succeeds, while abcd leaves abc and returns the insufficient buffer
      // code.
      if (i == cch - 1) {
        dest[i] = 0;
        return STRSAFE_E_INSUFFICIENT_BUFFER;
      }
      dest[i] = src[i];
    }
  dest[i] = 0;
  return S_OK;
}

// Finds the end of the existing text and copies into the rest. With cch 8 and abc present, 5 units
// remain, enough for 4 more and the terminator; a longer source is cut there.
template <class C>
HRESULT CchCat(C* dest, std::size_t cch, const C* src) {
  if (dest == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  std::size_t used = 0;
  while (used < cch && dest[used] != 0) ++used;
  // No terminator within cch units means there is no valid text to append to, and the destination
  // is left as it is.
  if (used == cch) return STRSAFE_E_INVALID_PARAMETER;
  return CchCopyN(dest + used, cch - used, src, STRSAFE_MAX_CCH);
}

// The terminator must lie within the first max units: abc needs a max of at least 4, and a max of
// 0 always fails.
template <class C>
HRESULT CchLength(const C* text, std::size_t max, std::size_t* length) {
  HRESULT hr = S_OK;
  std::size_t n = 0;
  if (text == nullptr || max > STRSAFE_MAX_CCH) {
    hr = STRSAFE_E_INVALID_PARAMETER;
  } else {
    while (n < max && text[n] != 0) ++n;
    if (n == max) hr = STRSAFE_E_INVALID_PARAMETER;
  }
  // The length is optional, and a failure sets it to 0 instead of leaving an old value.
  if (length != nullptr) *length = SUCCEEDED(hr) ? n : 0;
  return hr;
}

// Formats twice: the first pass gives the exact size, the second fills the string. The string
// keeps its own terminator, so the capacity is just the text. Both passes read the same arguments,
// which works because each takes its own copy.
template <class C>
std::basic_string<C> VFormatString(const C* format, va_list args) {
  std::basic_string<C> out(Measure(format, args, true), C(0));
  FormatInto(out.data(), out.size(), format, args);
  return out;
}

}  // namespace

int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) { return VSPrintfLimited(buffer, format, args); }
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args) { return VSPrintfLimited(buffer, format, args); }

// The variadic calls only open the argument list and hand it to their va_list form, so limits and
// error results are decided there.
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int n = wvsprintfW(buffer, format, args);
  va_end(args);
  return n;
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int n = wvsprintfA(buffer, format, args);
  va_end(args);
  return n;
}

int _vsnwprintf(char16_t* buffer, std::size_t count, const char16_t* format, va_list args) {
  return VSnPrintf(buffer, count, format, args);
}
int _vsnprintf(char* buffer, std::size_t count, const char* format, va_list args) {
  return VSnPrintf(buffer, count, format, args);
}

int _snwprintf(char16_t* buffer, std::size_t count, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

int _snprintf(char* buffer, std::size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vsnprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

// The count leaves out the terminator, so a buffer for the text needs one unit more. A null format
// gives -1.
int _vscwprintf(const char16_t* format, va_list args) {
  return format ? static_cast<int>(Measure(format, args, true)) : -1;
}
int _vscprintf(const char* format, va_list args) {
  return format ? static_cast<int>(Measure(format, args, true)) : -1;
}

int _scwprintf(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vscwprintf(format, args);
  va_end(args);
  return n;
}

int _scprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vscprintf(format, args);
  va_end(args);
  return n;
}

// Cuts output that is too long and keeps its beginning, whereas vswprintf_s empties the buffer.
int vswprintf(char16_t* buffer, std::size_t size, const char16_t* format, va_list args) {
  return VSwPrintfConformant(buffer, size, format, args);
}

int swprintf(char16_t* buffer, std::size_t size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vswprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

int vswprintf_s(char16_t* buffer, std::size_t size, const char16_t* format, va_list args) {
  return VSPrintfChecked(buffer, size, format, args);
}
int vsprintf_s(char* buffer, std::size_t size, const char* format, va_list args) {
  return VSPrintfChecked(buffer, size, format, args);
}

int swprintf_s(char16_t* buffer, std::size_t size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vswprintf_s(buffer, size, format, args);
  va_end(args);
  return n;
}

int sprintf_s(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsprintf_s(buffer, size, format, args);
  va_end(args);
  return n;
}

HRESULT StringCchVPrintfW(LPWSTR dest, std::size_t cch, LPCWSTR format, va_list args) {
  return CchVPrintf(dest, cch, format, args);
}
HRESULT StringCchVPrintfA(LPSTR dest, std::size_t cch, LPCSTR format, va_list args) {
  return CchVPrintf(dest, cch, format, args);
}

HRESULT StringCchPrintfW(LPWSTR dest, std::size_t cch, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = StringCchVPrintfW(dest, cch, format, args);
  va_end(args);
  return hr;
}

HRESULT StringCchPrintfA(LPSTR dest, std::size_t cch, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = StringCchVPrintfA(dest, cch, format, args);
  va_end(args);
  return hr;
}

// The size is in bytes and is rounded down to whole units: 7 bytes count as 3 units, and 1 byte as
// none, which is refused as invalid.
HRESULT StringCbPrintfW(LPWSTR dest, std::size_t cb, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT hr = StringCchVPrintfW(dest, cb / sizeof(char16_t), format, args);
  va_end(args);
  return hr;
}

// The full copy is the counted copy with the largest count allowed, so only the terminator or the
// destination size ends it.
HRESULT StringCchCopyW(LPWSTR dest, std::size_t cch, LPCWSTR src) { return CchCopyN(dest, cch, src, STRSAFE_MAX_CCH); }
HRESULT StringCchCopyA(LPSTR dest, std::size_t cch, LPCSTR src) { return CchCopyN(dest, cch, src, STRSAFE_MAX_CCH); }
HRESULT StringCchCopyNW(LPWSTR dest, std::size_t cch, LPCWSTR src, std::size_t count) {
  return CchCopyN(dest, cch, src, count);
}
HRESULT StringCchCopyNA(LPSTR dest, std::size_t cch, LPCSTR src, std::size_t count) {
  return CchCopyN(dest, cch, src, count);
}
HRESULT StringCchCatW(LPWSTR dest, std::size_t cch, LPCWSTR src) { return CchCat(dest, cch, src); }
HRESULT StringCchCatA(LPSTR dest, std::size_t cch, LPCSTR src) { return CchCat(dest, cch, src); }
HRESULT StringCchLengthW(LPCWSTR text, std::size_t max, std::size_t* length) { return CchLength(text, max, length); }
HRESULT StringCchLengthA(LPCSTR text, std::size_t max, std::size_t* length) { return CchLength(text, max, length); }
HRESULT StringCbCopyW(LPWSTR dest, std::size_t cb, LPCWSTR src) { return StringCchCopyW(dest, cb / sizeof(char16_t), src); }
HRESULT StringCbCatW(LPWSTR dest, std::size_t cb, LPCWSTR src) { return StringCchCatW(dest, cb / sizeof(char16_t), src); }

namespace winsim {

// These return a string sized to the output, so there is no limit to choose and no truncation to
// check for. A null format gives an empty string.
std::u16string VFormatW(const char16_t* format, va_list args) { return VFormatString(format, args); }
std::string VFormatA(const char* format, va_list args) { return VFormatString(format, args); }

std::u16string FormatW(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = VFormatW(format, args);
  va_end(args);
  return out;
}

std::string FormatA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFormatA(format, args);
  va_end(args);
  return out;
}

}  // namespace winsim
