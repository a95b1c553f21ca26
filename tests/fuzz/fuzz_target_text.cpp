// libFuzzer target: the target text of the file-path enumerator ("path[,[@]n]"), each input byte
// one unit (the units that matter are ASCII: ',', '@', digits and '\\'). The parse must keep within the limits it states, and a ',' it takes for the count must be
// followed by nothing but an optional '@' and digits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scan/FilePathTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text(data, data + size);
  const pellan3::FilePathTarget target = pellan3::ParseFilePathTarget(text);
  if (target.path.size() > pellan3::kTargetPathUnits || target.pattern.size() > pellan3::kTargetPatternUnits)
    std::abort();
  text.resize(std::min(text.size(), pellan3::kTargetTextUnits));  // as the parse cuts it
  const std::size_t comma = pellan3::FindTargetCountComma(text);
  if (comma != std::u16string::npos) {
    std::size_t at = comma + 1;
    if (at < text.size() && text[at] == u'@') ++at;
    for (; at < text.size(); ++at)
      if (text[at] < u'0' || text[at] > u'9') std::abort();
  } else if (target.flags != 0 || target.asUser) {
    std::abort();
  }
  return 0;
}
