/*
 * Loads a data file into memory, checks it and decodes its body. Load validates the header against
 * the real file size, reads the whole file, compares its CRC, undoes the single-byte XOR and, for
 * the compressed kinds, unpacks the body through DataFileUnpack. The members change only after the
 * last step has succeeded, so a failed Load keeps the data of an earlier one. GetData points into
 * the buffer that the object owns until Free or the next successful Load.
 */
#include "core/EncodedDataFile.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/BaseCompression.h"
#include "core/Crc32.h"
#include "core/HandleHolder.h"
#include "winsim/error.h"
#include "winsim/file.h"

namespace pellan3 {
namespace {

// Builds the number byte by byte, so neither the alignment of p nor the host's byte order matters:
// 01 02 00 00 gives 513.
std::uint32_t ReadU32(const BYTE* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// a + b + c, false when the sum does not fit in size_t.
bool CheckedSum(std::size_t a, std::size_t b, std::size_t c, std::size_t* sum) {
  // Each test subtracts from SIZE_MAX instead of adding first, so the test itself cannot wrap
  // round.
  if (a > SIZE_MAX - b) return false;
  if (a + b > SIZE_MAX - c) return false;
  *sum = a + b + c;
  return true;
}

// Reads exactly `size` bytes; false on a failed or short read.
bool ReadExactly(HANDLE file, BYTE* buffer, std::size_t size) {
  DWORD read = 0;
  return ReadFile(file, buffer, static_cast<DWORD>(size), &read, nullptr) && read == size;
}

const CCrc32& SharedCrc() {
  static const CCrc32 crc;  // immutable after construction
  return crc;
}

}  // namespace

namespace datafile {

// The four CRC bytes count as zero, since the stored value cannot cover itself. `size` must reach
// at least the end of the compressed fields, or the last subtraction wraps round.
std::uint32_t ComputeFileCrc(const CCrc32& crc, const BYTE* image, std::size_t size,
                             std::uint32_t encodingKind) {
  static constexpr BYTE kZeros[kCompressedFieldsSize] = {};
  std::uint32_t value = crc.Update(0, image, kCrcOffset);
  value = crc.Update(value, kZeros, 4);
  // Zeros stand in for the fields when the kind does not cover them, so their stored contents then
  // have no effect on the CRC.
  const BYTE* fields = CrcCoversCompressedFields(encodingKind) ? image + kCompressedFieldsOffset : kZeros;
  value = crc.Update(value, fields, kCompressedFieldsSize);
  const std::size_t rest = kCompressedFieldsOffset + kCompressedFieldsSize;
  return crc.Update(value, image + rest, size - rest);
}

}  // namespace datafile

// *destinationLength is the room on entry and the bytes produced on success; on failure it is left
// unchanged.
int DataFileUnpack(std::uint32_t encodingKind, const BYTE* source, std::size_t sourceLength,
                   BYTE* destination, std::size_t* destinationLength) {
  // On Windows unsigned long has 32 bits even where size_t has 64, so larger lengths are refused
  // rather than cut by the casts below.
  if (destinationLength == nullptr || sourceLength > ULONG_MAX || *destinationLength > ULONG_MAX) return 0;
  unsigned long length = static_cast<unsigned long>(*destinationLength);
  const unsigned long count = static_cast<unsigned long>(sourceLength);
  const int status = encodingKind == datafile::kEncodingXorDeflate
                         ? BaseDecompress(destination, &length, source, count)
                         : BaseDecompressStream(destination, &length, source, count);
  if (status != 0) return 0;
  // A decoder may not report more than it was given room for.
  if (length > *destinationLength) return 0;
  *destinationLength = length;
  return 1;
}

int EncodedDataFile::Load(LPCWSTR path, const BYTE* key) {
  using namespace datafile;
  if (path == nullptr) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return 0;
  }
  HANDLE opened = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return 0;
  HandleHolder file(opened);

  LARGE_INTEGER reported{};
  if (!GetFileSizeEx(file.get(), &reported)) return 0;
  // The signed comparison comes first and also rejects a negative size, so the cast to unsigned is
  // sound.
  if (reported.QuadPart < static_cast<LONGLONG>(kHeaderSize) ||
      static_cast<std::uint64_t>(reported.QuadPart) > kMaxFileSize) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  const std::size_t fileSize = static_cast<std::size_t>(reported.QuadPart);

  BYTE header[kHeaderSize];
  if (!ReadExactly(file.get(), header, kHeaderSize)) return 0;
  const std::uint32_t dataOffset = ReadU32(header + kDataOffsetOffset);
  const std::uint32_t dataLength = ReadU32(header + kDataLengthOffset);
  const std::uint32_t encodingKind = ReadU32(header + kEncodingKindOffset);
  const std::uint32_t decodedLength = ReadU32(header + kDecodedLengthOffset);
  const bool compressed = CrcCoversCompressedFields(encodingKind);
  // The offset is tested against the file size before the subtraction, which therefore cannot
  // wrap. The body must fill the rest of the file exactly: with offset 300 in a file of 1,000
  // bytes, the length must be 700.
  if (std::memcmp(header + kMagicOffset, kMagic, sizeof kMagic) != 0 || dataOffset < kHeaderSize ||
      dataOffset > fileSize || dataLength != fileSize - dataOffset ||
      ReadU32(header + kCheckKindOffset) != kCheckCrc32 ||
      // The decoded length sizes an allocation and is not authenticated: hold it to the file cap.
      (compressed && decodedLength > kMaxFileSize)) {
    SetLastError(ERROR_BAD_FORMAT);
    return 0;
  }

  std::size_t bufferSize = 0;
  if (!CheckedSum(fileSize, kZeroTail, 0, &bufferSize)) {
    SetLastError(ERROR_OUTOFMEMORY);
    return 0;
  }
  BYTE* buffer = static_cast<BYTE*>(std::calloc(bufferSize, 1));
  if (buffer == nullptr) {
    SetLastError(ERROR_OUTOFMEMORY);
    return 0;
  }
  // Holds a reference to the pointer, not a copy, so setting `buffer` to null later hands the
  // memory over, and every earlier return frees it.
  struct BufferGuard {
    BYTE*& p;
    ~BufferGuard() { std::free(p); }
  } bufferGuard{buffer};

  // INVALID_SET_FILE_POINTER can also be a valid position, so the last error is cleared first to
  // tell the two apart.
  SetLastError(ERROR_SUCCESS);
  if (SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != ERROR_SUCCESS) {
    return 0;
  }
  if (!ReadExactly(file.get(), buffer, fileSize)) return 0;

  // The CRC covers the bytes as stored, so this must run before the XOR changes them in place.
  if (ComputeFileCrc(SharedCrc(), buffer, fileSize, encodingKind) != ReadU32(header + kCrcOffset)) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }

  // A caller's key replaces the byte in the header; only its first byte is used.
  const BYTE keyByte = key != nullptr ? *key : header[kKeyByteOffset];
  BYTE* result = buffer;
  std::size_t resultSize = dataLength;
  if (encodingKind == kEncodingXor || compressed) {
    for (std::size_t i = dataOffset; i < fileSize; ++i) buffer[i] ^= keyByte;
  }
  if (compressed) {
    std::size_t decodedSize = 0;
    if (!CheckedSum(decodedLength, dataOffset, kZeroTail, &decodedSize)) {
      SetLastError(ERROR_OUTOFMEMORY);
      return 0;
    }
    BYTE* decoded = static_cast<BYTE*>(std::calloc(decodedSize, 1));
    if (decoded == nullptr) {
      SetLastError(ERROR_OUTOFMEMORY);
      return 0;
    }
    // The bytes before the body are copied too, so dataOffset_ leads to the body whichever buffer
    // becomes the result.
    std::memcpy(decoded, buffer, dataOffset);
    std::size_t capacity = decodedLength;
    // `decoded` is outside the guard and is freed by hand here. On success capacity holds the real
    // size, which may be below decodedLength; the zeros from calloc follow the data.
    if (!DataFileUnpack(encodingKind, buffer + dataOffset, dataLength, decoded + dataOffset, &capacity)) {
      std::free(decoded);
      return 0;
    }
    result = decoded;
    resultSize = capacity;
  } else {
    buffer = nullptr;  // the file buffer itself is the result
  }

  // The old buffer goes only now that nothing further can fail.
  Free();
  buffer_ = result;
  dataOffset_ = dataOffset;
  dataSize_ = resultSize;
  return 1;
}

BYTE* EncodedDataFile::GetData() const { return buffer_ ? buffer_ + dataOffset_ : nullptr; }

// Safe to repeat, since free accepts null and the fields are reset.
void EncodedDataFile::Free() {
  std::free(buffer_);
  buffer_ = nullptr;
  dataOffset_ = 0;
  dataSize_ = 0;
}

}  // namespace pellan3
