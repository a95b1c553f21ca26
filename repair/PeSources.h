// Where the PE readers take their bytes from: a loaded image in kernel memory, a file handle with
// read and seek operations shaped like ReadFile and SetFilePointer, or (see EngineHost.h) an
// engine-host file. Each source reads from its current position, seeks from the start, and reads
// n bytes at an offset; `kLoaded` says whether the image is laid out as loaded (debug records by
// their RVA) or as a file. A source belongs to one call on one thread.
#pragma once

#include <cstdint>

#include "repair/MemoryStreams.h"
#include "winsim/types.h"

namespace pellan3 {

using PeReadFn = BOOL (*)(HANDLE, void*, DWORD, DWORD*, OVERLAPPED*);
using PeSeekFn = DWORD (*)(HANDLE, LONG, LONG*, DWORD);

// The positioned reads every source shares: seek to 0 (must answer 0), seek to the offset (must
// answer it), then one read. Offsets at or beyond 4 GiB are refused.
template <class Derived>
class SeekingSource {
 public:
  bool ReadAt(std::uint64_t offset, DWORD n, void* buffer) {
    DWORD got = 0;
    return ReadSomeAt(offset, n, buffer, &got) && got == n;
  }
  bool ReadSomeAt(std::uint64_t offset, DWORD n, void* buffer, DWORD* got) {
    auto& self = static_cast<Derived&>(*this);
    if (offset > 0x7FFFFFFFu || n == 0) return false;
    if (!self.SeekTo(0) || !self.SeekTo(static_cast<DWORD>(offset))) return false;
    return self.ReadNext(buffer, n, got) && *got > 0;
  }
};

class KernelImageSource : public SeekingSource<KernelImageSource> {
 public:
  static constexpr bool kLoaded = true;
  explicit KernelImageSource(KernelMemStream* stream) : stream_(stream) {}
  bool Valid() const { return stream_ != nullptr; }
  bool ReadNext(void* buffer, DWORD n, DWORD* got) { return KernelMemStream::Read(stream_, buffer, n, got, nullptr) != 0; }
  bool SeekTo(DWORD offset) { return KernelMemStream::Seek(stream_, static_cast<LONG>(offset), nullptr, 0) == offset; }

 private:
  KernelMemStream* stream_;
};

class FileHandleSource : public SeekingSource<FileHandleSource> {
 public:
  static constexpr bool kLoaded = false;
  FileHandleSource(HANDLE file, PeReadFn read, PeSeekFn seek) : file_(file), read_(read), seek_(seek) {}
  bool Valid() const { return file_ != INVALID_HANDLE_VALUE && read_ != nullptr && seek_ != nullptr; }
  bool ReadNext(void* buffer, DWORD n, DWORD* got) { return read_(file_, buffer, n, got, nullptr) != 0; }
  bool SeekTo(DWORD offset) { return seek_(file_, static_cast<LONG>(offset), nullptr, 0) == offset; }

 private:
  HANDLE file_;
  PeReadFn read_;
  PeSeekFn seek_;
};

}  // namespace pellan3
