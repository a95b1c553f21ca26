// The emp cloud log: its line format, the reader's checks, loading into the gray list, items that
// mark entries and the "<tp=emp_gray>" records of the entries no item met.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "scan/EmpCloudLog.h"
#include "scan/FileInfo.h"
#include "scan/fix_check_support.h"
#include "winsim/file.h"
#include "winsim/strings.h"

namespace pellan3::testing {
namespace {

// The log is UTF-16 text with one record a line: MD5, SHA-1, path, kernel path and level,
// separated by bars. The parse tests give such text straight to the reader. The fixture tests go
// the whole way: Write makes the log, Open loads it, Item marks the entries that a scanned file
// matches, and GrayRecords reports the unmarked ones. What has been reported is remembered beyond
// a single CEmpCloudLog, so the fixture forgets it before and after each test.
const std::u16string kMd5 = u"00112233445566778899aabbccddeeff";
const std::u16string kSha1 = u"0123456789abcdef0123456789abcdef01234567";

// Puts the low byte of each character first, as the log stores it: 'a' becomes 61 00. No byte
// order mark is added.
std::string Utf16Bytes(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

std::vector<EmpLogRecord> Parse(const std::u16string& text) {
  const std::string bytes = Utf16Bytes(text);
  // The reader takes a length in bytes, which is twice the number of characters.
  return ParseEmpCloudLog(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
}

// Digest lengths must match exactly, one digit more or less drops the line. Empty pieces are
// removed before the count, so a doubled bar still leaves five. A last line without a line end is
// read too.
TEST(EmpCloudLogParseTest, LinesNeedFivePiecesAndWholeDigests) {
  const struct {
    std::u16string line;
    bool kept;
  } cases[] = {
      {kMd5 + u"|" + kSha1 + u"|C:\\a.dll|\\Device\\HarddiskVolume2\\a.dll|40\r\n", true},
      {kMd5 + u"|" + kSha1 + u"|C:\\a.dll|\\Device\\HarddiskVolume2\\a.dll\r\n", false},  // four pieces
      {kMd5 + u"||" + kSha1 + u"|C:\\a.dll|k|40", true},                                  // empty pieces dropped
      {kMd5.substr(1) + u"|" + kSha1 + u"|C:\\a.dll|k|40", false},                        // 31 digits
      {kMd5 + u"0|" + kSha1 + u"|C:\\a.dll|k|40", false},                                 // 33 digits
      {kMd5 + u"|" + kSha1 + u"0|C:\\a.dll|k|40", false},                                 // 41 digits
      {u"0011223344556677889900aabbccddzz|" + kSha1 + u"|C:\\a.dll|k|40", false},         // not hexadecimal
      {u"00112233445566778899AABBCCDDEEFF|" + kSha1 + u"|C:\\a.dll|k|40", true},          // upper case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.line));
    EXPECT_EQ(Parse(c.line).size(), c.kept ? 1u : 0u);
  }
  const std::vector<EmpLogRecord> records =
      Parse(kMd5 + u"|" + kSha1 + u"|C:\\a.dll|\\Device\\HarddiskVolume2\\a.dll|40\r\n" + kMd5 + u"|" + kSha1 +
            u"|C:\\b.dll|k|-3\n");
  ASSERT_EQ(records.size(), 2u);
  // The first and last bytes are looked at to show that a digest is converted whole and in order.
  EXPECT_EQ(records[0].md5[0], 0x00);
  EXPECT_EQ(records[0].md5[15], 0xFF);
  EXPECT_EQ(records[0].sha1[19], 0x67);
  EXPECT_EQ(records[0].path, u"C:\\a.dll");
  EXPECT_EQ(records[0].kernelPath, u"\\Device\\HarddiskVolume2\\a.dll");
  EXPECT_EQ(records[0].level, 40);
  // Levels are signed, and this line ends in a bare line feed, so both kinds of line end are
  // accepted.
  EXPECT_EQ(records[1].level, -3);
  EXPECT_EQ(records[0].seen, 0u);
}

TEST(EmpCloudLogParseTest, TextsAreCleanedAndCut) {
  // This makes 3003 characters, more than the reader keeps; the last check expects exactly the
  // maximum.
  const std::u16string longPath = u"C:\\" + std::u16string(3000, u'x');
  const std::vector<EmpLogRecord> records =
      Parse(kMd5 + u"|" + kSha1 + u"|C:\\a<tp=x>\x01.dll|\\k><krnpath=|40\n" + kMd5 + u"|" + kSha1 + u"|" + longPath + u"|k|1");
  ASSERT_EQ(records.size(), 2u);
  // Each angle bracket and control character becomes an underscore, so "<tp=x>" and the 01 after
  // it turn into "_tp=x__". The gray records wrap these texts in angle brackets, and a bracket
  // inside a path would break their fields.
  EXPECT_EQ(records[0].path, u"C:\\a_tp=x__.dll");
  EXPECT_EQ(records[0].kernelPath, u"\\k__krnpath=");
  EXPECT_EQ(records[1].path.size(), kEmpCloudLogMaxText);
}

TEST(EmpCloudLogParseTest, TheReaderStopsAtItsCap) {
  const std::u16string line = kMd5 + u"|" + kSha1 + u"|C:\\a.dll|k|40\r\n";
  std::u16string text;
  while (text.size() * 2 < kEmpCloudLogMaxBytes + 4096) text += line;
  // The cap is in bytes, so it is halved to get characters. A line here has 89 characters, or 178
  // bytes, and the text runs at least 4096 bytes past the cap, about 23 lines too many.
  const std::size_t fitting = (kEmpCloudLogMaxBytes / 2) / line.size();
  // One more than the whole lines is allowed, because a line cut by the cap may still have its
  // five pieces.
  EXPECT_LE(Parse(text).size(), fitting + 1);
  EXPECT_GE(Parse(text).size(), fitting);
}

class EmpCloudLogTest : public FixCheckFixture {
 protected:
  void SetUp() override {
    FixCheckFixture::SetUp();
    // A log that an earlier test reported could otherwise be refused by Open here.
    CEmpCloudLog::ForgetReported();
  }
  void TearDown() override {
    CEmpCloudLog::ForgetReported();
    FixCheckFixture::TearDown();
  }
  // A gray file record as the emp scan builds it.
  static std::unique_ptr<FileRecord> GrayFile(const std::u16string& path, const BYTE md5Byte, signed char level) {
    auto record = std::make_unique<FileRecord>();
    record->path = SysAllocString(path.c_str());
    std::fill(std::begin(record->md5), std::end(record->md5), md5Byte);
    // The digest is given in upper case on purpose: the written line is expected in lower case.
    record->taggedDigests = SysAllocString((u"<sha1>" + winsim::ToUpper(kSha1) + u"</sha1>").c_str());
    record->securityLevel = level;
    return record;
  }
  static EmpRecord Emp(const std::u16string& kernelPath) {
    EmpRecord emp;
    emp.kernelPath = kernelPath;
    return emp;
  }
  // The raw bytes of the log, for comparing without the reader. A log that does not exist gives an
  // empty string, because the stream fails to open.
  std::string LogBytes() {
    const std::u16string path = EmpCloudLogPath(false);
    std::ifstream in(winsim::test::HostPathOf(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // An item's file information with the digests of `md5Byte` and `sha1`.
  static IFileInfo* ItemInfo(BYTE md5Byte, const std::u16string& sha1) {
    // The caller gets the reference from Create and has to release it.
    IFileInfo* info = CFileInfoImp::Create();
    BYTE md5[16];
    std::fill(std::begin(md5), std::end(md5), md5Byte);
    info->SetBytes(kDigestMd5, md5, 16);
    info->SetTaggedInfo((u"<sha1>" + sha1 + u"</sha1>").c_str());
    return info;
  }
};

TEST_F(EmpCloudLogTest, AGrayFileGivesOneLine) {
  auto file = GrayFile(u"C:\\a.dll", 0xAB, 40);
  const EmpRecord emp = Emp(u"\\Device\\HarddiskVolume2\\a.dll");
  // The file and the kernel record at the same index make one line. The sixteen bytes AB become
  // "ab" sixteen times.
  CEmpCloudLog::Write({file.get()}, {&emp});
  EXPECT_EQ(LogBytes(), Utf16Bytes(u"abababababababababababababababab|" + kSha1 +
                                   u"|C:\\a.dll|\\Device\\HarddiskVolume2\\a.dll|40\r\n"));
  EXPECT_NE(EmpCloudLogPath(false).find(u"\\zorsafe\\ZorScanLog\\EmpCloud.log"), std::u16string::npos);
}

TEST_F(EmpCloudLogTest, PairsWithAnEmptyTextOrUnevenListsWriteNothing) {
  auto first = GrayFile(u"C:\\a.dll", 1, 40);
  auto second = GrayFile(u"C:\\b.dll", 2, 41);
  const EmpRecord kernel = Emp(u"\\k\\b.dll");
  const EmpRecord noKernel = Emp(u"");
  // The first pair has no kernel path and is left out, while the second is still written with its
  // own digest and level. A bad pair does not stop the list or shift the pairing.
  CEmpCloudLog::Write({first.get(), second.get()}, {&noKernel, &kernel});
  EXPECT_EQ(LogBytes(), Utf16Bytes(u"02020202020202020202020202020202|" + kSha1 + u"|C:\\b.dll|\\k\\b.dll|41\r\n"));
  // Uneven lists leave the file as it was.
  CEmpCloudLog::Write({first.get()}, {&kernel, &kernel});
  EXPECT_EQ(LogBytes(), Utf16Bytes(u"02020202020202020202020202020202|" + kSha1 + u"|C:\\b.dll|\\k\\b.dll|41\r\n"));
}

TEST_F(EmpCloudLogTest, ALoadReplacesTheListAndNeedsStageThreeUnlessForced) {
  auto file = GrayFile(u"C:\\a.dll", 0xAB, 40);
  const EmpRecord emp = Emp(u"\\k\\a.dll");
  CEmpCloudLog::Write({file.get()}, {&emp});
  CEmpCloudLog log;
  // Without force the load depends on the checker's emp stage, so the same file gives 0 here and 1
  // once the stage is 3.
  EXPECT_EQ(log.Open(false), 0u);  // the checker's emp stage is 0
  checkerState_->empStage = 3;
  EXPECT_EQ(log.Open(false), 1u);
  EXPECT_EQ(log.Open(true), 1u);
  ASSERT_EQ(log.Snapshot().size(), 1u) << "a second load replaces the first";
  EXPECT_EQ(log.Snapshot()[0].path, u"C:\\a.dll");
  log.Clear();
  EXPECT_TRUE(log.Snapshot().empty());
  ASSERT_TRUE(DeleteFileW(EmpCloudLogPath(false).c_str()));
  // Forcing skips the stage check but not the need for a file.
  EXPECT_EQ(log.Open(true), 0u);
}

TEST_F(EmpCloudLogTest, UnmetEntriesAreReportedOnceAsGrayRecords) {
  ASSERT_NO_FATAL_FAILURE(ReportStatistics());
  auto a = GrayFile(u"C:\\a.dll", 0x0A, 40);
  auto b = GrayFile(u"C:\\b.dll", 0x0B, 45);
  auto c = GrayFile(u"C:\\c.dll", 0x0C, 30);
  const EmpRecord ka = Emp(u"\\k\\a.dll");
  const EmpRecord kb = Emp(u"\\k\\b.dll");
  const EmpRecord kc = Emp(u"\\k\\c.dll");
  CEmpCloudLog::Write({a.get(), b.get(), c.get()}, {&ka, &kb, &kc});
  CEmpCloudLog log;
  // The result says that the log was loaded and is no count: three entries also give 1.
  ASSERT_EQ(log.Open(true), 1u);
  // b is met; a only by its MD5 (another SHA-1), which does not mark it.
  IFileInfo* metB = ItemInfo(0x0B, kSha1);
  // The MD5 is that of a, but an entry is marked only when both digests match, so a must still be
  // reported.
  IFileInfo* halfA = ItemInfo(0x0A, u"ffffffffffffffffffffffffffffffffffffffff");
  log.Item(metB);
  log.Item(halfA);
  metB->Release();
  halfA->Release();
  log.GrayRecords();
  // The records follow the order of the log. The entry for b is missing because an item met it.
  EXPECT_EQ(StatRecords(),
            (std::vector<std::u16string>{
                u"<tp=emp_gray><md5=0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a><sha1=" + kSha1 + u"><path=C:\\a.dll><krnpath=\\k\\a.dll><level=40>",
                u"<tp=emp_gray><md5=0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c><sha1=" + kSha1 + u"><path=C:\\c.dll><krnpath=\\k\\c.dll><level=30>",
            }));
  // The same log is not reported by a later scan; a new one is.
  CEmpCloudLog later;
  // A different object is refused as well, which shows that the reported log is remembered outside
  // the object that reported it.
  EXPECT_EQ(later.Open(true), 0u);
  // The entry for b was in the reported log too, yet writing it again makes a log that can be
  // loaded.
  CEmpCloudLog::Write({b.get()}, {&kb});
  EXPECT_EQ(later.Open(true), 1u);
}

}  // namespace
}  // namespace pellan3::testing
