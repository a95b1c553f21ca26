// The removal information object: texts from the extra-information XML, macros, line breaks, the
// button value, reference counting and the interface query.
#include "repair/RemovalInfo.h"

#include <gtest/gtest.h>

#include <string>

#include "pellan3/ComPtr.h"
#include "repair/engine_library_fixture.h"
#include "repair/report_item_doubles.h"

namespace pellan3::testing {
namespace {

// A null BSTR becomes "<null>", so a failed comparison tells it apart from an empty string.
std::u16string Text(BSTR text) { return text != nullptr ? std::u16string(text, SysStringLen(text)) : u"<null>"; }

// Holds one removal object and a scan item that points at file_, so a test sets file_'s path or
// XML and then passes item_ to LoadDisplayInfo.
class RemovalInfoTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    file_.path = u"C:\\Users\\me\\Downloads\\bad.exe";
    item_.fileInfo = &file_;
    info_ = new IRemoveInfoImp;
    // A new object counts no references, so this makes the fixture's one reference, which TearDown
    // gives back.
    info_->AddRef();
  }
  void TearDown() override {
    if (info_ != nullptr) info_->Release();
    EngineLibraryTest::TearDown();
  }

  ReportFileInfo file_;
  ReportScanItem item_;
  IRemoveInfoImp* info_ = nullptr;
};

TEST_F(RemovalInfoTest, StartsEmptyWithStateOne) {
  LONG state = 0;
  EXPECT_EQ(info_->GetState(&state), S_OK);
  EXPECT_EQ(state, 1);
  for (BSTR text : {info_->GetTitle(), info_->GetContent(), info_->GetUrlText(), info_->GetUrl()}) {
    // SysStringLen is 0 for a null BSTR as well, so the pointer is checked separately.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 0u);
  }
  EXPECT_EQ(info_->GetButton(), 0);
  EXPECT_EQ(info_->SetState(4), S_OK);
  EXPECT_EQ(info_->GetState(&state), S_OK);
  EXPECT_EQ(state, 4);
  EXPECT_EQ(info_->GetState(nullptr), E_POINTER);
  EXPECT_EQ(info_->Reserved3(), E_NOTIMPL);
  EXPECT_EQ(info_->Reserved4(), E_NOTIMPL);
}

TEST_F(RemovalInfoTest, QueryAnswersNoInterfaceEvenForIUnknown) {
  // A non-null marker, so that even a null written to the out pointer would show.
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(info_->QueryInterface(IID_IUnknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));  // untouched
  // The fixture holds one reference, so 2 here also proves that the refused query added none.
  EXPECT_EQ(info_->AddRef(), 2u);
  EXPECT_EQ(info_->Release(), 1u);
}

TEST_F(RemovalInfoTest, LoadsTextsWithMacrosAndLineBreaks) {
  // The doubled backslash puts a backslash and the letter n into the XML, two characters that
  // loading turns into one line feed.
  file_.taggedInfo2 =
      u"<extinfo><ds><dis>"
      u"<title>Remove %filename%</title>"
      u"<content>First sentence.\\nSecond at %fullpath%</content>"
      u"<urltxt>More\\nabout it</urltxt>"
      u"<url>http://example.test/?f=%fullpath%</url>"
      u"<button>3</button>"
      u"</dis></ds></extinfo>";
  ASSERT_TRUE(info_->LoadDisplayInfo(&item_));
  EXPECT_EQ(info_->FileName(), u"bad.exe");
  EXPECT_EQ(info_->FullPath(), file_.path);
  EXPECT_EQ(Text(info_->GetTitle()), u"Remove bad.exe");
  EXPECT_EQ(Text(info_->GetContent()), u"First sentence.\nSecond at C:\\Users\\me\\Downloads\\bad.exe");
  EXPECT_EQ(Text(info_->GetUrlText()), u"More\nabout it");  // line breaks everywhere
  EXPECT_EQ(Text(info_->GetUrl()), u"http://example.test/?f=%fullpath%");  // links keep macros
  EXPECT_EQ(info_->GetButton(), 3);
}

TEST_F(RemovalInfoTest, MissingElementsKeepTheirFields) {
  struct Case {
    const char16_t* xml;
    const char16_t* title;
    LONG button;
  };
  // Text that is not a number reads as 0 and a sign is kept. The last row parses but has none of
  // the elements, and loading still succeeds.
  const Case cases[] = {
      {u"<extinfo><ds><dis><title>T</title></dis></ds></extinfo>", u"T", 0},
      {u"<extinfo><ds><dis><button>abc</button></dis></ds></extinfo>", u"", 0},
      {u"<extinfo><ds><dis><button>-2</button></dis></ds></extinfo>", u"", -2},
      {u"<other/>", u"", 0},
  };
  for (const Case& c : cases) {
    // Narrows the text one character at a time, which works because these XML strings are plain
    // ASCII.
    SCOPED_TRACE(std::string(c.xml, c.xml + std::char_traits<char16_t>::length(c.xml)));
    // A new object for each case, so an expected empty title or 0 cannot be mixed up with a value
    // left by the case before.
    IRemoveInfoImp* info = new IRemoveInfoImp;
    info->AddRef();
    file_.taggedInfo2 = c.xml;
    EXPECT_TRUE(info->LoadDisplayInfo(&item_));
    EXPECT_EQ(Text(info->GetTitle()), c.title);
    EXPECT_EQ(Text(info->GetContent()), u"");
    EXPECT_EQ(info->GetButton(), c.button);
    info->Release();
  }
}

TEST_F(RemovalInfoTest, PathsWithoutBackslashOrTooLongAreTrimmed) {
  file_.taggedInfo2 = u"<extinfo><ds><dis><title>[%filename%]</title></dis></ds></extinfo>";
  file_.path = u"bare.exe";
  ASSERT_TRUE(info_->LoadDisplayInfo(&item_));
  // Without a backslash the file name is empty. The brackets show that the macro was replaced by
  // nothing, not that the title failed to load.
  EXPECT_EQ(Text(info_->GetTitle()), u"[]");

  IRemoveInfoImp* info = new IRemoveInfoImp;
  info->AddRef();
  // 3 + 300 = 303 characters are cut to 259, which is MAX_PATH less the terminator. The name is
  // taken from the cut path, so 259 - 3 = 256 characters remain.
  file_.path = u"C:\\" + std::u16string(300, u'x');
  ASSERT_TRUE(info->LoadDisplayInfo(&item_));
  EXPECT_EQ(info->FullPath().size(), 259u);
  EXPECT_EQ(info->FileName(), std::u16string(256, u'x'));
  info->Release();
}

TEST_F(RemovalInfoTest, LoadFailsWithoutUsableXml) {
  ReportScanItem bare;
  EXPECT_FALSE(info_->LoadDisplayInfo(nullptr));
  EXPECT_FALSE(info_->LoadDisplayInfo(&bare));  // no file information
  file_.taggedInfo2 = u"";
  EXPECT_FALSE(info_->LoadDisplayInfo(&item_));
  // Malformed XML fails the load, unlike well-formed XML that merely lacks the elements.
  file_.taggedInfo2 = u"<extinfo><unclosed>";
  EXPECT_FALSE(info_->LoadDisplayInfo(&item_));
  EXPECT_EQ(SysStringLen(info_->GetTitle()), 0u);
}

TEST_F(RemovalInfoTest, ParseXmlTextAnswers) {
  ComPtr<IXmlElement> root;
  EXPECT_EQ(ParseXmlText(nullptr, root.Receive()), E_INVALIDARG);
  EXPECT_EQ(ParseXmlText(u"", root.Receive()), E_INVALIDARG);
  EXPECT_EQ(ParseXmlText(u"<a>", root.Receive()), S_OK);
  // Malformed text still answers S_OK, so a caller must test the root pointer and not just the
  // result.
  EXPECT_FALSE(root);
  EXPECT_EQ(ParseXmlText(u"<a><b>x</b></a>", root.Receive()), S_OK);
  ASSERT_TRUE(root);

  BSTR text = nullptr;
  EXPECT_EQ(info_->ReadXmlText(root.Get(), u"//b", &text, false), S_OK);
  EXPECT_EQ(Text(text), u"x");
  // A failed read leaves the earlier string in place, so the single SysFreeString at the end is
  // enough.
  EXPECT_EQ(info_->ReadXmlText(root.Get(), u"//missing", &text, false), E_INVALIDARG);
  EXPECT_EQ(Text(text), u"x");  // unchanged
  EXPECT_EQ(info_->ReadXmlText(nullptr, u"//b", &text, false), E_INVALIDARG);
  SysFreeString(text);
}

TEST_F(RemovalInfoTest, WithoutTheBaseLibraryNothingParses) {
  // Unloaded before the modules are hidden, so that the next parse has to look for the library
  // again.
  BaseLibraryUnload();
  winsim::test::SetModuleHidden("zorbase.dll", true);
  winsim::test::SetModuleHidden("zorconf.dll", true);
  ComPtr<IXmlElement> root;
  // Well-formed text now gets the same answer as malformed text did: S_OK with a null root, which
  // LoadDisplayInfo reports as false.
  EXPECT_EQ(ParseXmlText(u"<a/>", root.Receive()), S_OK);
  EXPECT_FALSE(root);
  file_.taggedInfo2 = u"<extinfo><ds><dis><title>T</title></dis></ds></extinfo>";
  EXPECT_FALSE(info_->LoadDisplayInfo(&item_));
}

}  // namespace
}  // namespace pellan3::testing
