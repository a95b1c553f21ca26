// Id sets written as id-range text ("5, 7_9, 12"): the ids of the configuration's id sets are kept
// as closed ranges, never expanded one by one, so a huge range costs one entry. Not thread-safe
// while filled; concurrent reads afterwards are safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsim/types.h"

namespace pellan3 {

class IdRangeSet {
 public:
  // Adds [low, high] (both included; ignored when low > high). Overlapping and touching ranges
  // merge.
  void Insert(std::uint32_t low, std::uint32_t high);
  bool Contains(std::uint32_t id) const;
  bool Empty() const { return ranges_.empty(); }
  void Clear() { ranges_.clear(); }

 private:
  std::map<std::uint32_t, std::uint32_t> ranges_;  // low -> high, disjoint and not touching
};

// Ids mapped to the indices of the entries that named them, kept as (range, index) pairs so a
// huge range costs one pair. Not thread-safe while filled; concurrent reads afterwards are safe.
class IdRangeIndexMap {
 public:
  // Maps every id of [low, high] (ignored when low > high) to `index` as well.
  void Insert(std::uint32_t low, std::uint32_t high, std::size_t index);
  // Whether any entry names the id.
  bool Contains(std::uint32_t id) const { return keys_.Contains(id); }
  // The indices of the entries naming the id, in the order they were inserted.
  std::vector<std::size_t> IndicesOf(std::uint32_t id) const;
  bool Empty() const { return keys_.Empty(); }
  void Clear();

 private:
  struct Entry {
    std::uint32_t low;
    std::uint32_t high;
    std::size_t index;
  };
  IdRangeSet keys_;
  std::vector<Entry> entries_;
};

// The decimal value of an id text as an unsigned 32-bit number: leading white space and a sign
// allowed, stopping at the first non-digit, no digits giving 0; a negative number wraps and one
// above 32 bits gives 0xFFFFFFFF. A null text gives 0.
std::uint32_t IdTextToUInt32(const char16_t* text);

// The valid (low, high) pieces of an id-range text, in order, by the rules of ParseIdRanges
// below (a single id n gives (n, n)). Empty for a null text.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ParseIdRangePieces(const char16_t* text);

// Adds the ids of an id-range text to `set`: pieces split at commas (trimmed, empty pieces
// dropped); a piece is one decimal id or "low_high" split at its first underscore. Ids convert as
// decimal text (leading white space and a sign allowed, stopping at the first non-digit, no digits
// giving 0) taken as unsigned 32-bit values. A single id is added when not 0; a range only when
// both ends are non-zero and low <= high. A null text adds nothing.
void ParseIdRanges(const char16_t* text, IdRangeSet* set);

// As ParseIdRanges, mapping every id to `index` in `map`.
void ParseAlIds(const char16_t* text, std::size_t index, IdRangeIndexMap* map);

// Membership in an id-range list kept as texts (each entry "n" or "low_high", at most its first 63
// characters looked at): ends compare as signed 32-bit numbers and 0 is a valid id. 1 for the
// first entry that holds the id, 0 when none does (or the list is empty).
int MatchIdRanges(const std::vector<std::u16string>& list, int id);

// Replaces `list` by the pieces of all its entries split at `separator` (trimmed, empty pieces
// dropped), in order. Answers the number of pieces; an empty list stays empty and gives 0.
std::size_t SplitListEntries(std::vector<std::u16string>* list, char16_t separator);

}  // namespace pellan3
