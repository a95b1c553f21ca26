// Digests, compression and the stream digest through the bound base-library stand-in.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/BaseCompression.h"
#include "core/BaseServices.h"
#include "core/base_library_support.h"
#include "pellan3/BaseLibraryObjects.h"
#include "winsim/stream.h"

namespace pellan3::testing {
namespace {

// High nibble first, so the text compares directly with digests in their usual printed form.
std::string Hex(const BYTE* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

class BaseServicesTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    BindInDeepscan();
  }
};

TEST_F(BaseServicesTest, MemoryDigestsAreTheStandardOnes) {
  BYTE out[32] = {};
  ASSERT_EQ(BaseDigestMd5("abc", 3, out), 1);
  EXPECT_EQ(Hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(BaseDigestSha1("abc", 3, out), 1);
  EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(BaseDigestSha256("abc", 3, out), 1);
  EXPECT_EQ(Hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(BaseDigestMd5("", 0, out), 1);
  EXPECT_EQ(Hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
  // Each digest call must have released its hash object by the time it returns.
  EXPECT_EQ(Control<StandinLiveObjectsFn>("StandinLiveObjects")(), 0);
}

TEST_F(BaseServicesTest, Sha256NeedsTheFullCapabilityLevel) {
  auto level = Control<StandinSetSha256LevelFn>("StandinSetSha256Level");
  BYTE out[32];
  // The fill makes an untouched buffer recognisable after the refused call.
  std::memset(out, 0xEE, sizeof out);
  level(kSha256CapabilityLevel - 1);
  EXPECT_EQ(BaseDigestSha256("abc", 3, out), 0);
  EXPECT_EQ(out[0], 0xEE);  // nothing was hashed or cleared
  EXPECT_EQ(Calls("HashBuffer"), 0);
  // One below the level is refused and one above is accepted, so the level is a minimum and not an
  // exact match.
  level(kSha256CapabilityLevel + 1);
  EXPECT_EQ(BaseDigestSha256("abc", 3, out), 1);
  // One query per digest call: the answer is not kept, which is why changing the level between
  // calls takes effect.
  EXPECT_EQ(Calls("QueryCapability"), 2);
}

TEST_F(BaseServicesTest, DigestsFailWhenTheObjectCannotBeMade) {
  auto fail = Control<StandinSetObjectFailureFn>("StandinSetObjectFailure");
  fail(&IID_BaseSha256Hash, E_OUTOFMEMORY);
  BYTE out[32];
  EXPECT_EQ(BaseDigestSha256("abc", 3, out), 0);
  // The hash object falls back to the configuration library, which offers it too.
  fail(&IID_BaseHash, E_OUTOFMEMORY);
  EXPECT_EQ(BaseDigestMd5("abc", 3, out), 1);
  // The refusal set above is still in force, so now both sources decline and the MD5 has nowhere
  // left to get its object.
  Control<StandinSetObjectFailureFn>("StandinSetObjectFailure", true)(&IID_BaseHash, E_OUTOFMEMORY);
  EXPECT_EQ(BaseDigestMd5("abc", 3, out), 0);
}

TEST_F(BaseServicesTest, FileMd5RetriesWithoutTheFlag) {
  WriteHostFile("drive_c/data/a.txt", "abc");
  BYTE out[16] = {};
  ASSERT_EQ(BaseDigestFileMd5(u"C:\\data\\a.txt", out), 1);
  EXPECT_EQ(Hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Calls("HashFile"), 1);
  Control<StandinFailFileHashWithFlagFn>("StandinFailFileHashWithFlag")(1);
  // Clears the earlier digest, which would otherwise satisfy the comparison even if the second
  // call wrote nothing.
  std::memset(out, 0, sizeof out);
  ASSERT_EQ(BaseDigestFileMd5(u"C:\\data\\a.txt", out), 1);
  EXPECT_EQ(Hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  // One call from the first digest, then two from the second: the flagged try that fails and the
  // retry without the flag.
  EXPECT_EQ(Calls("HashFile"), 3);
  EXPECT_EQ(BaseDigestFileMd5(u"C:\\data\\missing.txt", out), 0);
}

TEST_F(BaseServicesTest, CompressionRoundTripsAndMissingFunctionsAnswerMinus6) {
  std::vector<BYTE> input(5000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<BYTE>((i * i) % 251);
  std::vector<BYTE> packed(6000);
  // The length goes in as the capacity of the destination and comes back as the bytes used, so it
  // has to be set before each call. The 6000 bytes leave room for packed data larger than the 5000
  // of input.
  unsigned long packedLength = packed.size();
  ASSERT_EQ(BaseCompress(packed.data(), &packedLength, input.data(), input.size()), 0);
  std::vector<BYTE> output(5000);
  unsigned long outputLength = output.size();
  ASSERT_EQ(BaseDecompress(output.data(), &outputLength, packed.data(), packedLength), 0);
  EXPECT_EQ(outputLength, input.size());
  EXPECT_EQ(output, input);
  // Too small a destination is the codec's own status.
  outputLength = 10;
  EXPECT_NE(BaseDecompress(output.data(), &outputLength, packed.data(), packedLength), 0);

  auto null = Control<StandinSetFunctionNullFn>("StandinSetFunctionNull");
  null(kBaseFunctionCompress, 1);
  null(kBaseFunctionDecompress, 1);
  // With the table entry null the wrapper answers with its own status instead of calling through
  // it.
  EXPECT_EQ(BaseCompress(packed.data(), &packedLength, input.data(), input.size()), kBaseFunctionMissing);
  EXPECT_EQ(BaseDecompress(output.data(), &outputLength, packed.data(), packedLength), kBaseFunctionMissing);
}

TEST_F(BaseServicesTest, TraceWriteAndStreamDigestWhenMissing) {
  EXPECT_EQ(BaseTraceWrite(u"line"), S_OK);
  BSTR oid = nullptr;
  ULONGLONG info = 1;
  // A stream over text: the library finds no PE image, so no signature algorithm.
  IStream* stream = nullptr;
  // A null handle lets the stream allocate its own memory, and TRUE frees that memory with the
  // last Release.
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ASSERT_EQ(stream->Write("plain text, no image", 20, nullptr), S_OK);
  EXPECT_EQ(BaseFunction9(stream, &oid, &info, 0), static_cast<HRESULT>(0x800B0003u));
  EXPECT_EQ(oid, nullptr);
  EXPECT_EQ(Calls("Function9"), 1);
  // Shrinking the table makes both functions missing by position. The two wrappers report that
  // differently: E_NOTIMPL for the trace line, E_FAIL for the stream digest.
  Control<StandinSetFunctionCountFn>("StandinSetFunctionCount")(6);
  EXPECT_EQ(BaseTraceWrite(u"line"), E_NOTIMPL);
  EXPECT_EQ(BaseFunction9(stream, &oid, &info, 0), E_FAIL);
  stream->Release();
}

TEST_F(BaseServicesTest, FileTrustFollowsOwnershipAndPermissions) {
  // The table hands out untyped entries, so the cast must match the function's real signature.
  auto trust = reinterpret_cast<BaseFileTrustFunction>(BaseLibraryGetFunction(kBaseFunctionFileTrust));
  ASSERT_NE(trust, nullptr);
  WriteHostFile("drive_c/trust/a.dll", "x");
  ::chmod(HostPath("drive_c/trust").c_str(), 0755);
  ::chmod(HostPath("drive_c/trust/a.dll").c_str(), 0644);
  struct Case {
    mode_t file, folder;
    int trusted;
  };
  // The first pair is the accepted baseline. The others add write permission for group or others,
  // on the file (0666, 0620) or on its folder (0775, 0757), and any one of these is enough to turn
  // the answer to 0.
  for (const Case& c : {Case{0644, 0755, 1}, Case{0666, 0755, 0}, Case{0620, 0755, 0}, Case{0644, 0775, 0},
                        Case{0644, 0757, 0}}) {
    ::chmod(HostPath("drive_c/trust/a.dll").c_str(), c.file);
    ::chmod(HostPath("drive_c/trust").c_str(), c.folder);
    // Reset for each case, since both outcomes must write the level: 1 on acceptance, 0xFFFFFFFF
    // on refusal.
    DWORD level = 0;
    EXPECT_EQ(trust(u"C:\\trust\\a.dll", &level), c.trusted) << std::oct << c.file << " " << c.folder;
    EXPECT_EQ(level, c.trusted ? 1u : 0xFFFFFFFFu);
  }
  ::chmod(HostPath("drive_c/trust").c_str(), 0755);
  // The folder is back at 0755, so the refusals below come from the path itself and not from
  // leftover permissions.
  DWORD level = 0;
  EXPECT_EQ(trust(u"C:\\trust\\missing.dll", &level), 0);
  EXPECT_EQ(trust(u"C:\\trust", &level), 0);  // a folder is not a regular file
}

}  // namespace
}  // namespace pellan3::testing
