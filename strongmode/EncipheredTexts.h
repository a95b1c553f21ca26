// The strong-mode check's texts that the program keeps only enciphered (log lines and formats,
// the package's member name, the driver table's finding keys, the answer tags and their
// markers, the smart-cache texts), decoded on use with the foundation's XOR unscrambler. Pure;
// safe from any thread.
#pragma once

#include <string>

#include "core/Unscramble.h"
#include "strongmode/ScrambledNames.h"

namespace pellan3 {

// Restores a narrow text made by EncipheredText::FromPlain with `key`.
template <std::size_t N, std::size_t K>
std::string Decipher(const EncipheredText<char, N>& text, const char (&key)[K]) {
  std::string out;
  UnscrambleStringA(out, reinterpret_cast<const BYTE*>(text.units.data()), static_cast<int>(N - 1),
                    reinterpret_cast<const BYTE*>(key), static_cast<int>(K - 1));
  out.resize(N - 1);  // the unscrambler's terminator is not part of the text here
  return out;
}

// Restores a wide text made by EncipheredText::FromPlain with `key`.
template <std::size_t N, std::size_t K>
std::u16string Decipher(const EncipheredText<char16_t, N>& text, const char16_t (&key)[K]) {
  std::u16string out;
  UnscrambleStringW(out, text.units.data(), static_cast<int>(N - 1), key, static_cast<int>(K - 1));
  out.resize(N - 1);
  return out;
}

}  // namespace pellan3
