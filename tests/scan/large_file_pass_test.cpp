// The controller's package and large-file collections and the large-file pass's host veto: the
// time estimates of the pass records, the largest package size, the discard mark of collected
// items, and what answering 0 to message 155 does to them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <cstring>

#include "scan/LargeFileEnumItem.h"
#include "scan/PassRecords.h"
#include "scan/controller_doubles.h"
#include "support/stack_double.h"
#include "support/item_doubles.h"
#include "support/neutral_scan_item.h"

namespace pellan3::testing {
namespace {

// A result item that keeps what the collections set on it.
class CollectedItem final : public StackDouble<NeutralScanItem> {
 public:
  // GetPath hands out a pointer into this string, so the pointer holds only while the item lives
  // and its path is left unchanged.
  explicit CollectedItem(std::u16string itemPath) : StackDouble(IID_IDSScanResultItem), path(std::move(itemPath)) {}
  std::u16string path;
  DWORD trustMark = 0;
  // Keyed by property id. The tests read it with operator[], which yields 0 (VARIANT_FALSE) for an
  // id that was not set, so a missing mark fails the comparison with VARIANT_TRUE.
  std::map<DWORD, VARIANT_BOOL> flags;
  LPCWSTR GetPath() override { return path.c_str(); }
  HRESULT SetTrustMark(DWORD mark) override {
    trustMark = mark;
    return S_OK;
  }
  DWORD GetTrustMark() override { return trustMark; }
  HRESULT SetProperty(DWORD id, VARIANT* value) override {
    // Anything but a boolean is refused, so boolVal is not read from a variant that holds another
    // type.
    if (value == nullptr || value->vt != VT_BOOL) return E_NOTIMPL;
    flags[id] = value->boolVal;
    return S_OK;
  }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    auto found = flags.find(id);
    // An id that was not set is an error and leaves the variant untouched, so a caller can tell
    // "not set" from "set to false".
    if (value == nullptr || found == flags.end()) return E_NOTIMPL;
    value->vt = VT_BOOL;
    value->boolVal = found->second;
    return S_OK;
  }
};

TEST(PassRecords, TimeEstimatesOfTenGibibytes) {
  // The ull suffix matters: 10 GiB is 10,737,418,240, too large for a 32-bit int to hold the
  // shift.
  constexpr ULONGLONG kTenGiB = 10ull << 30;
  // The division drops its fraction before the doubling: 419 x 2 + 10 = 848 here, and 10,485 x 2 +
  // 10 = 20,980 for the package.
  EXPECT_EQ(LargeFileEstimate(kTenGiB), 848u);   // 2 x floor(419,430 / 1000) + 10
  EXPECT_EQ(PackageEstimate(kTenGiB), 20980u);  // 2 x floor(10,485,760 / 1000) + 10
  // With no bytes to count, only the fixed 10 remains.
  EXPECT_EQ(LargeFileEstimate(0), 10u);
}

// An enumeration item that answers no digest interface.
class ExternItemOnly final : public StackDouble<IZorEnumItem> {
 public:
  ExternItemOnly() : StackDouble(IID_IZorEnumItem) {}
  DWORD GetItemType() override { return 4; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return 1; }
  LPCWSTR GetPath(DWORD) override { return u""; }
  HRESULT GetData(const BYTE**, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetStream(IUnknown**) override { return E_NOTIMPL; }
};

class PassCollectionTest : public ControllerTest {
 protected:
  // Writes `size` filler bytes through the host path and returns the path by which the simulated
  // machine knows the same file: "a.bin" is written to drive_c/pass/a.bin and returned as
  // C:\pass\a.bin. The name is widened character by character, so it must be plain ASCII.
  std::u16string Put(const std::string& name, std::size_t size) {
    WriteHostFile("drive_c/pass/" + name, std::string(size, 'z'));
    return u"C:\\pass\\" + std::u16string(name.begin(), name.end());
  }
};

TEST_F(PassCollectionTest, APackageIsCollectedOnlyBelowTheLargestPackageSize) {
  struct Case {
    const char16_t* maxSize;
    std::size_t fileSize;
    HRESULT expected;
  };
  const Case cases[] = {
      {u"100", 100, 1},  // exactly the largest size: not collected
      {u"100", 99, 0},   // one byte smaller: collected
      {u"0", 5000, 0},   // 0: no limit
  };
  // The switch has to be on first; without it RememberItem answers 1 whatever the size, and the
  // size rule would not be what is tested.
  controller_->SetOption(u"generic.scan.zip", u"1");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    controller_->ClearScanMaps(true, true);
    controller_->SetOption(u"generic.zip.maxsize", c.maxSize);
    CollectedItem item(Put("p" + std::to_string(n++) + ".zip", c.fileSize));
    // An answer of 0 means collected and 1 means passed over; the count below must tell the same
    // story.
    EXPECT_EQ(controller_->RememberItem(&item), c.expected);
    EXPECT_EQ(controller_->PackageCount(), c.expected == 0 ? 1u : 0u);
  }
}

TEST_F(PassCollectionTest, WithTheSwitchOffNothingIsCollected) {
  // A small file with no options set in this test: it is the missing switches that keep both
  // collections empty, not the size.
  CollectedItem item(Put("a.zip", 10));
  EXPECT_EQ(controller_->RememberItem(&item), 1);
  EXPECT_EQ(controller_->RememberItemAlt(&item), 1);
  EXPECT_EQ(controller_->PackageCount() + controller_->LargeFileCount(), 0u);
}

// The count is of paths, not of items: two items with the same path give a count of 1, yet each
// one is held and marked separately.
TEST_F(PassCollectionTest, TwoResultsOfOneLargeFileAreBothHeldUnderOnePath) {
  controller_->SetOption(u"generic.scan.largefile", u"1");
  const std::u16string path = Put("big.bin", 10);
  CollectedItem first(path);
  CollectedItem second(path);
  EXPECT_EQ(controller_->RememberItemAlt(&first), 0);
  EXPECT_EQ(controller_->RememberItemAlt(&second), 0);
  EXPECT_EQ(controller_->LargeFileCount(), 1u);
  // Each is held once more and marked for the normal flow to let go of.
  EXPECT_EQ(first.References(), 2u);
  EXPECT_EQ(first.flags[kItemPropDiscard], VARIANT_TRUE);
  EXPECT_EQ(second.References(), 2u);
  // Clearing must give back the reference of every item under the path, not only that of the
  // first, so both counts are checked to fall back to 1.
  controller_->ClearScanMaps(true, false);
  EXPECT_EQ(first.References(), 1u);
  EXPECT_EQ(second.References(), 1u);
  EXPECT_EQ(controller_->LargeFileCount(), 0u);
}

TEST_F(PassCollectionTest, AHostAnsweringNoToTheLargeFilesReleasesThemUnseen) {
  controller_->SetOption(u"generic.scan.largefile", u"1");
  HostRecorder host;
  // The recorder gives this answer to the messages it gets; 0 for the large-file message turns the
  // pass down.
  host.answer = 0;
  Record(host);
  CollectedItem item(Put("big.bin", 3000));
  ASSERT_EQ(controller_->RememberItemAlt(&item), 0);
  EXPECT_EQ(controller_->RunLargeFilePass(), 0u);
  ASSERT_EQ(host.Count(), 1u);
  EXPECT_EQ(host.messages[0].message, kMessageLargeFilesFound);
  // wparam carries the number of records, here the one collected path.
  EXPECT_EQ(host.messages[0].wparam, 1u);
  EXPECT_EQ(item.References(), 1u);  // released, never handed to an engine
  // The mark outlasts the release: turning the pass down does not take it back from the item.
  EXPECT_EQ(item.flags[kItemPropDiscard], VARIANT_TRUE);
  EXPECT_EQ(controller_->LargeFileCount(), 0u);
}

TEST_F(PassCollectionTest, TheLargeFileRecordsNameEachPathOnceInOrder) {
  controller_->SetOption(u"generic.scan.largefile", u"1");
  struct Capture {
    std::vector<std::u16string> paths;
    std::vector<ULONGLONG> sizes;
    std::vector<DWORD> estimates;
    // The callback is a plain function pointer and cannot capture anything, so the Capture object
    // travels as the context value and is cast back here.
    static uint32_t Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context) {
      auto* self = reinterpret_cast<Capture*>(context);
      if (message != kMessageLargeFilesFound) return 0;
      // lparam is an array of wparam pointers to records, not an array of the records themselves,
      // hence the double indirection.
      auto** records = reinterpret_cast<LargeFileRecord**>(lparam);
      for (uint32_t i = 0; i < wparam; ++i) {
        EXPECT_EQ(records[i]->size, sizeof(LargeFileRecord));
        EXPECT_EQ(records[i]->index, i);
        // Paths are copied during the call, so the checks after the pass don't depend on how long
        // the records live.
        self->paths.emplace_back(records[i]->path);
        self->sizes.push_back(records[i]->fileSize);
        self->estimates.push_back(records[i]->estimate);
      }
      // Answering 0 turns the pass down once the records have been seen, so the test needs no
      // engine.
      return 0;
    }
  } capture;
  controller_->SetCallback(&Capture::Callback, reinterpret_cast<uintptr_t>(&capture));
  // b is collected before a, so the a, b order expected below cannot come from the order of
  // collection. a2 repeats a's path and must not add a third record.
  CollectedItem b(Put("b.bin", 7));
  CollectedItem a(Put("a.bin", 5));
  CollectedItem a2(a.path);
  for (CollectedItem* item : {&b, &a, &a2}) ASSERT_EQ(controller_->RememberItemAlt(item), 0);
  EXPECT_EQ(controller_->RunLargeFilePass(), 0u);
  EXPECT_EQ(capture.paths, (std::vector<std::u16string>{a.path, b.path}));
  EXPECT_EQ(capture.sizes, (std::vector<ULONGLONG>{5, 7}));
  // Files of 5 and 7 bytes are far too small to add to the estimate, which leaves the fixed 10.
  EXPECT_EQ(capture.estimates, (std::vector<DWORD>{10, 10}));
}

TEST_F(PassCollectionTest, ALargeFileItemsDigestsGoIntoItsRecord) {
  CLargeFileEnumItem* large = CLargeFileEnumItem::Create(u"C:\\pass\\big.bin");
  BYTE md5[16], sha1[20], sha256[32];
  // The three digests use separate byte ranges (00 to 0F, A0 to B3, 10 to 2F), so a digest that is
  // swapped, cut short or shifted shows up in the comparison.
  for (int i = 0; i < 32; ++i) {
    if (i < 16) md5[i] = static_cast<BYTE>(i);
    if (i < 20) sha1[i] = static_cast<BYTE>(0xA0 + i);
    sha256[i] = static_cast<BYTE>(0x10 + i);
  }
  large->SetDigest(kLargeDigestMd5, md5, 16);
  large->SetDigest(kLargeDigestSha1, sha1, 20);
  large->SetDigest(kLargeDigestSha256, sha256, 32);
  FileRecord record;
  // A text already in the record shows what the call does with it: despite the method's name the
  // old text is replaced, since the expected result has no <old/>.
  record.taggedDigests = SysAllocString(u"<old/>");
  controller_->AppendDigestTags(large->AsEnumItem(), &record);
  // The MD5 goes into the record as raw bytes, while the other two go into the tagged text as
  // upper-case hex, SHA-1 first.
  EXPECT_EQ(std::memcmp(record.md5, md5, 16), 0);
  EXPECT_EQ(std::u16string(record.taggedDigests),
            u"<sha1>A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3</sha1>"
            u"<sha256>101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F</sha256>");
  // Another item leaves the record alone.
  FileRecord other;
  ExternItemOnly plain;
  controller_->AppendDigestTags(&plain, &other);
  EXPECT_EQ(other.taggedDigests, nullptr);
  // Create left this reference with the test, so it is given back by hand.
  large->Release();
}

// ---- The immediate repair step ------------------------------------------------------------------

// The repair-state object: keeps the VT_UI4 properties set on it.
class RepairState final : public StackDouble<IDsUnknown> {
 public:
  RepairState() : StackDouble(IID_IUnknown) {}
  std::map<DWORD, DWORD> values;
  HRESULT SetProperty(DWORD id, VARIANT* value) override {
    // The mirror of CollectedItem's rule: only VT_UI4 is kept, so ulVal is read only when it is
    // the value in use.
    if (value == nullptr || value->vt != VT_UI4) return E_NOTIMPL;
    values[id] = value->ulVal;
    return S_OK;
  }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    auto found = values.find(id);
    if (value == nullptr || found == values.end()) return E_NOTIMPL;
    value->vt = VT_UI4;
    value->ulVal = found->second;
    return S_OK;
  }
};

class RepairFace final : public StackDouble<IRepairStateItem> {
 public:
  RepairFace() : StackDouble(IID_IPackageItem2) {}
  // All pointers start as null; the fixture fills in only repairState.
  RepairRecord record{nullptr, nullptr, nullptr};
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  // The address of the member itself is returned, so a test that changes record.repairState
  // between two calls changes what the next call sees.
  const RepairRecord* GetRepairRecord() override { return &record; }
};

class ReleaseAfterUseTest : public ControllerTest {
 protected:
  // Builds the chain that ReleaseAfterUse is tested on: the scan item leads to its enumeration
  // item, that one to the second interface, whose record points to the repair state. Item type 6
  // and one engine record complete it; the refusal test breaks these conditions one at a time.
  void SetUp() override {
    ControllerTest::SetUp();
    face_.record.repairState = &state_;
    enumItem_.other = &face_;
    enumItem_.otherIid = IID_IPackageItem2;
    item_.enumItem = &enumItem_;
    item_.itemType = 6;
    EngineResultRecord judged{};
    judged.size = sizeof judged;
    judged.engineId = kEngineIdEngine11;
    item_.records.push_back(judged);
  }
  RepairState state_;
  RepairFace face_;
  FakeEnumItem enumItem_;
  FakeScanItem item_;
};

TEST_F(ReleaseAfterUseTest, WithoutARepairRequestTheOutcomeIsThree) {
  EXPECT_EQ(controller_->ReleaseAfterUse(&item_), S_OK);
  EXPECT_EQ(state_.values[kRepairPropOutcome], 3u);
  // Assigning the whole map also wipes the 3 left by the first call, so the second check cannot
  // pass on an old value. A request of 0 counts the same as none.
  state_.values = {{kRepairPropRequest, 0}};
  EXPECT_EQ(controller_->ReleaseAfterUse(&item_), S_OK);
  EXPECT_EQ(state_.values[kRepairPropOutcome], 3u);
}

TEST_F(ReleaseAfterUseTest, ARequestTheDirectUseEndsWithoutFailureGivesTwo) {
  // Without a decision engine the direct use has nothing to do and answers S_OK.
  state_.values = {{kRepairPropRequest, 111}};
  EXPECT_EQ(controller_->ReleaseAfterUse(&item_), S_OK);
  EXPECT_EQ(state_.values[kRepairPropOutcome], 2u);
}

// Each step breaks one condition, and the item's type and record are put back before the later
// ones. A null repair state is the case answered with E_INVALIDARG; a wrong type, no engine record
// or no second interface gives E_FAIL.
TEST_F(ReleaseAfterUseTest, OnlyJudgedTypeSixItemsWithARepairStateAreTaken) {
  item_.itemType = 4;
  EXPECT_EQ(controller_->ReleaseAfterUse(&item_), E_FAIL);
  item_.itemType = 6;
  item_.records.clear();
  EXPECT_EQ(controller_->ReleaseAfterUse(&item_), E_FAIL);
  EngineResultRecord judged{};
  judged.engineId = kEngineIdEngine11;
  item_.records.push_back(judged);
  face_.record.repairState = nullptr;
  EXPECT_EQ(controller_->ReleaseAfterUse(&item_), E_INVALIDARG);
  enumItem_.other = nullptr;
  EXPECT_EQ(controller_->ReleaseAfterUse(&item_), E_FAIL);
  // Looked up with find because operator[] would itself create the entry; the refusals must not
  // have written an outcome.
  EXPECT_TRUE(state_.values.find(kRepairPropOutcome) == state_.values.end());
}

}  // namespace
}  // namespace pellan3::testing
