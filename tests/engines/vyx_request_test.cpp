// The model request as the service reads it (hostile file names stay one field of one sample,
// the SHA-1 field with and without its extra digest), the request's framing byte by byte, and
// the answer's size and length checks, over a transport double and the zorvyx.dll stand-in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/BaseLibrary.h"
#include "core/SelfModule.h"
#include "engines/VyxQuery.h"
#include "suite/skycomm2/vyx_request_reader.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/module.h"

namespace pellan3::testing {
namespace {

// The fixture prepares request values, a loaded feature library and a transport double, and
// Session ties them together for each call. On the way out, BuildRequest hands its framed block to
// the double, Unframe unpacks it, and the service's own reader splits it, so fields are judged as
// the receiver sees them. On the way back, AnswerBlock packs an answer whose announced length can
// be untrue, and SendAndParse has to accept or refuse it. The base library is loaded before the
// feature library and unloaded after it. The last test covers ByteBuffer's size arithmetic without
// the fixture.
constexpr char16_t kModelFolder[] = u"C:\\Program Files (x86)\\ZorSuite\\deepscan\\VYX";

// Records what is sent; answers with `reply`, claiming `replySize` bytes.
class TransportDouble final : public IZorCommXClient {
 public:
  // Does nothing, because the double is a member of the fixture and not a heap object to delete.
  void Release() override {}
  LONG Configure(const CommConfigBlock*) override { return 0; }
  LONG SetCallback(IZorCommXCallback*) override { return 0; }
  LONG SetOption(DWORD, LPCWSTR) override { return 0; }
  LONG Reserved4() override { return 0; }
  LONG Reserved5() override { return 0; }
  // Replaces the earlier bytes, so sent holds the latest block. The bytes are copied, which lets a
  // test read them after the sender's buffer is gone.
  LONG Send(const BYTE* bytes, DWORD length) override {
    sent.assign(bytes, bytes + length);
    return 0;
  }
  LONG Reserved7() override { return 0; }
  // On entry the size is the room in the caller's buffer and limits the copy; on return it is
  // replySize, whatever was really copied. This lets a test claim 2,049 bytes for a 2,048-byte
  // buffer without writing past it.
  LONG Receive(BYTE* buffer, DWORD* size) override {
    std::memcpy(buffer, reply.data(), std::min<std::size_t>(reply.size(), *size));
    *size = replySize;
    return 0;
  }
  LONG Cancel() override { return 0; }

  std::vector<BYTE> sent;
  std::vector<BYTE> reply;
  DWORD replySize = 0;
};

// The high bytes are widened to DWORD before the shift, so a first byte of 0x80 or more does not
// run into the sign bit of an int. The caller must make sure that four bytes are there.
DWORD Big(const BYTE* at) { return (DWORD{at[0]} << 24) | (DWORD{at[1]} << 16) | (DWORD{at[2]} << 8) | at[3]; }

// The request text inside a sent block: zlib data after the big-endian length.
std::string Unframe(const std::vector<BYTE>& block) {
  // The two marker texts stand for a block that is too short or does not unpack, so a failure
  // shows in the comparison that follows.
  if (block.size() < 4) return "<short>";
  uLongf length = Big(block.data());
  // The announced length sizes the buffer, and uncompress then sets it to the real count. Data
  // longer than announced does not fit and gives "<bad>".
  std::string text(length, '\0');
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &length, block.data() + 4, block.size() - 4) != Z_OK)
    return "<bad>";
  return text.substr(0, length);
}

// An answer block announcing `announced` unpacked bytes for `text`.
std::vector<BYTE> AnswerBlock(const std::string& text, DWORD announced) {
  // compressBound gives the worst-case packed size, so compress has room enough; the block is cut
  // to the real size afterwards, plus four bytes for the length.
  uLongf packed = compressBound(text.size());
  std::vector<BYTE> block(packed + 4);
  compress(block.data() + 4, &packed, reinterpret_cast<const Bytef*>(text.data()), text.size());
  block.resize(packed + 4);
  // Writes the highest byte first, with shifts of 24, 16, 8 and 0: 2,113,536 is 0x204000 and
  // becomes 00 20 40 00. The number is written as given, even when it differs from the text's
  // size.
  for (int i = 0; i < 4; ++i) block[i] = static_cast<BYTE>(announced >> (24 - 8 * i));
  return block;
}

class VyxRequestTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Drops a base library still loaded from before, so that the load below starts from the files
    // installed here.
    BaseLibraryUnload();
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    ASSERT_EQ(BaseLibraryLoad(), 1);
    ASSERT_FALSE(InstallSuiteFile("zorvyx.dll", kModelFolder).empty());
    ASSERT_TRUE(features_.Load(kModelFolder));
    values_.machineId = u"MID";
    values_.product = u"zorsafe";
    values_.combo = u"nimbus_sweep";
    values_.version = u"1.2.3.4";
    values_.appExt = u"ext";
    values_.number1 = 5;
    values_.number2 = 9;
  }
  // Undoes SetUp from the end. The self module is cleared before its library is freed, so no freed
  // handle stays registered. This also runs when SetUp stopped early, which is why self_ may be
  // null.
  void TearDown() override {
    features_.Unload();
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    if (self_ != nullptr) FreeLibrary(self_);
    MachineTest::TearDown();
  }
  // The session points at the fixture's error and results, so successive calls write to the same
  // places and a loop has to reset them between cases.
  VyxQuerySession Session() { return {values_, features_, &transport_, &lastError_, &results_}; }

  // A record whose feature digest and data are prepared, so no file is read.
  struct Sample {
    // The record holds raw pointers into these strings and arrays. A Sample must therefore outlive
    // the request and must not be copied, since the copy's record would still point into the
    // original.
    std::u16string path, text;
    BYTE digest[16] = {};
    BYTE features[6] = {'f', 'e', 'a', 't', 's', '!'};
    VyxSampleRecord record{};
    Sample(std::u16string p, std::u16string t) : path(std::move(p)), text(std::move(t)) {
      record.recordSize = sizeof record;
      record.sources = kVyxSourceFeatures | kVyxSourceDigest;
      record.size = 1234;
      std::memset(record.md5, 0x5A, sizeof record.md5);
      std::memset(record.sha1, 0xC3, sizeof record.sha1);
      for (int i = 0; i < 16; ++i) digest[i] = static_cast<BYTE>(i);
      record.digest = digest;
      record.digestLength = 16;
      record.features = features;
      record.featureLength = sizeof features;
      record.path = path.c_str();
      // An empty text is passed as a null pointer, and the request is then expected to carry an
      // empty last field.
      record.lastField = text.empty() ? nullptr : text.c_str();
    }
  };
  // The request the service reads for one sample.
  skycomm2::VyxRequestView Request(Sample* sample, const VyxExtraDigest* extra = nullptr) {
    // Clearing first means that a build that sends nothing is read as "<short>" and not as the
    // previous case's request.
    transport_.sent.clear();
    EXPECT_TRUE(VyxQuery::BuildRequest(Session(), &sample->record, 1, nullptr, extra));
    return skycomm2::ReadVyxRequest(Unframe(transport_.sent));
  }

  HMODULE self_ = nullptr;
  VyxFeatureLib features_;
  VyxRequestValues values_;
  TransportDouble transport_;
  LONG lastError_ = -1;
  std::vector<VyxQueryResult> results_;
};

std::string Repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

TEST_F(VyxRequestTest, AHostileNameStaysOneFieldOfOneSample) {
  const std::string md5 = Repeat("5a", 16), sha1 = Repeat("c3", 20);
  // A whole forged sample, as a name would carry it to be read as a second sample.
  const std::u16string forged = u"\r\nsample_1=" + std::u16string(32, u'e') + u"\nC:\\x\n1\n5\n\n\n9\n\n\n\n\n";
  const struct {
    const char* name;
    std::u16string path, text;
    std::string wantPath, wantText;
  } cases[] = {
      {"plain", u"C:\\in\\a.exe", u"", "C:\\in\\a.exe", ""},
      {"a line feed inside", u"C:\\in\\a\nb.exe", u"", "C:\\in\\a?b.exe", ""},
      {"a line feed first", u"\nC:\\in\\a.exe", u"", "?C:\\in\\a.exe", ""},
      {"a line feed last", u"C:\\in\\a.exe\n", u"", "C:\\in\\a.exe?", ""},
      {"line feeds repeated", u"C:\\in\\\n\n\na", u"", "C:\\in\\???a", ""},
      {"a line end inside", u"C:\\in\\a\r\nb", u"", "C:\\in\\a??b", ""},
      {"a line end first", u"\r\nC:\\a", u"", "??C:\\a", ""},
      {"a line end last", u"C:\\a\r\n", u"", "C:\\a??", ""},
      {"line ends repeated", u"\r\n\r\nC:\\a\r\n\r\n", u"", "????C:\\a????", ""},
      {"a carriage return last meets the field's line feed", u"C:\\a\r", u"", "C:\\a?", ""},
      {"a lone carriage return inside", u"C:\\a\rb", u"", "C:\\a?b", ""},
      {"an equals sign stays", u"C:\\in\\k=v.exe", u"", "C:\\in\\k=v.exe", ""},
      {"equals signs first, last and repeated", u"=C:\\a==b=", u"", "=C:\\a==b=", ""},
      {"a forged sample", u"C:\\in\\a.exe" + forged, u"", "C:\\in\\a.exe??sample_1=" + std::string(32, 'e') +
                                                              "?C:\\x?1?5???9?????", ""},
      {"a hostile last-field text", u"C:\\in\\a.exe", u"k:v\r\nsample_1=x\n", "C:\\in\\a.exe", "k:v??sample_1=x?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample sample(c.path, c.text);
    const skycomm2::VyxRequestView request = Request(&sample);
    EXPECT_EQ(request.malformed, 0u);
    ASSERT_EQ(request.header.size(), 6u) << "et, mid, product, combo, version, appext";
    EXPECT_EQ(request.header[0], (std::pair<std::string, std::string>{"et", "1"}));
    EXPECT_EQ(request.header[5], (std::pair<std::string, std::string>{"appext", "ext"}));
    ASSERT_EQ(request.samples.size(), 1u);
    const auto& fields = request.samples[0];
    // Fields inside a sample are known by position, so one stray line feed in the name would shift
    // all that follow. Field 2 is the record's size, 3 and 6 are number1 and number2 from the
    // fixture, and 4 is the prepared digest in hex.
    EXPECT_EQ(fields[0], md5);
    EXPECT_EQ(fields[1], c.wantPath);
    EXPECT_EQ(fields[2], "1234");
    EXPECT_EQ(fields[3], "5");
    EXPECT_EQ(fields[4], "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(fields[5], "");
    EXPECT_EQ(fields[6], "9");
    EXPECT_EQ(fields[7], "");
    // The content of this field is not pinned down; it just has to be present.
    EXPECT_FALSE(fields[8].empty());
    EXPECT_EQ(fields[9], sha1);
    EXPECT_EQ(fields[10], c.wantText);
    // A status of 0 shows that the record was not marked as left out of the request.
    EXPECT_EQ(sample.record.status, 0u);
  }
}

TEST_F(VyxRequestTest, TheShaFieldCarriesTheExtraDigestOnlyWhenFlagged) {
  const std::string sha1 = Repeat("c3", 20);
  const struct {
    const char* name;
    DWORD present;
    std::string want;
  } cases[] = {
      {"flag 0: the SHA-1 only", 0, sha1},
      {"flag 1: the SHA-1, '+' and 64 digits", 1, sha1 + "+" + Repeat("ab", 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample sample(u"C:\\in\\a.exe", u"");
    VyxExtraDigest extra{};
    extra.present = c.present;
    // The digest is filled in both cases, so its absence with flag 0 shows that the flag decides
    // and not the content.
    std::memset(extra.sha256, 0xAB, sizeof extra.sha256);
    const skycomm2::VyxRequestView request = Request(&sample, &extra);
    ASSERT_EQ(request.samples.size(), 1u);
    EXPECT_EQ(request.samples[0][9], c.want);
  }
}

TEST_F(VyxRequestTest, TheFrameIsABigEndianLengthThenZlibData) {
  ByteBuffer request;
  ASSERT_TRUE(request.Reserve(64));
  ASSERT_TRUE(request.Append("abc"));
  // Send is called directly on a hand-made buffer, so the expected bytes can be worked out without
  // the rest of a request.
  ASSERT_TRUE(VyxQuery::Send(Session(), request));
  const std::vector<BYTE>& sent = transport_.sent;
  // Four bytes of length, two of zlib header and four of checksum are the least a block can have;
  // the indexing below relies on them.
  ASSERT_GE(sent.size(), 4u + 2u + 4u);
  // The length is that of the unpacked text, 3 for "abc", not of the packed data behind it.
  EXPECT_EQ(std::vector<BYTE>(sent.begin(), sent.begin() + 4), (std::vector<BYTE>{0, 0, 0, 3}));
  // A zlib header: method 8 with a 32 KiB window (0x78), and the pair a multiple of 31.
  EXPECT_EQ(sent[4], 0x78);
  EXPECT_EQ((sent[4] * 256 + sent[5]) % 31, 0);
  // The Adler-32 of "abc", big-endian: a = 1 + 97 + 98 + 99 = 295 = 0x127,
  // b = 98 + 196 + 295 = 589 = 0x24D.
  EXPECT_EQ(std::vector<BYTE>(sent.end() - 4, sent.end()), (std::vector<BYTE>{0x02, 0x4D, 0x01, 0x27}));
  EXPECT_EQ(Unframe(sent), "abc");
  EXPECT_EQ(lastError_, -1);
}

TEST_F(VyxRequestTest, TheAnswerSizeAndAnnouncedLengthAreCheckedBeforeUse) {
  // The sample's digest repeats 0x5A, the same as the MD5 in the Sample's record. The text is 61
  // bytes long, far below the larger lengths announced in the cases.
  const std::string answer = "errno=0\r\nsample_0=" + Repeat("5a", 16) + "=70=5=a=b\r\n";
  // Deflate expands by at most about 1032 to 1, so an answer of 2,048 bytes cannot unpack to more
  // than this.
  const DWORD cap = 2048u * 1032u;  // 2,113,536
  // The announced length is an upper limit and not an exact size: the 61-byte answer passes with
  // 2,113,536 announced and fails with one more. A claimed size of 3 cannot even hold the four
  // length bytes.
  const struct {
    const char* name;
    DWORD announced;
    DWORD claimedSize;  // 0: the block's own size
    bool ok;
  } cases[] = {
      {"a fitting answer", static_cast<DWORD>(answer.size()), 0, true},
      {"no room for the length", static_cast<DWORD>(answer.size()), 3, false},
      {"a size of 2,048 bytes", static_cast<DWORD>(answer.size()), 2048, true},
      {"a size past the 2,048-byte buffer", static_cast<DWORD>(answer.size()), 2049, false},
      {"a length of 2048 x 1032 bytes", cap, 0, true},
      {"one byte more", cap + 1, 0, false},
      {"the largest length", 0xFFFFFFFFu, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are reset because the session writes into the fixture; results left from an earlier
    // case would spoil the count below.
    results_.clear();
    lastError_ = -1;
    transport_.reply = AnswerBlock(answer, c.announced);
    // The bytes after the zlib stream are padding the unpacking ignores.
    transport_.replySize = c.claimedSize != 0 ? c.claimedSize : static_cast<DWORD>(transport_.reply.size());
    // The padding comes after replySize is taken, or the block's own size would read as 2,048. It
    // gives the 2,048-byte case real bytes to receive.
    transport_.reply.resize(2048, 0xEE);
    Sample sample(u"C:\\in\\a.exe", u"");
    EXPECT_EQ(VyxQuery::SendAndParse(Session(), &sample.record, 1, false), c.ok);
    EXPECT_EQ(results_.size(), c.ok ? 1u : 0u);
    EXPECT_EQ(lastError_, -1) << "a refused size or length leaves the last error";
  }
}

TEST(VyxByteBufferSizes, SumsThatWouldWrapAreRefused) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  ByteBuffer buffer;
  EXPECT_FALSE(buffer.Reserve(kMax)) << "capacity plus the 4-byte guard wraps";
  // This is the smallest size that wraps: kMax - 3 plus the 4 guard bytes comes to exactly 0.
  EXPECT_FALSE(buffer.Reserve(kMax - 3));
  ASSERT_TRUE(buffer.Reserve(8));
  ASSERT_TRUE(buffer.Append("abc"));
  // One byte is all the source holds, so the refusal has to come before anything is copied.
  const char byte = 'x';
  // With 3 bytes held, kMax wraps to 2 and kMax - 2 wraps to 0, the smallest length for which the
  // sum fails.
  for (std::size_t length : {kMax, kMax - 2}) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(buffer.Append(&byte, length)) << "length plus the 3 held bytes wraps";
  }
  // Here the sum itself does not wrap, but it lies just above half of the range. Doubling from 8
  // reaches that half, which is still too small, and the next doubling would give 0.
  EXPECT_FALSE(buffer.Append(&byte, kMax / 2)) << "doubling the capacity past it would wrap";
  // The refused calls leave text, capacity and guard as they were, so the buffer can still be
  // used.
  EXPECT_EQ(buffer.View(), "abc");
  EXPECT_EQ(buffer.Capacity(), 8u);
  EXPECT_TRUE(buffer.GuardIntact());
}

}  // namespace
}  // namespace pellan3::testing
