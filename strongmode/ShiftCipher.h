// The strong-mode package's own text scrambler: a rotation of the text by the key's length, each
// letter, digit and punctuation byte moved within its class by a key byte. Decoding with the same
// key gives back exactly what encoding was given, for every key byte. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace pellan3 {

std::string ShiftCipher(bool decode, std::string_view text, std::string_view key);

}  // namespace pellan3
