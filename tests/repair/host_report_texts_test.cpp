// Host report texts: category strings, repair action lists, linked texts, display paths, the
// same-target test, size texts and the item result state.
#include "report/HostReportTexts.h"

#include <gtest/gtest.h>

#include <string>

#include "repair/engine_library_fixture.h"
#include "repair/report_item_doubles.h"
#include "winsim/registry.h"

namespace pellan3::testing {
namespace {

// Lets ASCII texts be compared and printed as narrow strings. Anything beyond ASCII becomes '?',
// so a stray character fails the comparison instead of vanishing.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// A package entry whose property 1100 is the VT_UI4 `outcome`.
class OutcomeEntry final : public StackDouble<IDsUnknown> {
 public:
  OutcomeEntry() : StackDouble(IID_IPackageItem2) {}
  DWORD outcome = 0;
  // Any other property, or a null value, is refused. The outcome is read at each call, so a test
  // can change the field between two texts.
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (id != 1100 || value == nullptr) return E_NOTIMPL;
    value->vt = VT_UI4;
    value->ulVal = outcome;
    return S_OK;
  }
};

// The shared item is complete enough for an action text: a path with a drive letter, file facts,
// an enumeration item and a category text.
class HostReportTextsTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    item_.path = u"C:\\bad\\x.exe";
    item_.fileInfo = &file_;
    item_.enumItem = &enumItem_;
    // Without this the threat class would be null, and such an item gets an empty action text
    // whatever its fix flags are.
    SetItemCategoryDisplayString(&item_, 1);
  }

  // Leaves the flags set on the shared item. The buffer is zeroed first, so an action text with no
  // rows reads as empty.
  std::u16string FixText(DWORD fixFlags, DWORD extra = 0) {
    item_.fixFlags = fixFlags;
    char16_t out[kFixActionTextChars] = {};
    EXPECT_EQ(BuildFixActionText(&item_, extra, out), 1);
    return out;
  }

  ReportFileInfo file_;
  FakeEnumItem enumItem_;
  ReportScanItem item_;
};

TEST_F(HostReportTextsTest, CategoryDisplayStrings) {
  struct Case {
    DWORD category;
    const char16_t* text;
  };
  const Case cases[] = {
      {1, u"木马"},          {2, u"被感染文件"},   {3, u"高危程序"},       {4, u"被篡改文件"},
      {5, u"危险程序"},      {6, u"广告程序"},     {7, u"无需启动的程序"}, {8, u"无需启动的驱动"},
      {9, u"恶意利用程序"},  {10, u"丢失的系统文件"}, {11, u"无效启动项"},  {12, u"启动项文件劫持"},
      {13, u"系统文件劫持"}, {14, u"危险程序"},    {15, u"危险程序"},      {16, u"被隐藏的文件"},
      {17, u"被破坏的文件"}, {18, u"疑似伪装文件"}, {19, u"文件含有宏病毒"}, {0, u"危险程序"},
      {20, u"危险程序"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    LPCWSTR text = nullptr, action = nullptr, again = nullptr;
    EXPECT_EQ(GetCategoryDisplayStrings(&item_, c.category, &text, &action, &again), 1);
    EXPECT_EQ(std::u16string(text), c.text);
    // Both are pointers, so this checks that the first and third outs name the very same string
    // and not just equal texts.
    EXPECT_EQ(text, again);
  }
  EXPECT_EQ(GetCategoryDisplayStrings(nullptr, 1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(GetCategoryDisplayStrings(&item_, 1, nullptr, nullptr, nullptr), 1);  // null outs skipped
}

TEST_F(HostReportTextsTest, ActionTextFollowsExactFixFlags) {
  struct Case {
    DWORD flags;
    const char16_t* action;
  };
  // The flags are compared as a whole value, not bit by bit: 0x10 alone and 0x2 alone give the
  // start-up text, but both together (0x12) give the file text.
  for (const Case& c : {Case{0x10, u"恢复自启动"}, Case{0x2, u"恢复自启动"}, Case{0x12, u"恢复文件"},
                        Case{0x100, u"恢复文件"}, Case{0, u"恢复文件"}}) {
    SCOPED_TRACE(c.flags);
    item_.fixFlags = c.flags;
    LPCWSTR action = nullptr;
    ASSERT_EQ(GetCategoryDisplayStrings(&item_, 3, nullptr, &action, nullptr), 1);
    EXPECT_EQ(std::u16string(action), c.action);
  }
}

TEST_F(HostReportTextsTest, CategoryTextRoundTripsThroughTheThreatClass) {
  for (DWORD category = 1; category <= kCategoryLast; ++category) {
    SCOPED_TRACE(category);
    ReportScanItem item;
    // Some numbers in the range have no text of their own. Setting one is refused and must leave
    // the threat class null.
    if (!CategoryHasText(category)) {
      EXPECT_EQ(SetItemCategoryDisplayString(&item, category), 0);
      EXPECT_EQ(item.threatClass, nullptr);
      continue;
    }
    EXPECT_EQ(SetItemCategoryDisplayString(&item, category), 1);
    // Pointer equality: the item refers to the table's string and holds no copy of it.
    EXPECT_EQ(item.threatClass, CategoryDisplayText(category));
    EXPECT_EQ(ItemCategory(&item), category);
  }
  ReportScanItem item;
  EXPECT_EQ(SetItemCategoryDisplayString(&item, 0), 0);
  EXPECT_EQ(SetItemCategoryDisplayString(&item, 20), 0);
  EXPECT_EQ(ItemCategory(&item), 0u);
  EXPECT_EQ(ItemCategory(nullptr), 0u);
  // Reading a category back compares the characters, not the pointer. The copy must stay alive
  // while the item points at it.
  const std::u16string copy = u"无需启动的驱动";  // the same text elsewhere still names category 8
  item.threatClass = copy.c_str();
  EXPECT_EQ(ItemCategory(&item), 8u);
  // A text that matches no category gives the default category, whereas an item with no text at
  // all gives 0.
  item.threatClass = u"Worm";
  EXPECT_EQ(ItemCategory(&item), kCategoryDefault);
}

TEST_F(HostReportTextsTest, FixActionTextTable) {
  struct Case {
    DWORD flags;
    DWORD extra;
    const char16_t* text;
  };
  // The parts are joined by "、" in a fixed order that is not the order of the bit values: ending
  // the process (0x200) stands before the file action (0x100) and before the start-up repair
  // (0x2). The second and third rows differ only in 0x8000, which also displaces 0x10.
  const Case cases[] = {
      {0x10 | 0x2, 0, u"修复启动项"},  // 0x10 gives way to 0x2
      {0x10, 0, u"禁止自启动"},
      {0x10 | 0x8000, 0, u"修复文件"},
      {0x200 | 0x100, 0, u"结束进程、清除文件"},
      {0x80, 0, u"清除文件"},
      {0x8 | 0x100, 0, u"修复文件"},  // the file rows exclude each other
      {0x800 | 0x4000 | 0x1000, 0, u"用Valdrin查杀、重启后清除、修复DNS"},
      {0x2, 0x200, u"结束进程、修复启动项"},  // extra flags join the item's
      {0x400, 0, u"强力清除"},                // no package entry: no outcome
      {0x1, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(FixText(c.flags, c.extra), c.text);
  }
}

TEST_F(HostReportTextsTest, FileActionDependsOnTheDriveLetter) {
  // A network path has no drive letter, so the same flag 0x100 is worded as isolating the file
  // instead of clearing it.
  item_.path = u"\\\\server\\share\\x.exe";
  EXPECT_EQ(FixText(0x100), u"隔离文件");
  item_.path = u"D:\\x.exe";
  EXPECT_EQ(FixText(0x100), u"清除文件");
}

TEST_F(HostReportTextsTest, ForcedRemovalShowsThePackageOutcome) {
  OutcomeEntry entry;
  // The enumeration item hands this entry out when asked for the package interface; the outcome is
  // then read through its property 1100.
  enumItem_.other = &entry;
  enumItem_.otherIid = IID_IPackageItem2;
  struct Case {
    DWORD outcome;
    const char16_t* text;
  };
  // Outcomes 0 and 1 both read as success and 2 as failure. Another value, here 3, leaves the
  // plain text, the same as with no entry at all.
  for (const Case& c : {Case{0, u"强力清除成功"}, Case{1, u"强力清除成功"}, Case{2, u"强力清除失败"},
                        Case{3, u"强力清除"}}) {
    SCOPED_TRACE(c.outcome);
    entry.outcome = c.outcome;
    EXPECT_EQ(FixText(0x400 | 0x200), std::u16string(c.text) + u"、结束进程");
  }
  // The entry lives on the stack, so a count back at 1 after four texts shows that each reference
  // taken was given back.
  EXPECT_EQ(entry.References(), 1u);
}

TEST_F(HostReportTextsTest, FixActionTextOfCleanItemsAndBadArguments) {
  // FixText still expects the call to answer 1: a missing threat class is a success with an empty
  // text, while a null item or buffer answers 0.
  item_.threatClass = nullptr;
  EXPECT_EQ(FixText(0x100), u"");
  char16_t out[kFixActionTextChars] = {};
  EXPECT_EQ(BuildFixActionText(nullptr, 0, out), 0);
  EXPECT_EQ(BuildFixActionText(&item_, 0, nullptr), 0);
}

// Adds a Run entry to the shared item, reached from the item through its enumeration item. The
// entry's data is a command line with an argument, so it can be told apart from the item's bare
// path.
class StartupEntryTest : public HostReportTextsTest {
 protected:
  void SetUp() override {
    HostReportTextsTest::SetUp();
    item_.itemType = 1;
    enumItem_.source = &entry_;
    entry_.rootKey = reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE);
    entry_.keyPath = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    entry_.valueName = u"evil";
    entry_.valueData = u"C:\\bad\\x.exe /start";
  }
  FakeAutorunItem entry_;
};

TEST_F(StartupEntryTest, LinkedDisplayText) {
  char16_t out[kReportPathChars] = {};
  item_.threatId = 2011;
  entry_.text = u"linked text";
  EXPECT_EQ(GetItemLinkedDisplayText(&item_, out), 1);
  EXPECT_EQ(std::u16string(out), u"linked text");

  // When the entry offers no text of its own, the value data takes its place.
  item_.threatId = 2028;
  entry_.text.reset();
  EXPECT_EQ(GetItemLinkedDisplayText(&item_, out), 1);
  EXPECT_EQ(std::u16string(out), u"C:\\bad\\x.exe /start");

  // The entry still has no text, and now has no root key either. The value data is then not used,
  // although it is still set.
  item_.threatId = 2029;
  entry_.rootKey = 0;
  EXPECT_EQ(GetItemLinkedDisplayText(&item_, out), 0);

  // The root key is put back first, so that the length of the text is the one reason left for the
  // failure.
  entry_.rootKey = reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE);
  entry_.text = std::u16string(300, u'y');  // does not fit: no text
  EXPECT_EQ(GetItemLinkedDisplayText(&item_, out), 0);

  // The text fits again, but this threat is not one of those that show linked text.
  item_.threatId = 2000;
  entry_.text = u"linked text";
  EXPECT_EQ(GetItemLinkedDisplayText(&item_, out), 0);
  EXPECT_EQ(GetItemLinkedDisplayText(&item_, nullptr), 0);
  EXPECT_EQ(entry_.References(), 1u);
}

TEST_F(StartupEntryTest, ContainerMemberPath) {
  char16_t out[kReportPathChars] = {};
  // For this threat the place is the registry location: short root name, key path, then the value
  // name in brackets. An empty value name is shown as the default value, and the root name follows
  // the entry's root key.
  item_.threatId = 2046;
  EXPECT_EQ(FormatContainerMemberPath(&item_, out), S_OK);
  EXPECT_EQ(std::u16string(out), u"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\[evil]");
  entry_.valueName = u"";
  EXPECT_EQ(FormatContainerMemberPath(&item_, out), S_OK);
  EXPECT_EQ(std::u16string(out), u"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\[默认值]");
  entry_.rootKey = reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_USER);
  EXPECT_EQ(FormatContainerMemberPath(&item_, out), S_OK);
  EXPECT_EQ(std::u16string(out).substr(0, 5), u"HKCU\\");

  // Other threats show the item's own path, although the start-up entry is still attached.
  item_.threatId = 2011;
  EXPECT_EQ(FormatContainerMemberPath(&item_, out), S_OK);
  EXPECT_EQ(std::u16string(out), u"C:\\bad\\x.exe");
  // 303 characters do not fit. The result is the HRESULT form of ERROR_INSUFFICIENT_BUFFER (122,
  // or 0x7A).
  item_.path = u"C:\\" + std::u16string(300, u'z');
  EXPECT_EQ(FormatContainerMemberPath(&item_, out), static_cast<HRESULT>(0x8007007A));
  EXPECT_EQ(FormatContainerMemberPath(nullptr, out), E_INVALIDARG);
  EXPECT_EQ(FormatContainerMemberPath(&item_, nullptr), E_INVALIDARG);
}

// Items of type 1 are compared by their start-up entries; the second item is given no path. Key
// path, value name and data all match without regard to case.
TEST_F(StartupEntryTest, CompareScanItems) {
  FakeAutorunItem otherEntry;
  otherEntry.rootKey = entry_.rootKey;
  otherEntry.keyPath = u"SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUN";
  otherEntry.valueName = u"EVIL";
  otherEntry.valueData = u"c:\\BAD\\x.exe /start";
  FakeEnumItem otherEnum;
  otherEnum.source = &otherEntry;
  ReportScanItem other;
  other.itemType = 1;
  other.enumItem = &otherEnum;
  EXPECT_EQ(CompareScanItems(&item_, &other), 1);

  // From here one property differs at a time and is put back before the next, so each 0 has a
  // single cause.
  other.fixFlags = 0x100;  // different fix flags
  EXPECT_EQ(CompareScanItems(&item_, &other), 0);
  other.fixFlags = 0;
  otherEntry.valueName = u"good";
  EXPECT_EQ(CompareScanItems(&item_, &other), 0);
  otherEntry.valueName = u"evil";
  otherEntry.position = 77;  // another kind of entry
  EXPECT_EQ(CompareScanItems(&item_, &other), 0);
  otherEntry.position = entry_.position;
  otherEnum.source = nullptr;  // no start-up entry
  EXPECT_EQ(CompareScanItems(&item_, &other), 0);

  ReportScanItem a, b;
  // Items of type 100 have no start-up entry here and are compared by path, again ignoring case.
  a.itemType = b.itemType = 100;
  a.path = u"C:\\Dir\\File.EXE";
  b.path = u"c:\\dir\\file.exe";
  EXPECT_EQ(CompareScanItems(&a, &b), 1);
  b.itemType = 4;
  EXPECT_EQ(CompareScanItems(&a, &b), 0);
  a.itemType = 4;
  EXPECT_EQ(CompareScanItems(&a, &b), 0);  // other types never match
  EXPECT_EQ(CompareScanItems(nullptr, &b), 0);
  EXPECT_EQ(entry_.References(), 1u);
  EXPECT_EQ(otherEntry.References(), 1u);
}

TEST_F(HostReportTextsTest, FileSizeTexts) {
  struct Case {
    ULONGLONG size;
    const char* text;
  };
  // The unit is chosen from the byte count before rounding, so 1048575 stays in K and rounds up to
  // "1024K". K shows one decimal and drops a zero (10291 / 1024 = 10.05 gives "10K"), while M and
  // G keep two. G is the last unit: 5000000000000 gives 4656.61G.
  const Case cases[] = {
      {0, "0B"},          {1023, "1023B"},     {1024, "1K"},          {1536, "1.5K"},
      {2048, "2K"},       {10291, "10K"},      {1048575, "1024K"},    {1048576, "1.00M"},
      {1572864, "1.50M"}, {1073741824, "1.00G"}, {5000000000000ull, "4656.61G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(Narrow(FormatFileSize(c.size)), c.text);
  }
  FormatFileSize(nullptr, 5);  // nothing to write into
}

TEST_F(HostReportTextsTest, ByteCountTexts) {
  struct Case {
    ULONGLONG size;
    const char16_t* text;
  };
  // The groups are checked on both sides of the first comma and at the largest 64-bit value.
  for (const Case& c : {Case{0, u"(0 字节)"}, Case{999, u"(999 字节)"}, Case{1000, u"(1,000 字节)"},
                        Case{1234567, u"(1,234,567 字节)"},
                        Case{18446744073709551615ull, u"(18,446,744,073,709,551,615 字节)"}}) {
    EXPECT_EQ(FormatByteCount(c.size), c.text);
  }
}

TEST_F(HostReportTextsTest, ItemResultState) {
  WriteHostFile("drive_c/bad/x.exe", "MZ");
  file_.path = u"C:\\bad\\x.exe";
  struct Case {
    DWORD threatId;
    LONG level;
    bool fileThere;
    DWORD category;
    DWORD flag;
  };
  // For threat 2045 the flag is 0 at level 20, and at level 40 only if the file is there to read.
  // Threat 2000 ignores that range: level 20 still gives 1, and it is category 8 that brings 0,
  // even at level 80.
  const Case cases[] = {
      {2045, 20, true, 1, 0},    // level 10..29
      {2045, 40, true, 1, 0},    // below 50 with signer details read
      {2045, 40, false, 1, 1},   // no signer details
      {2045, 50, true, 1, 1},
      {2045, 5, false, 1, 1},
      {2000, 20, true, 1, 1},    // other threats keep 1
      {2000, 80, true, 8, 0},    // category 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threatId << " " << c.level << " " << c.fileThere);
    item_.threatId = c.threatId;
    file_.secLevel = c.level;
    // Only the file facts are pointed at a missing file; the item's own path stays the same.
    file_.path = c.fileThere ? u"C:\\bad\\x.exe" : u"C:\\bad\\gone.exe";
    SetItemCategoryDisplayString(&item_, c.category);
    DWORD flag = 7;
    EXPECT_EQ(GetItemResultState(&item_, &flag), S_OK);
    EXPECT_EQ(flag, c.flag);
  }
  DWORD flag = 0;
  // An item without file facts is refused like a null one.
  ReportScanItem bare;
  EXPECT_EQ(GetItemResultState(&bare, &flag), E_INVALIDARG);
  EXPECT_EQ(GetItemResultState(nullptr, &flag), E_INVALIDARG);
  EXPECT_EQ(GetItemResultState(&item_, nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace pellan3::testing
