// Bounded reader over an open file: every read names its offset and length and fails when it would
// pass the file's end, so a crafted image cannot make its parser read what is not there. Small reads
// are served from a 16 KiB window; reads larger than the window go straight to the file.
// One owner; not thread-safe. The handle stays the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "winsim/types.h"

namespace pellan3 {

class FileWindow {
 public:
  static constexpr std::size_t kWindowSize = 16 * 1024;

  explicit FileWindow(HANDLE file);
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;

  // Queries the file size. False (the Win32 error recorded) when the size cannot be read.
  bool Open();
  std::uint64_t FileSize() const { return fileSize_; }

  // Copies `length` bytes at `offset` into `out`. False, with error 1 recorded, when the range
  // passes the end of the file or the file gives fewer bytes; false with the Win32 error recorded
  // when a file call fails.
  bool Read(std::uint64_t offset, void* out, std::size_t length);

  // Little-endian fields; false as Read.
  bool ReadU16(std::uint64_t offset, std::uint16_t* value);
  bool ReadU32(std::uint64_t offset, std::uint32_t* value);

 private:
  bool ReadFromFile(std::uint64_t offset, BYTE* out, std::size_t length);
  bool Refill(std::uint64_t offset);

  HANDLE file_;
  std::uint64_t fileSize_ = 0;
  std::vector<BYTE> window_;
  std::uint64_t windowStart_ = 0;
  std::size_t windowLength_ = 0;
};

// Little-endian fields of a byte block in memory; the caller has checked the bounds.
inline std::uint16_t LoadLe16(const BYTE* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t LoadLe32(const BYTE* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t LoadLe64(const BYTE* p) {
  return static_cast<std::uint64_t>(LoadLe32(p)) | (static_cast<std::uint64_t>(LoadLe32(p + 4)) << 32);
}

}  // namespace pellan3
