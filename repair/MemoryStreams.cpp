/*
 * Gives code written for sequential file reads a cursor over memory instead. A stream holds a
 * start, a size and a position; Create checks its arguments and allocates, reads move the position
 * on, and Close deletes the object. Kernel reads go through ReadRaw to DeepScanReadKernelMemory,
 * while buffer reads are a plain copy.
 */
#include "repair/MemoryStreams.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "repair/DeepScanLibrary.h"

namespace pellan3 {

KernelMemStream* KernelMemStream::Create(DWORD size, DWORD addressLow, DWORD addressHigh) {
  const std::uint64_t start = static_cast<std::uint64_t>(addressHigh) << 32 | addressLow;
  if (start == 0 || size == 0) return nullptr;
  return new (std::nothrow) KernelMemStream(start, std::min(size, kKernelMemStreamLimit));
}

void KernelMemStream::Close(KernelMemStream* stream) { delete stream; }

BOOL KernelMemStream::Read(KernelMemStream* stream, void* buffer, DWORD count, DWORD* read, void* overlapped) {
  if (stream == nullptr || stream == reinterpret_cast<KernelMemStream*>(~std::uintptr_t{0}) || buffer == nullptr ||
      count == 0 || read == nullptr || overlapped != nullptr)
    return FALSE;
  // A position at or past the end leaves nothing (never a wrapped size - position).
  if (stream->position_ >= stream->size_) return FALSE;
  // With size 100, position 90 and count 32 this asks for 10 bytes; the full count still goes
  // along as the buffer's size.
  const DWORD cut = std::min(count, stream->size_ - stream->position_);
  const std::uint64_t at = stream->start_ + stream->position_;
  DWORD got = 0;
  const BOOL result = ReadRaw(cut, buffer, static_cast<DWORD>(at), static_cast<DWORD>(at >> 32), count, &got);
  if (result) {
    // Moves by what was delivered, not by what was asked, so a short read resumes at the right
    // byte. On failure neither the position nor *read changes.
    stream->position_ += got;
    *read = got;
  }
  return result;
}

DWORD KernelMemStream::Seek(KernelMemStream* stream, LONG distance, LONG* high, DWORD method) {
  if (stream == nullptr || high != nullptr || method != 0) return 0xFFFFFFFFu;
  // A negative distance becomes a large unsigned position: -16 gives 0xFFFFFFF0, beyond the size
  // cap, so the next Read answers FALSE.
  stream->position_ = static_cast<DWORD>(distance);
  return stream->position_;
}

BOOL KernelMemStream::ReadRaw(DWORD count, void* buffer, DWORD addressLow, DWORD addressHigh, DWORD bufferSize,
                              DWORD* read) {
  const std::uint64_t address = static_cast<std::uint64_t>(addressHigh) << 32 | addressLow;
  if (address == 0 || count == 0 || buffer == nullptr || read == nullptr) return FALSE;
  return DeepScanReadKernelMemory(address, count, buffer, bufferSize, read);
}

MemBufferStream* MemBufferStream::Create(const void* data, DWORD size) {
  if (data == nullptr || size == 0) return nullptr;
  // Only the pointer is kept, so the caller's buffer must outlive the stream; Close does not free
  // it.
  return new (std::nothrow) MemBufferStream(static_cast<const std::uint8_t*>(data), size);
}

void MemBufferStream::Close(MemBufferStream* stream) { delete stream; }

bool MemBufferStream::AtEnd(const MemBufferStream* stream) { return stream->position_ >= stream->size_; }

DWORD MemBufferStream::Read(void* buffer, DWORD count, MemBufferStream* stream) {
  if (stream == nullptr || buffer == nullptr || count == 0 || AtEnd(stream)) return 0;
  const DWORD n = std::min(count, stream->size_ - stream->position_);
  std::memcpy(buffer, stream->data_ + stream->position_, n);
  stream->position_ += n;
  return n;
}

}  // namespace pellan3
