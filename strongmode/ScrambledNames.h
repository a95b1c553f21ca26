// Names the strong-mode script state registers (libraries, functions, metamethods, the 64-bit
// integer type's registry key) and the strong-mode package's file names are kept in the program in
// a keyed letter shift and restored in place once per process. The shift moves letters within
// "A"-"Z" and "a"-"z" and digits within "0"-"9" by the key byte of each position; every other byte
// stays. The scrambled slots are made at compile time from the plain names, so the source names
// the same texts the strong-mode package uses. Restoring runs under a once-flag per group, so
// concurrent first loads are safe.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

namespace pellan3 {

// Moves `c` within its class by `shift` (either sign), with the non-negative remainder.
template <class Char>
constexpr Char ShiftNameChar(Char c, int shift) {
  auto move = [&](Char first, int size) {
    int offset = (static_cast<int>(c - first) + shift) % size;
    if (offset < 0) offset += size;
    return static_cast<Char>(first + offset);
  };
  if (c >= 'A' && c <= 'Z') return move('A', 26);
  if (c >= 'a' && c <= 'z') return move('a', 26);
  if (c >= '0' && c <= '9') return move('0', 10);
  return c;
}

// One slot of `Width` characters: every position p is shifted by `direction` times
// key[p mod key length], the positions after the name's end included.
template <class Char, std::size_t Width>
struct ScrambledSlot {
  std::array<Char, Width> chars{};

  template <std::size_t N, std::size_t K>
  static constexpr ScrambledSlot FromPlain(const Char (&plain)[N], const char (&key)[K], int direction) {
    static_assert(N <= Width, "the name and its terminator must fit the slot");
    ScrambledSlot slot;
    for (std::size_t p = 0; p < Width; ++p) {
      const Char c = p < N ? plain[p] : Char(0);
      slot.chars[p] = ShiftNameChar(c, -direction * static_cast<int>(key[p % (K - 1)]));
    }
    return slot;
  }
  template <std::size_t K>
  void Restore(const char (&key)[K], int direction) {
    for (std::size_t p = 0; p < Width; ++p)
      chars[p] = ShiftNameChar(chars[p], direction * static_cast<int>(key[p % (K - 1)]));
  }
  const Char* c_str() const { return chars.data(); }
};

// The ASCII names of the native library and the byte-buffer library, and the 64-bit integer
// type's names: restored by subtracting the key byte.
inline constexpr int kNameRestoreSubtract = -1;
// The package's file and entry names: restored by adding the key byte.
inline constexpr int kNameRestoreAdd = 1;

template <class Char, std::size_t Width, std::size_t Count>
struct ScrambledGroup {
  template <class... Slots>
  constexpr explicit ScrambledGroup(Slots... scrambled) : slots{scrambled...} {
    static_assert(sizeof...(Slots) == Count);
  }

  std::array<ScrambledSlot<Char, Width>, Count> slots;
  std::once_flag restored;

  template <std::size_t K>
  void RestoreOnce(const char (&key)[K], int direction) {
    std::call_once(restored, [&] {
      for (auto& slot : slots) slot.Restore(key, direction);
    });
  }
};

// A text kept XOR-enciphered with a repeating key (the foundation's unscrambler restores it):
// made at compile time from the plain text, so the source shows what the program says.
template <class Char, std::size_t N>
struct EncipheredText {
  std::array<Char, N - 1> units{};

  template <std::size_t K>
  static constexpr EncipheredText FromPlain(const Char (&plain)[N], const Char (&key)[K]) {
    EncipheredText text;
    for (std::size_t i = 0; i + 1 < N; ++i) text.units[i] = static_cast<Char>(plain[i] ^ key[i % (K - 1)]);
    return text;
  }
};

template <class Char, std::size_t N, std::size_t K>
constexpr EncipheredText<Char, N> Encipher(const Char (&plain)[N], const Char (&key)[K]) {
  return EncipheredText<Char, N>::FromPlain(plain, key);
}

}  // namespace pellan3
