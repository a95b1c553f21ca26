// The large-file hasher against the base-library stand-in: the four digests of one read, the
// Authenticode hash of PE files as osslsigncode calculates it for their signed copies, the kind-5
// fall-back to SHA-1, cancellation between blocks, existing files only; and the large-file item's
// digest and information operations.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/BaseLibrary.h"
#include "core/SelfModule.h"
#include "pebuilder/PeBuilder.h"
#include "scan/LargeFileEnumItem.h"
#include "scan/LargeFileHasher.h"
#include "support/fake_main_controller.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/file.h"
#include "winsim/oleaut.h"
#include "winsim/stream.h"
#include "winsim/testctl.h"
#include "winsim/wintrust.h"

namespace pellan3::testing {
namespace {

// Writes two digits per byte, high half first, so 0xD4 gives "D4". The digits are upper case
// because the results are compared as plain text with literals and with the output of
// osslsigncode.
std::string Hex(const BYTE* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Calculates the expected digest with OpenSSL in one call, independently of the hasher. The 64
// bytes hold the longest digest used here, SHA-256 with 32, and length comes back as the real
// size.
std::string Reference(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[64];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  return Hex(out, length);
}

// Error output is merged into the returned text so that a failing tool can explain itself in a
// test message. The exit status is dropped, so callers judge success by the text or by the file
// the tool should have made. If the pipe can't be opened, the text is empty.
std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    pclose(pipe);
  }
  return output;
}

// osslsigncode's "Calculated message digest" of a signed file.
std::string CalculatedDigest(const std::string& hostFile) {
  const std::string output = RunCommand("osslsigncode verify -in '" + hostFile + "'");
  const std::string key = "Calculated message digest : ";
  const std::size_t at = output.find(key);
  // This text can't equal a hex digest, so the caller's comparison fails and shows what the tool
  // printed.
  if (at == std::string::npos) return "no digest in: " + output;
  std::string digest = output.substr(at + key.size());
  return digest.substr(0, digest.find_first_of(" \n"));
}

class LargeFileHasherTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Starting from an unloaded library makes the load below use the files installed for this
    // test's machine. Those files must be in the folder before BaseLibraryLoad runs.
    BaseLibraryUnload();
    ASSERT_NE(InstallSelfModule(), nullptr);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    ASSERT_EQ(BaseLibraryLoad(), 1);
    std::filesystem::create_directories(HostPath("drive_c/lf"));
  }
  void TearDown() override {
    hasher_.Reset();  // its digest objects live in the library about to be unloaded
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  std::u16string Put(const std::string& name, const std::string& bytes) {
    WriteHostFile("drive_c/lf/" + name, bytes);
    return u"C:\\lf\\" + std::u16string(name.begin(), name.end());
  }
  // The length goes in as 0 and comes back as the digest size; it is not a capacity, unlike the
  // count of the item's GetDigest. "failed" can't be mistaken for a digest, since Hex gives only
  // upper-case hex digits.
  std::string Result(DWORD kind) {
    BYTE digest[256];
    DWORD length = 0;
    if (hasher_.GetResult(kind, digest, &length) != S_OK) return "failed";
    return Hex(digest, length);
  }
  // A Begin that doesn't return S_OK ends the run with its own code. Otherwise the result of the
  // read is passed on unchanged, including the S_FALSE of a cancelled read.
  HRESULT HashFile(const std::u16string& path) {
    const HRESULT begun = hasher_.Begin(path.c_str());
    return begun != S_OK ? begun : hasher_.ReadAndUpdate(path.c_str());
  }

  // The fixture's members are destroyed only after TearDown, when the library is already unloaded,
  // which is why TearDown resets the hasher explicitly.
  CLargeFileHasher hasher_;
};

TEST_F(LargeFileHasherTest, OneReadGivesTheThreeDigestsAndSha1AsTheCatalogHashOfText) {
  std::string text;
  // Three blocks of 64 KiB are 196608 bytes, so a text of at least 200000 bytes runs into a
  // fourth, short block and the digests must carry over block borders.
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + " of a text file\n";
  const std::u16string path = Put("a.txt", text);
  ASSERT_EQ(HashFile(path), S_OK);
  EXPECT_EQ(Result(kHashResultMd5), Reference(EVP_md5(), text));
  EXPECT_EQ(Result(kHashResultSha256), Reference(EVP_sha256(), text));
  EXPECT_EQ(Result(kHashResultSha1), Reference(EVP_sha1(), text));
  // Kind 5 of a file that is no PE image is its SHA-1, even after the SHA-1 result was taken.
  EXPECT_EQ(Result(kHashResultCatalog), Reference(EVP_sha1(), text));
  std::u16string oid;
  // The SHA-1 given for kind 5 is only a fall-back here, so there is no catalog algorithm to
  // report.
  EXPECT_EQ(hasher_.GetCatalogHashAlgorithm(&oid, nullptr), E_FAIL);
  EXPECT_EQ(Result(3), "failed");
  DWORD length = 0;
  EXPECT_EQ(hasher_.GetResult(kHashResultMd5, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(hasher_.GetResult(99, nullptr, &length), E_FAIL);
}

TEST_F(LargeFileHasherTest, TheContentIsReadOnceInBlocksOf64KiB) {
  const std::u16string path = Put("blocks.txt", std::string(10 * kHashBlockSize + 100, 't'));
  ASSERT_EQ(hasher_.Begin(path.c_str()), S_OK);
  // The counters are cleared after Begin, so only the reads of ReadAndUpdate are counted.
  winsim::test::ResetCallCounts();
  ASSERT_EQ(hasher_.ReadAndUpdate(path.c_str()), S_OK);
  // Ten full blocks, the short eleventh and the read that finds the end.
  EXPECT_EQ(winsim::test::CallCount("ReadFile"), 12u);
}

TEST_F(LargeFileHasherTest, AnEmptyFileHasTheDigestsOfEmptyInput) {
  ASSERT_EQ(HashFile(Put("empty.bin", "")), S_OK);
  EXPECT_EQ(Result(kHashResultMd5), "D41D8CD98F00B204E9800998ECF8427E");
  // An empty file is no PE image either, so kind 5 gives the SHA-1 of no bytes.
  EXPECT_EQ(Result(kHashResultCatalog), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST_F(LargeFileHasherTest, AMissingPathFailsAndIsNeverCreated) {
  EXPECT_EQ(hasher_.Begin(u""), E_INVALIDARG);
  const std::u16string path = u"C:\\lf\\missing.bin";
  // The result of Begin is left open for a missing file; the failure is required of the read. The
  // check on the host then shows that neither call created the file.
  hasher_.Begin(path.c_str());
  EXPECT_EQ(hasher_.ReadAndUpdate(path.c_str()), E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(HostPath("drive_c/lf/missing.bin")));
}

// Cancels the hasher at the first block it reports.
struct CancelAtFirstBlock final : ILargeFileHashObserver {
  CLargeFileHasher* hasher = nullptr;
  int reports = 0;
  void OnHashProgress(DWORD message, DWORD, void*) override {
    EXPECT_EQ(message, kMessageLargeFileBlock);
    ++reports;
    // The cancel comes from inside the callback, while ReadAndUpdate is still running.
    hasher->Cancel();
  }
};

TEST_F(LargeFileHasherTest, ACancelStopsTheReadAtTheNextBlockAndEachBlockIsCountedOnce) {
  const std::u16string path = Put("big.bin", std::string(5 * kHashBlockSize + 7, 'x'));
  CancelAtFirstBlock observer;
  observer.hasher = &hasher_;
  LONGLONG done = 0;
  // Both pointers of the counter name the same variable, so a block added through each of them
  // would show up as 131072 instead of 65536.
  hasher_.SetObserver(&observer, HashProgressCounter{&done, &done});
  // The file has 5 * 65536 + 7 = 327687 bytes in six blocks. S_FALSE tells a cancelled read from a
  // failed one, and one report with one block counted shows that the other five were not
  // processed.
  EXPECT_EQ(HashFile(path), S_FALSE);
  EXPECT_EQ(observer.reports, 1);
  EXPECT_EQ(done, LONGLONG{kHashBlockSize});
  // Without a cancel every block is counted, and the last short one by its own size.
  hasher_.SetObserver(nullptr, HashProgressCounter{});
  LONGLONG total = 0;
  struct Counting final : ILargeFileHashObserver {
    void OnHashProgress(DWORD, DWORD, void*) override {}
  } counting;
  hasher_.SetObserver(&counting, HashProgressCounter{&total, &total});
  // The same hasher completes this run, so the earlier cancel does not carry over into a new Begin
  // and read.
  EXPECT_EQ(HashFile(path), S_OK);
  EXPECT_EQ(total, LONGLONG{5 * kHashBlockSize + 7});
}

// ---- The Authenticode hash of PE files ---------------------------------------------------------

class AuthenticodeTest : public LargeFileHasherTest {
 protected:
  void SetUp() override {
    LargeFileHasherTest::SetUp();
    key_ = HostPath("drive_c/lf/key.pem");
    cert_ = HostPath("drive_c/lf/cert.pem");
    // The key is left unencrypted (-nodes), so signing never waits for a password.
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key_ + "' -out '" + cert_ +
               "' -subj /CN=pellan3-test -days 2");
    ASSERT_TRUE(std::filesystem::exists(cert_)) << "openssl could not make the test certificate";
  }
  // A PE image of the project's builder; `tail` bytes after the sections set its size.
  static std::string Image(pe::PeBuilder::Format format, std::size_t tail) {
    // The section contents are fixed, so the image depends only on the format and the tail.
    pe::PeBuilder builder(format);
    builder.AddSection(".text", pe::Bytes(3000, 0xC3));
    builder.AddSection(".data", pe::Bytes(1000, 0x5A));
    builder.SetTrailingData(pe::Bytes(tail, 0x11));
    const pe::Bytes bytes = builder.Build();
    return std::string(bytes.begin(), bytes.end());
  }
  // Signs the machine file `name` into `signedName` with digest `algorithm` ("sha1", "sha256").
  void Sign(const std::string& name, const std::string& signedName, const std::string& algorithm) {
    const std::string output = RunCommand("osslsigncode sign -certs '" + cert_ + "' -key '" + key_ + "' -h " +
                                          algorithm + " -in '" + HostPath("drive_c/lf/" + name) + "' -out '" +
                                          HostPath("drive_c/lf/" + signedName) + "'");
    // An ASSERT needs a function that returns void, so Sign reports a failure through the test
    // itself and adds the tool's output to it.
    ASSERT_TRUE(std::filesystem::exists(HostPath("drive_c/lf/" + signedName))) << output;
  }
  // Maps a name to its machine path as Put does but writes nothing, for files that Sign has made.
  std::u16string Machine(const std::string& name) { return u"C:\\lf\\" + std::u16string(name.begin(), name.end()); }

  std::string key_;
  std::string cert_;
};

TEST_F(AuthenticodeTest, SignedImagesHashAsOsslsigncodeCalculates) {
  struct Case {
    const char* algorithm;
    pe::PeBuilder::Format format;
    const char16_t* oid;
    ULONGLONG kind;
  };
  // The expected OID and kind follow the digest algorithm and not the image format: both SHA-256
  // cases expect the same pair.
  const Case cases[] = {
      {"sha1", pe::PeBuilder::Format::kPe32, u"1.3.14.3.2.26", 2},
      {"sha256", pe::PeBuilder::Format::kPe32, u"2.16.840.1.101.3.4.2.1", 8},
      {"sha256", pe::PeBuilder::Format::kPe32Plus, u"2.16.840.1.101.3.4.2.1", 8},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    const std::string plain = "p" + std::to_string(n) + ".exe";
    const std::string signedName = "s" + std::to_string(n++) + ".exe";
    // A PE32 image without a tail has a size divisible by 8, as the next test asserts, so 13 more
    // bytes leave a remainder of 5. This covers an image whose end is not aligned before signing.
    Put(plain, Image(c.format, 13));
    Sign(plain, signedName, c.algorithm);
    ASSERT_EQ(HashFile(Machine(signedName)), S_OK);
    std::u16string oid;
    ULONGLONG kind = 0;
    // The hasher was given only the path, so the algorithm it reports must come from the signed
    // image.
    ASSERT_EQ(hasher_.GetCatalogHashAlgorithm(&oid, &kind), S_OK);
    EXPECT_EQ(oid, c.oid);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(Result(kHashResultCatalog), CalculatedDigest(HostPath("drive_c/lf/" + signedName)));
  }
}

TEST_F(AuthenticodeTest, AnUnsignedImageOfEightByteSizeHashesAsItsSha1SignedCopy) {
  const std::string image = Image(pe::PeBuilder::Format::kPe32, 0);
  // Signing pads the file to a multiple of 8 bytes and the padding enters the digest. Only an
  // image that needs no padding can have the same hash before and after signing.
  ASSERT_EQ(image.size() % 8, 0u);
  Put("u.exe", image);
  Sign("u.exe", "u-signed.exe", "sha1");
  ASSERT_EQ(HashFile(Machine("u.exe")), S_OK);
  std::u16string oid;
  ASSERT_EQ(hasher_.GetCatalogHashAlgorithm(&oid, nullptr), S_OK);
  EXPECT_EQ(oid, u"1.3.14.3.2.26");
  const std::string expected = CalculatedDigest(HostPath("drive_c/lf/u-signed.exe"));
  EXPECT_EQ(Result(kHashResultCatalog), expected);
  // The plain SHA-1 of the file is another value: the checksum and directory entry are left out.
  EXPECT_NE(Result(kHashResultSha1), expected);
}

// A controller that keeps the enumeration item it is asked to make a result item for (taking over
// the reference it is given, as the controller does).
class ItemKeepingController final : public FakeMainController {
 public:
  ~ItemKeepingController() {
    if (kept != nullptr) kept->Release();
  }
  HRESULT CreateScanResultItem(IZorEnumItem* enumItem, DWORD, IDSScanResultItem** item) override {
    *item = nullptr;
    // Keeps the reference it was given without adding one, and the destructor releases it. There
    // is room for one item, so a controller serves a single call.
    kept = enumItem;
    return E_FAIL;
  }
  IZorEnumItem* kept = nullptr;
};

TEST_F(AuthenticodeTest, TheLargeFileItemCarriesEveryDigestAndTheAlgorithm) {
  Put("p.exe", Image(pe::PeBuilder::Format::kPe32, 0));
  Sign("p.exe", "s.exe", "sha256");
  ItemKeepingController controller;
  hasher_.SetController(&controller);
  IDSScanResultItem* result = nullptr;
  // Starts at 7 so that the 0 expected below proves the call wrote it. The call still returns S_OK
  // although the controller answers E_FAIL.
  DWORD produced = 7;
  ASSERT_EQ(hasher_.HashLargeFileToItem(Machine("s.exe").c_str(), &result, &produced), S_OK);
  EXPECT_EQ(produced, 0u);  // the controller made no result item
  ASSERT_NE(controller.kept, nullptr);
  EXPECT_EQ(controller.kept->GetItemType(), 51u);
  ILargeFileItem* large = nullptr;
  ASSERT_EQ(controller.kept->QueryInterface(IID_ILargeFileItem, reinterpret_cast<void**>(&large)), S_OK);
  BYTE digest[128];
  // Here the count goes in as the buffer's capacity, 128, and comes back as the digest's length,
  // which Hex then uses.
  DWORD count = sizeof digest;
  ASSERT_EQ(large->GetDigest(kLargeDigestVariable, digest, &count), S_OK);
  EXPECT_EQ(Hex(digest, count), CalculatedDigest(HostPath("drive_c/lf/s.exe")));
  // The cast relies on the item being the hasher's own class. It adds no reference, so own may be
  // used only until large is released.
  auto* own = static_cast<CLargeFileEnumItem*>(large);
  EXPECT_EQ(own->CatalogOid(), u"2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(own->CatalogKind(), 8u);
  EXPECT_EQ(own->FileSize(), std::filesystem::file_size(HostPath("drive_c/lf/s.exe")));
  large->Release();
  EXPECT_EQ(hasher_.HashLargeFileToItem(nullptr, &result, &produced), E_INVALIDARG);
}

// ---- The PE image test --------------------------------------------------------------------------

TEST(LargeFileSubject, PeImageHeaderRules) {
  // Builds a zeroed header of the given length with the signature's offset stored at byte 60. Each
  // write happens only if it fits, so short buffers and far offsets can be described without
  // writing past the end.
  auto header = [](std::uint32_t offset, std::size_t length, const char* signature) {
    std::vector<BYTE> bytes(length, 0);
    if (length >= 2) bytes[0] = 'M', bytes[1] = 'Z';
    if (length >= 64) std::memcpy(bytes.data() + 60, &offset, 4);
    if (offset + 4 <= length) std::memcpy(bytes.data() + offset, signature, 4);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    bool pe;
  };
  // The first two cases fix the length limit: with the signature at 128, 440 bytes pass and 439 do
  // not. "PE\0X" differs only in its fourth byte, so all four must be compared. In the last case
  // the signature is written at offset 0 and repeats "MZ", which leaves the length as the reason
  // for refusal.
  const Case cases[] = {
      {"image", header(0x80, 0x80 + 312, "PE\0\0"), true},
      {"too short for the optional header", header(0x80, 0x80 + 311, "PE\0\0"), false},
      {"wrong signature", header(0x80, 0x80 + 312, "PE\0X"), false},
      {"offset past the end", header(0x7FFFFFBFu, 0x200, "PE\0\0"), false},
      {"under 64 bytes", header(0, 63, "MZ\0\0"), false},
  };
  for (const Case& c : cases) {
    GUID subject{};
    EXPECT_EQ(CLargeFileHasher::IsPeImageHeader(c.bytes.data(), c.bytes.size(), &subject), c.pe) << c.name;
    // The subject is checked only for accepted headers; what a refused one leaves in it is not
    // fixed here.
    if (c.pe) EXPECT_EQ(subject, kSipSubjectPeImage);
  }
}

// ---- The large-file item ------------------------------------------------------------------------

TEST(LargeFileItem, DigestKindsAndTheVariableDigest) {
  // The file need not exist, because the digests, path and size all come from the setters. Create
  // hands over one reference, released at the end.
  CLargeFileEnumItem* item = CLargeFileEnumItem::Create(u"C:\\lf\\gone.bin");
  ASSERT_NE(item, nullptr);
  const BYTE md5[16] = {1, 2, 3};
  const BYTE variable[129] = {9, 8, 7};
  // An MD5 digest must be given with exactly 16 bytes; 15 are refused rather than padded.
  EXPECT_EQ(item->SetDigest(kLargeDigestMd5, md5, 15), E_INVALIDARG);
  EXPECT_EQ(item->SetDigest(kLargeDigestMd5, md5, 16), S_OK);
  EXPECT_EQ(item->SetDigest(kLargeDigestMd5, nullptr, 16), E_INVALIDARG);
  EXPECT_EQ(item->SetDigest(3, md5, 16), E_NOTIMPL);
  // The size is passed as two halves, low 5 and high 1, which GetInfoText later joins to
  // 0x100000005, or 4294967301. A lost high half would give 5.
  item->SetFileInfo(u"C:\\lf\\gone.bin", 5, 1);
  BYTE buffer[128];
  DWORD count = 0;
  // No kind-5 digest yet: both the digest and the information text fail.
  EXPECT_EQ(item->SetDigest(kLargeDigestVariable, variable, 129), E_INVALIDARG);
  // The count is 0 here, yet the answer is E_FAIL and not E_OUTOFMEMORY: a missing variable digest
  // is reported before the capacity is looked at.
  EXPECT_EQ(item->GetDigest(kLargeDigestVariable, buffer, &count), E_FAIL);
  ULONGLONG size = 0;
  EXPECT_EQ(item->GetInfoText(nullptr, &size), E_FAIL);
  // A count too small for the digest gets the size needed, for every kind.
  count = 15;
  EXPECT_EQ(item->GetDigest(kLargeDigestMd5, buffer, &count), E_OUTOFMEMORY);
  EXPECT_EQ(count, 16u);
  count = 0;
  // No SHA-256 was set on this item, but its size is fixed, so the needed 32 can still be
  // reported.
  EXPECT_EQ(item->GetDigest(kLargeDigestSha256, buffer, &count), E_OUTOFMEMORY);
  EXPECT_EQ(count, 32u);
  count = sizeof buffer;
  // The capacity of 128 is replaced by the length 16, so the count must be set again before a call
  // that needs more room.
  EXPECT_EQ(item->GetDigest(kLargeDigestMd5, buffer, &count), S_OK);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(buffer[2], 3);
  for (DWORD kind : {3u, 4u, 7u}) EXPECT_EQ(item->GetDigest(kind, buffer, &count), E_NOTIMPL) << kind;
  EXPECT_EQ(item->GetDigest(kLargeDigestMd5, nullptr, &count), E_INVALIDARG);
  ASSERT_EQ(item->SetDigest(kLargeDigestVariable, variable, 20), S_OK);
  count = 0;
  EXPECT_EQ(item->GetDigest(kLargeDigestVariable, buffer, &count), E_OUTOFMEMORY);
  EXPECT_EQ(count, 20u);
  // The count of 20 left by the refused call is the capacity for this one: ask with 0, then call
  // again with the size returned.
  EXPECT_EQ(item->GetDigest(kLargeDigestVariable, buffer, &count), S_OK);
  EXPECT_EQ(buffer[1], 8);
  BSTR reported = nullptr;
  EXPECT_EQ(item->GetInfoText(nullptr, nullptr), E_INVALIDARG);
  ASSERT_EQ(item->GetInfoText(&reported, &size), S_OK);
  EXPECT_EQ(std::u16string(reported), u"C:\\lf\\gone.bin");
  EXPECT_EQ(size, 0x100000005ull);
  // The text is a BSTR that belongs to the caller.
  SysFreeString(reported);
  EXPECT_EQ(item->GetItemType(), 51u);
  EXPECT_EQ(item->GetKind(), 1u);
  item->Release();
}

class LargeFileItemStreamTest : public MachineTest {};

TEST_F(LargeFileItemStreamTest, OpenStreamGivesTheStreamCallsFailureForAMissingFile) {
  CLargeFileEnumItem* item = CLargeFileEnumItem::Create(u"C:\\nowhere\\gone.bin");
  // A non-null start value, never dereferenced, makes the null check below prove that a failed
  // OpenStream clears its output.
  IUnknown* stream = reinterpret_cast<IUnknown*>(1);
  // The folder itself is missing, not just the file, hence the path error and not the file one.
  EXPECT_EQ(item->OpenStream(stream == nullptr ? nullptr : &stream), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(item->OpenStream(nullptr), E_INVALIDARG);
  item->Release();
  WriteHostFile("drive_c/here.bin", "abc");
  item = CLargeFileEnumItem::Create(u"C:\\here.bin");
  ASSERT_EQ(item->OpenStream(&stream), S_OK);
  IStream* read = nullptr;
  ASSERT_EQ(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&read)), S_OK);
  char got[8] = {};
  ULONG count = 0;
  // Eight bytes are asked for and three exist, so the read is short: S_FALSE, with count set to 3.
  EXPECT_EQ(read->Read(got, sizeof got, &count), S_FALSE);
  EXPECT_EQ(std::string(got, count), "abc");
  // The queried interface, the stream and the item each hold their own reference and are released
  // one by one.
  read->Release();
  stream->Release();
  item->Release();
}

}  // namespace
}  // namespace pellan3::testing
