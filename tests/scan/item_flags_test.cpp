// What intake records on a new item beyond its path: the item flags by item type (typed-source
// items, file-path items, package entries, the enumeration item's own flags and the APK bit), and
// the extra steps of running-process items (type 2), record-carrying items (type 10) and package
// entries (type 50).
#include <gtest/gtest.h>

#include <optional>

#include "config/BlackWhiteRuleTypes.h"
#include "pellan3/ItemInterfaces.h"
#include "scan/FileInfo.h"
#include "scan/ScanResultItem.h"
#include "scan/scan_run_fixture.h"
#include "support/item_doubles.h"
#include "winsim/module.h"
#include "winsim/process.h"

namespace pellan3::testing {
namespace {

// Source kinds: 156 needs no further engine (and 300-302 do, being outside the script kinds);
// 156 and 300 are query-if-missing kinds, 301 is an al kind.
constexpr char kListedKinds[] = "<queryfne>156, 300</queryfne><al><ai p=\"301\" c=\"aGVsbG8=\"/></al>";
constexpr char16_t kPresent[] = u"C:\\src\\present.exe";
// Nothing in this fixture creates this path, while SetUp writes present.exe. The rows that expect
// a missing file depend on that, so a test that writes it would change their results.
constexpr char16_t kMissing[] = u"C:\\src\\missing.exe";
constexpr char16_t kSystemFile[] = u"C:\\Windows\\System32\\listed.dll";

// A record-carrying item's record.
class FakeRecordItem final : public StackDouble<IFileRecordItem> {
 public:
  FakeRecordItem() : StackDouble(IID_IFileRecordItem) {}
  // Borrowed, not owned: the test's FileRecord must stay alive as long as the fake is in use. Null
  // is a legal state and plays a carrier that has no record to give.
  const FileRecord* record = nullptr;
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  const FileRecord* GetFileRecord() override { return record; }
};

// Property 50006 of an enumeration item answering `value` with type `type`.
std::function<HRESULT(DWORD, VARIANT*)> OwnFlags(VARTYPE type, DWORD value) {
  // Type and value are captured by copy because the returned function runs long after this call
  // has ended. The value goes into ulVal whatever the type, so a VT_I4 answer differs from a
  // VT_UI4 one only in its type tag, and a test can show that the tag alone decides.
  return [type, value](DWORD id, VARIANT* out) {
    if (id != 50006) return E_NOTIMPL;
    out->vt = type;
    out->ulVal = value;
    return S_OK;
  };
}

class ItemFlagsTest : public ScanRunTest {
 protected:
  void SetUp() override {
    ScanRunTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // steps below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // The settings, the reset of the rule types, the host file and the system-file list all come
    // before InitAndListen, so the controller starts with this test's kinds and not with state
    // left by an earlier test.
    WriteOwnSettings(kListedKinds);
    CBlackWhiteRuleTypes::ResetForTesting();
    WriteHostFile("drive_c/src/present.exe", "MZ");
    winsim::test::SetMachineSetting("skycomm2", "systemfiles", winsim::Utf16ToUtf8(kSystemFile));
    ASSERT_NO_FATAL_FAILURE(InitAndListen());
    ASSERT_NE(controller_->GetRuleFunc(), nullptr);
  }
  // The flags of a result item over `enumItem`, built as engines build theirs.
  DWORD FlagsOf(FakeEnumItem& enumItem) {
    // This reference is handed over to the result item. When the item is released further down it
    // comes back, which is why the count must be 1 again at the end.
    enumItem.AddRef();
    IDSScanResultItem* item = nullptr;
    EXPECT_EQ(controller_->CreateScanResultItem(&enumItem, 0, &item), S_OK);
    // A value that no case expects, so a failed creation also fails the caller's comparison and
    // cannot pass for an item with flags 0.
    if (item == nullptr) return 0xDEADBEEF;
    const DWORD flags = controller_->ComputeItemFlags(item);
    item->Release();
    EXPECT_EQ(enumItem.References(), 1u);
    return flags;
  }
  // The controller keeps these options itself; no engine answers them.
  void SetOption(const char16_t* key, const char16_t* value) { controller_->SetOption(key, value); }
};

// The expected values are built from parts: 0x202 is the base, a kind that needs a further engine
// adds 1, and a listed kind adds 0x0C. Kind 300 with a missing file therefore gives 0x202 + 1 +
// 0x0C = 0x20F. A query-if-missing kind gets the 0x0C only when its file is absent, while the al
// kind 301 gets it with the file present.
TEST_F(ItemFlagsTest, TypedSourceItemsStartAt0x202Or0x203AndAdd0x0CForListedKinds) {
  struct Case {
    const char* name;
    DWORD kind;
    const char16_t* file;
    DWORD expected;
  };
  const Case cases[] = {
      {"no further engine, file present", 156, kPresent, 0x202},
      {"no further engine, query-if-missing kind, file present", 156, kPresent, 0x202},
      {"no further engine, query-if-missing kind, file missing", 156, kMissing, 0x20E},
      {"further engine", 302, kPresent, 0x203},
      {"further engine, unlisted kind, file missing", 302, kMissing, 0x203},
      {"further engine, query-if-missing kind, file missing", 300, kMissing, 0x20F},
      {"further engine, query-if-missing kind, file present", 300, kPresent, 0x203},
      {"al kind, file present", 301, kPresent, 0x20F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are made anew for each row, so a reference leaked by one row cannot hide in the
    // count of the next.
    FakeAutorunItem source;
    source.position = c.kind;
    source.filePath = c.file;
    FakeEnumItem item;
    item.itemType = 1;
    item.path = c.file;
    item.source = &source;
    EXPECT_EQ(FlagsOf(item), c.expected);
    // Computing the flags asks the item for its typed source; a count above 1 here would mean that
    // the interface was not given back.
    EXPECT_EQ(source.References(), 1u);
  }
}

// The item would earn two other bits, 0x1000 from its own property and 1 from the .apk path with
// the switch on. The result is still 0 and not 0x1001, so the lack of the typed source ends the
// computation before those are added.
TEST_F(ItemFlagsTest, ATypedSourceItemWithoutItsInterfaceGetsNoFlagsAtAll) {
  SetOption(u"generic.useapkonline", u"1");
  FakeEnumItem item;
  item.itemType = 1;
  item.path = u"C:\\src\\a.apk";
  item.property = OwnFlags(VT_UI4, 0x1000);
  EXPECT_EQ(FlagsOf(item), 0u);
}

// Each reason gives the same value, 1, so the flag alone does not tell which reason applied. The
// extension is matched without regard to case (.TXT matches .txt), and an excluded path prefix
// wins over a listed extension.
TEST_F(ItemFlagsTest, FilePathItemsAreMarkedForSystemFilesHiddenEntriesAndTheNonPeScan) {
  SetOption(u"generic.scan.nonpe", u"1");
  SetOption(u"generic.nonpe.incloude.ext", u".txt|.doc");
  SetOption(u"generic.nonpe.exclude.ext", u"C:\\skip\\");
  struct Case {
    const char* name;
    const char16_t* path;
    DWORD pathFlags;
    DWORD expected;
  };
  const Case cases[] = {
      {"plain file", kPresent, 0, 0},
      {"system file", kSystemFile, 0, 1},
      {"found by the hidden-entry search", kPresent, 0x2, 1},
      {"non-PE extension", u"C:\\docs\\a.TXT", 0, 1},
      {"non-PE extension below an excluded prefix", u"C:\\skip\\a.txt", 0, 0},
      {"extension not listed", u"C:\\docs\\a.pdf", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilePathItem pathItem;
    pathItem.flags = c.pathFlags;
    FakeEnumItem item;
    item.itemType = 4;
    item.path = c.path;
    item.other = &pathItem;
    // The fake enumeration item hands out its extra interface under this id, so it has to match
    // the kind of object stored in other.
    item.otherIid = IID_IFilePathItem;
    EXPECT_EQ(FlagsOf(item), c.expected);
  }
  // Without the switch the extension alone does nothing.
  SetOption(u"generic.scan.nonpe", u"0");
  FakeFilePathItem pathItem;
  FakeEnumItem item;
  item.path = u"C:\\docs\\a.txt";
  item.other = &pathItem;
  item.otherIid = IID_IFilePathItem;
  EXPECT_EQ(FlagsOf(item), 0u);
}

// Package entries use 0x20 where file-path items use 1 for the same extension rule. The extension
// is taken from the entry behind the >> mark: a.txt inside z.zip counts as .txt, not as .zip.
TEST_F(ItemFlagsTest, PackageEntriesWithANonPeExtensionGet0x20) {
  SetOption(u"generic.nonpe.incloude.ext", u".txt");
  struct Case {
    const char* name;
    const char16_t* nonPe;
    const char16_t* path;
    DWORD expected;
  };
  const Case cases[] = {
      {"switch off", u"0", u"C:\\z.zip>>a.txt", 0},
      {"listed extension", u"1", u"C:\\z.zip>>a.txt", 0x20},
      {"other extension", u"1", u"C:\\z.zip>>a.exe", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Options stay in the controller from one row to the next, so each row sets the switch itself
    // and does not rely on the row before.
    SetOption(u"generic.scan.nonpe", c.nonPe);
    FakeEnumItem item;
    item.itemType = 50;
    item.path = c.path;
    EXPECT_EQ(FlagsOf(item), c.expected);
  }
}

// The parts add up over the type's own flags: a typed source of kind 156 gives 0x202, its own
// property adds 0x1000 and the APK bit adds 1, together 0x1203. Own flags count only when they
// come as VT_UI4, and .apk must end the path, in any letter case.
TEST_F(ItemFlagsTest, EveryTypeAddsTheItemsOwnFlagsAndTheApkBit) {
  struct Case {
    const char* name;
    DWORD type;
    const char16_t* path;
    const char16_t* apkOnline;
    // No value means that no property callback is installed, which is different from an item that
    // answers with the wrong type.
    std::optional<VARTYPE> ownType;
    DWORD expected;
  };
  const Case cases[] = {
      {"own flags on a typed-source item", 1, kPresent, u"0", VT_UI4, 0x1202},
      {"own flags of another type are ignored", 1, kPresent, u"0", VT_I4, 0x202},
      {"own flags on another item type", 7, kPresent, u"0", VT_UI4, 0x1000},
      {"apk with the apk switch", 7, u"C:\\src\\game.APK", u"1", std::nullopt, 1},
      {"apk without the switch", 7, u"C:\\src\\game.apk", u"0", std::nullopt, 0},
      {"apk not at the end", 7, u"C:\\src\\game.apk.exe", u"1", std::nullopt, 0},
      {"both on a typed-source item", 1, u"C:\\src\\game.apk", u"1", VT_UI4, 0x1203},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetOption(u"generic.useapkonline", c.apkOnline);
    FakeAutorunItem source;
    source.position = 156;
    // The source names the present file even in the row whose item path is game.apk, a file this
    // fixture does not write. That row expects no 0x0C although 156 is a query-if-missing kind, so
    // the file looked for is the source's and not the item's.
    source.filePath = kPresent;
    FakeEnumItem item;
    item.itemType = c.type;
    item.path = c.path;
    if (c.type == 1) item.source = &source;
    if (c.ownType) item.property = OwnFlags(*c.ownType, 0x1000);
    EXPECT_EQ(FlagsOf(item), c.expected);
  }
}

// ---- Intake of the item types with extra steps ----

class IntakeTest : public ItemFlagsTest {
 protected:
  void SetUp() override {
    ItemFlagsTest::SetUp();
    if (HasFatalFailure()) return;
    host_.onItem = [this](DWORD message, IDSScanResultItem* item) {
      if (message != ENGLIB_MSG_FIND_ITEM) return;
      // A copy is kept because the item is finished and may be gone by the time OnFindItem
      // returns. For the same reason checks on the record run inside this callback and not
      // afterwards.
      seen_.push_back(FoundItemView::Of(item));
      if (onRecord_) onRecord_(*static_cast<CFileInfoImp*>(item->GetFileInfo())->GetRecord());
    };
  }
  // Hands `item` to intake as an enumerator does; no rule has these types' dispatch ids, so the
  // enumerator hears 0x80070057 and the item is finished at once.
  void Intake(FakeEnumItem& item) {
    seen_.clear();
    item.AddRef();
    EXPECT_EQ(controller_->OnFindItem(&item), static_cast<HRESULT>(0x80070057));
    // Fatal, because callers read seen_[0] next. They wrap Intake in ASSERT_NO_FATAL_FAILURE so
    // that a failure here also stops them.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(item.References(), 1u);
  }
  std::vector<FoundItemView> seen_;
  std::function<void(const FileRecord&)> onRecord_;
};

TEST_F(IntakeTest, ProcessItemsGetTheirImagePathAndKindOneProcessesAreRemembered) {
  char16_t image[MAX_PATH] = {};
  // The test uses its own process and image, so the process id and the path belong to something
  // that is really running.
  ASSERT_GT(GetModuleFileNameW(nullptr, image, MAX_PATH), 0u);
  struct Case {
    const char* name;
    DWORD kind;
    DWORD flags;
    std::optional<bool> marked;
    bool noRedirection;
    DWORD itemFlags;
    bool remembered;
  };
  // Bit 0x20000 of the process flags turns redirection off and a true mark sets item flag 1; the
  // two are independent. Only kind 1 is remembered. All rows share one process id, so the entry
  // made by the kind 1 rows is still there when the kind 2 rows run.
  const Case cases[] = {
      {"kind 1, plain", kProcessKindHosted, 0, std::nullopt, false, 0, true},
      {"kind 1, redirection off, marked", kProcessKindHosted, 0x20000, true, true, 1, true},
      {"kind 2, redirection off", kProcessKindPlain, 0x20000, false, true, 0, false},
      {"kind 2, marked", kProcessKindPlain, 0, true, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessItem process;
    process.processId = GetCurrentProcessId();
    process.processKind = c.kind;
    process.flags = c.flags;
    process.hostText = u"svchost";
    // The row's name makes each command text different, so a stale entry from the row before would
    // be noticed.
    process.commandText = std::u16string(u"-k ") + winsim::Utf8ToUtf16(c.name);
    process.marked = c.marked;
    FakeEnumItem item;
    item.itemType = 2;
    item.path = image;
    item.other = &process;
    item.otherIid = IID_IProcessItem;
    // Taken before intake, because an earlier row may already have stored this process. A kind 2
    // row must neither add an entry nor remove one, and the check below compares against this
    // value.
    const bool before = controller_->FindProcessItem(process.processId, nullptr);
    ASSERT_NO_FATAL_FAILURE(Intake(item));
    EXPECT_EQ(seen_[0].noRedirection, c.noRedirection);
    EXPECT_EQ(seen_[0].itemFlags, c.itemFlags);
    EXPECT_EQ(process.imagePath, std::optional<std::u16string>(image));
    EXPECT_EQ(process.References(), 1u);
    ProcessItemInfo info;
    const bool known = controller_->FindProcessItem(process.processId, &info);
    EXPECT_EQ(known, c.remembered || before);
    if (c.remembered) {
      // A later kind-1 item of the same process replaces the entry.
      EXPECT_EQ(info.flags, c.flags);
      EXPECT_EQ(info.hostText, u"svchost");
      EXPECT_EQ(info.commandText, process.commandText);
    }
  }
}

// Intake copies a fixed list of fields, not the whole record. The carried record therefore also
// fills fields outside the list, and the callback checks that those still hold a new record's
// values.
TEST_F(IntakeTest, ARecordCarryingItemGivesItsListedFieldsOnly) {
  FileRecord carried;
  carried.path = SysAllocString(u"C:\\carried\\path.exe");
  // Nearly all the numbers differ from each other, so a value copied into the wrong field shows up
  // as a mismatch.
  carried.executableMark = 0x14;
  carried.cacheFlags = 0x18;
  carried.value1C = 0x1C;
  carried.value20 = 0x20;
  carried.answer = 0x2C;  // not listed
  carried.value30 = 0x30;
  carried.value64 = 0x64;
  carried.value68 = 0x68;
  carried.value6C = 0x6C;  // not listed
  carried.value70 = 0x70;  // not listed
  carried.uploadFlag = 0x74;  // not listed
  carried.securityLevel = 45;
  for (int i = 0; i < 16; ++i) carried.md5[i] = static_cast<BYTE>(0xA0 + i);
  carried.text90 = SysAllocString(u"t90");  // not listed
  carried.taggedDigests = SysAllocString(u"<sha1>01</sha1>");
  carried.answerText = nullptr;  // missing: becomes the empty text
  carried.result = 0x9C;
  carried.textA0 = SysAllocString(u"tA0");
  carried.textA4 = SysAllocString(u"tA4");  // not listed
  carried.taggedInfo2 = SysAllocString(u"<info/>");
  carried.itemFlags = 0x40;  // not listed
  FakeRecordItem carrier;
  carrier.record = &carried;
  FakeEnumItem item;
  item.itemType = 10;
  item.path = u"C:\\enumerated\\path.exe";
  item.other = &carrier;
  item.otherIid = IID_IFileRecordItem;
  // Set by the callback and checked after Intake; without it the test would pass even if no
  // expectation had run.
  bool checked = false;
  onRecord_ = [&](const FileRecord& r) {
    checked = true;
    EXPECT_EQ(std::u16string(r.path), u"C:\\carried\\path.exe");
    EXPECT_EQ(r.executableMark, 0x14u);
    EXPECT_EQ(r.cacheFlags, 0x18u);
    EXPECT_EQ(r.value1C, 0x1Cu);
    EXPECT_EQ(r.value20, 0x20u);
    EXPECT_EQ(r.value30, 0x30u);
    EXPECT_EQ(r.value64, 0x64u);
    EXPECT_EQ(r.value68, 0x68u);
    EXPECT_EQ(r.securityLevel, 45);
    EXPECT_EQ(r.result, 0x9C);
    EXPECT_EQ(std::vector<BYTE>(std::begin(r.md5), std::end(r.md5)),
              std::vector<BYTE>(std::begin(carried.md5), std::end(carried.md5)));
    EXPECT_EQ(std::u16string(r.taggedDigests), u"<sha1>01</sha1>");
    // The next line builds a string from this pointer, which must not be null. The assertion
    // leaves only the lambda, not the whole test.
    ASSERT_NE(r.answerText, nullptr);
    EXPECT_EQ(std::u16string(r.answerText), u"");
    EXPECT_EQ(std::u16string(r.textA0), u"tA0");
    EXPECT_EQ(std::u16string(r.taggedInfo2), u"<info/>");
    // What the list leaves out keeps the new record's first values.
    EXPECT_EQ(r.answer, 0u);
    EXPECT_EQ(r.value6C, 0u);
    EXPECT_EQ(r.value70, 0u);
    EXPECT_EQ(r.uploadFlag, 0u);
    EXPECT_EQ(r.text90, nullptr);
    EXPECT_EQ(r.textA4, nullptr);
    EXPECT_EQ(r.itemFlags, 0u);
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(r.size, sizeof(FileRecord));
  };
  ASSERT_NO_FATAL_FAILURE(Intake(item));
  EXPECT_TRUE(checked);
  EXPECT_EQ(carrier.References(), 1u);
  // Without a record only the path is taken.
  carrier.record = nullptr;
  onRecord_ = [&](const FileRecord& r) {
    EXPECT_EQ(std::u16string(r.path), u"C:\\enumerated\\path.exe");
    // A new record starts at -1 here, so the 45 of the first run must not carry over.
    EXPECT_EQ(r.securityLevel, -1);
    EXPECT_EQ(r.textA0, nullptr);
  };
  ASSERT_NO_FATAL_FAILURE(Intake(item));
}

// Property 1007 has three outcomes: true, false and not answered. The last one must count as
// false.
TEST_F(IntakeTest, PackageEntriesTakeProperty1007AsTheLoggedOnUserMark) {
  struct Case {
    const char* name;
    std::optional<bool> asLoggedOnUser;
    bool expected;
  };
  const Case cases[] = {{"true", true, true}, {"false", false, false}, {"not answered", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePackageItem package;
    package.asLoggedOnUser = c.asLoggedOnUser;
    package.flagged = true;  // property 1001 is not the one asked
    FakeEnumItem item;
    item.itemType = 50;
    item.path = u"C:\\z.zip>>a.exe";
    item.other = &package;
    item.otherIid = IID_IPackageItem;
    ASSERT_NO_FATAL_FAILURE(Intake(item));
    EXPECT_EQ(seen_[0].asLoggedOnUser, c.expected);
    EXPECT_FALSE(seen_[0].noRedirection);
    EXPECT_EQ(package.References(), 1u);
  }
}

}  // namespace
}  // namespace pellan3::testing
