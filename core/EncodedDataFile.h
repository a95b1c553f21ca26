// Reader of encoded data files: a 60-byte header ("DroZ", data offset, check kind, data length,
// CRC-32, decoded length, encoding kind, key byte) followed by data XOR-ed with one key byte and,
// for encoding kinds 2 and 3, compressed by the base library.
// An EncodedDataFile is not thread-safe (one owner); DataFileUnpack is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/types.h"

namespace pellan3 {

class CCrc32;

// The on-disk header. Numbers are unsigned 32-bit little-endian at these byte offsets.
namespace datafile {
inline constexpr char kMagic[4] = {'D', 'r', 'o', 'Z'};
inline constexpr std::size_t kHeaderSize = 60;
inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kDataOffsetOffset = 4;
inline constexpr std::size_t kCheckKindOffset = 8;
inline constexpr std::size_t kDataLengthOffset = 20;
inline constexpr std::size_t kCrcOffset = 24;
inline constexpr std::size_t kDecodedLengthOffset = 28;
// Bytes 28..39 (decoded length and two further fields) count in the CRC only for kinds 2 and 3.
inline constexpr std::size_t kCompressedFieldsOffset = 28;
inline constexpr std::size_t kCompressedFieldsSize = 12;
inline constexpr std::size_t kEncodingKindOffset = 40;
inline constexpr std::size_t kKeyByteOffset = 44;

inline constexpr std::uint32_t kCheckCrc32 = 1;
inline constexpr std::uint32_t kEncodingXor = 1;
inline constexpr std::uint32_t kEncodingXorDeflate = 2;  // base-library function 2
inline constexpr std::uint32_t kEncodingXorStream = 3;   // base-library function 4

// Largest file, and largest decoded length, that a reader accepts (300 MiB).
inline constexpr std::uint64_t kMaxFileSize = 314572800;
// Zero bytes that always follow the data in a loaded buffer.
inline constexpr std::size_t kZeroTail = 20;

// Whether the encoding kind's header bytes 28..39 count in the CRC.
constexpr bool CrcCoversCompressedFields(std::uint32_t encodingKind) {
  return encodingKind == kEncodingXorDeflate || encodingKind == kEncodingXorStream;
}

// The check value of a whole file image of `size` bytes (at least kHeaderSize): the CRC-32 of the
// image with its CRC field read as zero and, unless the encoding kind is 2 or 3, bytes 28..39
// read as zero too. The image itself is not changed.
std::uint32_t ComputeFileCrc(const CCrc32& crc, const BYTE* image, std::size_t size,
                             std::uint32_t encodingKind);
}  // namespace datafile

// Decompresses `sourceLength` bytes into `destination` (capacity *destinationLength, which
// receives the decoded length). Kind 2 uses the base library's buffer decompression (function 2),
// every other kind its data-file decompression (function 4, which refuses inputs shorter than 13
// bytes). Answers 1 when the base library reports status 0, else 0 (also when the library or the
// function is not available).
int DataFileUnpack(std::uint32_t encodingKind, const BYTE* source, std::size_t sourceLength,
                   BYTE* destination, std::size_t* destinationLength);

class EncodedDataFile {
 public:
  EncodedDataFile() = default;
  ~EncodedDataFile() { Free(); }
  EncodedDataFile(const EncodedDataFile&) = delete;
  EncodedDataFile& operator=(const EncodedDataFile&) = delete;

  // Reads, checks and decodes the file at `path`; the XOR key is *key when given, else the
  // header's key byte. Answers 1 and owns the new buffer (header bytes as stored, decoded data,
  // then at least 20 zero bytes) on success; answers 0 with the holder unchanged on failure, the
  // thread's last error telling why:
  //   ERROR_BAD_ARGUMENTS (160) no path; the system's code when opening or seeking fails;
  //   ERROR_BAD_LENGTH (24) size below 60, above 300 MiB or at least 4 GiB;
  //   ERROR_BAD_FORMAT (11) bad magic, data offset, data length or check kind, or a decoded length
  //     above 300 MiB;
  //   ERROR_INVALID_DATA (13) CRC mismatch; ERROR_OUTOFMEMORY (14) allocation failure.
  // A short read and a failed decompression fail without setting a code.
  // Kind 1 XORs the data; kinds 2 and 3 XOR and then decompress; any other kind keeps the data
  // exactly as stored.
  int Load(LPCWSTR path, const BYTE* key);

  // The decoded data (buffer + data offset), or null when nothing is loaded.
  BYTE* GetData() const;
  // Length of the decoded data; 0 when nothing is loaded.
  std::size_t GetDataSize() const { return buffer_ ? dataSize_ : 0; }
  // Frees the buffer; GetData answers null afterwards.
  void Free();

 private:
  BYTE* buffer_ = nullptr;
  std::size_t dataOffset_ = 0;
  std::size_t dataSize_ = 0;
};

}  // namespace pellan3
