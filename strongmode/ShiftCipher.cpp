#include "strongmode/ShiftCipher.h"

#include <cstddef>
#include <cstdint>

namespace pellan3 {

namespace {

struct CharClass {
  unsigned char first;
  int size;
  int factor;  // the key byte's multiple this class moves by when encoding
};

constexpr CharClass kClasses[] = {
    {'A', 26, 1}, {'a', 26, 1}, {'0', 10, 1}, {'[', 6, -1}, {'!', 15, 1}, {':', 7, 2},
};

// Encoding moves by the product cut to a signed byte. Decoding moves by the exact negation of
// that shift, not by the negated product cut again: for key bytes 0x80 (and 0x40 or 0xC0 in the
// doubled class) the cut product is -128 either way, and only the negation undoes it.
unsigned char Move(unsigned char b, std::int8_t key, bool decode) {
  for (const CharClass& c : kClasses) {
    if (b < c.first || b >= c.first + c.size) continue;
    int shift = static_cast<std::int8_t>(static_cast<std::uint8_t>(key * c.factor));
    if (decode) shift = -shift;
    int offset = (b - c.first + shift) % c.size;
    if (offset < 0) offset += c.size;
    return static_cast<unsigned char>(c.first + offset);
  }
  return b;
}

}  // namespace

std::string ShiftCipher(bool decode, std::string_view text, std::string_view key) {
  const std::size_t n = text.size();
  const std::size_t m = key.size();
  if (n == 0) return {};
  if (m == 0) return std::string(text);
  const std::size_t start = decode ? (n - m % n) % n : m % n;
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t source = (start + i) % n;
    const char k = decode ? key[source % m] : key[i % m];
    out[i] = static_cast<char>(
        Move(static_cast<unsigned char>(text[source]), static_cast<std::int8_t>(static_cast<unsigned char>(k)), decode));
  }
  return out;
}

}  // namespace pellan3
