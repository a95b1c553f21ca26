/*
 * Serves byte ranges of an open file through one reusable buffer, checking each range against a
 * size taken once by Open. Open must succeed first: the size starts at 0, so before it a read of
 * one byte or more fails. Read copies what the window already holds, then either refills the
 * window at the missing part or, above kWindowSize, goes straight to the file.
 */
#include "core/FileWindow.h"

#include <algorithm>
#include <cstring>

#include "core/SignatureError.h"
#include "winsim/error.h"
#include "winsim/file.h"

namespace pellan3 {

FileWindow::FileWindow(HANDLE file) : file_(file) {}

bool FileWindow::Open() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file_, &size)) {
    RecordSignatureWin32Error();
    return false;
  }
  if (size.QuadPart < 0) {
    RecordSignatureError(kSignatureErrorMalformed);
    return false;
  }
  fileSize_ = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

bool FileWindow::ReadFromFile(std::uint64_t offset, BYTE* out, std::size_t length) {
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file_, distance, nullptr, FILE_BEGIN)) {
    RecordSignatureWin32Error();
    return false;
  }
  while (length > 0) {
    // ReadFile counts in a DWORD, so a longer request is split into pieces of at most 1 GiB; the
    // loop also continues after a short read.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 0x40000000u));
    DWORD got = 0;
    if (!ReadFile(file_, out, chunk, &got, nullptr)) {
      RecordSignatureWin32Error();
      return false;
    }
    if (got == 0) {
      RecordSignatureError(kSignatureErrorMalformed);
      return false;
    }
    out += got;
    length -= got;
  }
  return true;
}

bool FileWindow::Refill(std::uint64_t offset) {
  if (window_.empty()) window_.resize(kWindowSize);
  std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, fileSize_ - offset));
  // Emptied before the read, because a failed read may have overwritten part of the buffer, and a
  // zero length keeps Read from serving those bytes.
  windowLength_ = 0;
  if (!ReadFromFile(offset, window_.data(), length)) return false;
  windowStart_ = offset;
  windowLength_ = length;
  return true;
}

bool FileWindow::Read(std::uint64_t offset, void* out, std::size_t length) {
  // Subtracting keeps the test from overflowing: with size 100, offset 90 and length 20, 20
  // exceeds the 10 bytes left and the read fails.
  if (offset > fileSize_ || length > fileSize_ - offset) {
    RecordSignatureError(kSignatureErrorMalformed);
    return false;
  }
  if (length == 0) return true;
  BYTE* dest = static_cast<BYTE*>(out);
  std::uint64_t end = offset + length;
  std::uint64_t windowEnd = windowStart_ + windowLength_;

  // The part that overlaps the window comes from it; what remains is read from the file.
  if (windowLength_ > 0 && offset < windowEnd && end > windowStart_) {
    std::uint64_t from = std::max(offset, windowStart_);
    std::uint64_t to = std::min(end, windowEnd);
    std::memcpy(dest + (from - offset), window_.data() + (from - windowStart_),
                static_cast<std::size_t>(to - from));
    if (from == offset && to == end) return true;
    // A head before the window and a tail after it cannot both remain for one read: the read
    // would be larger than the window, and is then simply read whole.
    if (from > offset && to < end) return ReadFromFile(offset, dest, length);
    // With a window starting at 1000, 100 bytes asked at 950 take 1000 to 1049 from it, and length
    // drops to the 50 head bytes still missing.
    if (from > offset) {
      length = static_cast<std::size_t>(from - offset);
    } else {
      dest += to - offset;
      offset = to;
      length = static_cast<std::size_t>(end - to);
    }
  }
  if (length > kWindowSize) return ReadFromFile(offset, dest, length);
  if (!Refill(offset)) return false;
  std::memcpy(dest, window_.data(), length);
  return true;
}

bool FileWindow::ReadU16(std::uint64_t offset, std::uint16_t* value) {
  BYTE bytes[2];
  if (!Read(offset, bytes, sizeof bytes)) return false;
  *value = LoadLe16(bytes);
  return true;
}

bool FileWindow::ReadU32(std::uint64_t offset, std::uint32_t* value) {
  BYTE bytes[4];
  if (!Read(offset, bytes, sizeof bytes)) return false;
  *value = LoadLe32(bytes);
  return true;
}

}  // namespace pellan3
