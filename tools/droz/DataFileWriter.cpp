/*
 * Builds encoded data files in memory: a fixed header, then the data, XORed with a one-byte key
 * for the kinds that ask for it. BuildDataFile is the core that the other builders end in.
 * BuildCompressedDataFile first runs the data through CompressForKind and records the original
 * length, and BuildFixDataFile first converts UTF-16 text to a narrow code page. WriteDataFile
 * puts BuildDataFile's image on disk and does not compress, so its caller supplies bytes already
 * compressed for those kinds.
 */
#include "DataFileWriter.h"

#include <cstring>
#include <fstream>

#include <lzma.h>
#include <zlib.h>

#include "core/Crc32.h"
#include "core/DataFileKeys.h"
#include "core/EncodedDataFile.h"
#include "winsim/codepage.h"

namespace pellan3::droz {
namespace {

// Stores the value little-endian whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
// The caller must make sure that four bytes exist at the offset.
void PutU32(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool IsXorEncoded(std::uint32_t kind) {
  return kind == datafile::kEncodingXor || kind == datafile::kEncodingXorDeflate ||
         kind == datafile::kEncodingXorStream;
}

}  // namespace

std::vector<std::uint8_t> BuildDataFile(const std::vector<std::uint8_t>& data,
                                        const DataFileOptions& options) {
  // Zero-filled, so header bytes that no line below sets stay zero.
  std::vector<std::uint8_t> image(datafile::kHeaderSize + data.size(), 0);
  std::memcpy(&image[datafile::kMagicOffset], datafile::kMagic, sizeof datafile::kMagic);
  PutU32(image, datafile::kDataOffsetOffset, static_cast<std::uint32_t>(datafile::kHeaderSize));
  PutU32(image, datafile::kCheckKindOffset, datafile::kCheckCrc32);
  PutU32(image, datafile::kDataLengthOffset, static_cast<std::uint32_t>(data.size()));
  PutU32(image, datafile::kDecodedLengthOffset, options.decodedLength);
  PutU32(image, datafile::kEncodingKindOffset, options.encodingKind);
  // A headerKey of zero or more replaces only the key byte in the header; the data is still
  // encoded with options.key, so the two can be made to differ.
  image[datafile::kKeyByteOffset] =
      static_cast<std::uint8_t>(options.headerKey >= 0 ? options.headerKey : options.key);

  const bool xorData = IsXorEncoded(options.encodingKind);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // With key 0x0F the byte 0x41 is stored as 0x4E, and the same XOR restores it.
    image[datafile::kHeaderSize + i] = xorData ? static_cast<std::uint8_t>(data[i] ^ options.key) : data[i];
  }
  const CCrc32 crc;
  // This comes last because the checksum is computed over the image, which must already hold the
  // final header fields and the encoded data.
  PutU32(image, datafile::kCrcOffset,
         datafile::ComputeFileCrc(crc, image.data(), image.size(), options.encodingKind));
  return image;
}

bool CompressForKind(std::uint32_t kind, const std::vector<std::uint8_t>& data,
                     std::vector<std::uint8_t>* compressed) {
  if (kind == datafile::kEncodingXorDeflate) {
    // compressBound gives the worst-case size; compress2 then replaces length with the size really
    // used, and the buffer is cut to it.
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    compressed->assign(length, 0);
    if (compress2(compressed->data(), &length, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) return false;
    compressed->resize(length);
    return true;
  }
  if (kind != datafile::kEncodingXorStream) return false;
  lzma_options_lzma lzmaOptions;
  // Unlike the other liblzma calls here, this one returns true on failure.
  if (lzma_lzma_preset(&lzmaOptions, 6)) return false;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &lzmaOptions) != LZMA_OK) return false;
  // Room for data that does not shrink: 1000 input bytes get a buffer of 2524.
  compressed->assign(data.size() + data.size() / 2 + 1024, 0);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = compressed->data();
  stream.avail_out = compressed->size();
  // All input is offered in a single call. Only LZMA_STREAM_END means the stream is complete; if
  // the output buffer filled up first, the result would be a different code and the function
  // returns false.
  const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  compressed->resize(stream.total_out);
  lzma_end(&stream);
  return ret == LZMA_STREAM_END;
}

std::vector<std::uint8_t> BuildCompressedDataFile(const std::vector<std::uint8_t>& data,
                                                  DataFileOptions options) {
  if (!datafile::CrcCoversCompressedFields(options.encodingKind)) return BuildDataFile(data, options);
  std::vector<std::uint8_t> compressed;
  if (!CompressForKind(options.encodingKind, data, &compressed)) return {};
  // Taken from the uncompressed data, since BuildDataFile sees only the compressed bytes and
  // stores their size as the data length.
  options.decodedLength = static_cast<std::uint32_t>(data.size());
  return BuildDataFile(compressed, options);
}

bool WriteDataFile(const std::string& hostPath, const std::vector<std::uint8_t>& data,
                   const DataFileOptions& options, std::string* error) {
  const std::vector<std::uint8_t> image = BuildDataFile(data, options);
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Closing flushes what is still buffered, so the check below also catches a write that fails
  // only at this point.
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + hostPath;
    return false;
  }
  return true;
}

std::vector<std::uint8_t> BuildFixDataFile(const std::u16string& xml, unsigned codePage) {
  std::vector<std::uint8_t> narrow;
  // An empty text skips the conversion and yields an image with just the header, which keeps it
  // distinct from the empty vector returned on failure.
  if (!xml.empty()) {
    // The first call only measures: with no output buffer it returns the number of bytes needed,
    // and the second call fills a buffer of that size.
    const int size = WideCharToMultiByte(codePage, 0, xml.data(), static_cast<int>(xml.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    narrow.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(codePage, 0, xml.data(), static_cast<int>(xml.size()), reinterpret_cast<char*>(narrow.data()),
                        size, nullptr, nullptr);
  }
  DataFileOptions options;
  options.encodingKind = datafile::kEncodingXor;
  options.key = kFixDataFileKey;
  return BuildDataFile(narrow, options);
}

}  // namespace pellan3::droz
