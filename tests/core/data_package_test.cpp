/*
 * Checks the signed package reader from end to end: the fixture tests build an image with the
 * package writer and the build key, write it to the simulated C: drive and open it through
 * DataPackage. The order of calls matters: Open, then VerifySafe or Verify, then ExtractSafe or
 * Extract, because extraction answers null until verification has succeeded. As the tests address
 * it, an image is 280 header bytes, 128 signature bytes, 52 bytes that are not read, and the
 * compressed, encrypted body from offset 460. The last two tests need neither key nor file and
 * call the body decoding and inflating steps directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/DataPackage.h"
#include "core/MyZip.h"
#include "pkgsign/PackageWriter.h"
#include "support/machine_fixture.h"
#include "winsim/stream.h"
#include "winsim/testctl.h"

namespace {

using pellan3::DataPackage;
using pellan3::pkgsign::Bytes;
using pellan3::pkgsign::PackageOptions;
namespace datapackage = pellan3::datapackage;

// Keeps the low byte of each generator output. The same seed gives the same bytes on each run, so
// a failing offset or size can be reproduced. Such bytes hardly compress, which keeps the package
// about as long as its content.
Bytes RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class DataPackageTest : public pellan3::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::string error;
    key_ = pellan3::pkgsign::LoadBuildPackageKey(&error);
    // A skip in SetUp keeps the test body from running. That matters because Build dereferences
    // key_ without looking at it.
    if (!key_) GTEST_SKIP() << error;
  }

  Bytes Build(const Bytes& content, PackageOptions options) const {
    Bytes image;
    std::string error;
    // EXPECT and not ASSERT, because the ASSERT macros cannot be used in a function that returns a
    // value. After a failed build the test goes on with whatever the image holds.
    EXPECT_TRUE(pellan3::pkgsign::BuildPackage(content, options, *key_, &image, &error)) << error;
    return image;
  }
  Bytes Build(const Bytes& content, const std::u16string& innerName) const {
    PackageOptions options;
    options.innerName = innerName;
    return Build(content, options);
  }

  // Writes the image as C:\<name>; answers the Windows path.
  std::u16string Install(const Bytes& image, const std::string& name = "csp.sign") const {
    WriteHostFile("drive_c/" + name, std::string(image.begin(), image.end()));
    // Widens the name one char at a time, which is right for ASCII names only.
    return u"C:\\" + std::u16string(name.begin(), name.end());
  }

  // Each call overwrites the same C:\csp.sign and uses a new DataPackage, so no state passes from
  // one image to the next. The result of Open is not looked at: a file refused there is expected
  // to show up as 0 from VerifySafe.
  int VerifyImage(const Bytes& image, const char16_t* expectedName = u"csp.sign") const {
    DataPackage package;
    package.Open(Install(image).c_str(), expectedName);
    return package.VerifySafe();
  }

  std::unique_ptr<pellan3::modsign::SigningKey> key_;
};

TEST_F(DataPackageTest, RoundTripOfBodiesOfManySizes) {
  struct Case {
    const char* what;
    Bytes content;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"short text", TextBytes("<engcfg><engine id=\"1\"/></engcfg>")},
      {"incompressible, several inflate windows", RandomBytes(200000, 7)},
      {"compressible, large", Bytes(1 << 20, 0x61)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes image = Build(c.content, u"csp.sign");
    DataPackage package;
    package.Open(Install(image).c_str(), nullptr);
    ASSERT_EQ(package.VerifySafe(), 1);
    // A starting value that no case has as its size, so that a size left unwritten cannot pass for
    // the empty body's 0.
    DWORD size = 12345;
    BYTE* body = package.ExtractSafe(&size);
    // Holds for the empty body too: null is the answer for failure, so zero bytes of content still
    // need a real pointer.
    ASSERT_NE(body, nullptr);
    ASSERT_EQ(size, c.content.size());
    EXPECT_EQ(Bytes(body, body + size), c.content);
  }
}

TEST_F(DataPackageTest, BodyWithPartialLastBlockDecrypts) {
  // Find a text whose compressed length is not a multiple of 16, so the last block is partial.
  Bytes content = TextBytes("partial block");
  Bytes compressed;
  // Adds one character at a time until the length leaves a remainder. A length that is already
  // uneven, such as 21 (16 + 5), ends the loop at once.
  while (true) {
    ASSERT_TRUE(pellan3::pkgsign::CompressBody(content, &compressed));
    if (compressed.size() % 16 != 0) break;
    content.push_back('x');
  }
  DataPackage package;
  package.Open(Install(Build(content, u"csp.sign")).c_str(), nullptr);
  // This test and the shrinking-file test call Verify and Extract themselves, so that pair is
  // covered as well as the Safe one.
  ASSERT_EQ(package.Verify(), 1);
  DWORD size = 0;
  BYTE* body = package.Extract(&size);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(Bytes(body, body + size), content);
}

TEST_F(DataPackageTest, ExtractingTwiceReturnsTheSameBuffer) {
  DataPackage package;
  package.Open(Install(Build(TextBytes("same buffer"), u"csp.sign")).c_str(), nullptr);
  ASSERT_EQ(package.VerifySafe(), 1);
  DWORD first = 0;
  DWORD second = 0;
  BYTE* a = package.ExtractSafe(&first);
  BYTE* b = package.ExtractSafe(&second);
  ASSERT_NE(a, nullptr);
  // The second call must hand out the stored body and not decode a new one. The package owns the
  // buffer, so callers do not free it.
  EXPECT_EQ(a, b);
  EXPECT_EQ(first, second);
  package.Close();
  EXPECT_EQ(package.ExtractSafe(&first), nullptr);
  // The failed call must overwrite the 11 that the first extraction stored here.
  EXPECT_EQ(first, 0u);
}

TEST_F(DataPackageTest, TamperedBytesTable) {
  const Bytes image = Build(RandomBytes(3000, 3), u"csp.sign");
  // The untouched image has to pass first; otherwise the zeros expected below would prove nothing.
  ASSERT_EQ(VerifyImage(image), 1);
  struct Case {
    std::size_t offset;
    int verifies;
    const char* region;
  };
  const std::size_t last = image.size() - 1;
  // The rows sit on the edges of the regions: the header ends at 279, the signature runs from 280
  // to 407 (280 + 128 = 408), the gap from 408 to 459, and the body starts at 460. Only the gap
  // may change without effect, since neither the digest nor the signature covers it. The 3000
  // random bytes keep offset 1500 well inside the body.
  const Case cases[] = {
      {0, 0, "magic"},
      {5, 0, "header size field (still at most 280): digest"},
      {8, 0, "unexamined header: digest"},
      {279, 0, "last header byte: digest"},
      {280, 0, "signature, first byte"},
      {343, 0, "signature, middle"},
      {407, 0, "signature, last byte"},
      {408, 1, "unread gap, first byte"},
      {420, 1, "unread gap"},
      {459, 1, "unread gap, last byte"},
      {460, 0, "body, first byte: digest"},
      {1500, 0, "body: digest"},
      {last, 0, "last byte: digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    // A new copy for each row, so one flipped bit is the only difference from the image that
    // passed.
    Bytes changed = image;
    changed[c.offset] ^= 0x01;
    EXPECT_EQ(VerifyImage(changed), c.verifies) << "offset " << c.offset;
  }
}

TEST_F(DataPackageTest, HeaderSizeField) {
  struct Case {
    std::uint32_t headerSize;
    int verifies;
  };
  // The limit of 280 is inclusive and 0 is accepted. The largest 32-bit value would read as -1 if
  // the comparison were signed and would then slip under the limit. The writer puts the value in
  // before it computes the digest, so the range check alone decides these rows.
  const Case cases[] = {{0, 1}, {200, 1}, {280, 1}, {281, 0}, {0xFFFFFFFFu, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headerSize);
    PackageOptions options;
    options.innerName = u"csp.sign";
    options.headerSize = c.headerSize;
    EXPECT_EQ(VerifyImage(Build(TextBytes("header"), options)), c.verifies);
  }
}

// One byte less and one byte more are both refused, so the length is compared for equality and not
// as a minimum.
TEST_F(DataPackageTest, SignedDataMustBeExactly116Bytes) {
  for (std::size_t length : {std::size_t{115}, std::size_t{116}, std::size_t{117}}) {
    SCOPED_TRACE(length);
    PackageOptions options;
    options.innerName = u"csp.sign";
    options.signedDataSize = length;
    EXPECT_EQ(VerifyImage(Build(TextBytes("signed data"), options)), length == 116 ? 1 : 0);
  }
}

TEST_F(DataPackageTest, SignedFieldsMustMatch) {
  struct Case {
    const char* what;
    PackageOptions options;
    int verifies;
  };
  // Starts from options that verify and applies one change, so each row differs from a good
  // package in a single signed field.
  auto with = [](auto change) {
    PackageOptions options;
    options.innerName = u"csp.sign";
    change(options);
    return options;
  };
  // The marker is compared without regard to letter case but over its whole length: leaving off
  // the last letter fails, and an empty marker does not match everything.
  const Case cases[] = {
      {"marker in other letter case", with([](PackageOptions& o) { o.marker = u"UPDATE.Pellan3.EXAMPLE"; }), 1},
      {"other marker", with([](PackageOptions& o) { o.marker = u"update.pellan3.exampl"; }), 0},
      {"empty marker", with([](PackageOptions& o) { o.marker = u""; }), 0},
      {"signed size zero", with([](PackageOptions& o) { o.fileSize = 0; }), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VerifyImage(Build(TextBytes("fields"), c.options)), c.verifies);
  }
  // A signed size that is the true size of another file.
  PackageOptions options = with([](PackageOptions&) {});
  // Builds once just to learn the image's length. The same content gives the second image the same
  // length, so the size signed there is one byte too large.
  const Bytes image = Build(TextBytes("fields"), options);
  options.fileSize = static_cast<std::uint32_t>(image.size() + 1);
  EXPECT_EQ(VerifyImage(Build(TextBytes("fields"), options)), 0);
}

TEST_F(DataPackageTest, InnerNameComparison) {
  struct Case {
    std::u16string written;
    const char16_t* expected;  // null: the file-name part of C:\csp.sign
    int verifies;
  };
  // A null expected name falls back to csp.sign from the path, which is why engcfg.xml fails there
  // and CSP.SIGN passes. For the cut at 15, abcdefghijklmnopqrs becomes abcdefghijklmno and
  // ABCDEFGHIJKLMNOxyz becomes ABCDEFGHIJKLMNO, equal but for case. In the last row 15 characters
  // meet 14, so they differ within the part that counts.
  const Case cases[] = {
      {u"engcfg.xml", u"engcfg.xml", 1},
      {u"engcfg.xml", u"ENGCFG.XML", 1},
      {u"engcfg.xml", nullptr, 0},
      {u"CSP.SIGN", nullptr, 1},
      {u"engcfg.xml", u"engcfg.xm", 0},
      {u"engcfg.xml", u"engcfg.xmll", 0},
      // Only the first 15 characters count, on both sides.
      {u"abcdefghijklmnopqrs", u"ABCDEFGHIJKLMNOxyz", 1},
      {u"abcdefghijklmno", u"abcdefghijklmnoPQR", 1},
      {u"abcdefghijklmno", u"abcdefghijklmn", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.written.begin(), c.written.end()));
    EXPECT_EQ(VerifyImage(Build(TextBytes("names"), c.written), c.expected), c.verifies);
  }
}

// The ciphertext has to be exactly the body length rounded up to a multiple of 16: a body length
// of 35 calls for 48 bytes, and neither 49 nor 64 will do.
TEST_F(DataPackageTest, CiphertextMustBeBodyLengthRoundedUp) {
  const Bytes content = TextBytes("ciphertext length");
  Bytes compressed;
  ASSERT_TRUE(pellan3::pkgsign::CompressBody(content, &compressed));
  const auto real = static_cast<std::uint32_t>(compressed.size());
  struct Case {
    const char* what;
    // Without a value the writer stores the true compressed length.
    std::optional<std::uint32_t> bodyLength;
    std::size_t trailing;
    bool extracts;
  };
  // The row for a shorter body guards its subtraction, since real - 16 would wrap to a huge
  // unsigned number if real were below 16. 0xFFFFFFF0 is itself a multiple of 16, so rounding it
  // up does not overflow and the mismatch with the ciphertext remains plain.
  const Case cases[] = {
      {"true length", std::nullopt, 0, true},
      {"one block of extra ciphertext", std::nullopt, 16, false},
      {"extra bytes within the block count", std::nullopt, 1, false},
      {"body length one block longer", real + 16, 0, false},
      {"body length one block shorter", real >= 16 ? real - 16 : 0, 0, false},
      {"huge body length", 0xFFFFFFF0u, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackageOptions options;
    options.innerName = u"csp.sign";
    options.bodyLength = c.bodyLength;
    options.trailingBytes = c.trailing;
    DataPackage package;
    package.Open(Install(Build(content, options)).c_str(), nullptr);
    // The odd lengths are signed along with the rest, so verification passes and the refusal has
    // to come from extraction.
    ASSERT_EQ(package.VerifySafe(), 1);
    DWORD size = 99;
    BYTE* body = package.ExtractSafe(&size);
    EXPECT_EQ(body != nullptr, c.extracts);
    if (!c.extracts) {
      // A refused extraction must set the size to 0 and not leave the 99 from before.
      EXPECT_EQ(size, 0u);
    }
  }
}

TEST_F(DataPackageTest, ShortAndMissingFilesAreRefused) {
  const Bytes image = Build(TextBytes("short"), u"csp.sign");
  ASSERT_EQ(VerifyImage(image), 1);
  // Cut below the 460 bytes that the header and signature area need.
  for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{280}, std::size_t{459}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(VerifyImage(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size))), 0);
  }
  // A missing file: every step fails.
  DataPackage missing;
  missing.Open(u"C:\\absent.sign", nullptr);
  EXPECT_EQ(missing.VerifySafe(), 0);
  EXPECT_EQ(missing.ExtractSafe(nullptr), nullptr);
}

TEST_F(DataPackageTest, ShortReadsAreRefused) {
  const Bytes image = Build(RandomBytes(5000, 11), u"csp.sign");
  const std::u16string path = Install(image);
  {
    // The file shrinks after verification: the body read comes up short.
    DataPackage package;
    package.Open(path.c_str(), nullptr);
    ASSERT_EQ(package.Verify(), 1);
    std::filesystem::resize_file(HostPath("drive_c/csp.sign"), image.size() - 1);
    // Extract reads the body from the file again and does not use what Verify read, so one missing
    // byte must make it fail.
    EXPECT_EQ(package.Extract(nullptr), nullptr);
  }
  // Puts the full-length image back at the same path for the next block.
  Install(image);
  {
    // Failing reads: at the header, the signature area, and the digest pass.
    for (int skip : {0, 1, 2}) {
      SCOPED_TRACE(skip);
      DataPackage package;
      package.Open(path.c_str(), nullptr);
      // The last two arguments let `skip` reads succeed and then make one fail, so the loop moves
      // the failure from the first read to the second and the third.
      winsim::test::InjectFault("ReadFile", ERROR_READ_FAULT, 1, skip);
      EXPECT_EQ(package.VerifySafe(), 0);
      winsim::test::ClearFaults();
      // The same open package verifies once reads work again: a failed pass leaves no lasting
      // refusal and no file position that spoils the next try.
      EXPECT_EQ(package.VerifySafe(), 1);
    }
  }
}

TEST_F(DataPackageTest, ExtractNeedsVerification) {
  Bytes image = Build(TextBytes("unverified"), u"csp.sign");
  DataPackage package;
  package.Open(Install(image).c_str(), nullptr);
  EXPECT_EQ(package.ExtractSafe(nullptr), nullptr);
  // The remainder keeps the index inside a small image. For a length between 461 and 600 it is 600
  // minus the length, at most 139, which is a header byte and so covered by the digest.
  image[600 % image.size()] ^= 1;
  DataPackage tampered;
  // The file has another name here, so the expected inner name is given explicitly. With null it
  // would be compared with bad.sign and refused for the wrong reason.
  tampered.Open(Install(image, "bad.sign").c_str(), u"csp.sign");
  EXPECT_EQ(tampered.VerifySafe(), 0);
  EXPECT_EQ(tampered.ExtractSafe(nullptr), nullptr);
}

// The 40000 random bytes need more than one output window, so that there is a second write to
// fail.
TEST_F(DataPackageTest, StreamFailuresFailExtractionUntilCleared) {
  DataPackage package;
  package.Open(Install(Build(RandomBytes(40000, 5), u"csp.sign")).c_str(), nullptr);
  ASSERT_EQ(package.VerifySafe(), 1);
  winsim::test::InjectFault("CreateStreamOnHGlobal", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(package.ExtractSafe(nullptr), nullptr);
  // The second window's write fails.
  winsim::test::InjectFault("IStream::Write", ERROR_NOT_ENOUGH_MEMORY, 1, 1);
  EXPECT_EQ(package.ExtractSafe(nullptr), nullptr);
  winsim::test::ClearFaults();
  DWORD size = 0;
  // Succeeds without another VerifySafe: failed extractions neither undo the verification nor
  // store their null result.
  EXPECT_NE(package.ExtractSafe(&size), nullptr);
  EXPECT_EQ(size, 40000u);
}

TEST_F(DataPackageTest, KeyShorterThan1024BitsIsRefused) {
  const Bytes image = Build(TextBytes("key"), u"csp.sign");
  // Static, so that it outlives the package, which is given its address. It is a copy, so the real
  // key stays as it is.
  static pellan3::keys::RsaPublicKey1024 shortKey = pellan3::keys::kPackageKey;
  // One byte less than 1024 bits. The rest of the key is the real one, so the length alone causes
  // the refusal, and the same package verifies once the real key is back.
  shortKey.bits = 1016;
  DataPackage package;
  package.Open(Install(image).c_str(), nullptr);
  package.SetKeyForTesting(&shortKey);
  EXPECT_EQ(package.VerifySafe(), 0);
  package.SetKeyForTesting(&pellan3::keys::kPackageKey);
  EXPECT_EQ(package.VerifySafe(), 1);
}

TEST_F(DataPackageTest, FilesAboveTheLimitAreRefused) {
  const Bytes image = Build(TextBytes("large"), u"csp.sign");
  const std::u16string path = Install(image);
  // A sparse file just above 64 MiB: refused by its size, before anything of that size is read.
  std::filesystem::resize_file(HostPath("drive_c/csp.sign"), datapackage::kSizeLimit + 1);
  DataPackage package;
  package.Open(path.c_str(), nullptr);
  EXPECT_EQ(package.VerifySafe(), 0);
}

TEST_F(DataPackageTest, InflatedBodyIsCappedAtTheLimit) {
  // 64 MiB + 1 zero bytes compress to a small package that verifies but must not extract.
  const Bytes content(datapackage::kSizeLimit + 1, 0);
  DataPackage package;
  package.Open(Install(Build(content, u"csp.sign")).c_str(), nullptr);
  // Verification sees only the small compressed body, far below the file limit. The cap has to
  // take effect while the body is inflated.
  ASSERT_EQ(package.VerifySafe(), 1);
  EXPECT_EQ(package.ExtractSafe(nullptr), nullptr);
}

TEST(DataPackageBodyTest, LimitIsInclusive) {
  const Bytes content = RandomBytes(1000, 9);
  Bytes compressed;
  Bytes ciphertext;
  ASSERT_TRUE(pellan3::pkgsign::CompressBody(content, &compressed));
  ASSERT_TRUE(pellan3::pkgsign::EncryptBody(compressed, &ciphertext));
  // The decoder needs the compressed length as well as the ciphertext's, because the latter is
  // rounded up to whole blocks.
  const auto bodyLength = static_cast<std::uint32_t>(compressed.size());
  DWORD size = 0;
  auto body = pellan3::DecodePackageBody(ciphertext.data(), ciphertext.size(), bodyLength, 1000,
                                         &size);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(Bytes(body.get(), body.get() + size), content);
  // The same 1000-byte body with a limit of 999 is refused and the size goes back to 0, while a
  // limit of exactly 1000 passed above.
  EXPECT_EQ(pellan3::DecodePackageBody(ciphertext.data(), ciphertext.size(), bodyLength, 999, &size),
            nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(MyZipTest, TruncatedAndCorruptStreamsFail) {
  const Bytes content = RandomBytes(50000, 13);
  Bytes compressed;
  ASSERT_TRUE(pellan3::pkgsign::CompressBody(content, &compressed));
  struct Case {
    const char* what;
    Bytes input;
    bool ok;
  };
  Bytes corrupt = compressed;
  corrupt[0] ^= 0xFF;
  // Losing just the final byte must fail as well: the stream has to reach its proper end, however
  // much output has already come out.
  const Case cases[] = {
      {"whole", compressed, true},
      {"without its last byte", Bytes(compressed.begin(), compressed.end() - 1), false},
      {"half", Bytes(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(compressed.size() / 2)), false},
      {"bad header", corrupt, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    // An empty vector may have a null data pointer. Passing another valid pointer with length 0
    // makes the length the only reason for the refusal.
    EXPECT_EQ(pellan3::CMyZip::Uncompress(c.input.data() ? c.input.data() : compressed.data(),
                                          c.input.size(), stream),
              c.ok);
    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    // The size is checked for the whole stream only, since a stream that breaks off may already
    // have written part of its output.
    if (c.ok) {
      EXPECT_EQ(stat.cbSize.QuadPart, content.size());
    }
    stream->Release();
  }
}

}  // namespace
