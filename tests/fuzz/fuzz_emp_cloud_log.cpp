// libFuzzer target: the emp cloud log reader. Every entry it keeps must come from a line with
// whole digests, carry no character that would change a tagged record, and keep its texts within
// the reader's cap; the reader never reads past its cap.
#include <cstdint>
#include <cstdlib>

#include "scan/EmpCloudLog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<pellan3::EmpLogRecord> records = pellan3::ParseEmpCloudLog(data, size);
  // A line is at least 32 + 1 + 40 + 1 + 1 + 1 + 1 + 1 + 1 units.
  if (records.size() > pellan3::kEmpCloudLogMaxBytes / 2 / 79 + 1) std::abort();
  for (const pellan3::EmpLogRecord& record : records) {
    if (record.seen != 0) std::abort();
    for (const std::u16string* text : {&record.path, &record.kernelPath}) {
      if (text->empty() || text->size() > pellan3::kEmpCloudLogMaxText) std::abort();
      for (char16_t c : *text) {
        if (c == u'<' || c == u'>' || c < 0x20) std::abort();
      }
    }
  }
  return 0;
}
