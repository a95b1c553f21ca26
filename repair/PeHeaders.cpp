/*
 * Produces an MD5 of a kernel module's PE headers in which the image-base bytes count as zero.
 * HashKernelImageHeaders opens a stream over the module, and ReadPeHeaders walks the PE header in
 * one buffer, then reads the headers afresh into the caller's vector and reports where the image
 * base lies. The caller clears that field before hashing.
 */
#include "repair/PeHeaders.h"

#include <cstring>

#include "core/FileFacts.h"
#include "repair/PeImageWindow.h"
#include "repair/PeSources.h"

namespace pellan3 {

void PeInfoRecord::Clear(PeInfoRecord* record) {
  if (record != nullptr) std::memset(record, 0, sizeof *record);
}

void AppendSectionName(char* text, std::size_t* position, const std::uint8_t* name8) {
  if (text == nullptr || position == nullptr || name8 == nullptr) return;
  // With the position at 126 no name byte fits, but ";" goes to 126 and the terminator to 127.
  std::size_t& at = *position;
  for (std::size_t i = 0; i < 8 && name8[i] != 0 && at < kSectionNamesWriteLimit; ++i) text[at++] = static_cast<char>(name8[i]);
  if (at < sizeof(PeInfoRecord::SectionNames) - 1) text[at++] = ';';
  text[at < sizeof(PeInfoRecord::SectionNames) ? at : sizeof(PeInfoRecord::SectionNames) - 1] = '\0';
}

int ReadPeHeaders(KernelMemStream* stream, std::vector<std::uint8_t>* headers, DWORD* imageBaseOffset, int* is64) {
  if (stream == nullptr || headers == nullptr || imageBaseOffset == nullptr || is64 == nullptr) return 0;
  KernelImageSource source(stream);
  GrowBuffer buffer(pe_window::kFirstRead);
  std::uint32_t lfanew = 0;
  if (!pe_window::Read(source, buffer, &lfanew, [](const std::uint8_t*, DWORD) {})) return 0;
  const BoundedReader in(buffer.data(), buffer.used());
  std::uint32_t signature = 0, sizeOfHeaders = 0;
  std::uint16_t machine = 0;
  if (!in.U32(lfanew, &signature) || signature != pe_window::kPeSignature || !in.U16(lfanew + 4, &machine)) return 0;
  // The optional header starts at lfanew + 24; the image base lies 28 bytes into the 32-bit layout
  // and 24 into the 64-bit one. For lfanew 128 that gives 180 or 176.
  if (machine == 0x14C) {
    *imageBaseOffset = lfanew + 52;
    *is64 = 0;
  } else if (machine == 0x8664) {
    *imageBaseOffset = lfanew + 48;
    *is64 = 1;
  } else {
    return 0;
  }
  // SizeOfHeaders is 60 bytes into both optional header layouts. The cap bounds the allocation
  // below, as the value comes from the image.
  if (!in.U32(lfanew + 84, &sizeOfHeaders) || sizeOfHeaders == 0 || sizeOfHeaders > pe_window::kMaxLfanew) return 0;
  headers->assign(sizeOfHeaders, 0);
  DWORD got = 0;
  if (!source.SeekTo(0) || !source.ReadNext(headers->data(), sizeOfHeaders, &got) || got == 0 || got > sizeOfHeaders) {
    headers->clear();
    return 0;
  }
  // A short read is accepted, so the vector shrinks to the bytes really read and the caller's
  // bounds check relies on that size.
  headers->resize(got);
  return 1;
}

int HashKernelImageHeaders(DWORD size, BYTE* digest16, DWORD addressLow, DWORD addressHigh) {
  KernelMemStream* stream = KernelMemStream::Create(size, addressLow, addressHigh);
  if (stream == nullptr || digest16 == nullptr) {
    KernelMemStream::Close(stream);
    return 0;
  }
  std::vector<std::uint8_t> headers;
  DWORD baseOffset = 0;
  int is64 = 0;
  int answer = 0;
  if (ReadPeHeaders(stream, &headers, &baseOffset, &is64) == 1) {
    const std::size_t width = is64 ? 8 : 4;
    // A size above 8 keeps the subtraction from wrapping.
    if (headers.size() > 8 && baseOffset < headers.size() - width) {
      std::memset(headers.data() + baseOffset, 0, width);
      answer = HashBufferMd5(headers.data(), static_cast<DWORD>(headers.size()), digest16) ? 1 : 0;
    }
  }
  KernelMemStream::Close(stream);
  return answer;
}

int HashKernelImageHeadersGuarded(DWORD size, BYTE* digest16, DWORD addressLow, DWORD addressHigh) {
  try {
    return HashKernelImageHeaders(size, digest16, addressLow, addressHigh);
  } catch (...) {
    return 0;
  }
}

}  // namespace pellan3
