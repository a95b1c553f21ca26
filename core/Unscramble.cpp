/*
 * One template serves both unit widths, and since XOR undoes itself the same call also scrambles.
 */
#include "core/Unscramble.h"

namespace pellan3 {
namespace {

template <typename String, typename Unit>
String& Unscramble(String& out, const Unit* input, int n, const Unit* key, int k) {
  using Char = typename String::value_type;
  out.clear();
  if (n <= 0 || input == nullptr) {
    out.resize(1, Char{0});
    return out;
  }
  // The extra unit counts in size(), so 5 input units give a string of size 6.
  out.resize(static_cast<std::size_t>(n) + 1, Char{0});
  const bool keyed = key != nullptr && k >= 1;
  for (int i = 0; i < n; ++i) {
    // The key repeats: with k = 3, unit 4 uses key[1]. The cast cuts the promoted XOR result back
    // to the unit's width.
    Unit unit = keyed ? static_cast<Unit>(input[i] ^ key[i % k]) : input[i];
    out[static_cast<std::size_t>(i)] = static_cast<Char>(unit);
  }
  return out;
}

}  // namespace

std::string& UnscrambleStringA(std::string& out, const BYTE* input, int n, const BYTE* key, int k) {
  return Unscramble(out, input, n, key, k);
}

std::u16string& UnscrambleStringW(std::u16string& out, const WCHAR* input, int n, const WCHAR* key, int k) {
  return Unscramble(out, input, n, key, k);
}

}  // namespace pellan3
