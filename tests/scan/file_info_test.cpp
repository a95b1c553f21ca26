// The file information object: tagged-text extraction and digest decoding, the digests by kind
// with the size-query protocol, the field-by-field and whole-record views, the level snapshot,
// and the texts a record owns (freed on replacement and destruction; the sanitizer build's leak
// check proves the frees).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "pellan3/ComPtr.h"
#include "scan/FileInfo.h"
#include "support/machine_fixture.h"
#include "winsim/testctl.h"

namespace pellan3 {
namespace {

// The digits are lower case here and upper case in kSha256Hex, so the two texts together check
// that the decoder takes either case. The pairs spell the bytes that Sha1Bytes() returns, so a
// change to one needs the same change to the other.
constexpr char16_t kSha1Hex[] = u"00112233445566778899aabbccddeeff01234567";
constexpr char16_t kSha256Hex[] =
    u"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

std::array<BYTE, kSha1Size> Sha1Bytes() {
  return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
          0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x23, 0x45, 0x67};
}
// Byte i has the value i, matching the digit pairs 00 to 1F of kSha256Hex. A shifted byte or
// swapped nibbles therefore show up in a comparison.
std::array<BYTE, kSha256Size> Sha256Bytes() {
  std::array<BYTE, kSha256Size> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i);
  return bytes;
}

// Puts the value between an opening and a closing tag of the same spelling, with nothing escaped
// or added, so two results can be joined with + into one text that holds both digests.
std::u16string Tagged(std::u16string_view tag, std::u16string_view value) {
  return u"<" + std::u16string(tag) + u">" + std::u16string(value) + u"</" + std::u16string(tag) +
         u">";
}

// The standard identifier of IClassFactory, an interface the information object does not answer
// for. It leads QueryInterface to its E_NOINTERFACE path.
constexpr IID kOtherIid = winsim::MakeGuid("{00000001-0000-0000-C000-000000000046}");

// The smart pointer takes over the reference that Create() hands out and adds none.
// InterfacesShareOneObject relies on this when it counts one reference per smart pointer.
ComPtr<IFileInfo> NewInfo() { return ComPtr<IFileInfo>(CFileInfoImp::Create()); }

// The result holds its own reference on the same object as `info`. EXPECT is used because gtest's
// ASSERT macros need a function returning void, so a failed query is reported here and the caller
// still goes on with what came back.
ComPtr<IDeepFileInfo> DeepOf(IFileInfo* info) {
  ComPtr<IDeepFileInfo> deep;
  EXPECT_EQ(info->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid()), S_OK);
  return deep;
}

// ---- tagged texts ----

struct TaggedCase {
  const char* name;
  std::u16string_view text;
  std::u16string_view tag;
  bool found;
  std::u16string_view value;  // when found
};

// The closing tag is looked for after the opening one: in the row with "1" and "2" the value ends
// at the first closing tag behind the opening, giving "1", while a closing tag standing before the
// opening one does not count.
TEST(ExtractTaggedValue, TableOfTexts) {
  const TaggedCase cases[] = {
      {"plain", u"<sha1>abc</sha1>", u"sha1", true, u"abc"},
      {"upper-case tags", u"<SHA1>abc</Sha1>", u"sha1", true, u"abc"},
      {"among others", u"<md5>x</md5><sha1>12</sha1><sha256>34</sha256>", u"sha256", true, u"34"},
      {"sha1 not inside sha256's name", u"<sha256>34</sha256>", u"sha1", false, u""},
      {"empty value", u"<sha1></sha1>", u"sha1", true, u""},
      {"closing tag missing", u"<sha1>abc", u"sha1", false, u""},
      {"closing only before opening", u"</sha1><sha1>abc", u"sha1", false, u""},
      {"opening tag missing", u"abc</sha1>", u"sha1", false, u""},
      {"first closing after opening", u"<a>1</a>2</a>", u"a", true, u"1"},
      {"empty text", u"", u"sha1", false, u""},
  };
  for (const TaggedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker text separates two outcomes that would look alike with an empty string: an
    // element found with an empty value must overwrite it, and a failed search must leave it as it
    // was.
    std::u16string out = u"unchanged";
    EXPECT_EQ(ExtractTaggedValue(c.text, c.tag, out), c.found);
    EXPECT_EQ(out, c.found ? std::u16string(c.value) : std::u16string(u"unchanged"));
  }
}

struct HexCase {
  const char* name;
  std::u16string hex;
  // The field size in bytes, so the text must have exactly twice as many digits: 20 bytes take 40
  // digits and 32 bytes take 64.
  std::size_t size;
  bool decoded;
};

// The row with 66 digits for 33 bytes meets the two-digits-per-byte rule, so it is refused for its
// size alone, which is above the 32 bytes of a SHA-256.
TEST(DecodeHexDigest, TakesExactlyTwoDigitsPerByte) {
  const std::u16string sha1(kSha1Hex);
  const HexCase cases[] = {
      {"sha-1, 40 digits", sha1, kSha1Size, true},
      {"sha-256, 64 digits", kSha256Hex, kSha256Size, true},
      {"one digit short", sha1.substr(0, 39), kSha1Size, false},
      {"one pair short", sha1.substr(0, 38), kSha1Size, false},
      {"one pair long", sha1 + u"00", kSha1Size, false},
      {"sha-256 text for sha-1", kSha256Hex, kSha1Size, false},
      {"non-hex last digit", sha1.substr(0, 39) + u"g", kSha1Size, false},
      {"non-hex first digit", u"x" + sha1.substr(1), kSha1Size, false},
      {"field larger than any digest", std::u16string(66, u'0'), 33, false},
      {"empty", u"", kSha1Size, false},
  };
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Forty bytes leave room behind the largest field in the table, 33 bytes, so the check of
    // out[c.size] below stays inside the array.
    std::array<BYTE, 40> out{};
    out.fill(0xEE);
    EXPECT_EQ(DecodeHexDigest(c.hex, out.data(), c.size), c.decoded);
    // Decoding is all or nothing. With a bad 40th digit the first 19 bytes are readable, yet none
    // of them may reach the caller's buffer.
    if (!c.decoded) {
      for (BYTE b : out) ASSERT_EQ(b, 0xEE) << "written although refused";
    }
    EXPECT_EQ(out[c.size], 0xEE) << "written past the field";
  }
  std::array<BYTE, kSha256Size> out{};
  ASSERT_TRUE(DecodeHexDigest(kSha256Hex, out.data(), out.size()));
  EXPECT_EQ(out, Sha256Bytes());  // upper-case digits, high nibble first
}

// ---- digests ----

struct DigestCase {
  const char* name;
  const char16_t* tagged;   // the tagged digest text, null to leave it unset
  const char16_t* tagged2;  // the second tagged text
  DWORD kind;
  DWORD bufferSize;
  HRESULT hr;
  // The needed size after success or a too small buffer, such as 20 after offering 19 for a SHA-1.
  // After E_FAIL or E_NOTIMPL it is the caller's own number, as 40 stays 40 when the SHA-256
  // element is missing.
  DWORD sizeAfter;
  int expect;  // 0 zeros, 1 the SHA-1 bytes, 2 the SHA-256 bytes, -1 buffer untouched
};

// The two SHA kinds treat bad text differently. A SHA-1 of a wrong length still answers S_OK with
// zeros, while a first text without a usable SHA-256 element gives E_FAIL. With no first text at
// all, SHA-256 answers zeros too, even when the second text holds one.
TEST(FileInfoDigest, ByKindWithTheSizeProtocol) {
  const std::u16string both = Tagged(u"sha1", kSha1Hex) + Tagged(u"sha256", kSha256Hex);
  const std::u16string upper = u"<SHA1>" + std::u16string(kSha1Hex) + u"</SHA1>";
  const std::u16string sha1Only = Tagged(u"sha1", kSha1Hex);
  const std::u16string emptySha256 = sha1Only + u"<sha256></sha256>";
  // 38 digits make 19 bytes, one short of a SHA-1; the SHA-256 text below has 66 digits, one byte
  // too many. Both are valid hex, so it is the length that rules them out.
  const std::u16string shortSha1 = Tagged(u"sha1", std::u16string(kSha1Hex).substr(0, 38));
  const std::u16string longSha256 = Tagged(u"sha256", std::u16string(kSha256Hex) + u"00");
  const DigestCase cases[] = {
      {"md5 of a new record", nullptr, nullptr, kDigestMd5, 16, S_OK, 16, 0},
      {"md5 too small", nullptr, nullptr, kDigestMd5, 15, E_OUTOFMEMORY, 16, -1},
      {"sha1 from the digest text", both.c_str(), nullptr, kDigestSha1, 20, S_OK, 20, 1},
      {"sha1 from upper-case tags", upper.c_str(), nullptr, kDigestSha1, 20, S_OK, 20, 1},
      {"sha1 from the second text", u"<md5>1</md5>", sha1Only.c_str(), kDigestSha1, 32, S_OK, 20, 1},
      {"sha1 without texts", nullptr, nullptr, kDigestSha1, 20, S_OK, 20, 0},
      {"sha1 too small", both.c_str(), nullptr, kDigestSha1, 19, E_OUTOFMEMORY, 20, -1},
      {"sha1 of a wrong length", shortSha1.c_str(), nullptr, kDigestSha1, 20, S_OK, 20, 0},
      {"sha256 from the digest text", both.c_str(), nullptr, kDigestSha256, 32, S_OK, 32, 2},
      {"sha256 size 16", both.c_str(), nullptr, kDigestSha256, 16, E_OUTOFMEMORY, 32, -1},
      {"sha256 element missing", sha1Only.c_str(), nullptr, kDigestSha256, 40, E_FAIL, 40, -1},
      {"sha256 element empty", emptySha256.c_str(), nullptr, kDigestSha256, 32, E_FAIL, 32, -1},
      {"sha256 of a wrong length", longSha256.c_str(), nullptr, kDigestSha256, 32, E_FAIL, 32, -1},
      {"sha256 not in the second text", nullptr, both.c_str(), kDigestSha256, 32, S_OK, 32, 0},
      {"other kind", both.c_str(), nullptr, 4, 64, E_NOTIMPL, 64, -1},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new object, because a digest once decoded is kept and would answer for the
    // next row's texts as well.
    ComPtr<IFileInfo> info = NewInfo();
    ASSERT_EQ(info->SetTaggedInfo(c.tagged), S_OK);
    ASSERT_EQ(info->SetTaggedInfo2(c.tagged2), S_OK);
    std::array<BYTE, 64> buffer{};
    buffer.fill(0xEE);
    // This goes in as the room in the buffer and comes back as the size that sizeAfter describes.
    DWORD size = c.bufferSize;
    EXPECT_EQ(info->GetDigest(c.kind, buffer.data(), &size), c.hr);
    EXPECT_EQ(size, c.sizeAfter);
    std::array<BYTE, 64> expected{};
    expected.fill(0xEE);
    // Builds the whole expected buffer: zeros over the digest's size, the digest on top, and 0xEE
    // behind it. For a SHA-1 read into 32 offered bytes, bytes 0 to 19 are the digest and bytes 20
    // to 63 must still be 0xEE.
    if (c.expect >= 0) {
      std::memset(expected.data(), 0, c.sizeAfter);
      if (c.expect == 1) std::memcpy(expected.data(), Sha1Bytes().data(), kSha1Size);
      if (c.expect == 2) std::memcpy(expected.data(), Sha256Bytes().data(), kSha256Size);
    }
    EXPECT_EQ(buffer, expected);
  }
}

TEST(FileInfoDigest, NullArgumentsAreRefused) {
  ComPtr<IFileInfo> info = NewInfo();
  BYTE buffer[32];
  DWORD size = sizeof buffer;
  EXPECT_EQ(info->GetDigest(kDigestMd5, nullptr, &size), E_INVALIDARG);
  EXPECT_EQ(info->GetDigest(kDigestMd5, buffer, nullptr), E_INVALIDARG);
  // The length 16 is valid for an MD5, so the null source is what causes the refusal.
  EXPECT_EQ(info->SetBytes(kDigestMd5, nullptr, 16), E_INVALIDARG);
}

TEST(FileInfoDigest, SetBytesFillsTheFieldsWithinTheirSizes) {
  ComPtr<IFileInfo> info = NewInfo();
  // 53 is one more than the 20 + 32 bytes of both SHA digests. The values run from 0x80 to 0xB4,
  // so no byte can be mistaken for the zeros of a new record.
  std::array<BYTE, 53> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(0x80 + i);

  // Each length is one above its field's limit: 16 for the MD5 and 52 for the SHA pair. The
  // SHA-256 kind is not accepted here even with a fitting length; its bytes are set through
  // kDigestSha1, behind the SHA-1.
  EXPECT_EQ(info->SetBytes(kDigestMd5, bytes.data(), 17), E_INVALIDARG);
  EXPECT_EQ(info->SetBytes(kDigestSha1, bytes.data(), 53), E_INVALIDARG);
  EXPECT_EQ(info->SetBytes(kDigestSha256, bytes.data(), 32), E_NOTIMPL);
  BYTE md5[16] = {};
  DWORD size = sizeof md5;
  ASSERT_EQ(info->GetDigest(kDigestMd5, md5, &size), S_OK);
  EXPECT_EQ(std::memcmp(md5, std::array<BYTE, 16>{}.data(), 16), 0) << "a refused copy wrote";

  ASSERT_EQ(info->SetBytes(kDigestMd5, bytes.data(), 16), S_OK);
  ASSERT_EQ(info->GetDigest(kDigestMd5, md5, &size), S_OK);
  EXPECT_EQ(std::memcmp(md5, bytes.data(), 16), 0);
  ComPtr<IDeepFileInfo> deep = DeepOf(info.Get());
  EXPECT_EQ(std::memcmp(deep->GetRecord()->md5, bytes.data(), 16), 0);

  // 52 bytes: the SHA-1 then the SHA-256; they win over the tagged texts.
  ASSERT_EQ(info->SetTaggedInfo((Tagged(u"sha1", kSha1Hex) + Tagged(u"sha256", kSha256Hex)).c_str()),
            S_OK);
  ASSERT_EQ(info->SetBytes(kDigestSha1, bytes.data(), 52), S_OK);
  BYTE sha[32];
  size = sizeof sha;
  ASSERT_EQ(info->GetDigest(kDigestSha1, sha, &size), S_OK);
  EXPECT_EQ(std::memcmp(sha, bytes.data(), 20), 0);
  // The SHA-1 query left 20 in `size`. Without setting it back to 32, the SHA-256 query would be
  // refused as too small.
  size = sizeof sha;
  ASSERT_EQ(info->GetDigest(kDigestSha256, sha, &size), S_OK);
  EXPECT_EQ(std::memcmp(sha, bytes.data() + 20, 32), 0);
}

TEST(FileInfoDigest, CacheFillsOnceAndIsKept) {
  ComPtr<IFileInfo> info = NewInfo();
  ASSERT_EQ(info->SetTaggedInfo(Tagged(u"sha1", kSha1Hex).c_str()), S_OK);
  BYTE sha[20];
  DWORD size = sizeof sha;
  // This first query decodes the text and fills the cache. It also leaves `size` at 20, which is
  // why the second query can use it again as it is.
  ASSERT_EQ(info->GetDigest(kDigestSha1, sha, &size), S_OK);
  // A later text no longer changes the digest: the cache is never cleared.
  ASSERT_EQ(info->SetTaggedInfo(Tagged(u"sha1", std::u16string(40, u'f')).c_str()), S_OK);
  ASSERT_EQ(info->GetDigest(kDigestSha1, sha, &size), S_OK);
  EXPECT_EQ(std::memcmp(sha, Sha1Bytes().data(), 20), 0);
}

// ---- fields ----

TEST(FileInfoFields, NewRecordDefaults) {
  ComPtr<IFileInfo> info = NewInfo();
  ComPtr<IDeepFileInfo> deep = DeepOf(info.Get());
  const FileRecord* record = deep->GetRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, sizeof(FileRecord));
  EXPECT_EQ(record->index, -1);
  EXPECT_EQ(info->GetSecLevel(), -1);
  EXPECT_EQ(info->GetResult(), 0);
  EXPECT_EQ(info->Reserved10(), S_OK);
  // The getters answer an empty string for an unset text, never null in this list, so callers can
  // read the first character without a check.
  for (LPCWSTR text : {info->GetPath(), info->GetTextA0(), info->GetAnswerText(), info->GetText90(),
                       info->GetTaggedInfo(), info->GetVirusName(), info->GetTaggedInfo2()}) {
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], u'\0');
  }
  EXPECT_EQ(info->SetProperty(1, nullptr), E_NOTIMPL);
  EXPECT_EQ(deep->GetProperty(1, nullptr), E_NOTIMPL);
}

// The result is widened from 16 bits and the levels from 8 bits: 0xFFFF and 0xFF both become -1
// and 0x80 becomes -128, while 70 has its top bit clear and stays 70. A level set to 0xFF thus
// reads the same as that of a new record.
TEST(FileInfoFields, SignedFieldsSignExtend) {
  ComPtr<IFileInfo> info = NewInfo();
  ASSERT_EQ(info->SetResult(0xFFFF), S_OK);
  EXPECT_EQ(info->GetResult(), -1);
  ASSERT_EQ(info->SetSecLevel(0xFF), S_OK);
  EXPECT_EQ(info->GetSecLevel(), -1);
  ASSERT_EQ(info->SetSecLevel(70), S_OK);
  EXPECT_EQ(info->GetSecLevel(), 70);
  ASSERT_EQ(info->SetOriginalLevel(0x80), S_OK);
  EXPECT_EQ(info->GetOriginalLevel(), -128);
}

// Each value setter and getter pair lands on its own record field.
struct ValueCase {
  const char* name;
  HRESULT (IFileInfo::*set)(DWORD);
  DWORD (IFileInfo::*get)();
  // Pointing at the record's member lets the test look past the getter. A setter and getter that
  // agreed on a wrong field would pass a plain round trip but fail here.
  DWORD FileRecord::*field;
};

TEST(FileInfoFields, ValuePairsReachTheirRecordFields) {
  const ValueCase cases[] = {
      {"0x30", &IFileInfo::SetValue30, &IFileInfo::GetValue30, &FileRecord::value30},
      {"0x64", &IFileInfo::SetValue64, &IFileInfo::GetValue64, &FileRecord::value64},
      {"0x68", &IFileInfo::SetValue68, &IFileInfo::GetValue68, &FileRecord::value68},
      {"0x6C", &IFileInfo::SetValue6C, &IFileInfo::GetValue6C, &FileRecord::value6C},
      {"0x70", &IFileInfo::SetValue70, &IFileInfo::GetValue70, &FileRecord::value70},
      {"0x74", &IFileInfo::SetUploadFlag, &IFileInfo::GetUploadFlag, &FileRecord::uploadFlag},
      {"0x78", &IFileInfo::SetValue78, &IFileInfo::GetValue78, &FileRecord::value78},
      {"0x4C", &IFileInfo::SetFileKind, &IFileInfo::GetFileKind, &FileRecord::fileKind},
      {"0x60", &IFileInfo::SetValue60, &IFileInfo::GetValue60, &FileRecord::value60},
      {"0x2C", &IFileInfo::SetAnswer, &IFileInfo::GetAnswer, &FileRecord::answer},
      {"0x48", &IFileInfo::SetValue48, &IFileInfo::GetValue48, &FileRecord::value48},
      {"0xA8", &IFileInfo::SetValueA8, &IFileInfo::GetValueA8, &FileRecord::valueA8},
      {"0xB4", &IFileInfo::SetItemFlags, &IFileInfo::GetItemFlags, &FileRecord::itemFlags},
  };
  ComPtr<IFileInfo> info = NewInfo();
  // The temporary interface pointer is released at the end of this statement. The record pointer
  // stays valid because `info` still holds the object that owns it.
  FileRecord* record = DeepOf(info.Get())->GetRecord();
  // Every row gets a different number, from 0x1001 for the first to 0x100D for the thirteenth. The
  // second loop counts through the same sequence after all writes are done, when a later write to
  // a shared field would have replaced an earlier number.
  DWORD value = 0x1000;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++value;
    ASSERT_EQ((info.Get()->*c.set)(value), S_OK);
    EXPECT_EQ(record->*c.field, value);
    EXPECT_EQ((info.Get()->*c.get)(), value);
  }
  // Every field kept its own value: no two pairs share a field.
  value = 0x1000;
  for (const ValueCase& c : cases) EXPECT_EQ(record->*c.field, ++value) << c.name;
  record->executableMark = 77;
  EXPECT_EQ(info->GetExecutableMark(), 77u);
}

struct TextCase {
  const char* name;
  HRESULT (IFileInfo::*set)(LPCWSTR);
  LPCWSTR (IFileInfo::*get)();
  BSTR FileRecord::*field;
};

TEST(FileInfoFields, TextPairsCopyIntoTheirRecordFields) {
  const TextCase cases[] = {
      {"0xA0", &IFileInfo::SetTextA0, &IFileInfo::GetTextA0, &FileRecord::textA0},
      {"0x98", &IFileInfo::SetAnswerText, &IFileInfo::GetAnswerText, &FileRecord::answerText},
      {"0x90", &IFileInfo::SetText90, &IFileInfo::GetText90, &FileRecord::text90},
      {"0x94", &IFileInfo::SetTaggedInfo, &IFileInfo::GetTaggedInfo, &FileRecord::taggedDigests},
      {"0xA4", &IFileInfo::SetVirusName, &IFileInfo::GetVirusName, &FileRecord::textA4},
      {"0xB0", &IFileInfo::SetTaggedInfo2, &IFileInfo::GetTaggedInfo2, &FileRecord::taggedInfo2},
  };
  ComPtr<IFileInfo> info = NewInfo();
  FileRecord* record = DeepOf(info.Get())->GetRecord();
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Widens the plain ASCII name character by character. The text is a local of this pass, so the
    // record must hold its own copy to outlive it.
    std::u16string text = u"text " + std::u16string(c.name, c.name + std::strlen(c.name));
    ASSERT_EQ((info.Get()->*c.set)(text.c_str()), S_OK);
    ASSERT_NE(record->*c.field, nullptr);
    EXPECT_NE(record->*c.field, text.c_str()) << "a copy is stored";
    EXPECT_EQ(std::u16string((info.Get()->*c.get)()), text);
    // The pointer answered is borrowed from the record: the next set of the same text frees it, so
    // a caller that keeps the text has to copy it first.
    EXPECT_EQ((info.Get()->*c.get)(), record->*c.field) << "the record's own text is answered";
    ASSERT_EQ((info.Get()->*c.set)(u"second"), S_OK);  // the first copy is freed
    EXPECT_EQ(std::u16string((info.Get()->*c.get)()), u"second");
    // Null clears the field itself, yet the getter turns the null field into an empty string.
    ASSERT_EQ((info.Get()->*c.set)(nullptr), S_OK);
    EXPECT_EQ(record->*c.field, nullptr);
    EXPECT_EQ(std::u16string((info.Get()->*c.get)()), u"");
  }
  ASSERT_TRUE(ReplaceBstrField(&record->path, u"C:\\a.exe"));
  EXPECT_EQ(std::u16string(info->GetPath()), u"C:\\a.exe");
}

TEST(FileInfoFields, SixtyFourBitFieldsTakeLowHalfFirst) {
  ComPtr<IFileInfo> info = NewInfo();
  // The first argument is the low half: 0x01234567 moves up 32 bits and 0x89ABCDEF fills the
  // bottom. Swapped halves would give 0x89ABCDEF01234567.
  ASSERT_EQ(info->SetFileSize(0x89ABCDEF, 0x01234567), S_OK);
  EXPECT_EQ(info->GetFileSize(), 0x0123456789ABCDEFull);
  ASSERT_EQ(info->SetValue40(0xFFFFFFFF, 0x7), S_OK);
  ULONGLONG value = 0;
  ASSERT_EQ(info->GetValue40(&value), S_OK);
  EXPECT_EQ(value, 0x7FFFFFFFFull);
  EXPECT_EQ(info->GetValue40(nullptr), E_INVALIDARG);
}

class FileInfoFaults : public testing::MachineTest {};

TEST_F(FileInfoFaults, TextCopyOutOfMemory) {
  ComPtr<IFileInfo> info = NewInfo();
  // Makes the copy inside SetText90 fail. The setter has to report it, and the field must still be
  // readable afterwards.
  winsim::test::InjectFault("SysAllocString", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(info->SetText90(u"x"), E_OUTOFMEMORY);
  EXPECT_EQ(std::u16string(info->GetText90()), u"");
}

// ---- the object ----

TEST(FileInfoObject, InterfacesShareOneObject) {
  ComPtr<IFileInfo> info = NewInfo();
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(info->QueryInterface(IID_IUnknown, unknown.ReceiveVoid()), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(info.Get()));
  ComPtr<IDeepFileInfo> deep = DeepOf(info.Get());
  ComPtr<IFileInfo> back;
  ASSERT_EQ(deep->QueryInterface(IID_IFileInfo, back.ReceiveVoid()), S_OK);
  EXPECT_EQ(back.Get(), info.Get());
  // Starts as a non-null value, so the test can see that a failed query clears the caller's
  // pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(info->QueryInterface(kOtherIid, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(info->QueryInterface(IID_IFileInfo, nullptr), E_POINTER);
  // One count for both: 1 (info) + 1 (unknown) + 1 (deep) + 1 (back), and the new one.
  EXPECT_EQ(deep->AddRef(), 5u);
  // Gives back the extra reference taken through `deep`. Left out, the object would outlive its
  // four smart pointers and leak.
  EXPECT_EQ(info->Release(), 4u);
}

TEST(FileInfoObject, SnapshotTakesTheRecordsLevel) {
  ComPtr<IFileInfo> info = NewInfo();
  ComPtr<IDeepFileInfo> deep = DeepOf(info.Get());
  EXPECT_EQ(info->GetSnapshotFlag(), 0u);
  ASSERT_EQ(info->SetSecLevel(80), S_OK);
  ASSERT_EQ(deep->SnapshotLevel(), S_OK);
  EXPECT_EQ(info->GetSnapshotFlag(), 1u);
  EXPECT_EQ(info->GetOriginalLevel(), 80);
  // The snapshot is a copy of the level at the time of the call: 80 stays the original level
  // although the record now says 10.
  ASSERT_EQ(info->SetSecLevel(10), S_OK);  // a later level leaves the snapshot alone
  EXPECT_EQ(info->GetOriginalLevel(), 80);
  ASSERT_EQ(info->SetSnapshotFlag(0), S_OK);
  EXPECT_EQ(info->GetSnapshotFlag(), 0u);
}

TEST(FileInfoObject, SetRecordFreesTheOldRecordAndItsTexts) {
  ComPtr<IFileInfo> info = NewInfo();
  ComPtr<IDeepFileInfo> deep = DeepOf(info.Get());
  // These six setters and the path below fill the seven texts that NewRecordDefaults reads, so a
  // text missed when the record is freed shows up as a leak.
  for (auto set : {&IFileInfo::SetTextA0, &IFileInfo::SetAnswerText, &IFileInfo::SetText90,
                   &IFileInfo::SetTaggedInfo, &IFileInfo::SetVirusName, &IFileInfo::SetTaggedInfo2}) {
    ASSERT_EQ((info.Get()->*set)(u"owned by the first record"), S_OK);
  }
  ASSERT_TRUE(ReplaceBstrField(&deep->GetRecord()->path, u"C:\\first.exe"));

  auto* second = new FileRecord;
  second->securityLevel = 50;
  ASSERT_TRUE(ReplaceBstrField(&second->textA0, u"second"));
  ASSERT_TRUE(ReplaceBstrField(&second->path, u"C:\\second.exe"));
  // Ownership passes to the object here, so the test must not delete `second`, and pointers into
  // the first record are invalid from now on.
  ASSERT_EQ(deep->SetRecord(second), S_OK);
  EXPECT_EQ(deep->GetRecord(), second);
  EXPECT_EQ(info->GetSecLevel(), 50);
  EXPECT_EQ(std::u16string(info->GetTextA0()), u"second");
  EXPECT_EQ(std::u16string(info->GetPath()), u"C:\\second.exe");
  EXPECT_EQ(std::u16string(info->GetText90()), u"");
  // The second record and its texts go with the object's last reference.
}

TEST(FileInfoObject, AGivenRecordReplacingTheFirstOneIsFreedWithTheObject) {
  // The record made with the object is replaced by one given, which is then the object's.
  ComPtr<IFileInfo> info = NewInfo();
  ComPtr<IDeepFileInfo> deep = DeepOf(info.Get());
  FileRecord* first = deep->GetRecord();
  ASSERT_NE(first, nullptr);
  auto* given = new FileRecord;
  ASSERT_TRUE(ReplaceBstrField(&given->textA0, u"given"));
  ASSERT_EQ(deep->SetRecord(given), S_OK);
  auto* another = new FileRecord;
  another->securityLevel = 60;
  ASSERT_EQ(deep->SetRecord(another), S_OK);  // frees `given`
  EXPECT_EQ(info->GetSecLevel(), 60);
  EXPECT_EQ(std::u16string(info->GetTextA0()), u"");
  // Setting the current record again must not free it first, or the two reads below would touch
  // freed memory.
  ASSERT_EQ(deep->SetRecord(another), S_OK);  // the same record again is kept
  EXPECT_EQ(deep->GetRecord(), another);
  EXPECT_EQ(info->GetSecLevel(), 60);
}

TEST(FileInfoObject, WithoutARecordReadsAsNewAndIgnoresSets) {
  ComPtr<IFileInfo> info = NewInfo();
  ComPtr<IDeepFileInfo> deep = DeepOf(info.Get());
  // Null is allowed and leaves the object without a record. Setters then answer S_OK but store
  // nothing, so callers cannot tell from the result that a value was dropped, and getters fall
  // back to 0, -1 or an empty text.
  ASSERT_EQ(deep->SetRecord(nullptr), S_OK);
  EXPECT_EQ(deep->GetRecord(), nullptr);
  EXPECT_EQ(info->SetText90(u"x"), S_OK);
  EXPECT_EQ(info->SetValue30(5), S_OK);
  EXPECT_EQ(info->GetValue30(), 0u);
  EXPECT_EQ(std::u16string(info->GetText90()), u"");
  EXPECT_EQ(info->GetSecLevel(), -1);
  BYTE sha[32];
  DWORD size = sizeof sha;
  EXPECT_EQ(info->GetDigest(kDigestSha256, sha, &size), S_OK);
  EXPECT_EQ(size, 32u);
  // With no record to copy from, the snapshot still succeeds and takes -1, the level of a new
  // record.
  ASSERT_EQ(deep->SnapshotLevel(), S_OK);
  EXPECT_EQ(info->GetOriginalLevel(), -1);
}

}  // namespace
}  // namespace pellan3
