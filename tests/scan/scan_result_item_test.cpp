/*
 * Exercises the scan result item through its reference-counted interface: lifetime, verdict
 * fields, the numbered property bag, engine records, and the texts built from all of these. Items
 * are made over test doubles whose counters and settable fields show what an item holds and what
 * it asks for at call time. Values go in through setters, SetProperty or SetEngineResult and are
 * read back through the matching getters, or in combined form as XML, paths and report texts. The
 * doubles live on the stack or in a fixture, so an item has to be released before they go.
 * Fixtures that change process-wide texts or the engine's own module put them back in TearDown.
 */
#include "scan/ScanResultItem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "report/HostReportTexts.h"
#include "pellan3/ComPtr.h"
#include "support/item_doubles.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/module.h"
#include "winsim/registry.h"

namespace pellan3 {
namespace {

using testing::FakeAutorunItem;
using testing::FakeEnumItem;
using testing::FakeFileInfo;
using testing::FakeLargeFileItem;
using testing::FakePackageItem;

// Hands back an item with a single reference, owned by the returned pointer. The check is an
// EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a function
// that returns one. Doubles passed in must be declared before the result, so that they are
// destroyed after it.
ComPtr<IDSScanResultItem> MakeItem(IZorEnumItem* enumItem = nullptr, IFileInfo* fileInfo = nullptr) {
  ComPtr<IDSScanResultItem> item;
  EXPECT_EQ(CreateScanResultItem(enumItem, fileInfo, item.Receive()), S_OK);
  return item;
}

// The verdict goes into threatKind and defaults to 1, because a record with 0 there is passed over
// when the deciding engine is chosen. The text pointers stay null from the zero initialisation; a
// test that needs texts sets them itself and keeps them alive until SetEngineResult has copied
// them.
EngineResultRecord Record(DWORD engineId, DWORD flags, DWORD level, DWORD threatId = 0, DWORD verdict = 1) {
  EngineResultRecord record{};
  record.size = sizeof(EngineResultRecord);
  record.engineId = engineId;
  record.flags = flags;
  record.level = level;
  record.threatId = threatId;
  record.threatKind = verdict;
  return record;
}

// VARIANT_TRUE is -1, not 1. Properties that compare with VARIANT_TRUE exactly would take a plain
// 1 as false, so the flag is translated here.
VARIANT BoolValue(bool flag) {
  VARIANT value{};
  value.vt = VT_BOOL;
  value.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
  return value;
}

DWORD DecidingEngine(IDSScanResultItem* item) {
  winsim::Variant answer;
  EXPECT_EQ(item->GetProperty(kItemPropDecidingEngine, answer.get()), S_OK);
  EXPECT_EQ(answer->vt, VT_UI4);
  return answer->ulVal;
}

// The text is copied out before the variant goes out of scope. If the answer has another type, the
// check fails and an empty string comes back, so that bstrVal is not read from a union holding
// something else.
std::u16string TextProperty(IDSScanResultItem* item, DWORD id) {
  winsim::Variant answer;
  EXPECT_EQ(item->GetProperty(id, answer.get()), S_OK);
  EXPECT_EQ(answer->vt, VT_BSTR);
  return answer->vt == VT_BSTR ? std::u16string(answer->bstrVal) : std::u16string();
}

TEST(ScanResultItemTest, AnswersItsInterfacesAndHoldsItsPartsUntilTheLastRelease) {
  FakeEnumItem enumItem;
  FakeFileInfo fileInfo;
  IDSScanResultItem* item = nullptr;
  ASSERT_EQ(CreateScanResultItem(&enumItem, &fileInfo, &item), S_OK);
  // Two references: the one the double starts with and the one the item took. The same counts are
  // checked again before and after the last release.
  EXPECT_EQ(enumItem.References(), 2u);
  EXPECT_EQ(fileInfo.References(), 2u);
  EXPECT_EQ(item->GetEnumItem(), &enumItem);
  EXPECT_EQ(item->GetFileInfo(), &fileInfo);

  // The three identities must give the same pointer. A successful query adds a reference, which
  // the Release at the end of the round gives back, leaving the creator's one.
  for (const IID* iid : {&IID_IUnknown, &IID_IDSScanResultItem, &IID_IDSScanItem}) {
    void* object = nullptr;
    EXPECT_EQ(item->QueryInterface(*iid, &object), S_OK);
    EXPECT_EQ(object, static_cast<void*>(item));
    EXPECT_EQ(item->Release(), 1u);
  }
  // Starts as a non-null pointer, so the check after the refused query proves that the item
  // cleared it.
  void* object = &enumItem;
  EXPECT_EQ(item->QueryInterface(IID_IFileInfo, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(item->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(CreateScanResultItem(nullptr, nullptr, nullptr), E_INVALIDARG);

  EXPECT_EQ(item->AddRef(), 2u);
  EXPECT_EQ(item->Release(), 1u);
  // A release that is not the last must leave the parts held; the drop to 1 may come with the
  // release that answers 0.
  EXPECT_EQ(enumItem.References(), 2u);
  EXPECT_EQ(item->Release(), 0u);
  EXPECT_EQ(enumItem.References(), 1u);
  EXPECT_EQ(fileInfo.References(), 1u);
}

// Four threads make 20000 AddRef and Release pairs each, 80000 in all, while the creator's
// reference keeps the count above zero. A lost increment would destroy the item early, and a lost
// decrement would make the final Release answer something other than 0.
TEST(ScanResultItemTest, ReferencesFromManyThreadsAreCountedExactly) {
  FakeEnumItem enumItem;
  IDSScanResultItem* item = nullptr;
  ASSERT_EQ(CreateScanResultItem(&enumItem, nullptr, &item), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([item] {
      for (int i = 0; i < 20000; ++i) {
        item->AddRef();
        item->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(enumItem.References(), 2u);
  EXPECT_EQ(item->Release(), 0u);
  EXPECT_EQ(enumItem.References(), 1u);
}

// An item made with its own file information (one allocation for both): either may be the last
// to go, from any thread, and each keeps what it holds until its own last release.
TEST(ScanResultItemTest, AnItemAndItsOwnInformationLiveUntilTheirOwnLastReleases) {
  struct Case {
    // A row with informationOutlivesItem takes a second reference on the information before the
    // item goes. Without it the item's release ends the information too, and
    // lastReleaseOnOtherThread has no effect.
    const char* name;
    bool informationOutlivesItem;
    bool lastReleaseOnOtherThread;
  };
  for (const Case& c : {Case{"item goes first", true, false}, Case{"information goes with the item", false, false},
                        Case{"information released on another thread", true, true}}) {
    SCOPED_TRACE(c.name);
    FakeEnumItem enumItem;
    IDSScanResultItem* item = nullptr;
    ASSERT_EQ(CreateScanResultItemWithNewInfo(&enumItem, &item), S_OK);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(enumItem.References(), 2u);
    // The getter adds no reference: the pointer is borrowed and stays valid as long as the item
    // does, unless the test takes a reference of its own. The AddRef below answers 2, which counts
    // the item's reference and the new one.
    IFileInfo* info = item->GetFileInfo();
    ASSERT_NE(info, nullptr);
    ComPtr<IDeepFileInfo> deep;
    ASSERT_EQ(info->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid()), S_OK);
    ASSERT_NE(deep->GetRecord(), nullptr) << "the information has a record of its own";
    ASSERT_EQ(info->SetTextA0(u"kept by the record"), S_OK);
    ASSERT_EQ(info->SetSecLevel(40), S_OK);
    // This query reference has to go before the count is checked below, or AddRef would answer 3
    // instead of 2.
    deep.Reset();
    if (c.informationOutlivesItem) EXPECT_EQ(info->AddRef(), 2u);
    // The item's count reaches 0 even when the information is still referenced: the two counts are
    // separate although the memory is shared.
    EXPECT_EQ(item->Release(), 0u);
    EXPECT_EQ(enumItem.References(), 1u) << "the item let go of its enumeration item";
    // From here on info would point to an object that went with the item, so the row ends without
    // touching it.
    if (!c.informationOutlivesItem) continue;
    EXPECT_EQ(std::u16string(info->GetTextA0()), u"kept by the record");
    EXPECT_EQ(info->GetSecLevel(), 40);
    if (c.lastReleaseOnOtherThread) {
      std::thread([info] { EXPECT_EQ(info->Release(), 0u); }).join();
    } else {
      EXPECT_EQ(info->Release(), 0u);
    }
  }
}

// Pins the answers of an item with neither an enumeration item nor file information. Texts come
// back as empty strings, except the threat class and the raw third note, which are null until set.
// The refusals differ as well: the large-file question fails with E_FAIL, the source kind is
// E_NOTIMPL, and a null answer pointer is E_INVALIDARG.
TEST(ScanResultItemTest, ItemWithoutPartsAnswersItsDefaults) {
  ComPtr<IDSScanResultItem> item = MakeItem();
  EXPECT_EQ(item->GetItemType(), 0xFFFFFFFFu);
  EXPECT_EQ(item->GetKind(), kEnumKindFile);
  EXPECT_EQ(std::u16string(item->GetPath()), u"");
  EXPECT_EQ(item->CallPackageItem(0), E_INVALIDARG);
  EXPECT_EQ(item->Reserved7(), E_NOTIMPL);
  EXPECT_EQ(std::u16string(item->GetThreatInfoXml()), u"");
  EXPECT_EQ(item->GetThreatClass(), nullptr);
  EXPECT_EQ(item->GetNote3Raw(), nullptr);
  EXPECT_EQ(std::u16string(item->GetNote3()), u"");
  EXPECT_EQ(std::u16string(item->GetThreatName()), u"");
  winsim::Variant answer;
  EXPECT_EQ(item->GetProperty(kItemPropLargeFile, answer.get()), E_FAIL);
  EXPECT_EQ(item->GetProperty(kItemPropSourceKind, answer.get()), E_NOTIMPL);
  EXPECT_EQ(item->GetProperty(27, answer.get()), E_NOTIMPL);
  EXPECT_EQ(item->GetProperty(2, nullptr), E_INVALIDARG);
}

TEST(ScanResultItemTest, VerdictFieldsKeepWhatWasSet) {
  ComPtr<IDSScanResultItem> item = MakeItem();
  // The threat class is kept as a pointer and not copied, so its text must outlive the item; a
  // static array does. The threat name below is copied instead, which is why changing the caller's
  // string afterwards leaves the item's name alone.
  static const char16_t kClass[] = u"Trojan";
  item->SetThreatClass(kClass);
  EXPECT_EQ(item->GetThreatClass(), kClass);  // the pointer itself
  item->SetNote1(u"one");
  item->SetNote2(u"two");
  item->SetNote3(u"three");
  std::u16string name = u"Trojan.Win32.Test";
  item->SetThreatName(name.c_str());
  name[0] = u'X';  // the item holds a copy
  item->SetThreatDesc(u"desc");
  item->SetThreatLevel(80);
  item->SetFixFlags(0x2000);
  item->SetTrustMark(3);
  item->SetThreatId(2001);
  item->SetState(kItemStateDone);
  item->SetDispatchId(9);
  item->SetDetectedMark(0x55);
  EXPECT_EQ(std::u16string(item->GetNote1()), u"one");
  EXPECT_EQ(std::u16string(item->GetNote2()), u"two");
  EXPECT_EQ(std::u16string(item->GetNote3Raw()), u"three");
  EXPECT_EQ(std::u16string(item->GetThreatName()), u"Trojan.Win32.Test");
  EXPECT_EQ(std::u16string(item->GetThreatDesc()), u"desc");
  EXPECT_EQ(item->GetThreatLevel(), 80u);
  EXPECT_EQ(item->GetFixFlags(), 0x2000u);
  EXPECT_EQ(item->GetTrustMark(), 3u);
  EXPECT_EQ(item->GetThreatId(), 2001u);
  EXPECT_EQ(item->GetState(), kItemStateDone);
  EXPECT_EQ(item->GetDispatchId(), 9u);
  EXPECT_EQ(item->GetDetectedMark(), 0x55u);
  // Setting null takes the note away again, and the raw getter shows it as null.
  item->SetNote3(nullptr);
  EXPECT_EQ(item->GetNote3Raw(), nullptr);
}

// One row of the property table. The type is used for the set and expected again from the get. The
// three numbers are wide enough for each type in the table, so that one comparison serves them
// all.
struct BagCase {
  DWORD id;
  VARTYPE type;
  LONGLONG in;      // integer or boolean value put in
  LONGLONG before;  // the answer before anything was set
  LONGLONG after;   // the answer after the set
};

// Brings a variant of the listed types to one number. The sign of a boolean is kept, so
// VARIANT_TRUE reads as -1 and compares equal to the constant in the table. The default is a
// number that no row expects, so an unforeseen type fails the comparison.
LONGLONG NumberOf(const VARIANT& value) {
  switch (value.vt) {
    case VT_BOOL: return value.boolVal;
    case VT_I4: return value.lVal;
    case VT_UI4: return value.ulVal;
    case VT_R8: return static_cast<LONGLONG>(value.dblVal);
    default: return 0x7EADBEEF;
  }
}

TEST(ScanResultItemTest, PropertyBagStoresEachNumberedValueWithItsType) {
  const BagCase cases[] = {
      {2, VT_BOOL, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE},
      {10, VT_BOOL, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE},
      {kItemPropDiscard, VT_BOOL, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE},
      {kItemPropAsLoggedOnUser, VT_BOOL, 5, VARIANT_FALSE, VARIANT_FALSE},  // only VARIANT_TRUE counts
      {kItemPropSampleWanted, VT_BOOL, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE},
      {kItemPropNoRedirection, VT_BOOL, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE},
      {13, VT_UI4, 77, 0, 77},
      {15, VT_I4, 7, -1, 7},
      {16, VT_I4, -9, -1, -9},
      {18, VT_I4, 100, -1, 100},
      {22, VT_I4, 0, -1, 0},
      {17, VT_R8, 42, -1, 42},
      {kItemPropNamingSettled, VT_BOOL, VARIANT_TRUE, 0, VARIANT_TRUE},
      {26, VT_BOOL, 5, 0, 5},  // the 16-bit value as it came
      {29, VT_BOOL, VARIANT_TRUE, 0, VARIANT_TRUE},
      {30, VT_BOOL, VARIANT_TRUE, 0, VARIANT_TRUE},
      {32, VT_BOOL, VARIANT_TRUE, 0, VARIANT_TRUE},
  };
  for (const BagCase& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh item for each row, so the first read shows the starting value and not something left
    // by an earlier property.
    ComPtr<IDSScanResultItem> item = MakeItem();
    VARIANT before{};
    ASSERT_EQ(item->GetProperty(c.id, &before), S_OK);
    EXPECT_EQ(before.vt, c.type);
    EXPECT_EQ(NumberOf(before), c.before);

    // Picks a type that differs from the row's own. The refusal comes before the proper set, so a
    // property that took any type would be caught here.
    VARIANT wrong{};
    wrong.vt = c.type == VT_BSTR ? VT_I4 : VT_BSTR;
    EXPECT_EQ(item->SetProperty(c.id, &wrong), E_NOTIMPL);

    // The union member written must match the type tag. For the row with type VT_I4 and input -9,
    // lVal is set and -9 is expected back.
    VARIANT in{};
    in.vt = c.type;
    if (c.type == VT_BOOL) in.boolVal = static_cast<VARIANT_BOOL>(c.in);
    if (c.type == VT_I4) in.lVal = static_cast<LONG>(c.in);
    if (c.type == VT_UI4) in.ulVal = static_cast<ULONG>(c.in);
    if (c.type == VT_R8) in.dblVal = static_cast<DOUBLE>(c.in);
    EXPECT_EQ(item->SetProperty(c.id, &in), S_OK);
    VARIANT after{};
    ASSERT_EQ(item->GetProperty(c.id, &after), S_OK);
    EXPECT_EQ(after.vt, c.type);
    EXPECT_EQ(NumberOf(after), c.after);
  }
}

TEST(ScanResultItemTest, PropertyBagRefusesWrongTypesAndUnknownIds) {
  ComPtr<IDSScanResultItem> item = MakeItem();
  // A number 1 offered to a boolean property is refused, not converted, and the property keeps its
  // starting value.
  VARIANT number{};
  number.vt = VT_I4;
  number.lVal = 1;
  EXPECT_EQ(item->SetProperty(kItemPropAsLoggedOnUser, &number), E_NOTIMPL);
  VARIANT answer{};
  ASSERT_EQ(item->GetProperty(kItemPropAsLoggedOnUser, &answer), S_OK);
  EXPECT_EQ(answer.boolVal, VARIANT_FALSE);

  VARIANT flag = BoolValue(true);
  // Refused identifiers answer E_NOTIMPL, the same code as a wrong type. Numbers 19, 20 and 99
  // appear in both lists: they can be neither set nor read.
  for (DWORD id : {3u, 4u, 9u, 19u, 20u, 4097u, 50002u, 99u}) EXPECT_EQ(item->SetProperty(id, &flag), E_NOTIMPL) << id;
  for (DWORD id : {19u, 20u, 21u, 4096u, 99u}) EXPECT_EQ(item->GetProperty(id, &answer), E_NOTIMPL) << id;
  // A null value here is E_NOTIMPL, while a null answer pointer to GetProperty is E_INVALIDARG and
  // a null value for the caller data is accepted.
  EXPECT_EQ(item->SetProperty(13, nullptr), E_NOTIMPL);

  // Texts: a null text is not taken.
  VARIANT nullText{};
  nullText.vt = VT_BSTR;
  EXPECT_EQ(item->SetProperty(24, &nullText), E_NOTIMPL);
  winsim::Bstr text(u"note");
  VARIANT someText{};
  someText.vt = VT_BSTR;
  someText.bstrVal = text.get();
  EXPECT_EQ(item->SetProperty(24, &someText), S_OK);
  EXPECT_EQ(TextProperty(item.Get(), 24), u"note");

  // Fix flags with any of 0xA100 read as pending fix actions.
  for (auto [flags, pending] : {std::pair{0x0u, false}, std::pair{0x100u, true}, std::pair{0x2000u, true},
                                std::pair{0x8000u, true}, std::pair{0x4E00u, false}}) {
    // The flags are replaced and not added up, so each pair stands alone. For example, 0x2000 &
    // 0xA100 is 0x2000 and reads as pending, while 0x4E00 & 0xA100 is 0 and does not.
    item->SetFixFlags(flags);
    ASSERT_EQ(item->GetProperty(kItemPropFixActionsPending, &answer), S_OK);
    EXPECT_EQ(answer.boolVal != 0, pending) << flags;
  }
}

TEST(ScanResultItemTest, CallerDataIsAReferenceAndAnythingElseClearsIt) {
  ComPtr<IDSScanResultItem> item = MakeItem();
  int data = 0;
  VARIANT byref{};
  // The item stores the bare pointer and gives the same one back, so the data behind it stays the
  // caller's to keep alive.
  byref.vt = VT_BYREF;
  byref.byref = &data;
  EXPECT_EQ(item->SetProperty(kItemPropCallerData, &byref), S_OK);
  VARIANT answer{};
  ASSERT_EQ(item->GetProperty(kItemPropCallerData, &answer), S_OK);
  EXPECT_EQ(answer.vt, VT_BYREF);
  EXPECT_EQ(answer.byref, &data);

  VARIANT other = BoolValue(true);
  // Unlike the other properties tried with a wrong type, this one answers S_OK: a value that is no
  // reference means that the stored pointer is to be dropped. A null value is accepted too.
  EXPECT_EQ(item->SetProperty(kItemPropCallerData, &other), S_OK);
  ASSERT_EQ(item->GetProperty(kItemPropCallerData, &answer), S_OK);
  EXPECT_EQ(answer.byref, nullptr);
  EXPECT_EQ(item->SetProperty(kItemPropCallerData, nullptr), S_OK);
}

// Follows one record through insertion, repetition and update. Records are kept in the order their
// engines first appeared: engine 5 stays at index 0 and engine 9 at index 1, even after engine 5
// is set again. Looking up an engine or index that is not there answers 1, which is S_FALSE and
// passes a SUCCEEDED check, so callers must compare with S_OK.
TEST(ScanResultItemTest, EngineRecordsAreCopiesReplacedByEngineId) {
  ComPtr<IDSScanResultItem> item = MakeItem();
  EngineResultRecord* found = nullptr;
  EXPECT_EQ(item->FindEngineResult(5, &found), 1);
  EXPECT_EQ(item->GetEngineResultAt(0, &found), 1);

  winsim::Bstr name(u"First.Name");
  EngineResultRecord first = Record(5, 2, 50, 2001);
  first.threatName = name.get();
  // Filled in so that the checks below can show that a new record does not take these two fields
  // from the caller.
  first.repairResult = 7;
  first.reserved = 8;
  ASSERT_EQ(item->SetEngineResult(&first), S_OK);
  ASSERT_EQ(item->SetEngineResult(&first), S_OK);  // the same engine again: still one record
  EngineResultRecord other = Record(9, 3, 10);
  ASSERT_EQ(item->SetEngineResult(&other), S_OK);

  ASSERT_EQ(item->GetEngineResultAt(0, &found), S_OK);
  EXPECT_EQ(found->engineId, 5u);
  EXPECT_EQ(found->size, sizeof(EngineResultRecord));
  EXPECT_NE(found->threatName, first.threatName);  // a copy of its own
  EXPECT_EQ(std::u16string(found->threatName), u"First.Name");
  ASSERT_NE(found->description, nullptr);  // null texts become empty ones
  EXPECT_EQ(std::u16string(found->description), u"");
  EXPECT_EQ(found->repairResult, 0u);  // a new record starts without fix result
  EXPECT_EQ(found->reserved, 0u);
  // The pointer found leads to the item's own record, so writing through it changes what the item
  // holds. The update further down must leave both values alone.
  found->repairResult = 4;
  found->reserved = 6;
  ASSERT_EQ(item->GetEngineResultAt(1, &found), S_OK);
  EXPECT_EQ(found->engineId, 9u);
  EXPECT_EQ(item->GetEngineResultAt(2, &found), 1);  // one past the end

  // The update has no threat name, and that empties the stored "First.Name": descriptive fields
  // are replaced as a whole, not merged. The exceptions are repairResult and reserved, where the
  // 99 and 98 offered are ignored and the 4 and 6 written above remain.
  EngineResultRecord update = Record(5, 3, 70, 2050, 2);
  winsim::Bstr text(u"again");
  update.text = text.get();
  update.value = 11;
  update.count = 12;
  update.extraFlags = 0x4;
  update.repairResult = 99;
  update.reserved = 98;
  ASSERT_EQ(item->SetEngineResult(&update), S_OK);
  ASSERT_EQ(item->FindEngineResult(5, &found), S_OK);
  EXPECT_EQ(found->flags, 3u);
  EXPECT_EQ(found->threatId, 2050u);
  EXPECT_EQ(found->threatKind, 2u);
  EXPECT_EQ(found->level, 70u);
  EXPECT_EQ(std::u16string(found->threatName), u"");
  EXPECT_EQ(std::u16string(found->text), u"again");
  EXPECT_EQ(found->value, 11u);
  EXPECT_EQ(found->count, 12u);
  EXPECT_EQ(found->extraFlags, 0x4u);
  EXPECT_EQ(found->repairResult, 4u);  // kept by the update
  EXPECT_EQ(found->reserved, 6u);
  EXPECT_EQ(item->GetEngineResultAt(2, &found), 1);  // still two records

  EXPECT_EQ(item->SetEngineResult(nullptr), E_INVALIDARG);
  EXPECT_EQ(item->FindEngineResult(5, nullptr), E_INVALIDARG);
}

// One decision: the item's own threat identifier, the records in the order they are set, and the
// engine expected to be named. The engines within a row differ, so no record replaces another.
struct DecideCase {
  const char* name;
  DWORD itemThreatId;
  std::vector<EngineResultRecord> records;
  DWORD expected;
};

// The rows spell out the choice. A record matching the item's threat identifier decides at once,
// except for engine 11 or identifier 2000. Otherwise the higher level wins, and flags break a tie:
// level 60 with flags 2 beats level 50 with flags 3, but at 50 each flags 3 win. Engine 12 locks
// the answer wherever it stands, so its level 10 holds against 90. Records with verdict 0 or flags
// of 1 do not count, and with none left the answer is kEngineIdDecision.
TEST(ScanResultItemTest, DecidingEngineFollowsMatchLevelAndLock) {
  // An item threat identifier no record carries, so that only levels and flags decide.
  constexpr DWORD kOther = 2999;
  const DecideCase cases[] = {
      {"no records", 0, {}, kEngineIdDecision},
      {"higher flags win at equal level", kOther, {Record(5, 2, 50), Record(7, 3, 50)}, 7},
      {"engine 12 locks the answer", kOther, {Record(5, 2, 50), Record(7, 3, 50), Record(12, 2, 10)}, 12},
      {"engine 12 first keeps the lock", kOther, {Record(12, 2, 10), Record(7, 3, 90)}, 12},
      {"higher level wins", kOther, {Record(7, 3, 50), Record(5, 2, 60)}, 5},
      {"matching threat id decides at once", 2001, {Record(7, 3, 90), Record(4, 0, 0, 2001)}, 4},
      {"engine 11 matching does not decide", 2001, {Record(11, 0, 0, 2001), Record(6, 2, 5)}, 6},
      {"threat id 2000 never decides", 2000, {Record(4, 0, 0, 2000), Record(6, 2, 5)}, 6},
      {"records without verdict are skipped", 2001, {Record(4, 5, 90, 2001, 0)}, kEngineIdDecision},
      {"a record of the item's threat id 0 decides", 0, {Record(7, 3, 90), Record(4, 0, 0)}, 7},
      {"flags of 1 are no detection", kOther, {Record(4, 1, 90)}, kEngineIdDecision},
  };
  for (const DecideCase& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IDSScanResultItem> item = MakeItem();
    // The item's identifier is in place before the records arrive and before the question is
    // asked, because the match is made against it.
    item->SetThreatId(c.itemThreatId);
    for (const EngineResultRecord& record : c.records) item->SetEngineResult(&record);
    EXPECT_EQ(DecidingEngine(item.Get()), c.expected);
  }
}

// The two texts are globals shared by the whole process. The fixture replaces them with known
// words for its test and restores the old ones, so tests that run later see no trace of it.
class ScanResultItemDamagedArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedName_ = LangTextBadArchive;
    savedAdvice_ = LangTextBadArchiveAdvice;
    LangTextBadArchive = u"bad archive";
    LangTextBadArchiveAdvice = u"quarantine it";
  }
  void TearDown() override {
    LangTextBadArchive = savedName_;
    LangTextBadArchiveAdvice = savedAdvice_;
  }
  std::u16string savedName_, savedAdvice_;
};

TEST_F(ScanResultItemDamagedArchiveTest, SetsTheVerdictAndRewritesTheArchiveEnginesRecord) {
  for (bool withArchiveRecord : {false, true}) {
    SCOPED_TRACE(withArchiveRecord);
    ComPtr<IDSScanResultItem> item = MakeItem();
    const EngineResultRecord archive = Record(kEngineIdArchive, 0, 0);
    if (withArchiveRecord) item->SetEngineResult(&archive);
    // Setting the property to false answers the same E_NOTIMPL as true, so the return value cannot
    // tell them apart. The threat identifier still being 0 shows that false did nothing.
    VARIANT off = BoolValue(false);
    EXPECT_EQ(item->SetProperty(kItemPropDamagedArchive, &off), E_NOTIMPL);
    EXPECT_EQ(item->GetThreatId(), 0u);

    VARIANT on = BoolValue(true);
    EXPECT_EQ(item->SetProperty(kItemPropDamagedArchive, &on), E_NOTIMPL);  // acts all the same
    EXPECT_EQ(item->GetFixFlags(), 0x100u);
    EXPECT_EQ(item->GetThreatId(), 3002u);
    EXPECT_EQ(item->GetThreatLevel(), 100u);
    EXPECT_EQ(std::u16string(item->GetThreatName()), u"bad archive");
    EngineResultRecord* record = nullptr;
    // Expected in both rounds, for different reasons. Without an archive record there was nothing
    // to find; with one, the record was given the identifier kEngineIdDecision and is no longer
    // found under the old one.
    EXPECT_EQ(item->FindEngineResult(kEngineIdArchive, &record), 1);
    if (!withArchiveRecord) {
      // No record is made up for the verdict: the list stays empty and only the item's own fields
      // carry it.
      EXPECT_EQ(item->GetEngineResultAt(0, &record), 1);
      continue;
    }
    ASSERT_EQ(item->FindEngineResult(kEngineIdDecision, &record), S_OK);
    EXPECT_EQ(record->threatId, 3002u);
    EXPECT_EQ(record->flags, 2u);
    EXPECT_EQ(std::u16string(record->threatName), u"bad archive");
    EXPECT_EQ(std::u16string(record->description), u"quarantine it");
  }
}

TEST(ScanResultItemTest, ScanItemRecordHoldsTheTracesAndTheEscapedPath) {
  FakeEnumItem enumItem;
  enumItem.itemType = 4;
  enumItem.path = u"C:\\a&b\\<x>\"q\".exe";
  ComPtr<IDSScanResultItem> item = MakeItem(&enumItem);
  for (const char16_t* line : {u"first", u"<b>second</b>"}) {
    winsim::Bstr text(line);
    VARIANT value{};
    value.vt = VT_BSTR;
    value.bstrVal = text.get();
    EXPECT_EQ(item->SetProperty(kItemPropTrace, &value), E_NOTIMPL);  // appended all the same
  }
  const std::u16string record = TextProperty(item.Get(), kItemPropScanItemRecord);
  ASSERT_EQ(record.rfind(u"<scanitem time=\"", 0), 0u) << std::string(record.begin(), record.end());
  // The search starts at the end of the time attribute, so the changing time is left out. The path
  // must come out with &, <, > and quotation marks escaped, since it is foreign text placed inside
  // markup.
  EXPECT_NE(record.find(u"\">\r\n\t<enumid>4</enumid>\r\n\t<filename>C:\\a&amp;b\\&lt;x&gt;&quot;q&quot;.exe</filename>"
                        u"\r\n\t<traces>"),
            std::u16string::npos);
  // The 8 is the length of "<traces>", so the tail begins with the first trace line.
  const std::size_t traces = record.find(u"<traces>") + 8;
  const std::u16string tail = record.substr(traces);
  // Each trace line is "<trace time="hh:mm:ss.m">text</trace>" and a line break; the prepared
  // markup of a trace stays as written.
  const std::size_t firstEnd = tail.find(u">first</trace>\r\n");
  const std::size_t secondEnd = tail.find(u"><b>second</b></trace>\r\n</traces>\r\n</scanitem>");
  ASSERT_NE(firstEnd, std::u16string::npos);
  ASSERT_NE(secondEnd, std::u16string::npos);
  EXPECT_LT(firstEnd, secondEnd);
  EXPECT_EQ(tail.rfind(u"<trace time=\"", 0), 0u);
  // The opening "<trace time=\"" is 13 characters long. With two digits each for hours, minutes
  // and seconds, the colons fall at 15 and 18 and the point at 21.
  EXPECT_EQ(tail[13 + 2], u':');
  EXPECT_EQ(tail[13 + 5], u':');
  EXPECT_EQ(tail[13 + 8], u'.');

  // An item without an enumeration item still gives a complete record: the type 0xFFFFFFFF is
  // printed as -1, and the path and traces are empty elements.
  ComPtr<IDSScanResultItem> bare = MakeItem();
  const std::u16string empty = TextProperty(bare.Get(), kItemPropScanItemRecord);
  EXPECT_NE(empty.find(u"<enumid>-1</enumid>\r\n\t<filename></filename>\r\n\t<traces></traces>\r\n</scanitem>"),
            std::u16string::npos);
}

TEST(ScanResultItemTest, ThreatInfoEscapesThreatTextsAfterThePreparedDetails) {
  FakeEnumItem enumItem;
  std::u16string details = u"<details a=\"1\"/>";
  // Stands in for the enumeration item's details and refuses any other property. A new string is
  // allocated for each answer because the receiver has to free it.
  enumItem.property = [&details](DWORD id, VARIANT* value) {
    if (id != kEnumPropDetails) return E_NOTIMPL;
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(details.c_str());
    return S_OK;
  };
  ComPtr<IDSScanResultItem> item = MakeItem(&enumItem);
  EXPECT_EQ(std::u16string(item->GetThreatInfoXml()),
            u"<details a=\"1\"/><threat_info><threat_class></threat_class><threat_name></threat_name>"
            u"<threat_desc></threat_desc></threat_info>");
  item->SetThreatClass(u"Worm");
  // Together with the description below, this covers the five characters that XML escapes: <, >,
  // &, the apostrophe and the quotation mark. The details in front are already markup and must
  // pass through unchanged, or their tags would turn into text.
  item->SetThreatName(u"A<B>&'C'");
  item->SetThreatDesc(u"say \"hi\"");
  EXPECT_EQ(std::u16string(item->GetThreatInfoXml()),
            u"<details a=\"1\"/><threat_info><threat_class>Worm</threat_class>"
            u"<threat_name>A&lt;B&gt;&amp;&apos;C&apos;</threat_name>"
            u"<threat_desc>say &quot;hi&quot;</threat_desc></threat_info>");
  // With the callback gone, the next text starts directly at threat_info. The XML is built anew
  // for each request, and no earlier details are kept.
  enumItem.property = nullptr;
  EXPECT_EQ(std::u16string(item->GetThreatInfoXml()).rfind(u"<threat_info><threat_class>Worm", 0), 0u);
}

// The stored path replaces the real one when three things hold together: item type 1, source kind
// 9000 and an override that was set. Each later row breaks one of these and must show the real
// path.
TEST(ScanResultItemTest, PathOverrideHoldsOnlyForPluginFileListItems) {
  struct PathCase {
    DWORD itemType;
    DWORD sourceKind;
    bool withOverride;
    const char16_t* expected;
  } cases[] = {
      {1, 9000, true, u"shown"},
      {1, 9000, false, u"C:\\real.exe"},
      {1, 9001, true, u"C:\\real.exe"},
      {4, 9000, true, u"C:\\real.exe"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.sourceKind + c.itemType);
    FakeAutorunItem source;
    source.position = c.sourceKind;
    FakeEnumItem enumItem;
    enumItem.itemType = c.itemType;
    enumItem.path = u"C:\\real.exe";
    enumItem.source = &source;
    {
      // The item lives in an inner block, so that it is gone by the time the reference counts are
      // checked below.
      ComPtr<IDSScanResultItem> item = MakeItem(&enumItem);
      if (c.withOverride) {
        winsim::Bstr text(u"shown");
        VARIANT value{};
        value.vt = VT_BSTR;
        value.bstrVal = text.get();
        // Storing succeeds in rows where the path will not be shown as well; the conditions are
        // applied when the path is read.
        EXPECT_EQ(item->SetProperty(kItemPropDisplayPath, &value), S_OK);
      }
      EXPECT_EQ(std::u16string(item->GetPath()), c.expected);
      VARIANT kind{};
      ASSERT_EQ(item->GetProperty(kItemPropSourceKind, &kind), S_OK);
      EXPECT_EQ(kind.ulVal, c.sourceKind);
    }
    EXPECT_EQ(source.References(), 1u);  // every interface asked for was given back
    EXPECT_EQ(enumItem.References(), 1u);
  }
}

TEST(ScanResultItemTest, PackageEntryAnswersKindThreeAndForwardsItsCalls) {
  FakePackageItem package;
  FakeEnumItem enumItem;
  enumItem.other = &package;
  enumItem.otherIid = IID_IPackageItem;
  ComPtr<IDSScanResultItem> item = MakeItem(&enumItem);
  EXPECT_EQ(item->GetKind(), kEnumKindPackageEntry);
  // Starts non-null because the E_FAIL below is also what an item without a package entry answers.
  // The cleared pointer is what proves that the call reached the entry.
  IUnknown* content = &package;
  EXPECT_EQ(item->CallPackageItem(reinterpret_cast<ULONG_PTR>(&content)), E_FAIL);  // the entry's answer
  EXPECT_EQ(content, nullptr);
  VARIANT flag = BoolValue(true);
  EXPECT_EQ(item->SetProperty(27, &flag), E_NOTIMPL);  // the entry does not take 1011
  EXPECT_EQ(package.References(), 1u);

  FakeEnumItem plain;
  ComPtr<IDSScanResultItem> file = MakeItem(&plain);
  EXPECT_EQ(file->GetKind(), kEnumKindFile);
  // The enumeration item is there but offers no package interface, which gives E_FAIL. An item
  // with no enumeration item at all answers E_INVALIDARG to the same call.
  EXPECT_EQ(file->CallPackageItem(0), E_FAIL);
}

class ScanResultItemLargeFileTest : public testing::MachineTest {
 protected:
  // Builds an item from a path, a file kind and, if given, an object that the enumeration item
  // offers as ILargeFileItem, then asks whether the file is large. The doubles are declared before
  // the item, so they are still there when it releases them.
  bool LargeFile(const std::u16string& path, DWORD fileKind, IUnknown* largeItem = nullptr) {
    FakeEnumItem enumItem;
    enumItem.path = path;
    if (largeItem != nullptr) {
      enumItem.other = largeItem;
      enumItem.otherIid = IID_ILargeFileItem;
    }
    FakeFileInfo fileInfo;
    fileInfo.fileKind = fileKind;
    ComPtr<IDSScanResultItem> item = MakeItem(&enumItem, &fileInfo);
    VARIANT answer{};
    EXPECT_EQ(item->GetProperty(kItemPropLargeFile, &answer), S_OK);
    EXPECT_EQ(answer.vt, VT_BOOL);
    return answer.boolVal == VARIANT_TRUE;
  }
  void MakeSizedFile(const std::string& relative, std::uintmax_t size) {
    WriteHostFile(relative, "");
    std::filesystem::resize_file(HostPath(relative), size);  // sparse: no real bytes written
  }
};

// The part of the path before "=>" names the outer file, whose size on disk is looked up. A member
// of the 500 MiB file (524288000 bytes) is large and one of the 100 MiB file (104857600 bytes) is
// not. The file kind or an ILargeFileItem can make a file large without its size, and an outer
// file that does not exist counts as not large.
TEST_F(ScanResultItemLargeFileTest, PackageMemberOfAHugeOuterFileIsLarge) {
  MakeSizedFile("drive_c/big.zip", 500ull * 1024 * 1024);
  MakeSizedFile("drive_c/small.zip", 100ull * 1024 * 1024);
  EXPECT_TRUE(LargeFile(u"C:\\big.zip=>inner.exe", 0));
  EXPECT_FALSE(LargeFile(u"C:\\small.zip=>inner.exe", 0));
  EXPECT_TRUE(LargeFile(u"C:\\small.zip=>inner.exe", kFileKindLarge));
  EXPECT_FALSE(LargeFile(u"C:\\big.zip", 0));  // not a member: the outer size is not asked
  EXPECT_FALSE(LargeFile(u"C:\\missing.zip=>inner.exe", 0));
  EXPECT_TRUE(LargeFile(u"C:\\a.exe", kFileKindLargeAlt));
  FakeLargeFileItem largeItem;
  EXPECT_TRUE(LargeFile(u"C:\\a.exe", 0, &largeItem));
  EXPECT_EQ(largeItem.References(), 1u);
}

// The scan item record shows the item's creation time in the machine's local time: a machine
// five and a half hours east of universal time, so that hours and minutes both differ.
class ScanResultItemTimeTest : public testing::MachineTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    // The bias is what is added to local time to reach universal time, in minutes. With -330,
    // local time is universal time plus 5 hours 30 minutes.
    return {{"machine", "timezone.bias", "-330"}};
  }
};

// Makes times of one day comparable as a single number: 01:02:03 becomes (1 * 60 + 2) * 60 + 3 =
// 3723.
int SecondOfDay(const SYSTEMTIME& time) { return (time.wHour * 60 + time.wMinute) * 60 + time.wSecond; }

TEST_F(ScanResultItemTimeTest, TheRecordShowsTheCreationTimeInLocalTime) {
  SYSTEMTIME before{}, after{}, universal{};
  // The item is made between two readings of local time, which bound its creation time. The record
  // is asked for after the second reading, so a time taken at the request could fall outside the
  // bounds.
  GetLocalTime(&before);
  GetSystemTime(&universal);
  ComPtr<IDSScanResultItem> item = MakeItem();
  GetLocalTime(&after);
  // If local and universal time were the same, the test would pass with either in the record. This
  // stops it when the machine's bias has not taken effect.
  ASSERT_NE(before.wHour * 60 + before.wMinute, universal.wHour * 60 + universal.wMinute) << "the bias shows";
  const std::u16string record = TextProperty(item.Get(), kItemPropScanItemRecord);
  const std::u16string prefix = u"<scanitem time=\"";
  ASSERT_EQ(record.rfind(prefix, 0), 0u);
  // Takes the eight characters of hh:mm:ss after the prefix and leaves the fraction out, so the
  // comparison is in whole seconds like the two readings.
  const std::string shown(record.begin() + prefix.size(), record.begin() + prefix.size() + 8);
  unsigned hour = 0, minute = 0, second = 0;
  ASSERT_EQ(std::sscanf(shown.c_str(), "%2u:%2u:%2u", &hour, &minute, &second), 3) << shown;
  const int at = static_cast<int>((hour * 60 + minute) * 60 + second);
  // Taken between the two readings (a reading across midnight is not judged).
  if (SecondOfDay(after) >= SecondOfDay(before)) {
    EXPECT_GE(at, SecondOfDay(before)) << shown;
    EXPECT_LE(at, SecondOfDay(after)) << shown;
  }
}

// The report builders' properties read the engine's own texts: a machine with the engine's module
// and its string table, whose texts are loaded again for this machine.
class ScanResultItemReportTest : public testing::MachineTest {
 protected:
  // The order matters: the machine comes first, then the module, then the module's string table,
  // and only then are the texts reloaded from it. The item is made last, over doubles that are
  // already filled in.
  void SetUp() override {
    MachineTest::SetUp();
    self_ = testing::InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    ASSERT_TRUE(RegisterOwnStringTable(self_));
    testing::ReloadHostReportTexts();
    source_.text = u"linked text";
    source_.rootKey = reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE);
    source_.keyPath = u"Software\\Run";
    source_.valueName = u"tool";
    enumItem_.itemType = 1;  // a start-up entry
    enumItem_.source = &source_;
    enumItem_.path = u"C:\\bad\\x.exe";
    item_ = MakeItem(&enumItem_, &fileInfo_);
    ASSERT_NE(item_.Get(), nullptr);
  }
  // Runs in reverse. The item lets go of the doubles first, and the engine's module pointer is
  // cleared before the module is freed so that it does not point to an unloaded one. The null
  // check is needed because gtest calls TearDown even when an assertion stopped SetUp.
  void TearDown() override {
    item_.Reset();
    SetSelfModule(nullptr);
    if (self_ != nullptr) FreeLibrary(self_);
    MachineTest::TearDown();
  }
  // Expected texts are taken from the loaded string table by number, so the tests check which text
  // is chosen and not its wording.
  static std::u16string Text(UINT id) { return GetLangText().GetString(id); }

  HMODULE self_ = nullptr;
  FakeAutorunItem source_;
  FakeEnumItem enumItem_;
  FakeFileInfo fileInfo_;
  // Declared after the doubles it refers to: members are destroyed in reverse order, so the item
  // would go first even if it were still held.
  ComPtr<IDSScanResultItem> item_;
};

TEST_F(ScanResultItemReportTest, RepairActionTextTakesTheExtraFlagsHandedIn) {
  // An empty text marks a row as "not answered", so a missing string would turn the rows that
  // expect one into refusals. The test stops here instead.
  ASSERT_FALSE(Text(12109).empty());
  const struct {
    const char* name;
    DWORD category;  // 0: clean
    DWORD fixFlags;
    DWORD extraFlags;
    const char16_t* path;
    std::u16string text;  // empty: not answered
  } cases[] = {
      {"clean item", 0, 0x200, 0, u"C:\\bad\\x.exe", u""},
      {"no action", 1, 0, 0, u"C:\\bad\\x.exe", u""},
      {"own flags", 1, 0x200, 0, u"C:\\bad\\x.exe", Text(12109)},
      {"extra flags join", 1, 0x200, 0x100, u"C:\\bad\\x.exe", Text(12109) + u"\u3001" + Text(12086)},
      {"extra flags alone", 1, 0, 0x80, u"\\\\server\\x.exe", Text(12146)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One item serves all the rows, so the category of the row before is removed. For category 0
    // the class then stays null, and the item is refused as clean although its fix flags are set.
    item_->SetThreatClass(nullptr);
    if (c.category != 0) ASSERT_EQ(SetItemCategoryDisplayString(item_.Get(), c.category), 1);
    item_->SetFixFlags(c.fixFlags);
    enumItem_.path = c.path;
    // The same variant carries the extra flags in and the text out, so it must hold a VT_UI4
    // before the call. With fix flags 0x200 and extra flags 0x100, the answer is both texts joined
    // by the mark U+3001.
    VARIANT value{};
    value.vt = VT_UI4;
    value.ulVal = c.extraFlags;
    const HRESULT answer = item_->GetProperty(kItemPropFixActionText, &value);
    if (c.text.empty()) {
      EXPECT_EQ(answer, E_NOTIMPL);
      continue;
    }
    ASSERT_EQ(answer, S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(value.bstrVal), c.text);
    // The answer replaced the number with an allocated string, which is freed here before the next
    // row.
    VariantClear(&value);
  }
}

// The state turns false in two of the rows: threat 2045 on a file of level 20, and category 8. The
// first row has the same category, threat and level as the third but no file information, so the
// level cannot be consulted and the state stays true.
TEST_F(ScanResultItemReportTest, ResultStateStartsTrue) {
  const struct {
    const char* name;
    bool withFileInfo;
    DWORD category;
    DWORD threatId;
    signed char level;
    bool state;
  } cases[] = {
      {"no file information: the state stays as it started", false, 1, 2045, 20, true},
      {"an ordinary finding", true, 1, 3001, 20, true},
      {"signed-check finding of a level 10..29 file", true, 1, 2045, 20, false},
      {"signed-check finding of a level 70 file", true, 1, 2045, 70, true},
      {"a driver that need not start", true, 8, 3001, 70, false},
  };
  FakeEnumItem plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileInfo info;
    info.secLevel = c.level;
    ComPtr<IDSScanResultItem> item = MakeItem(&plain, c.withFileInfo ? &info : nullptr);
    ASSERT_EQ(SetItemCategoryDisplayString(item.Get(), c.category), 1);
    item->SetThreatId(c.threatId);
    winsim::Variant answer;
    ASSERT_EQ(item->GetProperty(kItemPropResultState, answer.get()), S_OK);
    EXPECT_EQ(answer->vt, VT_BOOL);
    EXPECT_EQ(answer->boolVal, c.state ? VARIANT_TRUE : VARIANT_FALSE);
  }
}

// The threat identifier selects the answer. Linked text is given for 2011 and refused for 3001.
// The member path for 2046 is put together from the source's root key, key path and value name,
// giving HKLM\Software\Run\[tool], while 2011 shows the plain file path.
TEST_F(ScanResultItemReportTest, LinkedTextAndMemberPathOfStartUpEntries) {
  const struct {
    const char* name;
    DWORD threatId;
    DWORD property;
    std::u16string text;  // empty: not answered
  } cases[] = {
      {"linked text of a run entry", 2011, kItemPropLinkedText, u"linked text"},
      {"linked text of another finding", 3001, kItemPropLinkedText, u""},
      {"member path of a registry value", 2046, kItemPropMemberPath, u"HKLM\\Software\\Run\\[tool]"},
      {"member path of another finding", 2011, kItemPropMemberPath, u"C:\\bad\\x.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    item_->SetThreatId(c.threatId);
    winsim::Variant answer;
    const HRESULT result = item_->GetProperty(c.property, answer.get());
    if (c.text.empty()) {
      EXPECT_EQ(result, E_NOTIMPL);
      continue;
    }
    ASSERT_EQ(result, S_OK);
    ASSERT_EQ(answer->vt, VT_BSTR);
    EXPECT_EQ(std::u16string(answer->bstrVal), c.text);
  }
  // A finding without a path has no member path to show.
  enumItem_.path.clear();
  // The cleared path takes effect on the item made in SetUp, because the path is read from the
  // enumeration item at the time of the request.
  item_->SetThreatId(3001);
  winsim::Variant answer;
  EXPECT_EQ(item_->GetProperty(kItemPropMemberPath, answer.get()), E_NOTIMPL);
}

}  // namespace
}  // namespace pellan3
