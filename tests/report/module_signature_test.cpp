// Module signature verification over PE fixtures built and signed by code: each carrier, what each
// digest covers, the broken variants, the order in which carriers are tried, malformed images and
// the information block.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "modsign/ModuleSigner.h"
#include "pebuilder/PeBuilder.h"
#include "pebuilder/PeLayout.h"
#include "core/ModuleSignature.h"
#include "core/ErrorTrace.h"
#include "core/SignatureError.h"
#include "report/signing_fixture.h"
#include "winsim/error.h"
#include "winsim/testctl.h"
#include "winsim/timectl.h"

namespace pellan3 {
namespace {

using modsign::Bytes;
using modsign::SignerKeys;
using modsign::SignOptions;
using pe::PeBuilder;
using pe::ResourceName;

// Check and the tests that fill their own block offer this much room. A longer record makes the
// check return 0 with kSignatureStatusSmall, as the 3,000-byte attribute further down shows.
constexpr DWORD kLoaderBufferSize = 2048;
// 2024-01-01 00:00 UTC as a FILETIME value; the tests' current time.
constexpr ULONGLONG kNow = 133485408000000000ull;
// FILETIME counts units of 100 ns, so a day is 86,400 s times 10,000,000. The expiry cases move
// one day either side of kNow.
constexpr ULONGLONG kOneDay = 864000000000ull;

// Returns the builder rather than a finished image, so callers can still add resources,
// certificates or a marker before Build() fixes the layout.
PeBuilder BaseBuilder(PeBuilder::Format format = PeBuilder::Format::kPe32) {
  PeBuilder b(format);
  Bytes code(0x280);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 13 + 1);
  b.AddSection(".text", code);
  // The flags mark initialised data that can be read and written. The section tests look this
  // section up by name to find a byte to change.
  b.AddSection(".data", Bytes(0x90, 0x5A), 0xC0000040u);
  return b;
}

Bytes Plain(PeBuilder::Format format = PeBuilder::Format::kPe32) { return BaseBuilder(format).Build(); }

// An image with the 128-byte RT_RCDATA 721 slot among other resources.
Bytes WithResourceSlot(PeBuilder::Format format = PeBuilder::Format::kPe32) {
  // The slot is 128 bytes, the size of a signature. The case that pokes at offset 130 from its
  // start therefore lands two bytes past the record, where a change must not matter.
  PeBuilder b = BaseBuilder(format);
  b.AddResource(ResourceName::Id(10), ResourceName::Id(1), 1033, Bytes(40, 0x11));
  b.AddResource(ResourceName::Id(10), ResourceName::Id(721), 1033, Bytes(128, 0));
  b.AddResource(ResourceName::Id(16), ResourceName::Id(1), 1033, Bytes(90, 0x22));
  b.AddResource(ResourceName::Named(u"FEATURE"), ResourceName::Named(u"MAIN"), 0, Bytes(7, 0x33));
  return b.Build();
}

// A 32-bit native image with the marker at offset 128 (header offset 0x118), optionally with an
// "INIT" section.
Bytes NativeWithMarker(bool init) {
  // With the header at 280, bytes 128-271 lie wholly in front of it. The cases that poke byte 200
  // thus change neither the headers nor the marker at 128, and the INIT section alone decides
  // whether the digest notices.
  PeBuilder b = BaseBuilder();
  b.SetSubsystem(pe::kSubsystemNative).SetHeaderOffset(0x118).SetMarker();
  if (init) b.AddInitSection();
  return b.Build();
}

// An image whose certificate table holds an Authenticode-style entry of another type.
Bytes WithPkcsEntry() {
  PeBuilder b = BaseBuilder();
  // An 8-byte entry header and 61 bytes of data make 69, padded to 72. The information block test
  // depends on that 72 to find the record that follows.
  b.AddCertificate(pe::kCertificateRevision2, pe::kCertificateTypePkcs, Bytes(61, 0x44));
  return b.Build();
}

// Sections larger than the read window and the digest block, an odd-sized tail after them, and
// the resource slot.
Bytes Large() {
  PeBuilder b;
  Bytes big(100000);
  // i * 31 alone would repeat every 256 bytes. Adding i >> 9 shifts the pattern by one every 512
  // bytes, and the 196 stretches stay below 256, so no two 512-byte stretches are alike and a
  // block read twice or skipped changes the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  b.AddSection(".text", big).AddSection(".data", Bytes(40000, 3));
  b.SetTrailingData(Bytes(37, 0x77));
  b.AddResource(ResourceName::Id(10), ResourceName::Id(721), 0, Bytes(128, 0));
  return b.Build();
}

// Signing steps; a failure is a test failure and leaves the image as it was.
Bytes Cert(Bytes image, int kind, const SignerKeys& keys, SignOptions options = {}) {
  // The image comes in by value, so the caller's copy stays unsigned and calls can be nested to
  // put several carriers into one image. The inner call signs first, and the outer one must leave
  // that record valid.
  std::string error;
  // ASSERT_TRUE needs a function returning void, so the signing helpers use EXPECT_TRUE and still
  // return an image.
  EXPECT_TRUE(modsign::AddCertificateRecord(image, kind, keys, options, &error)) << error;
  return image;
}
Bytes Resource(Bytes image, const SignerKeys& keys, SignOptions options = {}) {
  std::string error;
  EXPECT_TRUE(modsign::AddResourceRecord(image, keys, options, &error)) << error;
  return image;
}
Bytes Trailer(Bytes image, const SignerKeys& keys, SignOptions options = {}) {
  std::string error;
  EXPECT_TRUE(modsign::AddTrailerRecord(image, keys, options, &error)) << error;
  return image;
}

// Flips bits of one byte and stores the image's real checksum again, so only the digest sees it.
Bytes Poke(Bytes image, std::size_t offset) {
  // XOR with a non-zero mask changes the byte whatever its value, and at() throws if the offset
  // lies past the end.
  image.at(offset) ^= 0x5A;
  EXPECT_TRUE(pe::UpdatePeChecksum(image));
  return image;
}

// Gives the section's position in the file, not its address in memory, so the result can index the
// image directly. The image must be one that ReadPeLayout accepts, as the layout is used without a
// test.
std::size_t SectionOffset(const Bytes& image, const std::string& name) {
  auto layout = pe::ReadPeLayout(image);
  for (const auto& s : layout->sections) {
    if (s.name == name) return s.rawOffset;
  }
  // ADD_FAILURE does not leave the function, so a value still has to be returned.
  ADD_FAILURE() << "no section " << name;
  return 0;
}

// Gives 0 when the image has no 10/721 resource. The case that subtracts 1 would then wrap to a
// huge offset, which at() in Poke refuses by throwing.
std::size_t ResourceOffset(const Bytes& image) {
  auto layout = pe::ReadPeLayout(image);
  auto r = pe::FindResource(image, *layout, ResourceName::Id(10), ResourceName::Id(721));
  return r ? r->offset : 0;
}

// The certificate directory holds a file offset where other directories hold an RVA, so no section
// lookup is needed. Offset 20 from here is inside the data of the first entry, past its 8-byte
// header.
std::size_t CertTableOffset(const Bytes& image) { return pe::ReadPeLayout(image)->certTableOffset; }

// Lets a table row change one or two options inside a single expression. Each call starts from
// default options, so nothing carries over between rows.
SignOptions With(std::function<void(SignOptions&)> change) {
  SignOptions o;
  change(o);
  return o;
}

// One row of the table. make is a function rather than a finished image, so the image is built
// when the row runs, with the fixture's keys and under the row's trace.
struct Case {
  const char* name;
  std::function<Bytes(const SignerKeys&)> make;
  int result;
  // The rows use 0 for no carrier found, 1 for a bad record, 2 for an expired one and 3 for a
  // valid one.
  DWORD verdict;  // when result is 1
  // Certificate record kinds 1, 2 and 3 give methods 0, 1 and 2, the resource record gives 3 and
  // the trailer record 4. It is also 0 where no carrier is found, so 0 means something only
  // together with the status.
  DWORD method;
  // Compared for both results: 0 where a record was read, even a bad one, and 1 where none was
  // found or the image could not be read.
  DWORD status;
  DWORD error = 0;  // library error recorded when result is 0
};

class ModuleSignatureTest : public testing::SignedFileTest {
 protected:
  // The base fixture is set up first, as it provides the keys and the files used here. The clock
  // is then fixed so that the expiry cases do not depend on the day of the run.
  void SetUp() override {
    SignedFileTest::SetUp();
    // The test program joins the shared error records as a module does when it loads.
    ErrorTrace::AcquireSharedStore();
    winsim::test::SetSystemTime(winsim::U64ToFileTime(kNow));
    ClearSignatureError();
  }
  // Undoes SetUp in reverse order. Without the clock reset the fixed time would remain for later
  // tests in the same process.
  void TearDown() override {
    winsim::test::ResetClock();
    ErrorTrace::ReleaseSharedStore();
    SignedFileTest::TearDown();
  }

  // Runs the check as the loaders do: a cleared block with a 2,048-byte buffer.
  int Check(const Bytes& image, DWORD* verdict, SignatureInfo* info) {
    *info = SignatureInfo{};
    // Refilled on each call, so text pointers kept from an earlier Check would show the new
    // record's bytes. Read them before checking another image.
    buffer_.assign(kLoaderBufferSize, 0);
    info->buffer = buffer_.data();
    info->bufferSize = kLoaderBufferSize;
    *verdict = 0xFFFF;
    // The verdict was preset to 0xFFFF, a value no case expects, so a check that returns 1 without
    // writing it fails the comparison.
    return ModuleSignature::VerifyFileSignature(Open(image), verdict, info);
  }

  // A member rather than a local of Check, because info->buffer and the text pointers in the block
  // still point into it after Check returns.
  std::vector<BYTE> buffer_;
};

// After the maker, a row lists result, verdict, method, status and, for result 0, the error. For
// example 1, 1, 3, 0 means that the check ran, the record is bad, it was a resource record and it
// was read. A bad signature is thus a verdict with result 1, while result 0 is kept for images
// that cannot be judged.
TEST_F(ModuleSignatureTest, CarriersTable) {
  using F = PeBuilder::Format;
  // The last two rows count from the builder's default header offset 0x80. The signature and file
  // header take 24 bytes, so one row keeps only 100 bytes of the optional header, and the other
  // overwrites the optional header's size field, at offset 20.
  const Case cases[] = {
      {"no carrier", [](auto&) { return Plain(); }, 1, 0, 0, 1},
      {"no carrier but an Authenticode entry", [](auto&) { return WithPkcsEntry(); }, 1, 0, 0, 1},
      {"certificate record kind 1", [](auto& k) { return Cert(Plain(), 1, k); }, 1, 3, 0, 0},
      {"certificate record kind 2", [](auto& k) { return Cert(Plain(), 2, k); }, 1, 3, 1, 0},
      {"certificate record kind 3", [](auto& k) { return Cert(Plain(), 3, k); }, 1, 3, 2, 0},
      {"certificate record in a PE32+ image", [](auto& k) { return Cert(Plain(F::kPe32Plus), 1, k); },
       1, 3, 0, 0},
      {"certificate record after an Authenticode entry",
       [](auto& k) { return Cert(WithPkcsEntry(), 2, k); }, 1, 3, 1, 0},
      {"resource record", [](auto& k) { return Resource(WithResourceSlot(), k); }, 1, 3, 3, 0},
      {"resource record in a PE32+ image",
       [](auto& k) { return Resource(WithResourceSlot(F::kPe32Plus), k); }, 1, 3, 3, 0},
      {"trailer record", [](auto& k) { return Trailer(Plain(), k); }, 1, 3, 4, 0},
      {"trailer record in a PE32+ image", [](auto& k) { return Trailer(Plain(F::kPe32Plus), k); }, 1,
       3, 4, 0},
      {"trailer record before an Authenticode entry",
       [](auto& k) { return Trailer(WithPkcsEntry(), k); }, 1, 3, 4, 0},

      // What each digest covers.
      {"certificate record: section byte changed",
       [](auto& k) { Bytes i = Cert(Plain(), 1, k); return Poke(i, SectionOffset(i, ".data") + 3); },
       1, 1, 0, 0},
      {"certificate record: Authenticode entry changed",
       [](auto& k) { Bytes i = Cert(WithPkcsEntry(), 1, k); return Poke(i, CertTableOffset(i) + 20); },
       1, 1, 0, 0},
      {"resource record: byte before the record changed",
       [](auto& k) { Bytes i = Resource(WithResourceSlot(), k); return Poke(i, ResourceOffset(i) - 1); },
       1, 1, 3, 0},
      {"resource record: byte after the record not covered",
       [](auto& k) { Bytes i = Resource(WithResourceSlot(), k); return Poke(i, ResourceOffset(i) + 130); },
       1, 3, 3, 0},
      {"trailer record: section byte changed",
       [](auto& k) { Bytes i = Trailer(Plain(), k); return Poke(i, SectionOffset(i, ".text")); }, 1, 1,
       4, 0},
      {"trailer record: certificate table after it not covered",
       [](auto& k) { Bytes i = Trailer(WithPkcsEntry(), k); return Poke(i, CertTableOffset(i) + 20); },
       1, 3, 4, 0},
      {"trailer record: native image with marker and INIT ignores bytes 128-271",
       [](auto& k) { return Poke(Trailer(NativeWithMarker(true), k), 200); }, 1, 3, 4, 0},
      {"trailer record: without INIT those bytes count",
       [](auto& k) { return Poke(Trailer(NativeWithMarker(false), k), 200); }, 1, 1, 4, 0},

      // Broken variants.
      {"certificate record: non-zero padding",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.paddingByte = 0x01; })); }, 1, 1,
       0, 0},
      {"certificate record: wrong stored checksum",
       [](auto& k) { return Cert(Plain(), 2, k, With([](auto& o) { o.wrongChecksum = true; })); }, 1, 1,
       1, 0},
      {"certificate record: corrupt digest",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.corruptDigest = true; })); }, 1, 1,
       0, 0},
      {"certificate record kind 1 signed with key 2",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.signWithKey = 2; })); }, 1, 1, 0, 0},
      {"certificate record kind 3 signed with key 1",
       [](auto& k) { return Cert(Plain(), 3, k, With([](auto& o) { o.signWithKey = 1; })); }, 1, 1, 2, 0},
      {"resource record: corrupt digest",
       [](auto& k) { return Resource(WithResourceSlot(), k, With([](auto& o) { o.corruptDigest = true; })); },
       1, 1, 3, 0},
      {"resource record: stored checksum not checked",
       [](auto& k) { return Resource(WithResourceSlot(), k, With([](auto& o) { o.wrongChecksum = true; })); },
       1, 3, 3, 0},
      {"trailer record: corrupt digest",
       [](auto& k) { return Trailer(Plain(), k, With([](auto& o) { o.corruptDigest = true; })); }, 1, 1,
       4, 0},
      {"trailer record: stored checksum not checked",
       [](auto& k) { return Trailer(Plain(), k, With([](auto& o) { o.wrongChecksum = true; })); }, 1, 3,
       4, 0},

      // Expiry.
      {"attribute 9 in the past",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.attributes.expiry = kNow - kOneDay; })); },
       1, 2, 0, 0},
      {"attribute 9 in the future",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.attributes.expiry = kNow + kOneDay; })); },
       1, 3, 0, 0},
      {"attribute 9 zero",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.attributes.expiry = 0; })); }, 1, 3,
       0, 0},

      // Order of the carriers.
      {"trailer key id 2 alone is ignored",
       [](auto& k) { return Trailer(Plain(), k, With([](auto& o) { o.trailerKeyId = 2; })); }, 1, 0, 0, 1},
      {"trailer key id 2 ignored, certificate record tried",
       [](auto& k) { return Cert(Trailer(Plain(), k, With([](auto& o) { o.trailerKeyId = 2; })), 1, k); },
       1, 3, 0, 0},
      {"trailer key id 2 ignored, resource record tried",
       [](auto& k) { return Resource(Trailer(WithResourceSlot(), k, With([](auto& o) { o.trailerKeyId = 2; })), k); },
       1, 3, 3, 0},
      {"trailer record comes first", [](auto& k) { return Cert(Trailer(Plain(), k), 1, k); }, 1, 3, 4, 0},
      {"certificate record before resource record",
       [](auto& k) { return Cert(Resource(WithResourceSlot(), k), 2, k); }, 1, 3, 1, 0},

      // Malformed records: verdict 1.
      {"attribute item shorter than 5 bytes",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.attributes.raw.push_back({0x30, {}}); })); },
       1, 1, 0, 0},
      {"text attribute without its terminator",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.attributes.raw.push_back({4, {'a', 0, 'b', 0}}); })); },
       1, 1, 0, 0},
      {"value attribute of 8 bytes in total",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.attributes.raw.push_back({8, {1, 2, 3, 4}}); })); },
       1, 1, 0, 0},
      {"unknown attribute tags are skipped",
       [](auto& k) { return Cert(Plain(), 1, k, With([](auto& o) { o.attributes.raw.push_back({0x30, {1, 2, 3}}); })); },
       1, 3, 0, 0},
      // The method is only set once the kind is known to be 1-3.
      {"record kind 4", [](auto& k) { return Cert(Plain(), 4, k); }, 1, 1, 0, 0},

      // Images the check cannot read: 0.
      {"certificate entry overruns the table",
       [](auto&) {
         // The entry takes 24 bytes but claims 40, so it runs 16 bytes past the end of the table.
         // As 24 is a multiple of 8, no padding hides this.
         Bytes entry(24, 0);
         pe::Store32(entry, 0, 40);
         pe::Store16(entry, 4, 0x0100);
         pe::Store16(entry, 6, 0xF000);
         return BaseBuilder().AddRawCertificate(entry).Build();
       },
       0, 0, 0, 1, kSignatureErrorMalformed},
      {"entries do not fill the table",
       [](auto&) {
         Bytes image = WithPkcsEntry();
         // The layout is read before the file grows, as its old offset and size are needed below.
         // The table goes from 72 to 76 bytes, and the four left over are too few for another
         // 8-byte entry header.
         auto layout = pe::ReadPeLayout(image);
         image.resize(image.size() + 4, 0);
         pe::WriteCertificateDirectory(image, *layout, layout->certTableOffset, layout->certTableSize + 4);
         return image;
       },
       0, 0, 0, 1, kSignatureErrorMalformed},
      {"257 certificate entries",
       [](auto&) {
         PeBuilder b = BaseBuilder();
         // Each entry is well formed, with 8 header and 8 data bytes, so the table is filled
         // exactly and only the number of entries can be refused.
         for (int i = 0; i < 257; ++i) b.AddCertificate(0x0200, 2, Bytes(8, 1));
         return b.Build();
       },
       0, 0, 0, 1, kSignatureErrorTooManyEntries},
      {"not a PE file", [](auto&) { return Bytes(600, 'M'); }, 0, 0, 0, 1, kSignatureErrorMalformed},
      {"cut inside the optional header",
       [](auto&) { Bytes i = Plain(); i.resize(0x80 + 24 + 100); return i; }, 0, 0, 0, 1,
       kSignatureErrorMalformed},
      {"optional header too small",
       [](auto&) { Bytes i = Plain(); pe::Store16(i, 0x80 + 20, 119); return i; }, 0, 0, 0, 1,
       kSignatureErrorMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built after the trace is set, so a failed signing step inside the maker is reported with the
    // row's name.
    Bytes image = c.make(*keys_);
    ASSERT_FALSE(image.empty());
    // Cleared after the image is built and just before the check, so an error seen below cannot
    // come from an earlier row.
    ClearSignatureError();
    DWORD verdict = 0;
    SignatureInfo info;
    EXPECT_EQ(Check(image, &verdict, &info), c.result);
    EXPECT_EQ(info.status, c.status);
    // With result 0 the verdict and method columns are only placeholders and are not compared.
    if (c.result == 1) {
      EXPECT_EQ(verdict, c.verdict);
      EXPECT_EQ(info.method, c.method);
    } else {
      EXPECT_EQ(LastSignatureError().code, c.error);
      // The same field can carry a Win32 code, so the flag is tested as well: these failures are
      // the library's own.
      EXPECT_FALSE(LastSignatureError().win32);
    }
  }
}

TEST_F(ModuleSignatureTest, InformationBlockHoldsTheRecordsAttributes) {
  SignOptions options;
  // Texts are stored as UTF-16 with a terminator behind a 4-byte item header. Nine characters give
  // 4 + 20 = 24 bytes and "Suite" gives 4 + 12 = 16. Index 1 is left out to show that a gap does
  // not move later texts.
  options.attributes.texts[0] = u"Zor Maker";
  options.attributes.texts[2] = u"Suite";
  options.attributes.value = 0x1122334455667788ull;
  options.attributes.expiry = kNow + kOneDay;
  Bytes image = Cert(WithPkcsEntry(), 1, *keys_, options);
  DWORD verdict = 0;
  SignatureInfo info;
  ASSERT_EQ(Check(image, &verdict, &info), 1);
  EXPECT_EQ(verdict, kSignatureVerdictValid);
  EXPECT_EQ(info.status, kSignatureStatusRead);
  // 12 header and kind bytes, the 128-byte signature, items of 24, 16, 12 and 12 bytes.
  EXPECT_EQ(info.recordSize, 12u + 128u + 24u + 16u + 12u + 12u);
  EXPECT_EQ(info.value, 0x1122334455667788ull);
  EXPECT_EQ(info.expiry, kNow + kOneDay);
  // A text the record lacks is a null pointer, not an empty string, so users of the block must
  // test it.
  EXPECT_EQ(info.texts[1], nullptr);
  EXPECT_EQ(info.texts[3], nullptr);
  // Indexed like info.texts. The empty middle entry only keeps the positions aligned and is never
  // compared.
  const std::u16string expected[] = {u"Zor Maker", u"", u"Suite"};
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    const BYTE* text = info.texts[i];
    ASSERT_NE(text, nullptr);
    // The texts are not copied out: each pointer must lie inside the part of the caller's buffer
    // that the record fills.
    EXPECT_GE(text, buffer_.data());
    EXPECT_LT(text, buffer_.data() + info.recordSize);
    std::u16string read;
    for (std::size_t at = 0;; at += 2) {
      // The character is put together from two bytes, low byte first, so the loop depends on
      // neither the alignment of the text nor the byte order of the host.
      char16_t c = static_cast<char16_t>(text[at] | (text[at + 1] << 8));
      // The terminator is the loop's only end. The table above shows that a text without one is
      // given verdict 1.
      if (c == 0) break;
      read.push_back(c);
    }
    EXPECT_EQ(read, expected[i]);
  }
  // The buffer holds the record as it lies in the file, after the 72-byte Authenticode entry.
  std::size_t record = CertTableOffset(image) + 72;
  EXPECT_TRUE(std::equal(buffer_.begin(), buffer_.begin() + info.recordSize,
                         image.begin() + static_cast<std::ptrdiff_t>(record)));
}

TEST_F(ModuleSignatureTest, BufferSmallerThanTheRecordGivesTheSizeNeeded) {
  Bytes image = Cert(Plain(), 1, *keys_);
  // A record without attributes takes 12 + 128 = 140 bytes, so 100 is too few. The check must then
  // report the size and leave the verdict untouched.
  std::vector<BYTE> small(100);
  SignatureInfo info{};
  info.buffer = small.data();
  info.bufferSize = static_cast<DWORD>(small.size());
  DWORD verdict = 0xFFFF;
  EXPECT_EQ(ModuleSignature::VerifyFileSignature(Open(image), &verdict, &info), 0);
  EXPECT_EQ(info.status, kSignatureStatusSmall);
  EXPECT_EQ(info.recordSize, 140u);
  EXPECT_EQ(verdict, 0xFFFFu);
  EXPECT_EQ(LastSignatureError().code, kSignatureErrorEntryTooLarge);

  // A buffer of exactly the record's size is enough.
  small.resize(140);
  // resize may have moved the vector's storage, so the pointer has to be taken again.
  info.buffer = small.data();
  info.bufferSize = 140;
  EXPECT_EQ(ModuleSignature::VerifyFileSignature(Open(image), &verdict, &info), 1);
  EXPECT_EQ(verdict, kSignatureVerdictValid);
}

TEST_F(ModuleSignatureTest, BlockWithoutBufferGivesStatus3) {
  Bytes image = Cert(Plain(), 1, *keys_);
  SignatureInfo info{};
  // A usable size is given so that the null buffer pointer is the only thing wrong with the block.
  info.bufferSize = 2048;
  DWORD verdict = 0xFFFF;
  EXPECT_EQ(ModuleSignature::VerifyFileSignature(Open(image), &verdict, &info), 0);
  EXPECT_EQ(info.status, kSignatureStatusNoBuffer);
  EXPECT_EQ(verdict, 0xFFFFu);
}

TEST_F(ModuleSignatureTest, WithoutBlockAnInternalBufferIsUsed) {
  DWORD verdict = 0;
  EXPECT_EQ(ModuleSignature::VerifyFileSignature(Open(Cert(Plain(), 2, *keys_)), &verdict, nullptr), 1);
  EXPECT_EQ(verdict, kSignatureVerdictValid);
  // Larger than the loaders' 2,048 bytes but within 8 KiB.
  SignOptions options;
  // The record becomes 12 + 128 + 4 + 3,000 = 3,144 bytes, too long for the loaders' buffer. The
  // same image therefore passes without a block and fails through Check.
  options.attributes.raw.push_back({0x40, Bytes(3000, 0x61)});
  Bytes big = Cert(Plain(), 2, *keys_, options);
  EXPECT_EQ(ModuleSignature::VerifyFileSignature(Open(big), &verdict, nullptr), 1);
  EXPECT_EQ(verdict, kSignatureVerdictValid);
  DWORD loaderVerdict = 0;
  SignatureInfo info;
  EXPECT_EQ(Check(big, &loaderVerdict, &info), 0);
  EXPECT_EQ(info.status, kSignatureStatusSmall);
}

// Each image is checked twice, with and without a verdict pointer, and the ReadFile counts are
// compared. The first image has a corrupt digest, yet the second call still returns 1 and fills
// the block, since a caller that wants no verdict gets no digest pass.
TEST_F(ModuleSignatureTest, WithoutVerdictOnlyTheBlockIsFilled) {
  struct {
    const char* name;
    Bytes image;
    DWORD method;
  } cases[] = {
      {"certificate record", Cert(Large(), 3, *keys_, With([](auto& o) { o.corruptDigest = true; })), 2},
      {"resource record", Resource(Large(), *keys_), 3},
      {"trailer record", Trailer(Large(), *keys_), 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureInfo info{};
    DWORD verdict = 0;
    winsim::test::ResetCallCounts();
    EXPECT_EQ(Check(c.image, &verdict, &info), 1);
    std::size_t readsWithDigest = winsim::test::CallCount("ReadFile");

    buffer_.assign(kLoaderBufferSize, 0);
    info = SignatureInfo{};
    info.buffer = buffer_.data();
    info.bufferSize = kLoaderBufferSize;
    HANDLE file = Open(c.image);
    // The counters are cleared after the file is opened, so the count below holds only the check's
    // own reads.
    winsim::test::ResetCallCounts();
    EXPECT_EQ(ModuleSignature::VerifyFileSignature(file, nullptr, &info), 1);
    EXPECT_EQ(info.status, kSignatureStatusRead);
    EXPECT_EQ(info.method, c.method);
    // Header reads only; the digest pass reads the whole file in 32 KiB blocks.
    EXPECT_LE(winsim::test::CallCount("ReadFile"), 4u);
    // The sections alone hold 140,000 bytes, which takes five blocks of 32,768, so a margin of
    // four reads leaves some room.
    EXPECT_GE(readsWithDigest, winsim::test::CallCount("ReadFile") + 4);
  }
}

TEST_F(ModuleSignatureTest, FileFailuresEndTheCheckWithTheWin32Error) {
  Bytes image = Cert(Plain(), 1, *keys_);
  const char* calls[] = {"GetFileSizeEx", "ReadFile", "SetFilePointerEx"};
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    // Opened before the fault is injected, so the fault meets the check and not the opening of the
    // file.
    HANDLE file = Open(image);
    ClearSignatureError();
    winsim::test::InjectFault(call, ERROR_READ_FAULT);
    DWORD verdict = 0xFFFF;
    SignatureInfo info{};
    buffer_.assign(kLoaderBufferSize, 0);
    info.buffer = buffer_.data();
    info.bufferSize = kLoaderBufferSize;
    EXPECT_EQ(ModuleSignature::VerifyFileSignature(file, &verdict, &info), 0);
    // The block stays in its working state, which tells a check broken off by a file error from
    // one that reached a finding.
    EXPECT_EQ(info.status, kSignatureStatusWorking);
    EXPECT_TRUE(LastSignatureError().win32);
    EXPECT_EQ(LastSignatureError().code, static_cast<DWORD>(ERROR_READ_FAULT));
    // The tests above are EXPECT, so this line runs even when one fails, and the next round can
    // open its file.
    winsim::test::ClearFaults();
  }
}

TEST_F(ModuleSignatureTest, LargeImagesAreDigestedAcrossManyBlocks) {
  Bytes base = Large();
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one list.
  for (auto sign : {+[](Bytes i, const SignerKeys& k) { return Cert(i, 1, k); },
                    +[](Bytes i, const SignerKeys& k) { return Resource(i, k); },
                    +[](Bytes i, const SignerKeys& k) { return Trailer(i, k); }}) {
    Bytes image = sign(base, *keys_);
    DWORD verdict = 0;
    SignatureInfo info;
    EXPECT_EQ(Check(image, &verdict, &info), 1);
    EXPECT_EQ(verdict, kSignatureVerdictValid) << "method " << info.method;
    // Byte 70,001 of the section lies beyond the first two 32 KiB blocks (65,536 bytes), so a
    // digest that stopped early would miss the change. The check still returns 1, and only the
    // verdict turns bad.
    EXPECT_EQ(Check(Poke(image, SectionOffset(image, ".text") + 70001), &verdict, &info), 1);
    EXPECT_EQ(verdict, kSignatureVerdictBad) << "method " << info.method;
  }
}

}  // namespace
}  // namespace pellan3
