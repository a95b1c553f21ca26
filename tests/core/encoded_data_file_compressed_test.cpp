// Encoded data files of kinds 2 (zlib) and 3 (LZMA alone) written by the packer and read back
// through the installed base-library stand-in.
#include <string>
#include <vector>

#include "DataFileWriter.h"
#include "core/BaseCompression.h"
#include "core/EncodedDataFile.h"
#include "core/base_library_support.h"
#include "winsim/error.h"

namespace pellan3::testing {
namespace {

class CompressedDataFileTest : public BaseLibraryTest, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    BindInDeepscan();
  }
};

std::vector<std::uint8_t> Sample(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>("settings "[i % 9] + (i / 97) % 3);
  return data;
}

TEST_P(CompressedDataFileTest, RoundTrips) {
  for (std::size_t size : {std::size_t{1}, std::size_t{300}, std::size_t{70000}}) {
    const std::vector<std::uint8_t> data = Sample(size);
    droz::DataFileOptions options;
    options.encodingKind = GetParam();
    options.key = 0x5C;
    const std::vector<std::uint8_t> image = droz::BuildCompressedDataFile(data, options);
    ASSERT_FALSE(image.empty());
    WriteHostFile("drive_c/data/packed.dat", std::string(image.begin(), image.end()));
    EncodedDataFile file;
    ASSERT_EQ(file.Load(u"C:\\data\\packed.dat", nullptr), 1) << size;
    ASSERT_EQ(file.GetDataSize(), data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(file.GetData(), file.GetData() + file.GetDataSize()), data);
  }
  EXPECT_EQ(Calls(GetParam() == 2 ? "Function2" : "Function4"), 3);
}

TEST_P(CompressedDataFileTest, WithoutTheFunctionTheFileIsRefused) {
  droz::DataFileOptions options;
  options.encodingKind = GetParam();
  const std::vector<std::uint8_t> image = droz::BuildCompressedDataFile(Sample(500), options);
  WriteHostFile("drive_c/data/packed.dat", std::string(image.begin(), image.end()));
  Control<StandinSetFunctionNullFn>("StandinSetFunctionNull")(GetParam() == 2 ? 2 : 4, 1);
  EncodedDataFile file;
  EXPECT_EQ(file.Load(u"C:\\data\\packed.dat", nullptr), 0);
}

TEST_P(CompressedDataFileTest, FailedDecompressionSetsNoCode) {
  droz::DataFileOptions options;
  options.encodingKind = GetParam();
  std::vector<std::uint8_t> compressed;
  ASSERT_TRUE(droz::CompressForKind(GetParam(), Sample(4000), &compressed));
  for (std::size_t i = 20; i < compressed.size(); i += 7) compressed[i] ^= 0xA5;
  options.decodedLength = 4000;
  const std::vector<std::uint8_t> image = droz::BuildDataFile(compressed, options);
  WriteHostFile("drive_c/data/bad.dat", std::string(image.begin(), image.end()));
  EncodedDataFile file;
  // A load that fails for a reason of its own sets one of its codes; this one sets none, so the
  // last error is what the successful open and reads left (0).
  SetLastError(ERROR_INVALID_DATA);
  EXPECT_EQ(file.Load(u"C:\\data\\bad.dat", nullptr), 0);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(file.GetData(), nullptr);
  // The decoder was asked, and refused the stream.
  EXPECT_EQ(Calls(GetParam() == 2 ? "Function2" : "Function4"), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompressedDataFileTest, ::testing::Values(2u, 3u));

// An LZMA stream's header names the dictionary the decoder allocates: one claiming 3.25 GiB is
// refused instead of allocated (under AddressSanitizer the allocation itself would end the test).
TEST_F(CompressedDataFileTest, AnLzmaHeaderAskingForAHugeDictionaryIsRefused) {
  std::vector<std::uint8_t> stream = {0x5D, 0x00, 0x00, 0x00, 0xD0};  // properties, dictionary size
  stream.insert(stream.end(), 8, 0xFF);                                // size not given
  stream.insert(stream.end(), 64, 0x00);
  droz::DataFileOptions options;
  options.encodingKind = 3;
  options.decodedLength = 4000;
  const std::vector<std::uint8_t> image = droz::BuildDataFile(stream, options);
  WriteHostFile("drive_c/data/huge.dat", std::string(image.begin(), image.end()));
  EncodedDataFile file;
  EXPECT_EQ(file.Load(u"C:\\data\\huge.dat", nullptr), 0);
  EXPECT_EQ(file.GetData(), nullptr);
  // The decoder itself says it would not take the memory (zlib's Z_MEM_ERROR), not that the data
  // were bad after allocating the dictionary.
  std::vector<BYTE> out(4000);
  unsigned long length = out.size();
  EXPECT_EQ(BaseDecompressStream(out.data(), &length, stream.data(), stream.size()), -4);
  EXPECT_EQ(Calls("Function4"), 2);
}

}  // namespace
}  // namespace pellan3::testing
