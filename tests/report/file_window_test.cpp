// The bounded file reader of the signature check (window hits, partial overlaps, direct reads and
// the end of the file) and the image checksum it feeds, against the PE builder's checksum.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/ErrorTrace.h"
#include "pebuilder/PeLayout.h"
#include "core/FileWindow.h"
#include "core/ImageDigest.h"
#include "core/SignatureError.h"
#include "report/signing_fixture.h"
#include "winsim/testctl.h"

namespace pellan3 {
namespace {

class FileWindowTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The test program joins the shared error records as a module does when it loads.
    ErrorTrace::AcquireSharedStore();
  }
  void TearDown() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    ErrorTrace::ReleaseSharedStore();
    MachineTest::TearDown();
  }

  HANDLE Open(const std::vector<BYTE>& bytes) {
    WriteHostFile("drive_c/window.bin", std::string(bytes.begin(), bytes.end()));
    file_ = CreateFileW(u"C:\\window.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file_, INVALID_HANDLE_VALUE);
    return file_;
  }

  HANDLE file_ = INVALID_HANDLE_VALUE;
};

std::vector<BYTE> Pattern(std::size_t size) {
  std::vector<BYTE> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>((i * 2654435761u) >> 13);
  return bytes;
}

TEST_F(FileWindowTest, ReadsMatchTheFileInEveryPosition) {
  const std::vector<BYTE> content = Pattern(70000);
  FileWindow window(Open(content));
  ASSERT_TRUE(window.Open());
  EXPECT_EQ(window.FileSize(), content.size());
  const std::size_t w = FileWindow::kWindowSize;
  struct Read {
    std::uint64_t offset;
    std::size_t length;
  } reads[] = {
      {0, 64},              // fills the window at 0
      {100, 200},           // inside it
      {w - 10, 30},         // tail beyond the window
      {w + 5000, 16},       // refill further on
      {w + 4990, 20},       // head before the window
      {w, 3 * w},           // larger than the window: read directly
      {content.size() - 1, 1},
      {content.size(), 0},  // empty read at the end
      {5, w},               // exactly a window
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.offset);
    std::vector<BYTE> out(r.length, 0xEE);
    ASSERT_TRUE(window.Read(r.offset, out.data(), r.length));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin() + static_cast<std::ptrdiff_t>(r.offset)));
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::uint64_t offset = rng() % content.size();
    std::size_t length = rng() % std::min<std::size_t>(content.size() - offset + 1, 3 * w);
    std::vector<BYTE> out(length);
    ASSERT_TRUE(window.Read(offset, out.data(), length));
    ASSERT_TRUE(std::equal(out.begin(), out.end(), content.begin() + static_cast<std::ptrdiff_t>(offset)))
        << offset << "+" << length;
  }
  std::uint32_t value = 0;
  ASSERT_TRUE(window.ReadU32(1, &value));
  EXPECT_EQ(value, LoadLe32(content.data() + 1));
}

TEST_F(FileWindowTest, ReadsPastTheEndFailWithTheMalformedCode) {
  FileWindow window(Open(Pattern(1000)));
  ASSERT_TRUE(window.Open());
  BYTE out[16];
  const std::uint64_t bad[][2] = {{995, 6}, {1000, 1}, {5000, 1}, {~0ull - 2, 8}};
  for (const auto& r : bad) {
    ClearSignatureError();
    EXPECT_FALSE(window.Read(r[0], out, static_cast<std::size_t>(r[1]))) << r[0];
    EXPECT_EQ(LastSignatureError().code, kSignatureErrorMalformed);
  }
  std::uint16_t half = 0;
  EXPECT_FALSE(window.ReadU16(999, &half));
  EXPECT_TRUE(window.Read(990, out, 10));
}

TEST_F(FileWindowTest, ClosedHandleFailsWithItsError) {
  HANDLE file = Open(Pattern(10));
  FileWindow window(file);
  CloseHandle(file);
  file_ = INVALID_HANDLE_VALUE;
  ClearSignatureError();
  EXPECT_FALSE(window.Open());
  EXPECT_TRUE(LastSignatureError().win32);
  EXPECT_EQ(LastSignatureError().code, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ImageChecksumTest, MatchesThePeBuildersChecksumInAnyChunking) {
  std::mt19937 rng(11);
  for (std::size_t size : {0u, 1u, 2u, 3u, 255u, 4096u, 70001u}) {
    SCOPED_TRACE(size);
    pe::Bytes image(size);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    // Any checksum offset beyond the data leaves every byte counted.
    std::uint32_t expected = pe::ComputePeChecksum(image, size + 8);
    ModuleSignature::ImageChecksum whole, chunked;
    whole.Add(image.data(), image.size());
    for (std::size_t at = 0; at < image.size();) {
      std::size_t n = std::min<std::size_t>(1 + rng() % 9, image.size() - at);
      chunked.Add(image.data() + at, n);
      at += n;
    }
    EXPECT_EQ(whole.Finish(size), expected);
    EXPECT_EQ(chunked.Finish(size), expected);
  }
}

TEST(ImageChecksumTest, FoldsCarriesAndAddsTheFileSize) {
  const BYTE words[] = {0xFF, 0xFF, 0x02, 0x00};  // 0xFFFF + 0x0002 = 0x10001 -> 0x0002
  ModuleSignature::ImageChecksum sum;
  sum.Add(words, sizeof words);
  EXPECT_EQ(sum.Finish(4), 0x0002u + 4u);
}

}  // namespace
}  // namespace pellan3
