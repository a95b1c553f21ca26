// Writer of encoded data files, the packer side of the engine's encoded data-file reader: builds
// the 60-byte "DroZ" header with its CRC-32 and XOR-encodes the data. Compressed kinds (2 and 3)
// either take bytes already compressed (BuildDataFile) or compress them (BuildCompressedDataFile).
// Pure functions over caller-owned values: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellan3::droz {

struct DataFileOptions {
  // Encoding kind stored at offset 40 (1 XOR only, 2 and 3 XOR over compressed bytes; any other
  // kind stores the data as given, without XOR).
  std::uint32_t encodingKind = 1;
  // XOR key the data is encoded with.
  std::uint8_t key = 0;
  // Key byte stored in the header; the XOR key when not set.
  int headerKey = -1;
  // Length of the data after decompression (stored at offset 28; kinds 2 and 3).
  std::uint32_t decodedLength = 0;
};

// The complete file image: header (data offset 60, check kind 1, data length, CRC, decoded length,
// encoding kind, key byte), then the encoded data.
std::vector<std::uint8_t> BuildDataFile(const std::vector<std::uint8_t>& data,
                                        const DataFileOptions& options);

// The image of `data` compressed the way the base library reads it back: kind 2 as zlib data
// (its buffer decompression), kind 3 in the LZMA "alone" format (5 property bytes, the 8-byte
// size, the stream; its data-file decompression). The decoded length is set to data.size().
// Other kinds are stored as BuildDataFile stores them. Empty when compression fails.
std::vector<std::uint8_t> BuildCompressedDataFile(const std::vector<std::uint8_t>& data,
                                                  DataFileOptions options);

// Compresses for kind 2 (zlib) or 3 (LZMA alone); false for another kind or a failure.
bool CompressForKind(std::uint32_t kind, const std::vector<std::uint8_t>& data,
                     std::vector<std::uint8_t>* compressed);

// Writes BuildDataFile's image to a host file. False with *error set when it can't be written.
bool WriteDataFile(const std::string& hostPath, const std::vector<std::uint8_t>& data,
                   const DataFileOptions& options, std::string* error);

// The pre-scan fix data file "fchk.dat": `xml` converted to the narrow code page `codePage`
// (65001 UTF-8 or 936) and encoded (kind 1) with the build's fix-data key. Empty when the text
// cannot be converted.
std::vector<std::uint8_t> BuildFixDataFile(const std::u16string& xml, unsigned codePage);

}  // namespace pellan3::droz
