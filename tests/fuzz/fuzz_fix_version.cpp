// libFuzzer target: the fix data's version-range texts. The input (read as UTF-8) is a range text
// and, before it, eight bytes of a version to compare with. A bound that parses must give back
// the same value for the same text, a matching text must contain an opening bracket, and a text
// without a comma never matches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scan/FixCheck.h"
#include "winsim/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ULONGLONG version = 0;
  if (size >= 8) {
    std::memcpy(&version, data, 8);
    data += 8;
    size -= 8;
  }
  const std::u16string text = winsim::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  ULONGLONG first = 0;
  ULONGLONG second = 0;
  if (pellan3::ParseFixVersion(text, &first) != pellan3::ParseFixVersion(text, &second) || first != second) std::abort();
  const bool matches = pellan3::VersionRangesMatch(text, version);
  if (matches && text.find_first_of(u"[(") == std::u16string::npos) std::abort();
  if (matches && text.find(u',') == std::u16string::npos) std::abort();
  return 0;
}
