// The PE readers over their sources: a file handle and a loaded image in the deep-scan library's
// kernel memory (laid out as loaded). Debug records of every kind, the header facts, the section
// names, the certificate entry with its signer, and the header digest.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/FileFacts.h"
#include "engine_library_fixture.h"
#include "pebuilder/PeBuilder.h"
#include "repair/MemoryStreams.h"
#include "repair/PeDebugInfo.h"
#include "repair/PeHeaders.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

using pe::Bytes;
using pe::PeBuilder;

// The address needs more than 32 bits, so the streams take it as a low and a high half. The same
// number is spelled out as text in Place and must be kept equal to this one.
constexpr std::uint64_t kImageBase = 0xFFFFF80000200000ull;
// Laid out as in a debug record: the first three fields are little-endian, so 78 56 34 12 reads
// 12345678 and BC 9A reads 9abc. The last eight bytes appear in their stored order, as kGuidText
// shows.
constexpr std::uint8_t kGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr char16_t kGuidText[] = u"{12345678-9abc-def0-0123-456789abcdef}";

// A test describes an image with the builder, places it, and reads it through the file handle,
// through kernel memory, or through both. Place must come before either read, since it writes the
// files behind both and records the loaded size that the memory stream needs.
class PeReadersTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    ASSERT_FALSE(InstallSuiteFile("deepscan.dll", kDeepscanFolder).empty());
  }
  void TearDown() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    EngineLibraryTest::TearDown();
  }

  // The image as a file on C: and as loaded kernel memory at kImageBase.
  void Place(const PeBuilder& builder) {
    // The two layouts differ: the first is arranged by file offsets, the second by the addresses
    // sections have once loaded. The readers have to find the same facts in each.
    const Bytes file = builder.Build();
    const Bytes loaded = builder.BuildLoaded();
    WriteHostFile("drive_c/image.sys", std::string(file.begin(), file.end()));
    WriteHostFile("drive_c/loaded.bin", std::string(loaded.begin(), loaded.end()));
    winsim::test::SetMachineSetting("deepscan", "kmem", "0xFFFFF80000200000=C:\\loaded.bin");
    loadedSize_ = static_cast<DWORD>(loaded.size());
  }
  // The fixture owns the handle and the source just borrows it. A further call closes the previous
  // handle, so an earlier source must not be used after it; in return each source starts at the
  // beginning of the file.
  FileHandleSource File() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = CreateFileW(u"C:\\image.sys", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    return FileHandleSource(file_, &ReadFile, &SetFilePointer);
  }

  // Reads the facts through both sources; they must agree. Answers the file source's result.
  int ReadBoth(PeInfoRecord* record, DWORD* flag, DWORD* sections) {
    FileHandleSource file = File();
    const int fileAnswer = ReadPeDebugInfoGuarded(file, record, flag, sections, nullptr);
    KernelMemStream* stream = KernelMemStream::Create(loadedSize_, static_cast<DWORD>(kImageBase),
                                                      static_cast<DWORD>(kImageBase >> 32));
    KernelImageSource memory(stream);
    PeInfoRecord fromMemory{};
    DWORD memoryFlag = 0, memorySections = 0;
    const int memoryAnswer = ReadPeDebugInfoGuarded(memory, &fromMemory, &memoryFlag, &memorySections, nullptr);
    KernelMemStream::Close(stream);
    EXPECT_EQ(memoryAnswer, fileAnswer);
    // The caller's flag has been filled by the file read above; a difference here means that one
    // layout found debug data the other missed.
    EXPECT_EQ(memoryFlag, *flag);
    // Wrapped as strings so that the characters are compared and not the array addresses.
    EXPECT_EQ(std::u16string(fromMemory.DebugPath), std::u16string(record->DebugPath));
    EXPECT_EQ(std::u16string(fromMemory.DebugId), std::u16string(record->DebugId));
    EXPECT_EQ(std::string(fromMemory.SectionNames), std::string(record->SectionNames));
    return fileAnswer;
  }

  HANDLE file_ = INVALID_HANDLE_VALUE;
  DWORD loadedSize_ = 0;
};

// The two sections, time stamp and checksum are what later tests count on: two sections without a
// debug record, three with one, because the builder adds a section for it.
PeBuilder Sample(PeBuilder::Format format = PeBuilder::Format::kPe32Plus) {
  PeBuilder b(format);
  b.SetImageBase(kImageBase).SetTimeDateStamp(0x5F5E1234).SetCheckSum(0xABCD);
  b.AddSection(".text", Bytes(64, 0xC3)).AddSection("PAGE", Bytes(32, 0x90));
  return b;
}

TEST_F(PeReadersTest, DebugRecordsOfEveryKind) {
  Bytes shortRsds = PeBuilder::RsdsRecord(kGuid, 1, "");
  // The mark, GUID and age take 4 + 16 + 4 = 24 bytes, so 27 bytes hold them all, yet the record
  // is still too short to count as RSDS.
  shortRsds.resize(27);
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, Bytes>> records;
    std::u16string path, id;
    DWORD flag;
  };
  // Type 2 is a CodeView record and type 4 a MISC record. An unrecognised CodeView mark is kept as
  // "other:" plus its four bytes in file order, 4E 42 30 39 giving 4e423039. It does not end the
  // walk, so a later MISC record can still supply the path while the id stays. A recognised RSDS
  // record does end it.
  const Case cases[] = {
      {"RSDS", {{2, PeBuilder::RsdsRecord(kGuid, 3, "d:\\b\\drv.pdb")}}, u"d:\\b\\drv.pdb", kGuidText, 1},
      {"NB10", {{2, PeBuilder::Nb10Record(0x3C4D5E6F, 2, "old.pdb")}}, u"old.pdb", u"3C4D5E6F", 1},
      {"MISC narrow", {{4, PeBuilder::MiscRecord(u"drv.dbg", false)}}, u"drv.dbg", u"", 1},
      {"MISC unicode", {{4, PeBuilder::MiscRecord(u"w\u00e9de.dbg", true)}}, u"w\u00e9de.dbg", u"", 1},
      {"RSDS stops the walk before a MISC",
       {{2, PeBuilder::RsdsRecord(kGuid, 1, "first.pdb")}, {4, PeBuilder::MiscRecord(u"second", false)}},
       u"first.pdb", kGuidText, 1},
      {"unknown CodeView then nothing", {{2, Bytes{0x4E, 0x42, 0x30, 0x39, 0, 0, 0, 0}}}, u"", u"other:4e423039", 1},
      {"unknown CodeView, the walk goes on",
       {{2, Bytes{0x4E, 0x42, 0x30, 0x39, 0, 0, 0, 0}}, {4, PeBuilder::MiscRecord(u"next.dbg", false)}}, u"next.dbg",
       u"other:4e423039", 1},
      {"RSDS of 27 bytes is unrecognised", {{2, shortRsds}}, u"", u"other:52534453", 1},
      {"a CodeView record shorter than its mark shows zeros", {{2, Bytes{0x52, 0x53}}}, u"", u"other:52530000", 1},
      {"other types are skipped", {{1, Bytes(32, 1)}}, u"", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeBuilder b = Sample();
    // Records go into the directory in this order, which is the order the reader walks them.
    for (const auto& [type, record] : c.records) b.AddDebugRecord(type, record);
    Place(b);
    PeInfoRecord record{};
    // Preset to 9 so that the last case, where just skipped types are present, must write the 0
    // itself.
    DWORD flag = 9, sections = 0;
    ASSERT_EQ(ReadBoth(&record, &flag, &sections), 1);
    EXPECT_EQ(std::u16string(record.DebugPath), c.path);
    EXPECT_EQ(std::u16string(record.DebugId), c.id);
    EXPECT_EQ(flag, c.flag);
  }
}

TEST_F(PeReadersTest, HeaderFactsAndSectionNames) {
  for (auto format : {PeBuilder::Format::kPe32, PeBuilder::Format::kPe32Plus}) {
    PeBuilder b = Sample(format);
    // A PE32 header has a 32-bit field for the base, too small for kImageBase. The memory read
    // still happens at kImageBase, so the base in the header need not match the address the image
    // is read from.
    b.SetImageBase(0x400000);
    Place(b);
    PeInfoRecord record{};
    DWORD flag = 0, sections = 0;
    ASSERT_EQ(ReadBoth(&record, &flag, &sections), 1);
    EXPECT_EQ(record.IsPe, 1u);
    EXPECT_EQ(record.Is64, format == PeBuilder::Format::kPe32Plus ? 1u : 0u);
    EXPECT_EQ(record.TimeDateStamp, 0x5F5E1234u);
    EXPECT_EQ(record.CheckSum, 0xABCDu);
    EXPECT_EQ(sections, 2u);
    EXPECT_EQ(std::string(record.SectionNames), ".text;PAGE;");
    EXPECT_EQ(record.HeaderBytes[0], 'M');
    EXPECT_EQ(flag, 0u);  // no debug directory
  }
}

TEST_F(PeReadersTest, RefusedImagesStillReportTheirSectionCount) {
  struct Case {
    const char* name;
    std::uint16_t machine;
    bool wrongMagic;
  };
  for (const Case& c : {Case{"ARM64", 0xAA64, false}, Case{"Itanium", 0x200, false}, Case{"PE32 with 0x20B", 0x14C, true}}) {
    // The third case pairs the x86 machine number with a PE32+ optional header, a mismatch the
    // reader must refuse. The other two are well-formed PE32 images for machines it does not
    // accept.
    PeBuilder b(c.wrongMagic ? PeBuilder::Format::kPe32Plus : PeBuilder::Format::kPe32);
    b.SetMachine(c.machine).AddSection(".text", Bytes(16, 1));
    Place(b);
    FileHandleSource file = File();
    PeInfoRecord record{};
    DWORD flag = 0, sections = 0;
    EXPECT_EQ(ReadPeDebugInfo(file, &record, &flag, &sections, nullptr), 0) << c.name;
    // The section count is given even though the read is refused, but the record is not marked as
    // a PE.
    EXPECT_EQ(sections, 1u) << c.name;
    EXPECT_EQ(record.IsPe, 0u) << c.name;
  }
}

TEST_F(PeReadersTest, AFarHeaderIsReadAgainFromTheStart) {
  PeBuilder b = Sample();
  // Moves the PE header away from its usual place near the start. Both sources must follow the
  // offset stored in the DOS header to reach the debug record.
  b.SetHeaderOffset(0x400).AddDebugRecord(2, PeBuilder::RsdsRecord(kGuid, 1, "far.pdb"));
  Place(b);
  PeInfoRecord record{};
  DWORD flag = 0, sections = 0;
  ASSERT_EQ(ReadBoth(&record, &flag, &sections), 1);
  EXPECT_EQ(std::u16string(record.DebugPath), u"far.pdb");
}

TEST_F(PeReadersTest, FortySectionNamesFillOnlyTheField) {
  PeBuilder b = Sample();
  // With ".text;PAGE;" (11 characters) and forty names of 9 characters each, the full list would
  // need 371 characters for a field of 128. No more than twelve of the forty can fit.
  for (int i = 0; i < 40; ++i) b.AddSection("ABCDEFG" + std::to_string(i % 10), Bytes(1, 1));
  Place(b);
  FileHandleSource file = File();
  PeInfoRecord record{};
  // Filled with a non-zero byte so that a missing terminator is noticed: strnlen would then give
  // 128 and the size check below would fail.
  std::memset(&record, 0x7F, sizeof record);
  DWORD flag = 0, sections = 0;
  std::vector<std::uint8_t> copy;
  ASSERT_EQ(ReadPeDebugInfo(file, &record, &flag, &sections, &copy), 1);
  EXPECT_EQ(sections, 42u);
  // The raw section headers are copied in full, 40 bytes for each of the 42 sections; only the
  // name text is limited.
  EXPECT_EQ(copy.size(), 42u * 40);
  const std::string names(record.SectionNames, strnlen(record.SectionNames, 128));
  EXPECT_LT(names.size(), 128u);
  EXPECT_EQ(names.substr(0, 12), ".text;PAGE;A");
  // Ending on the separator means that the list stops after a whole name and never in the middle
  // of one.
  EXPECT_EQ(names.back(), ';');
  EXPECT_EQ(record.HeaderBytes[0], 'M');  // the field after is untouched by the names
}

TEST_F(PeReadersTest, ADebugDirectoryInNoSectionLeavesTheTextsEmpty) {
  PeBuilder b = Sample();
  b.AddDebugRecord(2, PeBuilder::RsdsRecord(kGuid, 1, "x.pdb"));
  Bytes file = b.Build();
  const std::uint32_t lfanew = pe::Load32(file, 0x3C);
  // The optional header starts 24 bytes after the PE mark. In PE32+ the data directories begin 112
  // bytes into it, and the debug entry is number 6 at 8 bytes each: 112 + 48 = 160.
  pe::Store32(file, lfanew + 24 + 160, 0x7FFF0000);  // the debug RVA, far beyond every section
  WriteHostFile("drive_c/image.sys", std::string(file.begin(), file.end()));
  FileHandleSource source = File();
  PeInfoRecord record{};
  DWORD flag = 5, sections = 0;
  EXPECT_EQ(ReadPeDebugInfo(source, &record, &flag, &sections, nullptr), 1);
  // The read as a whole still succeeds; an address that maps to no section costs just the debug
  // texts. The flag goes from its preset 5 to 0.
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(record.DebugPath[0], u'\0');
  EXPECT_EQ(sections, 3u);
}

TEST_F(PeReadersTest, HugeDebugSizesAreRefused) {
  PeBuilder b = Sample();
  b.AddDebugRecord(2, PeBuilder::RsdsRecord(kGuid, 1, "x.pdb"));
  Bytes file = b.Build();
  const std::uint32_t lfanew = pe::Load32(file, 0x3C);
  // One value is the largest 32-bit number, the other is close to the largest signed one, so
  // neither a wrapped sum nor a signed comparison may let the size through.
  for (std::uint32_t size : {0xFFFFFFFFu, 0x7FFFFFF0u}) {
    Bytes patched = file;
    // The size follows the 4-byte address, hence 164. Each round patches a fresh copy, and the
    // read must succeed without debug data.
    pe::Store32(patched, lfanew + 24 + 164, size);  // the debug directory's size
    WriteHostFile("drive_c/image.sys", std::string(patched.begin(), patched.end()));
    FileHandleSource source = File();
    PeInfoRecord record{};
    DWORD flag = 5, sections = 0;
    EXPECT_EQ(ReadPeDebugInfo(source, &record, &flag, &sections, nullptr), 1);
    EXPECT_EQ(flag, 0u);
  }
}

TEST_F(PeReadersTest, AppendSectionNameJoinsWithSemicolons) {
  char text[128] = {};
  std::size_t position = 0;
  const std::uint8_t five[8] = {'s', 'h', 'o', 'r', 't', 0, 'x', 'x'};
  // A name of eight characters fills its field with no terminating zero, so the length has to be
  // limited to 8. In the shorter name the bytes after the zero are ignored. The position grows by
  // 6 and then 9, to 15.
  const std::uint8_t eight[8] = {'e', 'i', 'g', 'h', 't', 'c', 'h', 'r'};
  AppendSectionName(text, &position, five);
  AppendSectionName(text, &position, eight);
  EXPECT_EQ(position, 15u);
  EXPECT_EQ(std::string(text), "short;eightchr;");
}

TEST_F(PeReadersTest, HeaderDigestDoesNotDependOnTheImageBase) {
  for (auto format : {PeBuilder::Format::kPe32, PeBuilder::Format::kPe32Plus}) {
    BYTE digests[3][16] = {};
    // The first two images differ in their base alone. The third goes back to the first base and
    // changes the time stamp, so its digest can differ for that reason only.
    const std::uint64_t bases[3] = {0x10000000, 0x20000000, 0x10000000};
    for (int i = 0; i < 3; ++i) {
      PeBuilder b = Sample(format);
      b.SetImageBase(bases[i]);
      if (i == 2) b.SetTimeDateStamp(1);  // another header field changes the digest
      Place(b);
      ASSERT_EQ(HashKernelImageHeaders(loadedSize_, digests[i], static_cast<DWORD>(kImageBase),
                                       static_cast<DWORD>(kImageBase >> 32)),
                1);
    }
    EXPECT_EQ(std::memcmp(digests[0], digests[1], 16), 0);
    EXPECT_NE(std::memcmp(digests[0], digests[2], 16), 0);
    // By hand: the headers with the base zeroed.
    PeBuilder b = Sample(format);
    b.SetImageBase(0);
    Bytes loaded = b.BuildLoaded();
    const std::uint32_t lfanew = pe::Load32(loaded, 0x3C);
    // Offset 60 of the optional header is SizeOfHeaders, in the same place in both formats. The
    // digest covers that many bytes from the start of the image.
    const std::uint32_t headers = pe::Load32(loaded, lfanew + 24 + 60);
    // The base field lies at a different place and has a different width: 24 + 28 = 52 with 4
    // bytes in PE32, 24 + 24 = 48 with 8 bytes in PE32+.
    std::memset(loaded.data() + lfanew + (format == PeBuilder::Format::kPe32 ? 52 : 48), 0,
                format == PeBuilder::Format::kPe32 ? 4 : 8);
    BYTE expected[16] = {};
    ASSERT_TRUE(HashBufferMd5(loaded.data(), headers, expected));
    EXPECT_EQ(std::memcmp(digests[0], expected, 16), 0);
  }
}

TEST_F(PeReadersTest, HeaderReaderCases) {
  PeBuilder far = Sample();
  far.SetHeaderOffset(0x2000);
  Place(far);
  KernelMemStream* stream = KernelMemStream::Create(loadedSize_, static_cast<DWORD>(kImageBase), static_cast<DWORD>(kImageBase >> 32));
  std::vector<std::uint8_t> headers;
  DWORD baseOffset = 0;
  int is64 = 0;
  ASSERT_EQ(ReadPeHeaders(stream, &headers, &baseOffset, &is64), 1);
  // The offset is that of the image base field counted from the start of the image, which is the
  // place the header digest has to zero.
  EXPECT_EQ(baseOffset, 0x2000u + 48);
  EXPECT_EQ(is64, 1);
  KernelMemStream::Close(stream);

  PeBuilder arm = Sample();
  arm.SetMachine(0xAA64);
  Place(arm);
  BYTE digest[16];
  // A machine the header reader refuses gives no digest, and neither does a zero address.
  EXPECT_EQ(HashKernelImageHeaders(loadedSize_, digest, static_cast<DWORD>(kImageBase), static_cast<DWORD>(kImageBase >> 32)), 0);
  EXPECT_EQ(HashKernelImageHeaders(loadedSize_, digest, 0, 0), 0);
}

TEST_F(PeReadersTest, KernelMemoryStreams) {
  Place(Sample());
  // A request above the limit is cut down to it instead of failing; a zero address or a zero size
  // gives no stream.
  KernelMemStream* stream = KernelMemStream::Create(0x30000000, static_cast<DWORD>(kImageBase), static_cast<DWORD>(kImageBase >> 32));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->size(), kKernelMemStreamLimit);
  KernelMemStream::Close(stream);
  EXPECT_EQ(KernelMemStream::Create(16, 0, 0), nullptr);
  EXPECT_EQ(KernelMemStream::Create(0, 1, 0), nullptr);

  stream = KernelMemStream::Create(64, static_cast<DWORD>(kImageBase), static_cast<DWORD>(kImageBase >> 32));
  char buffer[128];
  DWORD got = 0;
  // Unlike the engine-host file, which stops at its end, this stream keeps the position past the
  // end and only the read fails.
  EXPECT_EQ(KernelMemStream::Seek(stream, 100, nullptr, 0), 100u);  // past the end: allowed
  EXPECT_FALSE(KernelMemStream::Read(stream, buffer, 8, &got, nullptr));  // but nothing to read
  EXPECT_EQ(KernelMemStream::Seek(stream, 60, nullptr, 0), 60u);
  EXPECT_TRUE(KernelMemStream::Read(stream, buffer, 8, &got, nullptr));
  EXPECT_EQ(got, 4u);  // cut at the end
  EXPECT_EQ(KernelMemStream::Seek(stream, 0, nullptr, 1), 0xFFFFFFFFu);
  KernelMemStream::Close(stream);

  const char data[] = "abcdef";
  // The length 6 leaves out the string's terminating zero. Reads give 4, then the remaining 2,
  // then 0, and the end is reported as soon as the last byte has been taken.
  MemBufferStream* memory = MemBufferStream::Create(data, 6);
  EXPECT_EQ(MemBufferStream::Read(buffer, 4, memory), 4u);
  EXPECT_EQ(MemBufferStream::Read(buffer, 4, memory), 2u);
  EXPECT_TRUE(MemBufferStream::AtEnd(memory));
  EXPECT_EQ(MemBufferStream::Read(buffer, 4, memory), 0u);
  MemBufferStream::Close(memory);
  EXPECT_EQ(MemBufferStream::Create(nullptr, 4), nullptr);
}

TEST_F(PeReadersTest, CertificateEntryAndItsSigner) {
  PeBuilder b = Sample();
  // An entry's length includes its own 8-byte header, so 0 cannot be a real length, and the entry
  // must come back empty.
  b.AddRawCertificate(Bytes{0, 0, 0, 0, 0, 2, 2, 0});  // dwLength 0
  Place(b);
  FileHandleSource file = File();
  EXPECT_TRUE(ReadCertificateEntry(file).empty());
  // The name is preset so that the failed call has to clear it; a caller then never sees an
  // earlier signer.
  char16_t name[200] = u"stale";
  FileHandleSource again = File();
  EXPECT_FALSE(ReadFileSignerName(again, name));
  EXPECT_EQ(name[0], u'\0');

  const std::string grub = std::string(PELLAN3_SIGNED_SAMPLES) + "/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed";
  std::ifstream in(grub, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The checks on the malformed entry have already run by this point. Only the part that needs a
  // really signed image is skipped when the sample is absent.
  if (bytes.empty()) GTEST_SKIP() << "Debian's grub-efi-amd64-signed could not be fetched (" << grub << ")";
  WriteHostFile("drive_c/image.sys", bytes);
  // Opened anew after image.sys was overwritten; this also closes the handle behind the two
  // earlier sources.
  FileHandleSource signedFile = File();
  ASSERT_TRUE(ReadFileSignerName(signedFile, name));
  EXPECT_EQ(std::u16string(name), u"Debian Secure Boot Signer 2022 - grub2");
}

}  // namespace
}  // namespace pellan3::testing
