// libFuzzer target: every input becomes "uploadlog.dat" in a simulated machine and goes through
// the upload log's reader and its load. Every record read must be terminated in its three text
// fields, the list must stay within the cap and hold only whole records of the file's version,
// and a load must agree with the reader (or have deleted a file of an unknown version).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "report/UploadLog.h"
#include "winsim/file.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

const pellan3::fuzz::InputFileMachine& Machine() {
  static const pellan3::fuzz::InputFileMachine machine("uploadlog.dat");
  return machine;
}

template <std::size_t N>
bool Terminated(const WCHAR (&field)[N]) {
  return winsim::WideLength(field) < N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Machine().Write(data, size);
  const std::u16string path = u"C:\\uploadlog.dat";
  std::vector<pellan3::UploadLogRecord> records;
  const pellan3::UploadLogReadResult result = pellan3::ReadUploadLogFile(path, &records);
  std::uint32_t version = 0;
  if (size >= 4) version = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  const DWORD recordSize = pellan3::UploadLogRecordSize(version);
  if (size < 4 && result != pellan3::UploadLogReadResult::kUnreadable) std::abort();
  if (size >= 4 && recordSize == 0 && result != pellan3::UploadLogReadResult::kBadVersion) std::abort();
  if (result == pellan3::UploadLogReadResult::kRead) {
    const std::size_t whole = (size - 4) / recordSize;
    if (records.size() != std::min(whole, pellan3::kUploadLogMaxRecords)) std::abort();
  } else if (!records.empty()) {
    std::abort();
  }
  for (const pellan3::UploadLogRecord& record : records) {
    if (!Terminated(record.path) || !Terminated(record.time) || !Terminated(record.md5)) std::abort();
  }
  pellan3::CUploadLog log(path);
  DWORD changed = 0;
  log.Load(&changed);
  BYTE sha1[20] = {};
  log.WasUploadedRecently(u"00112233445566778899aabbccddeeff", sha1);
  if (result == pellan3::UploadLogReadResult::kBadVersion && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
    std::abort();
  if (result == pellan3::UploadLogReadResult::kRead && log.LoadedRecords().size() != records.size()) std::abort();
  return 0;
}
