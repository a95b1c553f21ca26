// File facts through the base library: versions of PE fixtures, signature status words and signer
// texts as the stand-in reports them, the digest record's checks, regular expressions and the
// identifier pair, and the answers without a base library.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/FileFacts.h"
#include "core/base_library_support.h"
#include "pebuilder/PeBuilder.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"
#include "winsim/versionres.h"

namespace pellan3::testing {
namespace {

using pe::Bytes;
using pe::ResourceName;

constexpr char16_t kFixture[] = u"C:\\facts\\app.exe";
constexpr char16_t kMissing[] = u"C:\\facts\\missing.exe";

// Writes the high four bits of each byte first, in lower case like the digest constants below:
// 0x9A becomes "9a".
std::string HexOf(const BYTE* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

class FileFactsTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    BindInDeepscan();
  }

  // A small PE image at kFixture, with a version resource when `version` is given.
  void WritePe(const std::optional<winsim::VersionFacts>& version) const {
    pe::PeBuilder builder;
    builder.AddSection(".text", Bytes(32, 0xC3));
    // Type 16 is RT_VERSION and name 1 is VS_VERSION_INFO, the place where Windows looks for a
    // file's version; 0x0409 is US English.
    if (version) builder.AddResource(ResourceName::Id(16), ResourceName::Id(1), 0x0409, winsim::BuildVersionResource(*version));
    const Bytes image = builder.Build();
    // The host path is the simulated machine's view of kFixture. The string is built from a range,
    // so zero bytes inside the image are kept.
    WriteHostFile("drive_c/facts/app.exe", std::string(image.begin(), image.end()));
  }
  void WriteText(const std::string& text) const { WriteHostFile("drive_c/facts/app.exe", text); }

  static void SetStatus(DWORD word) { Control<StandinSetStatusWordFn>("StandinSetStatusWord")(kSignatureStatusAll, word); }
  // Signer `index` with distinct texts and times.
  static void DescribeSigner(DWORD index) {
    // Texts 0, 3, 4 and 7 come back as text0, publisher, text4 and text7 of the record. All values
    // differ, so a mix-up between two fields would show.
    auto text = Control<StandinSetSignerTextFn>("StandinSetSignerText");
    auto time = Control<StandinSetSignerTimeFn>("StandinSetSignerTime");
    text(index, 0, u"Zor Labs Root");
    text(index, 3, u"Zor Labs Ltd");
    text(index, 4, u"Zor Issuing CA");
    text(index, 7, u"0A1B2C");
    time(index, 0, 0x01D0000000000010ull);
    time(index, 1, 0x01D0000000000011ull);
    time(index, 2, 0x01D0000000000012ull);
    Control<StandinSetSignerStateFn>("StandinSetSignerState")(index, 0x55);
  }
  // Counts the library objects still alive. Tests expect 0 at their end, on failure paths too,
  // because each object obtained must have been released.
  static long LiveObjects() { return Control<StandinLiveObjectsFn>("StandinLiveObjects")(); }
};

ULONGLONG TimeOf(const FILETIME& time) {
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High
  // 0x01D00000 and low 0x10 join to 0x01D0000000000010.
  return static_cast<ULONGLONG>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// Compares every byte, padding included, so it holds only for a record that was cleared as a whole
// block. The reference is filled with memset for the same reason.
bool IsZero(const FileSignerRecord& record) {
  FileSignerRecord zero;
  std::memset(&zero, 0, sizeof(zero));
  return std::memcmp(&record, &zero, sizeof(zero)) == 0;
}

// ---- versions ----

struct VersionCase {
  const char* name;
  bool pe;                     // a PE image (else a text file)
  bool hasVersion;             // with a version resource
  DWORD ms, ls;                // its file version
  std::size_t bufferSize;      // characters handed to FormatFileVersionW
  bool ok;
  std::u16string text;
};

TEST_F(FileFactsTest, VersionsOfPeFixtures) {
  const VersionCase cases[] = {
      {"plain", true, true, 0x00010002, 0x00030004, 64, true, u"1.2.3.4"},
      {"full 16-bit parts", true, true, 0xFFFF0000, 0x4A61FFFF, 64, true, u"65535.0.19041.65535"},
      {"truncated to the buffer", true, true, 0x000A0000, 0x4A610001, 5, true, u"10.0"},
      {"no version resource", true, false, 0, 0, 64, false, u""},
      {"not a PE file", false, false, 0, 0, 64, false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pe) {
      std::optional<winsim::VersionFacts> facts;
      if (c.hasVersion) {
        facts.emplace();
        facts->fileVersionMS = c.ms;
        facts->fileVersionLS = c.ls;
        facts->productVersionMS = 0x00630063;  // never taken for the file version
      }
      WritePe(facts);
    } else {
      WriteText("just text, no image");
    }
    // Filled with a visible character, so that the failing cases can show that the whole buffer
    // was zeroed and not just its first unit.
    std::vector<char16_t> buffer(c.bufferSize, u'x');
    EXPECT_EQ(FormatFileVersionW(kFixture, buffer.data(), buffer.size()), c.ok);
    EXPECT_EQ(std::u16string(buffer.data()), c.text);
    if (!c.ok) {
      for (char16_t unit : buffer) EXPECT_EQ(unit, 0);
    }
    DWORD ms = 1, ls = 1;
    EXPECT_EQ(GetFileVersion(kFixture, &ms, &ls), c.ok);
    if (c.ok) {
      EXPECT_EQ(ms, c.ms);
      EXPECT_EQ(ls, c.ls);
    }
  }
  EXPECT_EQ(LiveObjects(), 0);
}

TEST_F(FileFactsTest, VersionFailuresAnswerFalse) {
  WritePe(std::nullopt);
  // The value 7 marks outputs that were not written.
  DWORD ms = 7, ls = 7;
  EXPECT_FALSE(GetFileVersion(nullptr, &ms, &ls));
  EXPECT_EQ(ms, 7u);
  EXPECT_FALSE(GetFixedFileVersion(kMissing, &ms, &ls));
  EXPECT_EQ(ms, 7u);  // nothing was read
  EXPECT_FALSE(GetFixedFileVersion(kFixture, nullptr, &ls));
  char16_t buffer[8] = {u'x', u'x'};
  // A failed format still leaves an empty string in the caller's buffer.
  EXPECT_FALSE(FormatFileVersionW(kMissing, buffer, 8));
  EXPECT_EQ(buffer[0], 0);
  EXPECT_FALSE(FormatFileVersionW(kFixture, nullptr, 8));
}

// ---- signature status and signer ----

struct StatusCase {
  const char* name;
  DWORD status;
  // Becomes 1 when one of the three nibbles at bits 8 to 19 is 3. In 0x24400 they are 4, 4 and 2,
  // so it stays 0.
  DWORD problem;
  // The kind is the lowest nibble, or the second one when the lowest is 0, and the signer is read
  // for kinds 2 and 3. Thus 0x21 has kind 1 and is not read, while 0x12 has kind 2 and is. As
  // signed four-bit values 0xE is -2 and 0xD is -3, so neither counts.
  bool signerRead;
};

TEST_F(FileFactsTest, StatusWordsDecideProblemAndSigner) {
  WritePe(std::nullopt);
  // The signer is there in every case, so a record without texts means that the signer was not
  // read, not that none was found.
  DescribeSigner(0);
  const StatusCase cases[] = {
      {"unsigned", 0x00000, 0, false},
      {"problem nibble 12-15, no kind", 0x03000, 1, false},
      {"problem nibble 8-11", 0x00300, 1, false},
      {"problem nibble 16-19", 0x30000, 1, false},
      {"nibble 20-23 is not looked at", 0x300000, 0, false},
      {"other problem values", 0x24400, 0, false},
      {"kind 2", 0x00002, 0, true},
      {"kind 3 with a problem", 0x03003, 1, true},
      {"kind from the second nibble", 0x00030, 0, true},
      {"low nibble wins over the second", 0x00021, 0, false},
      {"low kind 2, second nibble ignored", 0x00012, 0, true},
      {"kind 1", 0x00001, 0, false},
      {"negative kind -2", 0x0000E, 0, false},
      {"negative second nibble", 0x000D0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatus(c.status);
    FileSignerRecord record;
    // Filled with a pattern so that a field the call forgets to clear cannot pass for zero.
    std::memset(&record, 0xAB, sizeof(record));
    ASSERT_TRUE(GetFileSignerDetails(kFixture, &record));
    EXPECT_EQ(record.problem, c.problem);
    if (c.signerRead) {
      EXPECT_EQ(std::u16string(record.text0), u"Zor Labs Root");
      EXPECT_EQ(std::u16string(record.publisher), u"Zor Labs Ltd");
      EXPECT_EQ(std::u16string(record.text4), u"Zor Issuing CA");
      EXPECT_EQ(std::u16string(record.text7), u"0A1B2C");
      EXPECT_EQ(TimeOf(record.time0), 0x01D0000000000010ull);
      EXPECT_EQ(TimeOf(record.time1), 0x01D0000000000011ull);
      EXPECT_EQ(TimeOf(record.time2), 0x01D0000000000012ull);
    } else {
      // Already checked above; set to 0 so that the comparison covers the rest of the record.
      record.problem = 0;
      EXPECT_TRUE(IsZero(record));
    }
  }
  EXPECT_EQ(LiveObjects(), 0);
}

TEST_F(FileFactsTest, UnsignedFileGivesAnAllZeroRecord) {
  WritePe(std::nullopt);  // the stand-in's own word for this kind is 0
  FileSignerRecord record;
  std::memset(&record, 0x5A, sizeof(record));
  EXPECT_TRUE(GetFileSignerDetails(kFixture, &record));
  EXPECT_TRUE(IsZero(record));
  // With no kind in the status word the library is not even asked for a signer.
  EXPECT_EQ(Calls("FileSigner"), 0);
  // The record is optional: without one the call still answers true.
  EXPECT_TRUE(GetFileSignerDetails(kFixture, nullptr));
}

TEST_F(FileFactsTest, SignerDetailsFailures) {
  WritePe(std::nullopt);
  // Nibble 3 at bits 12 to 15 sets the problem flag and the low nibble 2 asks for the signer, so
  // both parts of the call are exercised.
  SetStatus(0x3002);
  FileSignerRecord record;

  EXPECT_FALSE(GetFileSignerDetails(kMissing, &record));
  // The record was not initialised here, so the call must clear it even when it fails.
  EXPECT_TRUE(IsZero(record));

  // A status read that raises counts as not read.
  auto fault = Control<StandinSetSignatureFaultFn>("StandinSetSignatureFault");
  fault(kSignatureFaultStatus);
  EXPECT_FALSE(GetFileSignerDetails(kFixture, &record));
  // A signer read that raises only leaves the signer out.
  DescribeSigner(0);
  fault(kSignatureFaultSigner);
  std::memset(&record, 0x11, sizeof(record));
  // The status was read before the signer read raised, so the call still succeeds and keeps the
  // problem flag.
  EXPECT_TRUE(GetFileSignerDetails(kFixture, &record));
  EXPECT_EQ(record.problem, 1u);
  EXPECT_EQ(record.publisher[0], 0);
  fault(0);
  // No signer at index 0: true without texts.
  Control<StandinResetFn>("StandinReset")();
  // The reset dropped the signer described above as well as the status, so the word is set again,
  // this time without a problem nibble.
  SetStatus(0x0002);
  EXPECT_TRUE(GetFileSignerDetails(kFixture, &record));
  EXPECT_TRUE(IsZero(record));
  EXPECT_EQ(Calls("FileSigner"), 1);

  // With the file information object itself unavailable there is no status to read, and the call
  // fails.
  Control<StandinSetObjectFailureFn>("StandinSetObjectFailure")(&IID_BaseFileInfo, E_OUTOFMEMORY);
  EXPECT_FALSE(GetFileSignerDetails(kFixture, &record));
  EXPECT_EQ(LiveObjects(), 0);
}

TEST_F(FileFactsTest, SignerNameByIndex) {
  WritePe(std::nullopt);
  // Only index 1 is described, so index 0 further down stands for a signer that does not exist.
  DescribeSigner(1);
  char16_t name[kSignerNameChars];
  DWORD state = 0;
  EXPECT_TRUE(GetFileSignerName(kFixture, name, nullptr, 0, 1, &state));
  EXPECT_EQ(std::u16string(name), u"Zor Labs Ltd");
  EXPECT_EQ(state, 0x55u);
  // The fourth argument makes no difference to the result here, and the state pointer may be null.
  EXPECT_TRUE(GetFileSignerName(kFixture, name, nullptr, 1, 1, nullptr));

  // A publisher longer than the signer's text buffer is cut to 127 characters.
  const std::u16string longName(300, u'q');
  Control<StandinSetSignerTextFn>("StandinSetSignerText")(1, 3, longName.c_str());
  EXPECT_TRUE(GetFileSignerName(kFixture, name, nullptr, 0, 1, nullptr));
  EXPECT_EQ(std::u16string(name), longName.substr(0, kSignerTextChars - 1));

  // A signer without the text: the answer is the text read's, the buffer empty.
  Control<StandinSetSignerTextFn>("StandinSetSignerText")(1, 3, nullptr);
  name[0] = u'x';
  EXPECT_FALSE(GetFileSignerName(kFixture, name, nullptr, 0, 1, &state));
  EXPECT_EQ(name[0], 0);

  name[0] = u'x';
  // Unlike the signer without a text just above, a signer that does not exist leaves the caller's
  // buffer as it was.
  EXPECT_FALSE(GetFileSignerName(kFixture, name, nullptr, 0, 0, &state));  // no signer 0
  EXPECT_EQ(name[0], u'x');
  EXPECT_FALSE(GetFileSignerName(kMissing, name, nullptr, 0, 1, &state));
  EXPECT_FALSE(GetFileSignerName(kFixture, nullptr, nullptr, 0, 1, &state));
  Control<StandinSetSignatureFaultFn>("StandinSetSignatureFault")(kSignatureFaultSigner);
  EXPECT_FALSE(GetFileSignerName(kFixture, name, nullptr, 0, 1, &state));
  EXPECT_EQ(LiveObjects(), 0);
}

TEST_F(FileFactsTest, FileInfoTextKeepsUpTo199Characters) {
  WritePe(std::nullopt);
  DescribeSigner(1);
  const std::u16string longName(300, u'q');
  Control<StandinSetSignerTextFn>("StandinSetSignerText")(1, 3, longName.c_str());
  // No buffer size is passed, and up to 199 characters and a terminator are written, so the caller
  // must provide kSignerNameChars units.
  char16_t text[kSignerNameChars];
  DWORD status = 0;
  EXPECT_TRUE(GetFileInfoText(kFixture, text, 0, 1, &status));
  // The same 300-character publisher is cut at 127 characters by GetFileSignerName, but at 199
  // here.
  EXPECT_EQ(std::u16string(text), longName.substr(0, kSignerNameChars - 1));
  EXPECT_EQ(status, 0x55u);

  Control<StandinSetSignerTextFn>("StandinSetSignerText")(1, 3, u"Zor Labs Ltd");
  EXPECT_TRUE(GetFileInfoText(kFixture, text, 1, 1, nullptr));
  EXPECT_EQ(std::u16string(text), u"Zor Labs Ltd");
  // As with GetFileSignerName, a missing signer leaves the buffer untouched.
  text[0] = u'x';
  EXPECT_FALSE(GetFileInfoText(kFixture, text, 0, 0, &status));  // no signer 0
  EXPECT_EQ(text[0], u'x');
  EXPECT_FALSE(GetFileInfoText(nullptr, text, 0, 1, &status));
  EXPECT_FALSE(GetFileInfoText(kFixture, nullptr, 0, 1, &status));
  EXPECT_FALSE(GetFileInfoText(kMissing, text, 0, 1, &status));
  EXPECT_EQ(LiveObjects(), 0);
}

// ---- digests ----

constexpr char kAbcMd5[] = "900150983cd24fb0d6963f7d28e17f72";
// Standard digests of the three bytes "abc": the MD5 above and the SHA-1 here.
constexpr char kAbcSha1[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

TEST_F(FileFactsTest, Md5OfFilesAndBuffers) {
  WriteText("abc");
  BYTE md5[16] = {};
  EXPECT_TRUE(HashFileMd5(kFixture, md5));
  EXPECT_EQ(HexOf(md5, 16), kAbcMd5);
  EXPECT_FALSE(HashFileMd5(kMissing, md5));

  // Cleared so that the comparison below cannot pass on the digest left by the file call.
  std::memset(md5, 0, sizeof(md5));
  EXPECT_TRUE(HashBufferMd5("abc", 3, md5));
  EXPECT_EQ(HexOf(md5, 16), kAbcMd5);
  EXPECT_FALSE(HashBufferMd5(nullptr, 3, md5));
  EXPECT_FALSE(HashBufferMd5("abc", 0, md5));
  EXPECT_FALSE(HashBufferMd5("abc", 3, nullptr));

  IBaseHash* hash = nullptr;
  ASSERT_TRUE(CreateHashObject(&hash));
  ASSERT_NE(hash, nullptr);
  // The caller owns the object it receives and has to release it, or the count of live objects at
  // the end would not be 0.
  hash->Release();
  EXPECT_FALSE(CreateHashObject(nullptr));
  EXPECT_EQ(LiveObjects(), 0);
}

struct RecordCase {
  const char* name;
  // A count of 0 keeps the layout that the library builds itself; other values describe a record
  // made for the test.
  DWORD count;
  WORD offset1, length1, offset2, length2;
  bool accepted;
};

TEST_F(FileFactsTest, DigestRecordChecks) {
  WriteText("abc");
  auto layout = Control<StandinSetDigestRecordEntriesFn>("StandinSetDigestRecordEntries");
  // An accepted record has at least two entries, the first with 16 bytes or more for the MD5 and
  // the second with 20 or more for the SHA-1. Offsets are limited as well: 50 plus 16 and 46 plus
  // 20 both end at 66, and both are refused.
  const RecordCase cases[] = {
      {"the library's own layout", 0, 0, 0, 0, 0, true},
      {"a third entry is fine", 3, 16, 16, 32, 20, true},
      {"longer entries are fine", 2, 16, 17, 32, 21, true},
      {"second entry only 16 bytes", 2, 16, 16, 32, 16, false},
      {"first entry only 15 bytes", 2, 16, 15, 32, 20, false},
      {"one entry", 1, 16, 16, 32, 20, false},
      {"first offset 50", 2, 50, 16, 32, 20, false},
      {"second offset 46", 2, 16, 16, 46, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layout(c.count, c.offset1, c.length1, c.offset2, c.length2);
    BYTE md5[16] = {};
    BYTE sha1[20] = {};
    EXPECT_EQ(HashFileMd5Sha1(kFixture, md5, sha1), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(HexOf(md5, 16), kAbcMd5);
      EXPECT_EQ(HexOf(sha1, 20), kAbcSha1);
    } else {
      // A refused record must not leave a partial digest behind; the buffer keeps the zeros it
      // started with.
      EXPECT_EQ(HexOf(md5, 16), std::string(32, '0'));
    }
  }
  // Back to the library's own layout, so the failures below come from the missing file and the
  // null object.
  layout(0, 0, 0, 0, 0);
  BYTE md5[16], sha1[20];
  EXPECT_FALSE(HashFileMd5Sha1(kMissing, md5, sha1));
  EXPECT_FALSE(HashReadMd5Sha1Record(nullptr, kFixture, md5, sha1));
  EXPECT_EQ(LiveObjects(), 0);
}

// ---- regular expressions and identifiers ----

struct RegexCase {
  const char16_t* subject;
  const char16_t* pattern;
  bool caseless;
  bool matches;
};

TEST_F(FileFactsTest, RegexMatches) {
  // Patterns match anywhere in the subject unless anchored, and the anchors work per line: ^World
  // fails because World is not at the start of a line, while ^second$ matches the second line.
  const RegexCase cases[] = {
      {u"Hello World", u"world", false, false},
      {u"Hello World", u"world", true, true},
      {u"Hello World", u"^World", false, false},
      {u"first\nsecond", u"^second$", false, true},  // multiline
      {u"Grüße aus Zürich", u"Zür", false, true},     // UTF-8 both sides
      {u"", u"^$", false, true},
      {u"abc", u"(", false, false},                   // does not compile
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.subject) + " ~ " + winsim::Utf16ToUtf8(c.pattern));
    EXPECT_EQ(BaseRegexMatch(c.subject, c.pattern, c.caseless), c.matches);
  }
  // A null subject does not reach the matcher, as the count below shows: seven cases less the one
  // that does not compile make 6.
  EXPECT_FALSE(BaseRegexMatch(nullptr, u"a", false));
  EXPECT_EQ(Calls("RegexMatch"), 6);  // the pattern that did not compile is not matched
  EXPECT_EQ(LiveObjects(), 0);
}

TEST_F(FileFactsTest, IdentifierPair) {
  winsim::test::SetMachineSetting("zorbase", "idA", "machine-one");
  winsim::test::SetMachineSetting("zorbase", "idB", "install-two");
  char16_t a[64] = {};
  char16_t b[kSignerTextChars] = {};
  // The return value speaks for the first identifier and this flag for the second; 7 shows whether
  // the flag was written.
  DWORD filled = 7;
  EXPECT_EQ(QueryBaseLibraryObjectPair(a, 64, b, &filled), 1);
  EXPECT_EQ(std::u16string(a), u"machine-one");
  EXPECT_EQ(std::u16string(b), u"install-two");
  EXPECT_EQ(filled, 1u);

  // A too small buffer A answers 0; without buffer B the flag is untouched.
  filled = 7;
  // "machine-one" needs 12 units with its terminator, so a buffer of 4 is refused.
  EXPECT_EQ(QueryBaseLibraryObjectPair(a, 4, nullptr, &filled), 0);
  EXPECT_EQ(filled, 7u);

  Control<StandinSetObjectFailureFn>("StandinSetObjectFailure")(&IID_BaseIdentifierB, E_FAIL);
  // The second identifier failing does not fail the call: the answer stays 1 and the flag drops to
  // 0.
  EXPECT_EQ(QueryBaseLibraryObjectPair(a, 64, b, &filled), 1);
  EXPECT_EQ(filled, 0u);
}

// ---- without a base library ----

class FileFactsUnboundTest : public BaseLibraryTest {};

TEST_F(FileFactsUnboundTest, EveryAdapterAnswersFalse) {
  // The file exists, so the answers below are false for want of a base library and not for want of
  // a file.
  WriteHostFile("drive_c/facts/app.exe", "abc");
  FileSignerRecord record;
  EXPECT_FALSE(GetFileSignerDetails(kFixture, &record));
  char16_t text[kSignerNameChars] = {};
  EXPECT_FALSE(GetFileSignerName(kFixture, text, nullptr, 1, 0, nullptr));
  DWORD ms = 0, ls = 0;
  EXPECT_FALSE(GetFileVersion(kFixture, &ms, &ls));
  EXPECT_FALSE(FormatFileVersionW(kFixture, text, kSignerNameChars));
  IBaseHash* hash = nullptr;
  EXPECT_FALSE(CreateHashObject(&hash));
  // The output stays null, so a caller has nothing to release after a failure.
  EXPECT_EQ(hash, nullptr);
  BYTE md5[16], sha1[20];
  EXPECT_FALSE(HashFileMd5(kFixture, md5));
  EXPECT_FALSE(HashBufferMd5("abc", 3, md5));
  EXPECT_FALSE(HashFileMd5Sha1(kFixture, md5, sha1));
  EXPECT_FALSE(BaseRegexMatch(u"abc", u"b", false));
  DWORD filled = 7;
  EXPECT_EQ(QueryBaseLibraryObjectPair(text, kSignerNameChars, text, &filled), 0);
  // With a second buffer given the flag is written even though the call answers 0, in contrast to
  // the call without that buffer in the test above.
  EXPECT_EQ(filled, 0u);
}

}  // namespace
}  // namespace pellan3::testing
