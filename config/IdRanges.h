// Id sets written as id-range text ("5, 7_9, 12"): the ids of the configuration's id sets are kept
// as closed ranges, never expanded one by one, so a huge range costs one entry. Not thread-safe
// while filled; concurrent reads afterwards are safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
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

// Adds the ids of an id-range text to `set`: pieces split at commas (trimmed, empty pieces
// dropped); a piece is one decimal id or "low_high" split at its first underscore. Ids convert as
// decimal text (leading white space and a sign allowed, stopping at the first non-digit, no digits
// giving 0) taken as unsigned 32-bit values. A single id is added when not 0; a range only when
// both ends are non-zero and low <= high. A null text adds nothing.
void ParseIdRanges(const char16_t* text, IdRangeSet* set);

// Membership in an id-range list kept as texts (each entry "n" or "low_high", at most its first 63
// characters looked at): ends compare as signed 32-bit numbers and 0 is a valid id. 1 for the
// first entry that holds the id, 0 when none does (or the list is empty).
int MatchIdRanges(const std::vector<std::u16string>& list, int id);

// Replaces `list` by the pieces of all its entries split at `separator` (trimmed, empty pieces
// dropped), in order. Answers the number of pieces; an empty list stays empty and gives 0.
std::size_t SplitListEntries(std::vector<std::u16string>* list, char16_t separator);

}  // namespace pellan3
