// Internal to the PE readers: the first bytes of an image, read once and, when the PE header lies
// further in, read again from the start so that the header walk's 264 bytes after e_lfanew are
// all present. Shared by the header digest, the debug-directory reader and the certificate reader.
#pragma once

#include <cstdint>

#include "core/BoundedReader.h"
#include "repair/PeHeaders.h"

namespace pellan3::pe_window {

inline constexpr DWORD kFirstRead = 1024;
inline constexpr DWORD kHeaderWalk = 264;
inline constexpr std::uint32_t kMaxLfanew = 0xA00000;
inline constexpr std::uint32_t kPeSignature = 0x00004550;

// Reads the window into `buffer`; true with *lfanew (read unsigned) and the bytes in
// buffer.data()[0, buffer.used()). `afterFirst` sees the first read's bytes (the record's
// HeaderBytes). An image shorter than e_lfanew + 264 bytes is refused.
template <class Source, class AfterFirst>
bool Read(Source& source, GrowBuffer& buffer, std::uint32_t* lfanew, AfterFirst afterFirst) {
  DWORD count = 0;
  if (!source.ReadNext(buffer.Reserve(kFirstRead), kFirstRead, &count) || count == 0 || count > kFirstRead) return false;
  buffer.SetUsed(count);
  afterFirst(buffer.data(), count);
  BoundedReader in(buffer.data(), count);
  std::uint16_t mz = 0;
  if (count < 64 || !in.U16(0, &mz) || mz != 0x5A4D || !in.U32(60, lfanew) || *lfanew >= kMaxLfanew) return false;
  const std::uint64_t wanted = std::uint64_t{*lfanew} + kHeaderWalk;
  if (wanted > count) {
    buffer.SetUsed(0);
    const DWORD size = static_cast<DWORD>(wanted);
    if (!source.SeekTo(0) || !source.ReadNext(buffer.Reserve(size), size, &count) || count == 0 || count > size)
      return false;
    buffer.SetUsed(count);
  }
  return buffer.used() >= wanted;
}

}  // namespace pellan3::pe_window
