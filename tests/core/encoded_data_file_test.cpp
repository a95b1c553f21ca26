/*
 * Checks the reader of DroZ data files against images made by the writer: a 60-byte header
 * followed by data XOR-ed with a one-byte key. An image is built, often damaged at a header
 * offset, placed on the simulated C: drive and loaded, and the test then looks at the decoded
 * bytes or at the last error. A changed field that the CRC covers needs Reseal afterwards if the
 * load is to get past the CRC check. The tests at the end call the unpacker, the writer and the
 * CRC function directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataFileWriter.h"
#include "core/Crc32.h"
#include "core/DataFileKeys.h"
#include "core/EncodedDataFile.h"
#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

using pellan3::EncodedDataFile;
using pellan3::droz::BuildDataFile;
using pellan3::droz::DataFileOptions;
using Bytes = std::vector<std::uint8_t>;
namespace datafile = pellan3::datafile;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Stores the value with its low byte first, so 59 becomes 3B 00 00 00. The offset is not checked
// and the stored CRC is left as it was.
void PutU32(Bytes& image, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Stores a fresh CRC after a test changed header fields on purpose.
void Reseal(Bytes& image) {
  // The kind is read back from the image and not passed in, because it decides which header bytes
  // count. A test that changes the kind must do so before it reseals.
  const pellan3::CCrc32 crc;
  std::uint32_t kind = 0;
  std::memcpy(&kind, &image[datafile::kEncodingKindOffset], 4);
  PutU32(image, datafile::kCrcOffset, datafile::ComputeFileCrc(crc, image.data(), image.size(), kind));
}

class EncodedDataFileTest : public pellan3::testing::MachineTest {
 protected:
  // Writes the image as C:\<name> and answers its Windows path.
  std::u16string Place(const std::string& name, const Bytes& image) {
    WriteHostFile("drive_c/" + name, std::string(image.begin(), image.end()));
    return u"C:\\" + winsim::Utf8ToUtf16(name);
  }

  // Loads and answers the decoded bytes; fails the test when the load fails.
  Bytes LoadBytes(const std::u16string& path, const BYTE* key) {
    EncodedDataFile file;
    EXPECT_EQ(file.Load(path.c_str(), key), 1) << "last error " << GetLastError();
    // The failed EXPECT above does not stop the function, so a load that left no data must not
    // reach the pointer arithmetic below.
    if (file.GetData() == nullptr) return {};
    return Bytes(file.GetData(), file.GetData() + file.GetDataSize());
  }

  // Expects the load to fail with `error` as last error.
  void ExpectRefused(const Bytes& image, DWORD error, const BYTE* key = nullptr) {
    const std::u16string path = Place("refused.dat", image);
    EncodedDataFile file;
    // A value that no refusal uses, so a load that fails without setting its own error is noticed.
    SetLastError(0xDEAD);
    EXPECT_EQ(file.Load(path.c_str(), key), 0);
    EXPECT_EQ(GetLastError(), error);
    EXPECT_EQ(file.GetData(), nullptr);
  }
};

TEST_F(EncodedDataFileTest, Kind1RoundTripWithTheHeaderKey) {
  const Bytes data = BytesOf("<dsconfig><wdns>1</wdns></dsconfig>");
  DataFileOptions options;
  options.key = pellan3::kSettingsFileKey;
  const Bytes image = BuildDataFile(data, options);
  ASSERT_EQ(image.size(), 60 + data.size());
  EXPECT_NE(Bytes(image.begin() + 60, image.end()), data);  // stored XOR-ed
  // With no caller key the reader takes the one in the header, where the writer has stored the key
  // it encoded with.
  EXPECT_EQ(LoadBytes(Place("dscon.dat", image), nullptr), data);
}

TEST_F(EncodedDataFileTest, LoadedDataIsFollowedByZeroBytesAndHeaderIsKept) {
  const Bytes data = BytesOf("abc");
  const Bytes image = BuildDataFile(data, DataFileOptions{1, 0x42});
  EncodedDataFile file;
  ASSERT_EQ(file.Load(Place("a.dat", image).c_str(), nullptr), 1);
  const BYTE* decoded = file.GetData();
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(std::memcmp(decoded, "abc", 3), 0);
  // Code that treats the data as a terminated string relies on these zeros, which lie beyond
  // GetDataSize.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(decoded[3 + i], 0) << i;
  // Data and header share one buffer, so the start of the file is 60 bytes back. This holds for a
  // data offset of 60.
  EXPECT_EQ(std::memcmp(decoded - 60, image.data(), 4), 0);  // the header precedes the data
}

TEST_F(EncodedDataFileTest, EmptySixtyByteFileLoads) {
  const Bytes image = BuildDataFile({}, DataFileOptions{});
  // The smallest valid file is a header and nothing else. It must load with a non-null pointer and
  // size 0, since a null pointer stands for nothing loaded.
  ASSERT_EQ(image.size(), 60u);
  EncodedDataFile file;
  ASSERT_EQ(file.Load(Place("empty.dat", image).c_str(), nullptr), 1);
  ASSERT_NE(file.GetData(), nullptr);
  EXPECT_EQ(file.GetDataSize(), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(file.GetData()[i], 0);
}

TEST_F(EncodedDataFileTest, CallerKeyTakesPrecedenceOverTheHeaderKey) {
  const Bytes data = BytesOf("name server list");
  DataFileOptions options;
  options.key = pellan3::kNameServerFileKey;
  // The data is encoded with options.key while the header names another key, so only a caller who
  // passes the right one gets the text back.
  options.headerKey = 0x11;
  const std::u16string path = Place("dsns.dat", BuildDataFile(data, options));
  const BYTE key = pellan3::kNameServerFileKey;
  EXPECT_EQ(LoadBytes(path, &key), data);
  // The load itself succeeds even with the wrong key: the CRC covers the stored bytes, not the
  // decoded ones, and cannot tell.
  EXPECT_NE(LoadBytes(path, nullptr), data);  // the header's key decodes something else
}

// For a kind that neither side knows, the writer stores the bytes without XOR and the reader
// returns them untouched, so the caller's key has no effect either.
TEST_F(EncodedDataFileTest, UnknownEncodingKindKeepsTheStoredBytes) {
  const Bytes stored = BytesOf("stored as is");
  DataFileOptions options;
  options.encodingKind = 7;
  options.key = 0x5A;
  const Bytes image = BuildDataFile(stored, options);
  EXPECT_EQ(Bytes(image.begin() + 60, image.end()), stored);
  const BYTE key = 0x77;
  EXPECT_EQ(LoadBytes(Place("k7.dat", image), &key), stored);
}

TEST_F(EncodedDataFileTest, LargerDataOffsetIsHonoured) {
  Bytes image = BuildDataFile(BytesOf("xyz"), DataFileOptions{1, 0x21});
  // Four filler bytes move the data from 60 to 64. The image is then 67 bytes long and the length
  // field still fits, as 67 - 64 is 3. Resealing comes last because the CRC covers both the filler
  // and the changed offset.
  image.insert(image.begin() + 60, {0, 0, 0, 0});
  PutU32(image, datafile::kDataOffsetOffset, 64);
  Reseal(image);
  EXPECT_EQ(LoadBytes(Place("offset.dat", image), nullptr), BytesOf("xyz"));
}

TEST_F(EncodedDataFileTest, NoPathIsRefusedWithBadArguments) {
  EncodedDataFile file;
  EXPECT_EQ(file.Load(nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
}

TEST_F(EncodedDataFileTest, MissingFileGivesTheSystemsError) {
  EncodedDataFile file;
  EXPECT_EQ(file.Load(u"C:\\missing.dat", nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Each row breaks one header rule of an otherwise valid file.
struct Refusal {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*damage)(Bytes&);
  DWORD error;
};

class EncodedDataFileRefusals : public EncodedDataFileTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(EncodedDataFileRefusals, FailsWithItsLastError) {
  // 16 data bytes make an image of 76 bytes, so an offset of 77 lies past the end, and lengths of
  // 15 and 17 each miss the true one by one.
  Bytes image = BuildDataFile(BytesOf("0123456789abcdef"), DataFileOptions{1, 0x3C});
  GetParam().damage(image);
  ExpectRefused(image, GetParam().error);
}

// The table also fixes the order of the checks. Most ERROR_BAD_FORMAT rows leave the CRC stale, so
// the header rules must be tested before it, or the error would be ERROR_INVALID_DATA. The rows
// that do expect ERROR_INVALID_DATA keep the header rules intact and upset only the CRC.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodedDataFileRefusals,
    ::testing::Values(
        Refusal{"59 bytes", [](Bytes& b) { b.resize(59); }, ERROR_BAD_LENGTH},
        Refusal{"bad magic", [](Bytes& b) { b[3] = 'z'; }, ERROR_BAD_FORMAT},
        Refusal{"offset below 60", [](Bytes& b) { PutU32(b, datafile::kDataOffsetOffset, 59); },
                ERROR_BAD_FORMAT},
        Refusal{"offset past the end", [](Bytes& b) { PutU32(b, datafile::kDataOffsetOffset, 77); },
                ERROR_BAD_FORMAT},
        Refusal{"data length short", [](Bytes& b) { PutU32(b, datafile::kDataLengthOffset, 15); },
                ERROR_BAD_FORMAT},
        Refusal{"data length long", [](Bytes& b) { PutU32(b, datafile::kDataLengthOffset, 17); },
                ERROR_BAD_FORMAT},
        Refusal{"check kind 0", [](Bytes& b) { PutU32(b, datafile::kCheckKindOffset, 0); }, ERROR_BAD_FORMAT},
        Refusal{"check kind 2", [](Bytes& b) { PutU32(b, datafile::kCheckKindOffset, 2); }, ERROR_BAD_FORMAT},
        Refusal{"data byte changed", [](Bytes& b) { b[65] ^= 1; }, ERROR_INVALID_DATA},
        Refusal{"stored CRC changed", [](Bytes& b) { b[datafile::kCrcOffset] ^= 0x80; }, ERROR_INVALID_DATA},
        Refusal{"key byte changed", [](Bytes& b) { b[datafile::kKeyByteOffset] ^= 1; }, ERROR_INVALID_DATA},
        Refusal{"wrapping decoded length (kind 2)",
                [](Bytes& b) {
                  PutU32(b, datafile::kEncodingKindOffset, 2);
                  // Adding even one byte to this length in 32 bits would wrap round to 0, so the
                  // size has to be refused before a buffer is sized from it.
                  PutU32(b, datafile::kDecodedLengthOffset, 0xFFFFFFFFu);
                  Reseal(b);
                },
                ERROR_BAD_FORMAT},
        Refusal{"decoded length above 300 MiB (kind 3)",
                [](Bytes& b) {
                  PutU32(b, datafile::kEncodingKindOffset, 3);
                  // 300 × 1024 × 1024 is 314,572,800, so this is the first length above the limit.
                  PutU32(b, datafile::kDecodedLengthOffset, 314572801u);
                  Reseal(b);
                },
                ERROR_BAD_FORMAT}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "59 bytes" becomes
      // 59_bytes. Two texts that differ only in other characters would end up with the same name.
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(EncodedDataFileTest, OversizedDecodedLengthIsIgnoredForKind1) {
  Bytes image = BuildDataFile(BytesOf("plain"), DataFileOptions{1, 0x01});
  // No reseal is needed: for kind 1 this field is neither used nor counted in the CRC.
  PutU32(image, datafile::kDecodedLengthOffset, 0xFFFFFFFFu);
  EXPECT_EQ(LoadBytes(Place("k1.dat", image), nullptr), BytesOf("plain"));
}

TEST_F(EncodedDataFileTest, HeaderBytes28To39CountInTheCrcOnlyForKinds2And3) {
  for (std::uint32_t kind : {1u, 2u, 3u, 9u}) {
    DataFileOptions options;
    options.encodingKind = kind;
    options.key = 0x2B;
    options.decodedLength = 64;
    // Not a valid compressed stream: kinds 2 and 3 that pass the CRC fail in decompression.
    Bytes image = BuildDataFile(BytesOf("not really compressed data"), options);
    // Both bytes lie between 28 and 39 and the CRC is left stale on purpose, so whether the load
    // notices shows whether they are covered.
    image[30] ^= 0x01;  // decoded length
    image[36] ^= 0x10;  // the fields after it
    const std::u16string path = Place("cover.dat", image);
    EncodedDataFile file;
    SetLastError(0xDEAD);
    const int loaded = file.Load(path.c_str(), nullptr);
    if (datafile::CrcCoversCompressedFields(kind)) {
      EXPECT_EQ(loaded, 0) << kind;
      // Kinds 2 and 3 would fail here in any case, as the data is no compressed stream. The error
      // code is what shows that the CRC stopped them first.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << kind;
    } else {
      EXPECT_EQ(loaded, 1) << kind;
    }
  }
}

// A failed decompression itself is tested with the base library bound (the compressed-file tests).
TEST_F(EncodedDataFileTest, WithoutTheBaseLibraryACompressedFileIsRefused) {
  DataFileOptions options;
  options.encodingKind = 2;
  options.decodedLength = 100;
  // The CRC of this image is right, so the load gets as far as decompression and fails there.
  const std::u16string path = Place("bad2.dat", BuildDataFile(BytesOf("garbage, not a stream"), options));
  EncodedDataFile file;
  EXPECT_EQ(file.Load(path.c_str(), nullptr), 0);
  EXPECT_EQ(file.GetData(), nullptr);
  EXPECT_EQ(file.GetDataSize(), 0u);
}

TEST_F(EncodedDataFileTest, FailureKeepsWhatWasLoadedAndFreeDropsIt) {
  EncodedDataFile file;
  ASSERT_EQ(
      file.Load(Place("good.dat", BuildDataFile(BytesOf("keep"), DataFileOptions{1, 9})).c_str(), nullptr),
      1);
  // A failed load must not disturb the earlier one: the old data stays readable until Free or a
  // load that succeeds.
  EXPECT_EQ(file.Load(u"C:\\missing.dat", nullptr), 0);
  ASSERT_NE(file.GetData(), nullptr);
  EXPECT_EQ(std::memcmp(file.GetData(), "keep", 4), 0);
  file.Free();
  EXPECT_EQ(file.GetData(), nullptr);
  EXPECT_EQ(file.GetDataSize(), 0u);
}

TEST_F(EncodedDataFileTest, SecondLoadReplacesTheFirst) {
  EncodedDataFile file;
  ASSERT_EQ(
      file.Load(Place("one.dat", BuildDataFile(BytesOf("one"), DataFileOptions{1, 3})).c_str(), nullptr), 1);
  ASSERT_EQ(
      file.Load(Place("two.dat", BuildDataFile(BytesOf("second"), DataFileOptions{1, 4})).c_str(), nullptr),
      1);
  // The texts differ in length, 3 and 6 bytes, so a size left over from the first load would show.
  EXPECT_EQ(Bytes(file.GetData(), file.GetData() + file.GetDataSize()), BytesOf("second"));
}

TEST_F(EncodedDataFileTest, SeekFailureGivesTheSystemsError) {
  const std::u16string path = Place("seek.dat", BuildDataFile(BytesOf("seek"), DataFileOptions{}));
  // The file opens normally and the failure comes afterwards; its code must still be the last
  // error when Load returns.
  winsim::test::InjectFault("SetFilePointer", ERROR_ACCESS_DENIED);
  EncodedDataFile file;
  EXPECT_EQ(file.Load(path.c_str(), nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(EncodedDataFileTest, ReadsTheFileWithTwoReads) {
  const std::u16string path = Place("reads.dat", BuildDataFile(BytesOf("two reads"), DataFileOptions{}));
  // Reset after the file is placed, so that only the calls made by Load are counted.
  winsim::test::ResetCallCounts();
  EncodedDataFile file;
  ASSERT_EQ(file.Load(path.c_str(), nullptr), 1);
  EXPECT_EQ(winsim::test::CallCount("ReadFile"), 2u);
}

// An LZMA-alone stream begins with 5 bytes of properties and 8 of size, 13 in all, so 12 bytes
// cannot hold even its header.
TEST(DataFileUnpack, StreamKindRefusesInputsShorterThan13Bytes) {
  BYTE source[12] = {};
  BYTE destination[32];
  std::size_t length = sizeof destination;
  EXPECT_EQ(pellan3::DataFileUnpack(3, source, sizeof source, destination, &length), 0);
}

TEST(DataFileWriter, HeaderFieldsAreWhereTheReaderLooks) {
  DataFileOptions options;
  options.encodingKind = 3;
  options.key = 0xA5;
  // Different from the encoding key, so the test can tell which of the two goes into the header
  // and which is applied to the data.
  options.headerKey = 0x5A;
  options.decodedLength = 1234;
  const Bytes image = BuildDataFile(BytesOf("zz"), options);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, &image[at], 4);
    return v;
  };
  EXPECT_EQ(std::memcmp(image.data(), "DroZ", 4), 0);
  EXPECT_EQ(u32(datafile::kDataOffsetOffset), 60u);
  EXPECT_EQ(u32(datafile::kCheckKindOffset), 1u);
  EXPECT_EQ(u32(datafile::kDataLengthOffset), 2u);
  EXPECT_EQ(u32(datafile::kDecodedLengthOffset), 1234u);
  EXPECT_EQ(u32(datafile::kEncodingKindOffset), 3u);
  EXPECT_EQ(image[datafile::kKeyByteOffset], 0x5A);
  // The XOR is applied for kind 3 as well, on top of the bytes handed in. BuildDataFile does not
  // compress them, which is why the length field says 2.
  EXPECT_EQ(image[60], 'z' ^ 0xA5);
  const pellan3::CCrc32 crc;
  EXPECT_EQ(u32(datafile::kCrcOffset), datafile::ComputeFileCrc(crc, image.data(), image.size(), 3));
}

TEST(DataFileCrc, CoversTheWholeImageExceptTheCrcField) {
  const pellan3::CCrc32 crc;
  Bytes image = BuildDataFile(BytesOf("abcdef"), DataFileOptions{1, 7});
  const std::uint32_t before = datafile::ComputeFileCrc(crc, image.data(), image.size(), 1);
  // The CRC field cannot count towards its own value, so changing it must make no difference,
  // unlike the change to byte 5 below.
  image[datafile::kCrcOffset] ^= 0xFF;
  EXPECT_EQ(datafile::ComputeFileCrc(crc, image.data(), image.size(), 1), before);
  image[5] ^= 0x01;
  EXPECT_NE(datafile::ComputeFileCrc(crc, image.data(), image.size(), 1), before);
  // Equal to a plain CRC of the image with the ignored fields zeroed.
  Bytes zeroed = image;
  // The CRC field is at 24 to 27, and for kind 1 the bytes 28 to 39 are ignored too. They count as
  // zeros and are not left out: a CRC over a shortened image would give another value.
  std::memset(&zeroed[24], 0, 4);
  std::memset(&zeroed[28], 0, 12);
  EXPECT_EQ(datafile::ComputeFileCrc(crc, image.data(), image.size(), 1),
            crc.Compute(zeroed.data(), zeroed.size()));
}

}  // namespace
