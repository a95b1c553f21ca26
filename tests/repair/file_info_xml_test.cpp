// The file-information XML: its line layout, escaping of texts from files, the MD5 and signer
// lines, and the details report of an item with its path or start-up location.
#include "report/FileInfoXml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/XmlText.h"
#include "repair/engine_library_fixture.h"
#include "repair/report_item_doubles.h"
#include "report/HostReportTexts.h"
#include "support/suite_install.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

constexpr char16_t kPlainFile[] = u"C:\\data\\plain.bin";

// The text starts empty and the call's own result is not looked at, so "nothing was written" shows
// as an empty string. A null digest stands for a file whose MD5 is not known.
std::u16string Lines(LPCWSTR path, const BYTE* md5 = nullptr) {
  std::u16string out;
  BuildFileInfoXml(path, md5, out);
  return out;
}

// Builds the expected line from the same two formatters the report uses, so these tests pin the
// layout and not the number texts. For 1536 bytes the content is "1.5K (1,536 字节)".
std::u16string SizeLine(ULONGLONG size) {
  return u"<file_size>" + FormatFileSize(size) + u" " + FormatByteCount(size) + u"</file_size>\r\n";
}

// A file without version information still gets all three elements, each empty; they are not left
// out.
constexpr char16_t kEmptyVersionLines[] = u"<file_ver></file_ver>\r\n<file_company></file_company>\r\n<file_desc></file_desc>\r\n";

class FileInfoXmlTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    WriteHostFile("drive_c/data/plain.bin", std::string(1536, 'p'));
  }
  // The signer text is set whatever the status is. In the unsigned cases a text is therefore
  // available, and the status alone must keep it out of the report.
  void SignAll(DWORD status, const char16_t* signer) {
    Zorbase<StandinSetStatusWordFn>("StandinSetStatusWord")(0x81, status);
    Zorbase<StandinSetSignerTextFn>("StandinSetSignerText")(0, 3, signer);
  }
};

TEST_F(FileInfoXmlTest, EscapesMarkup) {
  // Each of the five markup characters is escaped exactly once. If the ampersand were replaced
  // after the others, "&lt;" would turn into "&amp;lt;". Characters outside ASCII pass through
  // unchanged.
  EXPECT_EQ(EscapeXmlText(u"a&b<c>d\"e'f 中"), u"a&amp;b&lt;c&gt;d&quot;e&apos;f 中");
  EXPECT_EQ(EscapeXmlText(u""), u"");
}

TEST_F(FileInfoXmlTest, PlainFileGivesSizeAndEmptyVersionLines) {
  EXPECT_EQ(Lines(kPlainFile), SizeLine(1536) + kEmptyVersionLines);
}

TEST_F(FileInfoXmlTest, VersionTextsFromTheFileAreEscaped) {
  winsim::test::SetMachineSetting("sysrepairs", "company", "Evil & Sons <Ltd>");
  // Written raw, this description would close its own element and open another one.
  winsim::test::SetMachineSetting("sysrepairs", "description", "</file_desc><x>");
  winsim::test::SetMachineSetting("sysrepairs", "version", "1.2.3.4");
  const std::u16string path = InstallSuiteFile("sysrepairS.dll", u"C:\\mods");
  ASSERT_FALSE(path.empty());
  HMODULE module = LoadLibraryW(path.c_str());  // its version shows while it is loaded
  ASSERT_NE(module, nullptr);
  const std::u16string lines = Lines(path.c_str());
  FreeLibrary(module);
  // The size line depends on the installed module's length, so the comparison starts at the
  // version lines.
  const std::size_t versions = lines.find(u"<file_ver>");
  ASSERT_NE(versions, std::u16string::npos) << std::string(lines.begin(), lines.end());
  EXPECT_EQ(lines.substr(versions),
            u"<file_ver>1.2.3.4</file_ver>\r\n"
            u"<file_company>Evil &amp; Sons &lt;Ltd&gt;</file_company>\r\n"
            u"<file_desc>&lt;/file_desc&gt;&lt;x&gt;</file_desc>\r\n");
}

TEST_F(FileInfoXmlTest, Md5LineOnlyForANonZeroDigest) {
  const BYTE zero[16] = {};
  BYTE digest[16] = {};
  // Bytes A0 to AF, all different, so a swapped byte or digit would show in the hex text, which is
  // lower case and in byte order.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<BYTE>(0xA0 + i);
  // A digest of sixteen zero bytes means "not known" and gives the same output as a null pointer.
  EXPECT_EQ(Lines(kPlainFile, zero), SizeLine(1536) + kEmptyVersionLines);
  EXPECT_EQ(Lines(kPlainFile, digest),
            SizeLine(1536) + kEmptyVersionLines + u"<file_md5>a0a1a2a3a4a5a6a7a8a9aaabacadaeaf</file_md5>\r\n");
}

TEST_F(FileInfoXmlTest, SignerLinesFollowTheStatusNibbles) {
  struct Case {
    DWORD status;
    bool signedFile;
  };
  // The file counts as signed when either of the two lowest nibbles is 1: 0x21 qualifies by its
  // lowest nibble, 0x10 by its second. A 2 does not count, nor does a 1 in the third nibble
  // (0x100).
  for (const Case& c : {Case{0x1, true}, Case{0x10, true}, Case{0x2, false}, Case{0x21, true}, Case{0x0, false},
                        Case{0x100, false}}) {
    SCOPED_TRACE(c.status);
    SignAll(c.status, u"Signer & <Co>");
    // All three outs start with wrong values, so an unsigned file must actively clear them. The
    // call answers true in both cases, because true means the status was looked up, not that a
    // signature was found.
    DWORD verified = 9, isSigned = 9;
    std::u16string company = u"left over";
    EXPECT_TRUE(GetSignerInfo(kPlainFile, &verified, &isSigned, &company));
    EXPECT_EQ(isSigned, c.signedFile ? 1u : 0u);
    // A status read with a signed nibble says the file is signed; nothing verified it.
    EXPECT_EQ(verified, 0u);
    EXPECT_EQ(company, c.signedFile ? u"Signer & <Co>" : u"");
    const std::u16string signerLines =
        c.signedFile ? u"<sign_corp>Signer &amp; &lt;Co&gt;</sign_corp>\r\n<sign_verify>0</sign_verify>\r\n" : u"";
    EXPECT_EQ(Lines(kPlainFile), SizeLine(1536) + kEmptyVersionLines + signerLines);
  }
}

TEST_F(FileInfoXmlTest, AFailedStatusQueryReportsUnsigned) {
  // This status would say "signed", so the unsigned answer below can only come from the fault
  // raised in the query.
  SignAll(0x1, u"Signer");
  Zorbase<StandinSetSignatureFaultFn>("StandinSetSignatureFault")(kSignatureFaultStatus);
  DWORD verified = 9, isSigned = 9;
  std::u16string company;
  EXPECT_TRUE(GetSignerInfo(kPlainFile, &verified, &isSigned, &company));
  EXPECT_EQ(isSigned, 0u);
  EXPECT_EQ(verified, 0u);
  EXPECT_EQ(Lines(kPlainFile), SizeLine(1536) + kEmptyVersionLines);
}

TEST_F(FileInfoXmlTest, LargeFilesGetNoSignerLines) {
  SignAll(0x1, u"Signer");
  struct Case {
    ULONGLONG size;
    bool signerLines;
  };
  // The limit itself is already too large: one byte below it the signer lines appear, at the limit
  // they do not. The size line is written for both.
  for (const Case& c : {Case{kSignerCheckSizeLimit - 1, true}, Case{kSignerCheckSizeLimit, false}}) {
    SCOPED_TRACE(c.size);
    WriteHostFile("drive_c/data/big.bin", "");
    // The file is grown without writing its content, which keeps the test quick at this size.
    std::filesystem::resize_file(HostPath("drive_c/data/big.bin"), c.size);
    const std::u16string lines = Lines(u"C:\\data\\big.bin");
    EXPECT_EQ(lines.find(u"<file_size>"), 0u);
    EXPECT_EQ(lines.find(u"<sign_corp>") != std::u16string::npos, c.signerLines);
  }
}

TEST_F(FileInfoXmlTest, MissingFilesAndArguments) {
  EXPECT_EQ(Lines(u"C:\\data\\none.bin"), u"");
  EXPECT_EQ(Lines(nullptr), u"");
  DWORD verified = 0, isSigned = 0;
  std::u16string company;
  // False is kept for a path that cannot be looked at; an unsigned but existing file answers true.
  EXPECT_FALSE(GetSignerInfo(u"C:\\data\\none.bin", &verified, &isSigned, &company));
  EXPECT_FALSE(GetSignerInfo(nullptr, &verified, &isSigned, &company));
  // Without the base library's file object nothing is written.
  BaseLibraryUnload();
  // Unloading alone would not be enough if the library were loaded again on demand, so both
  // modules are hidden as well. The fixture's TearDown shows them again.
  winsim::test::SetModuleHidden("zorbase.dll", true);
  winsim::test::SetModuleHidden("zorconf.dll", true);
  EXPECT_EQ(Lines(kPlainFile), u"");
}

// The item holds plain pointers to the two members declared before it, so they outlive it when the
// fixture is destroyed.
class FileDetailsXmlTest : public FileInfoXmlTest {
 protected:
  void SetUp() override {
    FileInfoXmlTest::SetUp();
    item_.enumItem = &enumItem_;
    item_.fileInfo = &file_;
  }
  // The call hands over a BSTR that the caller must free. A null result reads as an empty text,
  // and SysFreeString accepts null.
  std::u16string Details() {
    BSTR out = nullptr;
    EXPECT_TRUE(BuildFileDetailsXml(&item_, &out));
    std::u16string text = out != nullptr ? std::u16string(out, SysStringLen(out)) : u"";
    SysFreeString(out);
    return text;
  }
  FakeEnumItem enumItem_;
  ReportFileInfo file_;
  ReportScanItem item_;
};

TEST_F(FileDetailsXmlTest, ExistingFileGivesItsPathAndLines) {
  WriteHostFile("drive_c/a&b/x.exe", "MZ");
  item_.path = u"C:\\a&b\\x.exe";
  file_.md5.assign(16, 0x11);
  EXPECT_EQ(Details(), u"<file_info>\r\n<file_path>C:\\a&amp;b\\x.exe</file_path>\r\n" + SizeLine(2) +
                           kEmptyVersionLines + u"<file_md5>11111111111111111111111111111111</file_md5>\r\n" +
                           u"</file_info>\r\n");
}

TEST_F(FileDetailsXmlTest, MissingFileGivesItsStartupLocation) {
  // With no such file the file_info element stays empty, and the item's path moves, escaped, into
  // the start-up location.
  item_.path = u"C:\\gone\\<x>.exe";
  EXPECT_EQ(Details(), u"<file_info>\r\n</file_info>\r\n<autoruns_info>\r\n<location>C:\\gone\\&lt;x&gt;.exe</location>\r\n"
                       u"</autoruns_info>\r\n");
}

TEST_F(FileDetailsXmlTest, SysNativePathsAreShownInTheirSystem32Form) {
  // On this 64-bit machine the 32-bit engine's System32 is redirected to SysWOW64.
  WriteHostFile("drive_c/Windows/SysWOW64/drivers/x.sys", "MZ");
  item_.path = u"C:\\Windows\\SysNative\\drivers\\x.sys";
  const std::u16string details = Details();
  EXPECT_EQ(details.find(u"<file_info>\r\n<file_path>C:\\Windows\\System32\\drivers\\x.sys</file_path>\r\n"), 0u)
      << std::string(details.begin(), details.end());
  // The two bytes are written only under SysWOW64, so their size line shows that the file was
  // opened by the System32 form, through the redirection.
  EXPECT_NE(details.find(SizeLine(2)), std::u16string::npos);
}

TEST_F(FileDetailsXmlTest, ReadyDetailsTextWins) {
  // Answers just the ready-made text and refuses other properties. The item also names an existing
  // file, so a report built from that file would show up as a different result.
  enumItem_.property = [](DWORD id, VARIANT* value) {
    if (id != kEnumPropDetailsXml) return E_NOTIMPL;
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(u"<given/>");
    return S_OK;
  };
  item_.path = kPlainFile;
  EXPECT_EQ(Details(), u"<given/>");
}

TEST_F(FileDetailsXmlTest, NothingWithoutItemOutOrEnumerationItem) {
  BSTR out = nullptr;
  EXPECT_FALSE(BuildFileDetailsXml(nullptr, &out));
  EXPECT_FALSE(BuildFileDetailsXml(&item_, nullptr));
  item_.enumItem = nullptr;
  // The item is otherwise complete, so the missing enumeration item alone makes the call fail, and
  // the out pointer stays null.
  EXPECT_FALSE(BuildFileDetailsXml(&item_, &out));
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace pellan3::testing
