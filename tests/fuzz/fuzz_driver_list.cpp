// libFuzzer target: the scan driver's two lists. The first byte chooses the layout (bit 0) and the
// next two where list 1 ends and list 2 begins; both lists are parsed as the driver scan parses
// them, and every text of every record is read to its end, so a read outside shows under
// AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "repair/DriverList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool wide = (data[0] & 1) != 0;
  const std::size_t split = std::min<std::size_t>(static_cast<std::size_t>(data[1] | data[2] << 8), size - 3);
  const std::vector<std::uint8_t> list1(data + 3, data + 3 + split);
  const std::vector<std::uint8_t> list2(data + 3 + split, data + size);
  std::vector<pellan3::FindingEntry> findings;
  pellan3::ParseFindingList(list1.data(), list1.size(), wide, &findings);
  pellan3::DriverServiceMap services;
  std::vector<pellan3::DriverRecord> records;
  pellan3::ParseDriverList(list2.data(), list2.size(), wide, findings, &services, &records);
  std::size_t total = 0;
  for (const auto& r : records)
    for (const auto* t : {&r.Text1, &r.Text2, &r.Text3, &r.Text4, &r.ServiceName, &r.ListAText, &r.ListBText})
      for (char16_t c : *t) total += c;
  return total == 1 ? 0 : 0;
}
