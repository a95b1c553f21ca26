// Id sets, id-range lists and the splitting of list entries.
#include "config/IdRanges.h"

#include <algorithm>
#include <iterator>

#include "core/TextSplit.h"
#include "winsim/strings.h"

namespace pellan3 {

// With 5-7 and 10-12 stored, adding 8-9 starts at 5-7 because 7 + 1 is 8, grows to 5-9, then takes
// in 10-12 because 10 <= 9 + 1, leaving the single range 5-12.
void IdRangeSet::Insert(std::uint32_t low, std::uint32_t high) {
  if (low > high) return;
  // Absorb every stored range that overlaps or touches [low, high].
  auto it = ranges_.upper_bound(low);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    // The sum cannot wrap: a range ending at UINT32_MAX already passes the first test.
    if (before->second >= low || before->second + 1 == low) it = before;
  }
  // For high at UINT32_MAX, high + 1 would wrap to 0 and end the loop too early, so that case is
  // tested first.
  while (it != ranges_.end() && (high == UINT32_MAX || it->first <= high + 1)) {
    low = std::min(low, it->first);
    high = std::max(high, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(low, high);
}

// Ranges are disjoint, so only the last one starting at or below the id can hold it.
bool IdRangeSet::Contains(std::uint32_t id) const {
  auto it = ranges_.upper_bound(id);
  if (it == ranges_.begin()) return false;
  return std::prev(it)->second >= id;
}

// keys_ merges ranges for a quick Contains, which loses the indices; entries_ therefore keeps each
// range unmerged.
void IdRangeIndexMap::Insert(std::uint32_t low, std::uint32_t high, std::size_t index) {
  if (low > high) return;
  keys_.Insert(low, high);
  entries_.push_back({low, high, index});
}

std::vector<std::size_t> IdRangeIndexMap::IndicesOf(std::uint32_t id) const {
  std::vector<std::size_t> indices;
  // An index appears once per matching range, so an entry "5,5_7" is listed twice for id 5.
  for (const Entry& entry : entries_) {
    if (entry.low <= id && id <= entry.high) indices.push_back(entry.index);
  }
  return indices;
}

void IdRangeIndexMap::Clear() {
  keys_.Clear();
  entries_.clear();
}

std::uint32_t IdTextToUInt32(const char16_t* text) {
  if (text == nullptr) return 0;
  return wcstoul(text, nullptr, 10);
}

// For example, "5, 7_9, 0, 12_10" gives (5, 5) and (7, 9).
std::vector<std::pair<std::uint32_t, std::uint32_t>> ParseIdRangePieces(const char16_t* text) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> valid;
  if (text == nullptr) return valid;
  std::vector<std::u16string> pieces;
  SplitString(text, pieces, u',');
  for (const std::u16string& piece : pieces) {
    const std::size_t bar = piece.find(u'_');
    if (bar == std::u16string::npos) {
      const std::uint32_t id = IdTextToUInt32(piece.c_str());
      if (id != 0) valid.emplace_back(id, id);
      continue;
    }
    const std::uint32_t low = IdTextToUInt32(piece.substr(0, bar).c_str());
    // Conversion stops at a second underscore, so "7_9_11" reads as 7 to 9.
    const std::uint32_t high = IdTextToUInt32(piece.c_str() + bar + 1);
    if (low != 0 && high != 0 && low <= high) valid.emplace_back(low, high);
  }
  return valid;
}

void ParseIdRanges(const char16_t* text, IdRangeSet* set) {
  if (set == nullptr) return;
  for (const auto& [low, high] : ParseIdRangePieces(text)) set->Insert(low, high);
}

void ParseAlIds(const char16_t* text, std::size_t index, IdRangeIndexMap* map) {
  if (map == nullptr) return;
  for (const auto& [low, high] : ParseIdRangePieces(text)) map->Insert(low, high, index);
}

// Unlike ParseIdRangePieces this neither splits at commas nor drops zeros: "5,7" matches only 5,
// text without digits matches id 0, and "_5" covers 0 to 5.
int MatchIdRanges(const std::vector<std::u16string>& list, int id) {
  for (const std::u16string& entry : list) {
    const std::u16string copy = entry.substr(0, 63);
    const std::size_t bar = copy.find(u'_');
    if (bar == std::u16string::npos) {
      if (static_cast<int>(IdTextToUInt32(copy.c_str())) == id) return 1;
      continue;
    }
    const int low = static_cast<int>(IdTextToUInt32(copy.substr(0, bar).c_str()));
    const int high = static_cast<int>(IdTextToUInt32(copy.c_str() + bar + 1));
    if (low <= id && id <= high) return 1;
  }
  return 0;
}

std::size_t SplitListEntries(std::vector<std::u16string>* list, char16_t separator) {
  if (list == nullptr) return 0;
  // Collected separately because the loop is still reading the list.
  std::vector<std::u16string> pieces;
  for (const std::u16string& entry : *list) SplitString(entry, pieces, separator);
  *list = std::move(pieces);
  return list->size();
}

}  // namespace pellan3
