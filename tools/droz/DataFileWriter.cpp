#include "DataFileWriter.h"

#include <cstring>
#include <fstream>

#include "core/Crc32.h"
#include "core/EncodedDataFile.h"

namespace pellan3::droz {
namespace {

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
  std::vector<std::uint8_t> image(datafile::kHeaderSize + data.size(), 0);
  std::memcpy(&image[datafile::kMagicOffset], datafile::kMagic, sizeof datafile::kMagic);
  PutU32(image, datafile::kDataOffsetOffset, static_cast<std::uint32_t>(datafile::kHeaderSize));
  PutU32(image, datafile::kCheckKindOffset, datafile::kCheckCrc32);
  PutU32(image, datafile::kDataLengthOffset, static_cast<std::uint32_t>(data.size()));
  PutU32(image, datafile::kDecodedLengthOffset, options.decodedLength);
  PutU32(image, datafile::kEncodingKindOffset, options.encodingKind);
  image[datafile::kKeyByteOffset] =
      static_cast<std::uint8_t>(options.headerKey >= 0 ? options.headerKey : options.key);

  const bool xorData = IsXorEncoded(options.encodingKind);
  for (std::size_t i = 0; i < data.size(); ++i) {
    image[datafile::kHeaderSize + i] = xorData ? static_cast<std::uint8_t>(data[i] ^ options.key) : data[i];
  }
  const CCrc32 crc;
  PutU32(image, datafile::kCrcOffset,
         datafile::ComputeFileCrc(crc, image.data(), image.size(), options.encodingKind));
  return image;
}

bool WriteDataFile(const std::string& hostPath, const std::vector<std::uint8_t>& data,
                   const DataFileOptions& options, std::string* error) {
  const std::vector<std::uint8_t> image = BuildDataFile(data, options);
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + hostPath;
    return false;
  }
  return true;
}

}  // namespace pellan3::droz
