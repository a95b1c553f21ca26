// The driver scan's texts, kept in the module only in scrambled form (XOR with the driver-scan
// scramble key) and turned back into text when used. The scrambling runs at compile time, so the
// plain texts never reach the binary. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "core/Unscramble.h"

namespace pellan3::driverscan {

// The driver-scan scramble key: six characters, stored plain.
inline constexpr char16_t kScrambleKey[] = u"qZ7#kW";
inline constexpr int kScrambleKeyLength = 6;

// A text of N - 1 characters in scrambled form.
template <std::size_t N>
struct ScrambledText {
  std::array<char16_t, N - 1> units{};
  consteval explicit ScrambledText(const char16_t (&plain)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) units[i] = plain[i] ^ kScrambleKey[i % kScrambleKeyLength];
  }
  std::u16string Text() const {
    std::u16string out;
    UnscrambleStringW(out, units.data(), static_cast<int>(units.size()), kScrambleKey, kScrambleKeyLength);
    out.pop_back();  // the terminating unit is part of the unscrambler's answer
    return out;
  }
};

}  // namespace pellan3::driverscan
