// libFuzzer target: every input is a PE image read through the debug-directory reader and the
// certificate reader with its signer name, from an in-memory source shaped like a file handle
// (read and seek operations). The texts the reader fills are read to their terminators.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "repair/PeDebugInfo.h"

namespace {

struct MemoryFile {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
};

BOOL Read(HANDLE handle, void* buffer, DWORD n, DWORD* got, OVERLAPPED*) {
  auto* f = static_cast<MemoryFile*>(handle);
  const std::size_t left = f->position < f->size ? f->size - f->position : 0;
  *got = static_cast<DWORD>(left < n ? left : n);
  if (*got != 0) std::memcpy(buffer, f->data + f->position, *got);
  f->position += *got;
  return TRUE;
}

DWORD Seek(HANDLE handle, LONG distance, LONG*, DWORD) {
  static_cast<MemoryFile*>(handle)->position = static_cast<DWORD>(distance);
  return static_cast<DWORD>(distance);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFile file{data, size, 0};
  pellan3::FileHandleSource source(&file, &Read, &Seek);
  pellan3::PeInfoRecord record;
  DWORD flag = 0, sections = 0;
  std::vector<std::uint8_t> table;
  pellan3::ReadPeDebugInfoGuarded(source, &record, &flag, &sections, &table);
  std::size_t total = std::strlen(record.SectionNames);
  for (const char16_t* c = record.DebugPath; *c; ++c) total += *c;
  for (const char16_t* c = record.DebugId; *c; ++c) total += *c;
  file.position = 0;
  char16_t name[200];
  pellan3::ReadFileSignerName(source, name);
  for (const char16_t* c = name; *c; ++c) total += *c;
  return total == 1 ? 0 : 0;
}
