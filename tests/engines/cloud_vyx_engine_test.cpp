// The cloud model engine (engine 16) against the skycomm2.dll and zorvyx.dll stand-ins and a
// controller double: its batching on the injected tick count (10 items or 5,000 ms), the levels
// and records the answers give, the large-file fields of the samples, the digests of a path for
// a large-file record, a cancelled engine and a model client that cannot be initialised.
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/SelfModule.h"
#include "engines/CloudVyxEngine.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "support/fake_main_controller.h"
#include "support/item_doubles.h"
#include "support/machine_fixture.h"
#include "support/query_item.h"
#include "support/suite_install.h"
#include "winsim/module.h"
#include "winsim/testctl.h"
#include "winsim/time.h"
#include "winsim/timectl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// Lower-case digits, high half of the byte first: 0xA7 gives index 10, then 7, so "a7". The inner
// += returns the string itself, which lets the second digit follow in the same statement.
std::string Hex(const BYTE* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) (text += digits[bytes[i] >> 4]) += digits[bytes[i] & 15];
  return text;
}

// Runs the engine against a real copy of the installed libraries' folder layout, with the
// controller double collecting its tasks and reported items. Tests create items with Item(), hand
// them over with Offer() or RunBatch(), and read what was sent through Requests(). The fixture
// keeps one reference to each item throughout, so a count other than 1 at the end shows a
// reference lost or given back twice.
class CloudVyxEngineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Starts the tick count at a known value, which the batching test then moves by hand; TearDown
    // resets the clock.
    winsim::test::SetTickCount(900000);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    ASSERT_FALSE(InstallSuiteFile("skycomm2.dll", kDeepscanFolder).empty());
    comm_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\skycomm2.dll").c_str());
    ASSERT_NE(comm_, nullptr);
    ASSERT_FALSE(InstallSuiteFile("zorvyx.dll", std::u16string(kDeepscanFolder) + u"\\VYX").empty());
    engine_ = CCloudVYXEngine::Create();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    // Tasks and reported items hold item references, so both are emptied, and the engine is let
    // go, before the counts below are compared with 1.
    owner_.DropTasks();
    for (const auto& done : owner_.doneItems) done.second->Release();
    engine_->Uninit();
    engine_->Release();
    for (auto& item : items_) EXPECT_EQ(item->References(), 1u);
    if (comm_ != nullptr) FreeLibrary(comm_);
    SetSelfModule(nullptr);
    if (self_ != nullptr) FreeLibrary(self_);
    winsim::test::ResetClock();
    MachineTest::TearDown();
  }
  // An item for C:\files\<name> whose MD5 is 16 bytes of `md5Byte` (0: none) and size `size`.
  QueryItem* Item(const std::string& name, BYTE md5Byte, ULONGLONG size = 100) {
    WriteHostFile("drive_c/files/" + name, "content of " + name);
    items_.push_back(std::make_unique<QueryItem>(u"C:\\files\\" + winsim::Utf8ToUtf16(name)));
    QueryItem* item = items_.back().get();
    // Repeating one byte makes the digest easy to write as an answer row: 0x11 reads as thirty-two
    // times '1', which a test spells std::string(32, '1').
    std::memset(item->info.record.md5, md5Byte, 16);
    item->info.record.fileSize = size;
    return item;
  }
  // Adds the reference that an accepted item carries into the engine. The count starts at 7 so
  // that a refusing engine has to write 0 itself: if it left the 7, the reference would not be
  // taken back here and TearDown would find 2 instead of 1.
  void Offer(QueryItem* item, HRESULT expected) {
    item->AddRef();
    DWORD pending = 7;
    EXPECT_EQ(engine_->AddItem(item, &pending), expected);
    if (pending == 0) item->Release();
  }
  std::size_t TaskCount() {
    std::lock_guard<std::mutex> guard(owner_.lock);
    return owner_.tasks.size();
  }
  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    auto count = reinterpret_cast<Skycomm2StandinVyxRequestCountFunction>(
        GetProcAddress(comm_, kSkycomm2StandinVyxRequestCount));
    auto read = reinterpret_cast<Skycomm2StandinVyxRequestFunction>(GetProcAddress(comm_, kSkycomm2StandinVyxRequest));
    for (DWORD i = 0; i < count(); ++i) {
      // The first call, with no buffer, answers the length; the second fills a string of that
      // size.
      std::string text(read(i, nullptr, 0), '\0');
      read(i, text.data(), static_cast<DWORD>(text.size()));
      requests.push_back(text);
    }
    return requests;
  }
  // The last field of sample `index` in the request.
  static std::string LastField(const std::string& request, int index) {
    std::size_t at = request.find("sample_" + std::to_string(index) + "=");
    if (at == std::string::npos) return "<none>";
    at = request.find('=', at) + 1;
    for (int skip = 0; skip < 10; ++skip) at = request.find('\n', at) + 1;
    return request.substr(at, request.find('\n', at) - at);
  }
  // Callers pass one to three items, fewer than the ten that flush by themselves, so the forced
  // flush puts them all in one task. The ASSERT leaves just this helper, not the calling test.
  void RunBatch(std::initializer_list<QueryItem*> items) {
    for (QueryItem* item : items) Offer(item, 0);
    engine_->Notify(kNotifyFlush);
    ASSERT_EQ(owner_.RunTasks(), 1u);
  }

  HMODULE self_ = nullptr;
  HMODULE comm_ = nullptr;
  FakeMainController owner_;
  CCloudVYXEngine* engine_ = nullptr;
  // Held by pointer so that the addresses given to the engine stay valid when the vector grows.
  std::vector<std::unique_ptr<QueryItem>> items_;
};

TEST_F(CloudVyxEngineTest, TenItemsOrFiveSeconds) {
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  EXPECT_EQ(engine_->GetEngineId(), 16u);
  EXPECT_EQ(std::u16string(engine_->GetEngineName()), u"zor.apk");
  // The items share one digest and still count separately towards the ten.
  for (int i = 0; i < 9; ++i) Offer(Item("f" + std::to_string(i), 1), 0);
  EXPECT_EQ(TaskCount(), 0u) << "nine items wait";
  EXPECT_EQ(engine_->GetPendingCount(), 9u);
  Offer(Item("f9", 1), 0);
  EXPECT_EQ(TaskCount(), 1u) << "the tenth flushes at once";
  // The tick count runs on in real time: the limit is tested with a margin either side.
  const DWORD start = GetTickCount();
  Offer(Item("late", 1), 0);
  // The tenth item's flush restarted the age just before start was read, so this tick sees a
  // little over 4,000 ms, below the limit of 5,000, and the next one at least 5,500.
  winsim::test::SetTickCount(start + 4000);
  engine_->Notify(0);
  EXPECT_EQ(TaskCount(), 1u);
  winsim::test::SetTickCount(start + 5500);
  engine_->Notify(0);
  EXPECT_EQ(TaskCount(), 2u);
  EXPECT_EQ(engine_->SetOption(u"zor.unknown", u"1"), E_NOTIMPL);
  // A null value is accepted for an option the engine knows, while an unknown name is turned down
  // whatever its value.
  EXPECT_EQ(engine_->SetOption(u"zor.product", nullptr), S_OK);
}

// Three answers take three paths: 70.1 gives a threat record, 69 a record without a threat, and 10
// no record of this engine at all.
TEST_F(CloudVyxEngineTest, AnsweredLevelsBecomeLevelsAndRecords) {
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  QueryItem* judged = Item("judged.exe", 0x11);
  QueryItem* below = Item("below.exe", 0x22);
  QueryItem* white = Item("white.exe", 0x33);
  white->info.record.fileKind = kFileKindLarge;
  // Results of two other engines are put on the item beforehand, with flags set, to show that the
  // white answer clears those flags.
  for (DWORD engineId : {15u, 100u}) {
    EngineResultRecord held{};
    held.size = sizeof held;
    held.engineId = engineId;
    held.flags = 0x101;
    white->SetEngineResult(&held);
  }
  // The white item is a large-file record: it is named by the MD5 of its path's UTF-16 units.
  const std::u16string whitePath = u"C:\\files\\white.exe";
  BYTE pathMd5[16];
  MD5(reinterpret_cast<const unsigned char*>(whitePath.data()), whitePath.size() * 2, pathMd5);
  // Each row holds the digest, the level, a number, the name and one more word. The third row is
  // keyed by the path's digest, so the item's own 0x33 digest would find no answer.
  WriteHostFile("drive_c/skycomm2_vyx.txt", std::string(32, '1') + " 70.1 12 Trojan.Model second\n" +
                                                std::string(32, '2') + " 69 3 Grey.Model x\n" + Hex(pathMd5, 16) +
                                                " 10 0 White x\n");
  RunBatch({judged, below, white});

  ASSERT_EQ(judged->engineResults.count(16), 1u);
  const EngineResultRecord& high = judged->engineResults.at(16);
  EXPECT_EQ(high.flags, 0x1u);
  EXPECT_EQ(high.threatId, 2044u);
  EXPECT_EQ(high.threatKind, 1u);
  EXPECT_EQ(high.level, 100u);
  EXPECT_EQ(judged->resultTexts.at(16).first, u"Trojan.Model");
  // The fraction is gone from the item's level: 70.1 is kept as 70.
  EXPECT_EQ(judged->info.record.securityLevel, 70);
  EXPECT_EQ(std::u16string(judged->info.GetAnswerText()), u"Trojan.Model");
  ASSERT_EQ(judged->properties.count(kItemPropModelAnswerValue), 1u);
  // This is the row's third column, passed on as an item property rather than in the result
  // record.
  EXPECT_EQ(judged->properties.at(kItemPropModelAnswerValue).lVal, 12);

  const EngineResultRecord& grey = below->engineResults.at(16);
  // At 69 the engine still leaves a record, but with kind and level 0, where 70.1 gave 1 and 100.
  EXPECT_EQ(grey.threatKind, 0u);
  EXPECT_EQ(grey.level, 0u);
  EXPECT_EQ(below->info.record.securityLevel, 69);

  EXPECT_EQ(white->engineResults.at(15).flags, 0u);
  EXPECT_EQ(white->engineResults.at(100).flags, 0u);
  EXPECT_EQ(white->engineResults.count(16), 0u);
  // The stored level is not the answered number here: the row says 10 and the item ends at 20.
  EXPECT_EQ(white->info.record.securityLevel, 20);
  EXPECT_EQ(owner_.doneItems.size(), 3u);
}

TEST_F(CloudVyxEngineTest, LargeFilesCarryTheirDigestAndRatio) {
  // Each entry is name, digest and ratio. The edge file has an entry too, so its empty field below
  // comes from its size and not from missing data.
  winsim::test::SetMachineSetting("skycomm2", "largefiles",
                                  "big.iso|00112233445566778899aabbccddeeff|37;edge.iso|ffeeddccbbaa99887766554433221100|1;"
                                  "huge.iso|0123456789abcdef0123456789abcdef|5");
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  ASSERT_NE(engine_->CacheHandle(), 0u);
  // 100 MiB is 104,857,600 bytes, so this file is one byte over and the next exactly on the limit.
  // The third size, 2^32 + 5, has 5 as its low 32 bits: a test on those alone would take it for a
  // tiny file and leave its last field empty.
  QueryItem* big = Item("big.iso", 0x44, 104857601ull);
  QueryItem* edge = Item("edge.iso", 0x55, 104857600ull);
  QueryItem* huge = Item("huge.iso", 0x66, (1ull << 32) + 5);
  WriteHostFile("drive_c/skycomm2_vyx.txt", std::string(32, '4') + " 80 0 Big x\n" + std::string(32, '5') +
                                                " 5 0 Edge x\n" + std::string(32, '6') + " 5 0 Huge x\n");
  RunBatch({big, edge, huge});
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(LastField(requests[0], 0), "pmd5:00112233445566778899aabbccddeeff||cratio:37");
  EXPECT_EQ(LastField(requests[0], 1), "") << "exactly 100 MiB is not a large file";
  EXPECT_EQ(LastField(requests[0], 2), "pmd5:0123456789abcdef0123456789abcdef||cratio:5") << "the 64-bit size decides";
  EXPECT_NE(requests[0].find("\nC:\\files\\huge.iso\n5\n"), std::string::npos) << "field 2 stays 32-bit";
  EXPECT_EQ(big->info.record.securityLevel, 80);
}

TEST_F(CloudVyxEngineTest, APackageMembersContentObjectIsHandedToTheFeatureLibraryAndReleased) {
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  // The content object here is no stream, so the feature library cannot read it: the member's
  // sample is not written, and the other item's still is.
  FakePackageItem package;
  FakeFileInfo notAStream;
  package.contentObject = &notAStream;
  FakeEnumItem enumItem;
  // The engine reaches the content object in steps: the member's enum item answers the package
  // interface with this package, which in turn holds the object.
  enumItem.other = &package;
  enumItem.otherIid = IID_IPackageItem;
  QueryItem* member = Item("member.bin", 0x12);
  member->enumItem = &enumItem;
  QueryItem* plain = Item("plain.bin", 0x13);
  std::string memberMd5, plainMd5;
  // The bytes 0x12 and 0x13 have two different digits, so the 32-digit keys are built pair by
  // pair.
  for (int i = 0; i < 16; ++i) memberMd5 += "12", plainMd5 += "13";
  WriteHostFile("drive_c/skycomm2_vyx.txt", memberMd5 + " 80 0 Member x\n" + plainMd5 + " 80 0 Plain x\n");
  RunBatch({member, plain});
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("member.bin"), std::string::npos);
  // The plain item was offered second but is numbered 0: an item that is not written uses up no
  // sample number.
  EXPECT_NE(requests[0].find("sample_0=" + plainMd5 + "\n"), std::string::npos) << "the plain item is sample 0";
  EXPECT_NE(requests[0].find("\nC:\\files\\plain.bin\n"), std::string::npos);
  EXPECT_EQ(notAStream.References(), 1u) << "the content object is released with the batch";
  EXPECT_TRUE(member->engineResults.empty());
  // Answers therefore have to be matched to items by what was really sent; matching by position in
  // the batch would give the plain item's answer to the member.
  EXPECT_EQ(plain->engineResults.count(16), 1u) << "the unsent member is skipped by the matching";
}

// The cancel comes after the task is queued and before it runs. The answer row would give level
// 80, so the missing result shows that the query was not made.
TEST_F(CloudVyxEngineTest, ACancelledEngineQueriesNothingUntilReset) {
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  WriteHostFile("drive_c/skycomm2_vyx.txt", std::string(32, '7') + " 80 0 Found x\n");
  QueryItem* first = Item("first.exe", 0x77);
  Offer(first, 0);
  engine_->Notify(kNotifyFlush);
  EXPECT_EQ(engine_->Cancel(0), S_OK);
  ASSERT_EQ(owner_.RunTasks(), 1u);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(first->engineResults.empty());
  EXPECT_EQ(owner_.doneItems.size(), 1u) << "reported all the same";

  ASSERT_EQ(engine_->Reset(&owner_), S_OK);
  // The same digest as before, so the same row now answers: the reset alone makes the difference.
  QueryItem* second = Item("second.exe", 0x77);
  RunBatch({second});
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(second->engineResults.count(16), 1u);
}

TEST_F(CloudVyxEngineTest, AClientThatCannotStartRefusesLaterItems) {
  // Init still succeeds with this path, and the first item is still accepted. The failure shows
  // once a batch has run: it sends no request, and from then on AddItem answers 1 and leaves the
  // reference with the caller.
  ASSERT_EQ(engine_->SetOption(u"zor.vyx.eng.path", u"C:\\nowhere"), S_OK);
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  QueryItem* first = Item("first.exe", 0x77);
  RunBatch({first});
  EXPECT_TRUE(Requests().empty());
  QueryItem* later = Item("later.exe", 0x77);
  Offer(later, 1);
  EXPECT_EQ(engine_->GetPendingCount(), 0u);
  ASSERT_EQ(engine_->Reset(&owner_), S_OK);
  Offer(Item("after-reset.exe", 0x77), 1);
  EXPECT_EQ(engine_->GetPendingCount(), 0u) << "a reset keeps the failed client";
}

}  // namespace
}  // namespace pellan3::testing
