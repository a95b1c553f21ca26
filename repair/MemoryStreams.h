// Sequential reads over memory: KernelMemStream reads a bounded range of kernel memory (at most
// 20 MiB) through the deep-scan library's "DsRKM", so a loaded kernel module's image can be parsed
// like a file; MemBufferStream reads a caller's buffer. A stream is used by one thread at a time.
#pragma once

#include <cstdint>

#include "winsim/types.h"

namespace pellan3 {

inline constexpr DWORD kKernelMemStreamLimit = 0x1400000;  // 20 MiB

class KernelMemStream {
 public:
  // A stream over [address, address + size); null for address 0, size 0 or a failed allocation.
  // The size is cut to 20 MiB.
  static KernelMemStream* Create(DWORD size, DWORD addressLow, DWORD addressHigh);
  static void Close(KernelMemStream* stream);
  // Reads up to `count` bytes from the position (cut to the end); the library's answer (non-zero
  // on success, advancing the position by the count read), 0 on refusal (null stream, buffer or
  // count address, count 0, overlapped given, nothing left).
  static BOOL Read(KernelMemStream* stream, void* buffer, DWORD count, DWORD* read, void* overlapped);
  // Moves the position to `distance` (method 0 only, no high part); the new position, or all
  // bits set on refusal. The position may lie past the end; reads there are refused.
  static DWORD Seek(KernelMemStream* stream, LONG distance, LONG* high, DWORD method);
  // One call into the deep-scan library; 0 for a zero address or count or null pointers.
  static BOOL ReadRaw(DWORD count, void* buffer, DWORD addressLow, DWORD addressHigh, DWORD bufferSize, DWORD* read);

  std::uint64_t start() const { return start_; }
  DWORD size() const { return size_; }
  DWORD position() const { return position_; }

 private:
  KernelMemStream(std::uint64_t start, DWORD size) : start_(start), size_(size) {}
  std::uint64_t start_;
  DWORD size_;
  DWORD position_ = 0;
};

class MemBufferStream {
 public:
  // Null when data or size is 0.
  static MemBufferStream* Create(const void* data, DWORD size);
  static void Close(MemBufferStream* stream);
  static bool AtEnd(const MemBufferStream* stream);
  // Copies up to `count` bytes from the position; the number copied.
  static DWORD Read(void* buffer, DWORD count, MemBufferStream* stream);

 private:
  MemBufferStream(const std::uint8_t* data, DWORD size) : data_(data), size_(size) {}
  const std::uint8_t* data_;
  DWORD size_;
  DWORD position_ = 0;
};

}  // namespace pellan3
