// libFuzzer target: the reader of a master-file-table answer (the next start number, then USN
// records). The input is read as an answer as it stands; then a well-formed answer is written
// with the input's bytes as record names, read back name for name, damaged at a place the input
// chooses and read again. Nothing may be read past an answer's end, and a whole answer must give
// back every record it holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scan/UsnRecords.h"

namespace {

constexpr std::size_t kHeader = 60;

// An answer holding one record per name (names of up to 31 units cut from the input).
std::vector<std::uint8_t> WriteAnswer(const std::vector<std::u16string>& names) {
  std::vector<std::uint8_t> answer(8, 0x11);
  for (std::size_t index = 0; index < names.size(); ++index) {
    const std::u16string& name = names[index];
    const std::uint32_t length = static_cast<std::uint32_t>((kHeader + name.size() * 2 + 7) / 8 * 8);
    std::vector<std::uint8_t> record(length, 0);
    const std::uint64_t reference = 100 + index;
    const std::uint16_t nameBytes = static_cast<std::uint16_t>(name.size() * 2);
    std::memcpy(record.data(), &length, 4);
    std::memcpy(record.data() + 8, &reference, 8);
    std::memcpy(record.data() + 56, &nameBytes, 2);
    if (nameBytes != 0) std::memcpy(record.data() + kHeader, name.data(), nameBytes);
    answer.insert(answer.end(), record.begin(), record.end());
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input as an answer: an exact-size copy, so reading past it is caught.
  std::vector<std::uint8_t> raw(data, data + size);
  std::uint64_t next = 0;
  std::size_t seenBytes = 0;
  pellan3::WalkUsnAnswer(raw.data(), raw.size(), &next, [&](const pellan3::UsnRecordView& record) {
    seenBytes += kHeader + record.name.size() * 2;
  });
  if (seenBytes > size) std::abort();

  // A well-formed answer from the input's bytes.
  std::vector<std::u16string> names;
  std::u16string name;
  for (std::size_t at = 0; at < size; ++at) {
    name.push_back(static_cast<char16_t>(data[at] | (at % 3 == 0 ? 0x0100 : 0)));
    if (name.size() == 1 + data[at] % 31) {
      names.push_back(name);
      name.clear();
    }
  }
  names.push_back(name);
  std::vector<std::uint8_t> answer = WriteAnswer(names);
  std::vector<std::u16string> back;
  if (!pellan3::WalkUsnAnswer(answer.data(), answer.size(), &next,
                              [&](const pellan3::UsnRecordView& record) { back.push_back(record.name); }) ||
      back != names || next != 0x1111111111111111ull)
    std::abort();

  // Damaged where the input says: read again within its bounds.
  if (size >= 2) {
    answer[(data[0] | data[1] << 8) % answer.size()] ^= data[size - 1] | 1;
    pellan3::WalkUsnAnswer(answer.data(), answer.size(), &next, [](const pellan3::UsnRecordView&) {});
  }
  return 0;
}
