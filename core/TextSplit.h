// Splitting of the lists held in settings into their texts. Each splitter appends to the caller's
// output and answers the number of texts the output holds afterwards.
// Pure functions: safe from any thread (the output belongs to the caller).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/WideText.h"

namespace pellan3 {

// Appends every maximal run of `text` without `separator`, trimmed of white space, when the
// trimmed run is not empty. " a||b " with '|' appends "a" and "b".
std::size_t SplitString(std::u16string_view text, std::vector<std::u16string>& out, char16_t separator);

// As SplitString with the vertical bar; each text is inserted into the set (duplicates that
// differ only in case merge). Answers the set's size afterwards.
std::size_t SplitStringToSet(std::u16string_view text, NoCaseStringSet& out);

// Appends every maximal run of `path` without a backslash, untrimmed, when not empty.
std::size_t SplitPathComponents(std::u16string_view path, std::vector<std::u16string>& out);

// Splits the first `length` units of `text` (stopping early at a zero unit; a null text has none)
// at any unit of `separators`; appends the runs trimmed, when not empty.
std::size_t SplitStringByAnyOf(const char16_t* text, std::size_t length, std::vector<std::u16string>& out,
                               std::u16string_view separators);

}  // namespace pellan3
