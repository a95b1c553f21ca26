// The item-type checks: script extensions, script-type mismatches, shortcuts, the extra-engine
// decision with and without the exclusion, flagged file-path items, and the item tests of the
// dispatch checks; every interface taken on the way is given back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/ItemTypeChecks.h"
#include "support/item_doubles.h"

namespace pellan3::testing {
namespace {

// A type-1 item with file information whose enumeration item offers a typed source of kind 0.
struct Items {
  // The doubles are linked by raw pointers and live as long as this object. filePath, package and
  // large start unlinked; a case offers one of them by setting the enumeration item's `other` and
  // `otherIid` together.
  FakeAutorunItem source;
  FakeEnumItem enumItem;
  FakeScanItem item;
  FakeFileInfo info;
  FakeFilePathItem filePath;
  FakePackageItem package;
  FakeLargeFileItem large;

  // The pointers aim at this object's own members, so a copy would still point into the original;
  // that is why the case set-ups take Items by reference.
  Items() {
    enumItem.source = &source;
    item.enumItem = &enumItem;
    item.itemType = 1;
    item.fileInfo = &info;
    item.path = u"C:\\data\\entry.exe";
  }
  // Changes the typed source only. The item keeps its own path, so a shortcut case must set
  // item.path as well.
  void Script(DWORD kind, std::u16string name, std::u16string filePath) {
    source.position = kind;
    source.name = std::move(name);
    source.filePath = std::move(filePath);
  }
  // Swaps the typed source for the file-path interface and moves the item to type 4. The file
  // information stays linked, so a case can still mark the item as excluded or unlink it.
  void AsFilePath(DWORD flags) {
    enumItem.source = nullptr;
    item.itemType = 4;
    filePath.flags = flags;
    enumItem.other = &filePath;
    enumItem.otherIid = IID_IFilePathItem;
  }
};

// The last dot after the last separator decides: "C:\dir.vbs\file" answers 0 because its dot
// belongs to a folder, and "archive.pyc.txt" answers 0 because only "txt" counts. A bare ".lua"
// still counts as an extension.
TEST(ItemTypeChecksTest, ScriptExtensionsAreFoundInTheFileNamePartWithoutCase) {
  struct Case {
    const char16_t* text;
    int expected;
  };
  const Case cases[] = {
      {u"run.BAT", 1},           {u"C:\\x\\setup.msi", 1},  {u"a.Js", 1},         {u"tool.exe", 0},
      {u"C:\\dir.vbs\\file", 0}, {u"C:/dir.x/run.py", 1},   {u"noext", 0},        {u".lua", 1},
      {u"archive.pyc", 1},       {u"archive.pyc.txt", 0},   {u"", 0},             {nullptr, 0},
  };
  for (const Case& c : cases) {
    // Each char16_t is narrowed to char, which is enough for these ASCII texts. Null needs its own
    // word because length() would read through it.
    SCOPED_TRACE(c.text != nullptr ? std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) : "null");
    EXPECT_EQ(IsScriptExtension(c.text), c.expected);
  }
}

struct DecisionCase {
  const char* name;
  std::function<void(Items&)> setup;
  int shortcut;    // IsShortcutItem
  int mismatch;    // IsScriptTypeMismatch on the typed source
  // 1 for kinds 137 and 145 whether or not the names mismatch, 0 for the other kinds used here.
  int inSet;       // its in-set answer
  // Any non-zero value30 excludes the item (the rows use 1 and 7). Kind 200 with value30 = 1 gives
  // 0 here and 1 in extraAny. Without file information both are 0.
  int extra;       // ItemNeedsExtraEngine, exclusion honoured
  int extraAny;    // ItemNeedsExtraEngine, exclusion ignored
  // Unlike the extra-engine answers, this one stays 1 when file information is missing; only a set
  // value30 turns it off.
  int hiddenPath;  // CheckItemFileInfo, exclusion honoured
};

TEST(ItemTypeChecksTest, ShortcutsMismatchesAndOutsideKindsNeedAnExtraEngine) {
  // For kind 137 the order of the two texts matters: "a.txt" then "b.vbs" is a mismatch and needs
  // an extra engine, while "a.vbs" then "b.txt" is neither. Kind 164 needs the engine even when
  // the path is no shortcut, as the ".lnkx" row shows.
  const DecisionCase cases[] = {
      {"kind 164, .LNK in upper case", [](Items& i) { i.Script(164, u"", u""); i.item.path = u"C:\\x\\Link.LNK"; },
       1, 0, 0, 1, 1, 0},
      {"kind 164, other extension", [](Items& i) { i.Script(164, u"", u""); i.item.path = u"C:\\x\\link.lnkx"; },
       0, 0, 0, 1, 1, 0},
      {"kind 137, names differ in case only", [](Items& i) { i.Script(137, u"C:\\RUN.BAT", u"c:\\run.bat"); },
       0, 0, 1, 0, 0, 0},
      {"kind 137, names differ, script second", [](Items& i) { i.Script(137, u"C:\\a.txt", u"C:\\b.vbs"); },
       0, 1, 1, 1, 1, 0},
      {"kind 137, names differ, no script second", [](Items& i) { i.Script(137, u"C:\\a.vbs", u"C:\\b.txt"); },
       0, 0, 1, 0, 0, 0},
      {"kind 145, equal names", [](Items& i) { i.Script(145, u"x.js", u"x.js"); }, 0, 0, 1, 0, 0, 0},
      {"kind 156", [](Items& i) { i.Script(156, u"a", u"b.js"); }, 0, 0, 0, 0, 0, 0},
      {"kind 200", [](Items& i) { i.Script(200, u"a", u"a"); }, 0, 0, 0, 1, 1, 0},
      {"kind 200, excluded", [](Items& i) { i.Script(200, u"a", u"a"); i.info.value30 = 1; }, 0, 0, 0, 0, 1, 0},
      {"kind 164 shortcut, excluded", [](Items& i) { i.Script(164, u"", u""); i.item.path = u"a.lnk"; i.info.value30 = 7; },
       1, 0, 0, 0, 1, 0},
      {"kind 200 without file information", [](Items& i) { i.Script(200, u"a", u"a"); i.item.fileInfo = nullptr; },
       0, 0, 0, 0, 0, 0},
      {"type 2 item yields no typed source", [](Items& i) { i.Script(200, u"a", u"a"); i.item.itemType = 2; },
       0, 0, 0, 0, 0, 0},
      {"no typed source", [](Items& i) { i.enumItem.source = nullptr; }, 0, 0, 0, 0, 0, 0},
      {"file-path item found hidden", [](Items& i) { i.AsFilePath(2); }, 0, 0, 0, 0, 0, 1},
      {"file-path item with other flags", [](Items& i) { i.AsFilePath(0x8000 | 0x40000); }, 0, 0, 0, 0, 0, 0},
      {"file-path item hidden, excluded", [](Items& i) { i.AsFilePath(2); i.info.value30 = 1; }, 0, 0, 0, 0, 0, 0},
      {"file-path item hidden, no file information", [](Items& i) { i.AsFilePath(2); i.item.fileInfo = nullptr; },
       0, 0, 0, 0, 0, 1},
      {"type 4 without file-path interface", [](Items& i) { i.enumItem.source = nullptr; i.item.itemType = 4; },
       0, 0, 0, 0, 0, 0},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so settings and reference counts don't carry over.
    Items items;
    c.setup(items);
    // -1 is no valid answer, so the check below also proves that the function wrote its output.
    int inSet = -1;
    EXPECT_EQ(IsShortcutItem(&items.item), c.shortcut);
    // Gets the source directly, so it is tested even in rows where the item doesn't offer one.
    EXPECT_EQ(IsScriptTypeMismatch(&items.source, &inSet), c.mismatch);
    EXPECT_EQ(inSet, c.inSet);
    EXPECT_EQ(ItemNeedsExtraEngine(&items.item, 1), c.extra);
    EXPECT_EQ(ItemNeedsExtraEngine(&items.item, 0), c.extraAny);
    EXPECT_EQ(CheckItemFileInfo(&items.item, 1), c.hiddenPath);
    // One is the count the test itself holds. Read after all the calls, it would be higher if any
    // of them kept an interface it had taken.
    EXPECT_EQ(items.source.References(), 1u);
    EXPECT_EQ(items.filePath.References(), 1u);
  }
}

TEST(ItemTypeChecksTest, NullArgumentsAnswerZero) {
  int inSet = -1;
  EXPECT_EQ(IsScriptTypeMismatch(nullptr, &inSet), 0);
  // The output is written even when there is no source to inspect.
  EXPECT_EQ(inSet, 0);
  EXPECT_EQ(IsShortcutItem(nullptr), 0);
  EXPECT_EQ(ItemNeedsExtraEngine(nullptr, 1), 0);
  EXPECT_EQ(CheckItemFileInfo(nullptr, 1), 0);
  EXPECT_EQ(PackageItemHasFlag(nullptr), 0);
  EXPECT_EQ(IsLargeFileItem(nullptr), 0);
  EXPECT_EQ(IsMarkedLargeItem(nullptr), 0);
}

TEST(ItemTypeChecksTest, PackageLargeAndMarkedLargeItemTests) {
  struct Case {
    const char* name;
    std::function<void(Items&)> setup;
    int packageFlag, large, markedLarge;
  };
  // Marked-large needs both a set value30 and the right file kind: 1 with kind 9 passes, 1 with
  // kind 13 fails, and kind 9 unmarked fails. The other two answers depend on which interface the
  // enumeration item offers.
  const Case cases[] = {
      {"plain item", [](Items&) {}, 0, 0, 0},
      {"flagged package", [](Items& i) { i.package.flagged = true; i.enumItem.other = &i.package; i.enumItem.otherIid = IID_IPackageItem; },
       1, 0, 0},
      {"unflagged package", [](Items& i) { i.enumItem.other = &i.package; i.enumItem.otherIid = IID_IPackageItem; }, 0, 0, 0},
      {"large-file item", [](Items& i) { i.enumItem.other = &i.large; i.enumItem.otherIid = IID_ILargeFileItem; }, 0, 1, 0},
      {"marked, kind 9", [](Items& i) { i.info.value30 = 1; i.info.fileKind = 9; }, 0, 0, 1},
      {"marked, kind 13", [](Items& i) { i.info.value30 = 1; i.info.fileKind = 13; }, 0, 0, 0},
      {"kind 9, not marked", [](Items& i) { i.info.fileKind = 9; }, 0, 0, 0},
      {"no enumeration item", [](Items& i) { i.item.enumItem = nullptr; }, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items items;
    c.setup(items);
    EXPECT_EQ(PackageItemHasFlag(&items.item), c.packageFlag);
    EXPECT_EQ(IsLargeFileItem(&items.item), c.large);
    EXPECT_EQ(IsMarkedLargeItem(&items.item), c.markedLarge);
    EXPECT_EQ(items.package.References(), 1u);
    EXPECT_EQ(items.large.References(), 1u);
  }
}

}  // namespace
}  // namespace pellan3::testing
