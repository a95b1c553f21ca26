// The file-path item: its members, its two interface faces, its reference count and path copies,
// and how the controller's checks read it.
#include "scan/FilePathItem.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/ItemTypeChecks.h"
#include "support/machine_fixture.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/testctl.h"

namespace pellan3 {
namespace {

using testing::MachineTest;

// The current reference count, read without changing it.
ULONG References(IUnknown* object) {
  // Release returns the count left after its own decrement, so the pair yields the count from
  // before the call: with one holder it goes 1, 2, 1 and gives 1. The caller must already hold a
  // reference, otherwise this Release would be the last one and free the object.
  object->AddRef();
  return object->Release();
}

// A type-4 scan-result item over one enumeration item, as the controller's intake makes them.
class TypeFourScanItem final : public testing::StackDouble<testing::NeutralScanItem> {
 public:
  // The enumeration item is kept as a plain pointer without AddRef, so the caller's own reference
  // has to outlive this object. That also keeps the count at 1 in the test that later checks for
  // references left behind.
  explicit TypeFourScanItem(IZorEnumItem* item) : StackDouble(IID_IDSScanResultItem), item_(item) {}
  DWORD GetItemType() override { return 4; }
  IZorEnumItem* GetEnumItem() override { return item_; }

 private:
  IZorEnumItem* item_;
};

class FilePathItemTest : public MachineTest {};

TEST_F(FilePathItemTest, NewItemIsAnEmptyFileItemOfTypeFour) {
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create();
  ASSERT_TRUE(item);
  // The one reference is the ComPtr's own; AsFilePathItem adds none.
  EXPECT_EQ(References(item->AsFilePathItem()), 1u);
  IFilePathItem* face = item->AsFilePathItem();
  EXPECT_EQ(face->GetItemType(), 4u);
  EXPECT_EQ(face->Reserved6(), 0u);
  EXPECT_EQ(face->GetKind(), kEnumKindFile);
  // Checked for null first because building a std::u16string from a null pointer is undefined. An
  // item without a path answers an empty string instead.
  ASSERT_NE(face->GetPath(0), nullptr);
  EXPECT_EQ(std::u16string(face->GetPath(0)), u"");
  ASSERT_NE(face->GetPathText(), nullptr);
  EXPECT_EQ(std::u16string(face->GetPathText()), u"");
  EXPECT_EQ(face->GetFlags(), 0u);
  EXPECT_EQ(face->GetGroup(), 0u);
  EXPECT_EQ(face->GetValueA(), 0u);
  EXPECT_EQ(face->GetValueB(), 0u);
}

TEST_F(FilePathItemTest, InterfacesAnswerTheSameObjectWithAReference) {
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create(u"C:\\a.exe", kFilePathFlagHiddenEntry, 7);
  ASSERT_TRUE(item);
  IUnknown* identity = nullptr;
  // The query starts from the enumeration face, yet the IUnknown it returns must be the file-path
  // face's. COM compares objects by that pointer, so both faces have to agree on one.
  ASSERT_EQ(item->AsEnumItem()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(item->AsFilePathItem()));

  IFilePathItem* filePath = nullptr;
  ASSERT_EQ(item->AsEnumItem()->QueryInterface(IID_IFilePathItem, reinterpret_cast<void**>(&filePath)), S_OK);
  EXPECT_EQ(filePath, item->AsFilePathItem());
  IZorEnumItem* enumItem = nullptr;
  // This query runs the other way, from the file-path face back to the enumeration face.
  ASSERT_EQ(filePath->QueryInterface(IID_IZorEnumItem, reinterpret_cast<void**>(&enumItem)), S_OK);
  EXPECT_EQ(enumItem, item->AsEnumItem());
  // One reference from the ComPtr plus one for each of the three successful queries makes 4.
  EXPECT_EQ(References(identity), 4u);

  // Each face reaches the same members through its own table.
  EXPECT_EQ(std::u16string(enumItem->GetPath(0)), u"C:\\a.exe");
  EXPECT_EQ(enumItem->GetItemType(), 4u);
  EXPECT_EQ(enumItem->GetKind(), kEnumKindFile);
  EXPECT_EQ(filePath->GetFlags(), kFilePathFlagHiddenEntry);
  EXPECT_EQ(filePath->GetGroup(), 7u);
  // The outputs start as the non-null pointer 1 and the size 5, so the checks below prove that
  // GetData clears them itself even though it fails with E_NOTIMPL.
  const BYTE* data = reinterpret_cast<const BYTE*>(1);
  DWORD size = 5;
  EXPECT_EQ(enumItem->GetData(&data, &size), E_NOTIMPL);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  // Starts non-null for the same reason. GetStream overwrites the pointer without releasing what
  // it pointed to, as the counts below still include that reference.
  IUnknown* stream = identity;
  EXPECT_EQ(enumItem->GetStream(&stream), E_NOTIMPL);
  EXPECT_EQ(stream, nullptr);

  // The three queried references are given back by hand, whichever face they came through, and the
  // shared count steps 4, 3, 2, 1. The last one stays with the ComPtr.
  EXPECT_EQ(enumItem->Release(), 3u);
  EXPECT_EQ(filePath->Release(), 2u);
  EXPECT_EQ(identity->Release(), 1u);
}

TEST_F(FilePathItemTest, OtherInterfacesAreRefused) {
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create();
  ASSERT_TRUE(item);
  for (const IID* iid : {&IID_IAutorunItem, &IID_IPackageItem, &IID_ILargeFileItem, &IID_IProcessItem,
                         &IID_IItemInfoRecordSource, &IID_IDSScanResultItem}) {
    // Preset to a non-null value so that the null check shows the refused query cleared its
    // output.
    void* object = item.Get();
    EXPECT_EQ(item->AsEnumItem()->QueryInterface(*iid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_EQ(item->AsEnumItem()->QueryInterface(IID_IZorEnumItem, nullptr), E_POINTER);
  // None of the refused queries may leave a reference behind, so the ComPtr's is still the sole
  // one.
  EXPECT_EQ(References(item->AsEnumItem()), 1u);
}

// The last release through either face frees the object and its path (the sanitizer build sees
// a leak or a double free).
TEST_F(FilePathItemTest, LastReleaseThroughEitherFaceFreesTheItem) {
  for (bool throughEnumFace : {false, true}) {
    // Detach hands the ComPtr's reference to the raw pointer, so nothing releases it automatically
    // and the test has to bring the count to zero itself.
    CFilePathItemImp* item = CFilePathItemImp::Create(u"C:\\x\\y.dll", 0, 0).Detach();
    ASSERT_NE(item, nullptr);
    // Both branches are cast to IUnknown because the two faces are different pointer types and the
    // conditional needs a common one.
    IUnknown* face = throughEnumFace ? static_cast<IUnknown*>(item->AsEnumItem())
                                     : static_cast<IUnknown*>(item->AsFilePathItem());
    EXPECT_EQ(face->AddRef(), 2u);
    EXPECT_EQ(face->Release(), 1u);
    // A result of 0 means the object is gone; neither item nor face may be used after this line.
    EXPECT_EQ(face->Release(), 0u);
  }
}

// The controller's threads and the enumerator's progress counting hold and drop references at the
// same time; the count must come back exactly, and the last release frees the item once.
TEST_F(FilePathItemTest, ReferencesFromSeveralThreadsBalance) {
  CFilePathItemImp* item = CFilePathItemImp::Create(u"C:\\shared.exe", kFilePathFlagHiddenEntry, 4).Detach();
  ASSERT_NE(item, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Threads 0 and 2 work through the enumeration face, 1 and 3 through the file-path face, so
    // 80000 AddRef and Release pairs meet on one count. The reference held by the test keeps that
    // count above zero, so no thread can free the item while another uses it.
    threads.emplace_back([item, t] {
      IUnknown* face = (t % 2 == 0) ? static_cast<IUnknown*>(item->AsEnumItem())
                                    : static_cast<IUnknown*>(item->AsFilePathItem());
      for (int i = 0; i < 20000; ++i) {
        face->AddRef();
        face->Release();
      }
    });
  }
  // All threads must be joined before the count is read, since a running thread could still have
  // it raised, and before the final release, which ends the item's life.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(References(item->AsFilePathItem()), 1u);
  EXPECT_EQ(item->AsEnumItem()->Release(), 0u);
}

TEST_F(FilePathItemTest, OnlyTheHostCodePropertyIsAnswered) {
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create();
  ASSERT_TRUE(item);
  winsim::Variant value;
  // Answered even on an item created without a path: the value does not depend on what the item
  // holds.
  ASSERT_EQ(item->AsEnumItem()->GetProperty(kItemPropSourceKind, value.get()), S_OK);
  EXPECT_EQ(value.type(), VT_UI4);
  EXPECT_EQ(value->ulVal, 10003u);
  EXPECT_EQ(item->AsFilePathItem()->GetProperty(kItemPropSourceKind, nullptr), E_INVALIDARG);

  // 50006 among them: the controller then takes no item flags from the item.
  for (DWORD id : {0u, 1u, 11u, 24u, 1001u, 50001u, 50003u, 50005u, 50006u}) {
    winsim::Variant other;
    EXPECT_EQ(item->AsEnumItem()->GetProperty(id, other.get()), E_NOTIMPL) << id;
    // A refused property leaves the variant as it was, so there is nothing for the caller to
    // clear.
    EXPECT_EQ(other.type(), VT_EMPTY) << id;
  }
  winsim::Variant text(u"C:\\a.exe");
  // SetProperty refuses these ids outright, and the check below confirms that the text did not end
  // up as the path.
  for (DWORD id : {11u, 50002u}) EXPECT_EQ(item->AsFilePathItem()->SetProperty(id, text.get()), E_NOTIMPL);
  EXPECT_EQ(std::u16string(item->AsFilePathItem()->GetPathText()), u"");
}

TEST_F(FilePathItemTest, GetPathAnswersThePathOnlyForFlagZero) {
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create(u"C:\\Windows\\notepad.exe", 0, 0);
  ASSERT_TRUE(item);
  EXPECT_EQ(std::u16string(item->GetPath(0)), u"C:\\Windows\\notepad.exe");
  // The flag is compared as a whole: 0x8000 has its low bits clear and still gets no path. The
  // answer is an empty string, not null, so callers can read it without a check.
  for (DWORD flag : {1u, 2u, 3u, 0x8000u, 0xFFFFFFFFu}) {
    ASSERT_NE(item->GetPath(flag), nullptr) << flag;
    EXPECT_EQ(std::u16string(item->GetPath(flag)), u"") << flag;
  }
}

TEST_F(FilePathItemTest, SettingThePathAgainReplacesTheCopy) {
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create();
  ASSERT_TRUE(item);
  std::u16string first = u"C:\\first.exe";
  ASSERT_EQ(item->SetPath(first.c_str()), S_OK);
  EXPECT_NE(item->GetPathText(), first.c_str());  // a copy, not the caller's text
  // Index 3 is the f, so the caller's buffer now reads C:\Xirst.exe while the item must still hold
  // C:\first.exe.
  first[3] = u'X';
  EXPECT_EQ(std::u16string(item->GetPathText()), u"C:\\first.exe");

  ASSERT_EQ(item->SetPath(u"D:\\second\\file.sys"), S_OK);
  EXPECT_EQ(std::u16string(item->GetPathText()), u"D:\\second\\file.sys");
  EXPECT_EQ(std::u16string(item->GetPath(0)), u"D:\\second\\file.sys");

  // A null path is accepted and clears the stored one; the getters then answer an empty string.
  ASSERT_EQ(item->SetPath(nullptr), S_OK);
  EXPECT_EQ(std::u16string(item->GetPathText()), u"");
  ASSERT_EQ(item->SetPath(u""), S_OK);
  EXPECT_EQ(std::u16string(item->GetPath(0)), u"");
}

TEST_F(FilePathItemTest, PathCopyFailureLeavesNoPath) {
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create(u"C:\\old.exe", 0, 0);
  ASSERT_TRUE(item);
  winsim::test::InjectFault("SysAllocString", ERROR_OUTOFMEMORY);
  EXPECT_EQ(item->SetPath(u"C:\\new.exe"), E_OUTOFMEMORY);
  // The old path is gone too, so a failed SetPath is not a no-op: a caller that needs the earlier
  // path afterwards must keep its own copy.
  EXPECT_EQ(std::u16string(item->GetPathText()), u"");

  winsim::test::InjectFault("SysAllocString", ERROR_OUTOFMEMORY);
  // Create gives back an empty pointer when the path cannot be copied, not an item lacking its
  // path, so callers must test the result.
  EXPECT_FALSE(CFilePathItemImp::Create(u"C:\\new.exe", kFilePathFlagHiddenEntry, 1));
  // A null path needs no copy, so a failing allocator does not matter to it.
  winsim::test::InjectFault("SysAllocString", ERROR_OUTOFMEMORY);
  EXPECT_TRUE(CFilePathItemImp::Create(nullptr, 0, 0));
  // The null path made no allocation, so the fault set above may still be pending and is cleared
  // before anything else allocates.
  winsim::test::ClearFaults();
}

TEST_F(FilePathItemTest, MembersKeepWhatWasSetIndependently) {
  struct Case {
    DWORD flags, group, valueA, valueB;
  };
  // One item goes through all rows, so each row must fully replace the last. 0xFFFFFFFF and
  // 0x80000000 check that the full 32 bits survive.
  const Case cases[] = {
      {0, 0, 0, 0},
      {kFilePathFlagHiddenEntry, 3, 1, 2},
      {kFilePathFlagProcessImage, 0xFFFFFFFFu, 0, 9},
      {kFilePathFlagProcessImage | kFilePathFlagAsLoggedOnUser, 12, 0x80000000u, 0},
      {kFilePathFlagHiddenEntry | kFilePathFlagPastRedirection, 100, 5, 5},
  };
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create(u"C:\\f.bin", 0, 0);
  ASSERT_TRUE(item);
  IFilePathItem* face = item->AsFilePathItem();
  for (const Case& c : cases) {
    // All four setters run before the first getter, so a setter that wrote into another member
    // would show up in the row with 1 and 2.
    EXPECT_EQ(face->SetFlags(c.flags), S_OK);
    EXPECT_EQ(face->SetGroup(c.group), S_OK);
    EXPECT_EQ(face->SetValueA(c.valueA), S_OK);
    EXPECT_EQ(face->SetValueB(c.valueB), S_OK);
    EXPECT_EQ(face->GetFlags(), c.flags);
    EXPECT_EQ(face->GetGroup(), c.group);
    EXPECT_EQ(face->GetValueA(), c.valueA);
    EXPECT_EQ(face->GetValueB(), c.valueB);
    EXPECT_EQ(std::u16string(face->GetPathText()), u"C:\\f.bin");
  }
}

// The dispatch check asks for an extra engine only for items the hidden-entry search found, and
// gives back every reference it took.
TEST_F(FilePathItemTest, HiddenEntryFlagIsWhatTheItemCheckReads) {
  struct Case {
    DWORD flags;
    int expected;
  };
  // The expected result follows the hidden-entry bit alone: adding another flag to it keeps 1, and
  // the other flags without it give 0.
  const Case cases[] = {
      {0, 0},
      {kFilePathFlagHiddenEntry, 1},
      {kFilePathFlagHiddenEntry | kFilePathFlagAsLoggedOnUser, 1},
      {kFilePathFlagProcessImage, 0},
      {kFilePathFlagProcessImage | kFilePathFlagAsLoggedOnUser | kFilePathFlagPastRedirection, 0},
  };
  for (const Case& c : cases) {
    ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create(u"C:\\Windows\\hid.sys", c.flags, 0);
    ASSERT_TRUE(item);
    // Declared after the ComPtr and so destroyed before it, which keeps the borrowed item pointer
    // valid for the whole check.
    TypeFourScanItem scanItem(item->AsEnumItem());
    EXPECT_EQ(CheckItemFileInfo(&scanItem, 0), c.expected) << c.flags;
    EXPECT_EQ(References(item->AsEnumItem()), 1u) << c.flags;
  }
}

// The path the enumerator stores is the one the engines open: a machine file reached through it.
TEST_F(FilePathItemTest, PathOfAMachineFileOpensThatFile) {
  // The host name is written in UTF-8, where the bytes C3 A4 are the same letter as U+00E4 in the
  // UTF-16 path below, so both strings name one file.
  WriteHostFile("drive_c/Scan Folder/n\xC3\xA4me with spaces.exe", "MZ-content");
  const std::u16string path = u"C:\\Scan Folder\\n\u00E4me with spaces.exe";
  ComPtr<CFilePathItemImp> item = CFilePathItemImp::Create(path.c_str(), kFilePathFlagHiddenEntry, 2);
  ASSERT_TRUE(item);
  HANDLE file = CreateFileW(item->AsEnumItem()->GetPath(0), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[32] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &read, nullptr));
  // ReadFile may fill up to 32 bytes but reports 10 here, and the string is built from that count,
  // not from a terminator.
  EXPECT_EQ(std::string(buffer, read), "MZ-content");
  CloseHandle(file);
  // A non-zero flag gives no path, so nothing is opened through it.
  EXPECT_EQ(CreateFileW(item->AsEnumItem()->GetPath(1), GENERIC_READ, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace pellan3
