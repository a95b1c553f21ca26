// libFuzzer target: arbitrary text (the input read as UTF-8, invalid bytes becoming U+FFFD) as an
// id-range text and as a list of id-range entries. Every valid piece must be a non-zero range in order, the set must
// hold both its ends, and the list match must agree with itself whatever the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/IdRanges.h"
#include "winsim/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = winsim::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::u16string terminated = text.c_str();  // the parsers read zero-terminated text

  pellan3::IdRangeSet set;
  pellan3::ParseIdRanges(terminated.c_str(), &set);
  for (const auto& [low, high] : pellan3::ParseIdRangePieces(terminated.c_str())) {
    if (low == 0 || high == 0 || low > high) std::abort();
    if (!set.Contains(low) || !set.Contains(high)) std::abort();
  }
  if (set.Contains(0)) std::abort();

  pellan3::IdRangeIndexMap map;
  pellan3::ParseAlIds(terminated.c_str(), 3, &map);
  const std::uint32_t probe = size >= 4 ? static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 |
                                                                     static_cast<std::uint32_t>(data[3]) << 24)
                                        : 1;
  if (map.Contains(probe) != set.Contains(probe)) std::abort();
  if (map.Contains(probe) != !map.IndicesOf(probe).empty()) std::abort();

  std::vector<std::u16string> list = {terminated};
  pellan3::SplitListEntries(&list, u',');
  volatile int sink = pellan3::MatchIdRanges(list, static_cast<int>(probe)) + pellan3::MatchIdRanges(list, 0);
  (void)sink;
  return 0;
}
