// The per-scan memory cache (CMemCache) and the controller's look-ups in front of the net query:
// the memory cache answers without asking the cloud library, a miss goes to the smart cache of the
// real binding, whose answers (learned from a net query) are not copied into the memory cache.
// The controller's record store over the same binding: what an add answers, and that an added
// item is found again.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/BaseServices.h"
#include "engines/RepairDriver.h"
#include "report/SpyQuery.h"
#include "engines/smart_decision_doubles.h"
#include "scan/ItemCache.h"
#include "scan/controller_doubles.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "support/query_item.h"
#include "winsim/oleaut.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// A record on `path` that an engine allows the cache to keep.
void Answered(FileRecord* record, const char16_t* path, DWORD stamp = 7) {
  ReplaceBstrField(&record->path, path);
  record->changeStamp = stamp;
  record->cacheFlags = kCacheFlagKeep;
  record->answer = 1;
  record->securityLevel = 70;
  record->value30 = 4;
  record->recordStore = 5;
  record->md5[0] = 0xAB;
  ReplaceBstrField(&record->taggedInfo2, u"<level>70</level>");
}

TEST(MemCacheTest, PutAndGetFollowTheKeepFlagTheItemTypeAndTheStamp) {
  struct Case {
    const char* name;
    DWORD putType;
    DWORD keepFlags;      // cache flags of the record put
    const char16_t* lookupPath;
    DWORD lookupType;
    DWORD lookupStamp;
    DWORD requireVerdict;
    DWORD value30;
    DWORD stored;  // Put's answer
    DWORD hit;     // Get's answer
  };
  const Case cases[] = {
      {"type 1 hit", 1, kCacheFlagKeep, u"C:\\a.exe", 1, 7, 0, 4, 1, 1},
      {"type 2 hit", 2, kCacheFlagKeep, u"C:\\a.exe", 2, 7, 0, 4, 1, 1},
      {"letter case shares the entry", 1, kCacheFlagKeep, u"c:\\A.EXE", 1, 7, 0, 4, 1, 1},
      {"type 4 never stored", 4, kCacheFlagKeep, u"C:\\a.exe", 1, 7, 0, 4, 0, 0},
      {"type 4 never looked up", 1, kCacheFlagKeep, u"C:\\a.exe", 4, 7, 0, 4, 1, 0},
      {"without the keep flag", 1, 0, u"C:\\a.exe", 1, 7, 0, 4, 0, 0},
      {"another path", 1, kCacheFlagKeep, u"C:\\b.exe", 1, 7, 0, 4, 1, 0},
      {"changed stamp misses", 1, kCacheFlagKeep, u"C:\\a.exe", 1, 8, 0, 4, 1, 0},
      {"verdict required and present", 1, kCacheFlagKeep, u"C:\\a.exe", 1, 7, 1, 4, 1, 1},
      {"verdict required, value 0x30 is 0", 1, kCacheFlagKeep, u"C:\\a.exe", 1, 7, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMemCache cache;
    FileRecord put;
    Answered(&put, u"C:\\a.exe");
    put.cacheFlags = c.keepFlags;
    put.value30 = c.value30;
    EXPECT_EQ(cache.Put(c.putType, &put), c.stored);
    FileRecord asked;
    ReplaceBstrField(&asked.path, c.lookupPath);
    asked.changeStamp = c.lookupStamp;
    EXPECT_EQ(cache.Get(c.lookupType, &asked, c.requireVerdict), c.hit);
    if (c.hit != 0) {
      EXPECT_EQ(asked.answer, 1u);
      EXPECT_EQ(asked.securityLevel, 70);
      EXPECT_EQ(asked.recordStore, 5u);
      EXPECT_EQ(asked.md5[0], 0xAB);
      EXPECT_EQ(std::u16string(asked.taggedInfo2), u"<level>70</level>");
      EXPECT_EQ(asked.cacheFlags & kCacheFlagKeep, kCacheFlagKeep);
      EXPECT_EQ(std::u16string(asked.path), c.lookupPath);  // the path is the asker's own
    } else {
      EXPECT_EQ(asked.answer, 0u);
      EXPECT_EQ(asked.securityLevel, -1);
      EXPECT_EQ(asked.cacheFlags, 0u);
    }
  }
}

TEST(MemCacheTest, AnEntryStaysUntilItsPathIsRemoved) {
  CMemCache cache;
  FileRecord first;
  Answered(&first, u"C:\\a.exe", 7);
  ASSERT_EQ(cache.Put(1, &first), 1u);
  // A newer record of the same path is not stored: the stale entry misses but stays.
  FileRecord newer;
  Answered(&newer, u"C:\\A.exe", 8);
  newer.securityLevel = 10;
  EXPECT_EQ(cache.Put(1, &newer), 0u);
  FileRecord asked;
  ReplaceBstrField(&asked.path, u"C:\\a.exe");
  asked.changeStamp = 8;
  EXPECT_EQ(cache.Get(1, &asked, 0), 0u);
  EXPECT_EQ(cache.Count(), 1u);
  // Removing (in any letter case) makes room; removing what is not cached answers 1, null 0.
  EXPECT_EQ(cache.Remove(u"c:\\A.EXE"), 1u);
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(cache.Remove(u"C:\\never.exe"), 1u);
  EXPECT_EQ(cache.Remove(nullptr), 0u);
  EXPECT_EQ(cache.Put(1, &newer), 1u);
  EXPECT_EQ(cache.Get(1, &asked, 0), 1u);
  EXPECT_EQ(asked.securityLevel, 10);
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0u);
}

TEST(MemCacheTest, NullTextsAreKeptAsEmptyTextsAndANullPathIsTheEmptyKey) {
  CMemCache cache;
  FileRecord record;
  record.cacheFlags = kCacheFlagKeep;
  ASSERT_EQ(cache.Put(1, &record), 1u);
  FileRecord asked;
  ReplaceBstrField(&asked.path, u"");
  ASSERT_EQ(cache.Get(1, &asked, 0), 1u);
  ASSERT_NE(asked.text90, nullptr);
  EXPECT_EQ(std::u16string(asked.text90), u"");
  ASSERT_NE(asked.taggedInfo2, nullptr);
  EXPECT_EQ(cache.Get(1, nullptr, 0), 0u);
  EXPECT_EQ(cache.Put(1, nullptr), 0u);
}

// A fully initialised controller over the real binding, and items on a file the verdict table
// knows by its record's MD5.
class ControllerItemCacheTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InstallSiblings());
    real_ = CMainController::Create();
    ASSERT_NE(real_, nullptr);
    EngLibInitRecord record{0, kPackage.c_str()};
    ASSERT_EQ(real_->Init(&record), S_OK);
    client_ = real_->GetCloudClient();
    ASSERT_NE(client_, nullptr);
    WriteHostFile("drive_c/skycomm2_verdicts.txt", std::string(32, '1') + " 70 3 Trojan.Test\n");
    Sky<Skycomm2StandinResetCallsFunction>(kSkycomm2StandinResetCalls)();
  }
  void TearDown() override {
    if (real_ != nullptr) {
      real_->Uninit();
      real_->Release();
    }
    ControllerTest::TearDown();
  }
  template <typename Function>
  Function Sky(const char* name) {
    auto f = reinterpret_cast<Function>(GetProcAddress(client_->Module(), name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  unsigned CacheQueries() { return Sky<Skycomm2StandinCallCountFunction>(kSkycomm2StandinCallCount)(kSmartCacheQueryExport); }
  // An item on a file that does not exist, known to the verdict table by its MD5 (all 0x11).
  static void Known(QueryItem* item) {
    std::fill(std::begin(item->info.record.md5), std::end(item->info.record.md5), BYTE{0x11});
  }

  CMainController* real_ = nullptr;
  CSpyQuery* client_ = nullptr;
};

TEST_F(ControllerItemCacheTest, MemoryHitAnswersWithoutAskingTheLibrary) {
  FileRecord answered;
  Answered(&answered, u"C:\\seen.exe");
  real_->CacheItemRecord(1, &answered);
  ASSERT_EQ(real_->ItemCache().Count(), 1u);

  QueryItem item(u"c:\\SEEN.exe");
  item.info.record.changeStamp = 7;
  DWORD found = 9;
  EXPECT_EQ(real_->QueryItemCacheFirst(&item, &found), 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(CacheQueries(), 0u);
  EXPECT_EQ(item.info.record.securityLevel, 70);
  EXPECT_EQ(item.info.record.answer, 1u);
  EXPECT_EQ(item.trustMark, 5u);  // the trust zone is on by default
  EXPECT_EQ(item.info.snapshots, 1);

  // With the trust zone off a hit clears the mark.
  real_->SetOption(u"generic.use.trust.zone", u"0");
  QueryItem again(u"C:\\seen.exe");
  again.info.record.changeStamp = 7;
  again.trustMark = 3;
  EXPECT_EQ(real_->QueryItemCacheFirst(&again, nullptr), 0u);
  EXPECT_EQ(again.trustMark, 0u);
  EXPECT_EQ(again.trustMarkSets, 1);
}

TEST_F(ControllerItemCacheTest, AMissAsksTheSmartCacheWhichAnswersWhatANetQueryTaught) {
  // Unknown to both caches: the smart cache is asked, finds nothing: a net query is needed. The
  // record has no keep flag, so the memory cache does not take it.
  QueryItem first(u"C:\\new.exe");
  Known(&first);
  DWORD found = 9;
  EXPECT_EQ(real_->QueryItemCacheFirst(&first, &found), 1u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(CacheQueries(), 1u);
  EXPECT_EQ(real_->ItemCache().Count(), 0u);

  // The net query answers it and the smart cache learns it.
  IDSScanResultItem* items[] = {&first};
  ASSERT_EQ(client_->NetQueryItems(real_->MainSmartCache(), items, 1, 0, 0, kFileQueryExtension), 1u);
  ASSERT_EQ(first.info.record.securityLevel, 70);

  // Another item of the same file: the smart cache answers (found), nothing enters the memory
  // cache even with the keep flag.
  QueryItem second(u"C:\\new.exe");
  Known(&second);
  second.info.record.cacheFlags = kCacheFlagKeep;
  EXPECT_EQ(real_->QueryItemCacheFirst(&second, &found), 1u);
  EXPECT_NE(found, 0u);
  EXPECT_EQ(second.info.record.securityLevel, 70);
  EXPECT_EQ(CacheQueries(), 2u);
  EXPECT_EQ(real_->ItemCache().Count(), 0u);
}

TEST_F(ControllerItemCacheTest, AMissThatTheSmartCacheDoesNotKnowIsKeptWhenAllowed) {
  QueryItem item(u"C:\\kept.exe");
  item.info.record.cacheFlags = kCacheFlagKeep;
  item.info.record.changeStamp = 3;
  DWORD found = 9;
  EXPECT_EQ(real_->QueryItemCacheFirst(&item, &found), 1u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(real_->ItemCache().Count(), 1u);
  // The next look-up of that path is a memory hit.
  QueryItem again(u"C:\\kept.exe");
  again.info.record.changeStamp = 3;
  EXPECT_EQ(real_->QueryItemCacheFirst(&again, &found), 0u);
  EXPECT_EQ(CacheQueries(), 1u);
}

TEST_F(ControllerItemCacheTest, SkipFlagRemovalAndScanStartBypassOrEmptyTheMemoryCache) {
  FileRecord answered;
  Answered(&answered, u"C:\\seen.exe");
  real_->CacheItemRecord(1, &answered);

  // Item flag 0x8: the memory cache is neither read nor written; the smart cache is asked.
  QueryItem skipping(u"C:\\seen.exe");
  skipping.info.record.changeStamp = 7;
  skipping.info.record.itemFlags = kItemFlagSkipItemCache;
  skipping.info.record.cacheFlags = kCacheFlagKeep;
  EXPECT_EQ(real_->QueryItemCacheFirst(&skipping, nullptr), 1u);
  EXPECT_EQ(CacheQueries(), 1u);
  EXPECT_EQ(skipping.info.record.securityLevel, -1);

  // A removed path goes to the smart cache again.
  EXPECT_EQ(real_->RemoveCachedItem(u"C:\\SEEN.EXE"), S_OK);
  EXPECT_EQ(real_->ItemCache().Count(), 0u);
  QueryItem after(u"C:\\seen.exe");
  after.info.record.changeStamp = 7;
  EXPECT_EQ(real_->QueryItemCacheFirst(&after, nullptr), 1u);
  EXPECT_EQ(CacheQueries(), 2u);

  // Starting a scan empties the cache (whether or not the scan can run yet).
  real_->CacheItemRecord(1, &answered);
  ASSERT_EQ(real_->ItemCache().Count(), 1u);
  real_->StartScan();
  EXPECT_EQ(real_->ItemCache().Count(), 0u);
}

TEST_F(ControllerItemCacheTest, ItemsWithoutFileFactsAreAnsweredZeroWithoutALookUp) {
  QueryItem bare;
  bare.hasFileInfo = false;
  DWORD found = 9;
  EXPECT_EQ(real_->QueryItemCacheFirst(&bare, &found), 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(real_->QueryItemCacheFirst(nullptr, &found), 0u);
  EXPECT_EQ(CacheQueries(), 0u);
  real_->CacheItemRecord(1, nullptr);
  EXPECT_EQ(real_->ItemCache().Count(), 0u);
}

TEST_F(ControllerItemCacheTest, ConcurrentLookUpsAndOffersFromEngineThreads) {
  // Engine workers and library threads ask and offer at once; each thread owns its items.
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::vector<int> hits(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &hits] {
      for (int round = 0; round < kRounds; ++round) {
        const std::u16string path =
            u"C:\\shared" + std::u16string(1, static_cast<char16_t>(u'a' + round % 5)) + u".exe";
        FileRecord offered;
        Answered(&offered, path.c_str());
        real_->CacheItemRecord(1, &offered);
        QueryItem item(path);
        item.info.record.changeStamp = 7;
        if (real_->QueryItemCacheFirst(&item, nullptr) == 0 && item.info.record.securityLevel == 70) ++hits[t];
        if (t == 0 && round % 7 == 0) real_->RemoveCachedItem(path.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Five paths at most, whatever the interleaving; most look-ups were memory hits.
  EXPECT_LE(real_->ItemCache().Count(), 5u);
  int total = 0;
  for (int h : hits) total += h;
  EXPECT_GT(total, kThreads * kRounds / 2);
}

// ---- The record store ------------------------------------------------------------------------

// A threat-2027 item the host sends to the record store: the batch answers 1 when the real
// controller stored it and 0 when the store refused it.
TEST_F(ControllerItemCacheTest, FixBatchAnswersByWhatTheRecordStoreDid) {
  WriteHostFile("drive_c/keep.exe", "MZ keep");
  DecisionItem item;
  item.threatId = kThreatIdAskHost;
  item.path = u"C:\\keep.exe";
  item.Add({14, 0x100});
  CallLog log;
  ScriptedServices services(&log);
  services.hostAnswers = {{item.path, kHostAnswerRecordStore}};
  DecisionContext context;
  context.owner = real_;
  context.services = &services;
  CRepairDriver driver;
  IDSScanResultItem* items[] = {&item};

  winsim::test::SetMachineSetting("skycomm2", "xdadd", "0");
  EXPECT_EQ(real_->AddToRecordStore(&item), 0) << "refused";
  EXPECT_EQ(driver.FixBatch(items, 1, 0, context), 0u) << "a refused record fails the batch";
  winsim::test::SetMachineSetting("skycomm2", "xdadd", "1");
  EXPECT_EQ(real_->AddToRecordStore(&item), kRecordStoreAdded);
  EXPECT_EQ(driver.FixBatch(items, 1, 0, context), 1u) << "stored";
  EXPECT_TRUE(log.empty()) << "nothing was repaired";
}

// Items without a file go to the record store by their item digest: the data their enumeration
// item hands over, or (source kind 9000) the MD5 their file information holds. The rule
// functions find them again by the same digest, as the intake asks; another item is not found.
TEST_F(ControllerItemCacheTest, AnItemWithoutAFileIsStoredByItsItemDigestAndFoundAgain) {
  const auto handsOver = [](const std::string& data) {
    return [data](DWORD id, VARIANT* value) -> HRESULT {
      if (id != kEnumPropItemData || value == nullptr || value->vt != VT_BYREF) return E_NOTIMPL;
      auto* exchange = static_cast<ItemDataExchange*>(value->byref);
      if (exchange->size < data.size()) return E_FAIL;
      std::memcpy(exchange->data, data.data(), data.size());
      exchange->size = static_cast<DWORD>(data.size());
      const std::u16string text = u"HKLM\\Run\\entry";
      std::copy_n(text.c_str(), text.size() + 1, exchange->text);
      return S_OK;
    };
  };
  FakeEnumItem withData, otherData, ownList;
  withData.property = handsOver("entry data");
  otherData.property = handsOver("other data");
  FakeAutorunItem listed;
  listed.position = 9000;
  ownList.source = &listed;
  RecordFileInfo dataInfo(u"C:\\gone\\entry"), otherInfo(u"C:\\gone\\other");
  RecordFileInfo listedInfo(u"C:\\gone\\listed.exe");
  std::fill(std::begin(listedInfo.record.md5), std::end(listedInfo.record.md5), BYTE{0x5C});
  DecisionItem stored, other, fromList;
  for (auto [item, enumItem, info] : {std::tuple{&stored, &withData, &dataInfo},
                                      std::tuple{&other, &otherData, &otherInfo},
                                      std::tuple{&fromList, &ownList, &listedInfo}}) {
    item->path = info->GetPath();
    item->enumItem = enumItem;
    item->fileInfo = info;
  }
  IRuleFunc* rules = real_->GetRuleFunc();
  ASSERT_NE(rules, nullptr);
  const auto known = [rules](IDSScanResultItem* item) {
    BYTE digest[16] = {};
    EXPECT_EQ(rules->GetItemDigest(item, digest, nullptr, 0), S_OK);
    DWORD found = 7;
    EXPECT_EQ(rules->IsMd5InXD(digest, &found, nullptr), S_OK);
    return found != 0;
  };
  EXPECT_FALSE(known(&stored));
  EXPECT_EQ(real_->AddToRecordStore(&stored), kRecordStoreAdded);
  EXPECT_EQ(real_->AddToRecordStore(&fromList), kRecordStoreAdded);
  EXPECT_TRUE(known(&stored));
  EXPECT_TRUE(known(&fromList));
  EXPECT_FALSE(known(&other));
}

// A file is added by its path; the finalisation's look-up of an item of that file (by its MD5)
// finds it.
TEST_F(ControllerItemCacheTest, AStoredFileIsFoundByItsItemsLookUp) {
  const std::string bytes = "MZ trusted tool";
  WriteHostFile("drive_c/tool.exe", bytes);
  RecordFileInfo info(u"C:\\tool.exe");
  ASSERT_NE(BaseDigestMd5(bytes.data(), static_cast<DWORD>(bytes.size()), info.record.md5), 0);
  DecisionItem item;
  item.path = info.GetPath();
  item.fileInfo = &info;
  client_->SetRecordStoreLookups(true);
  DWORD found = 7;
  EXPECT_EQ(client_->IsFileInXD(real_->MainSmartCache(), &item, &found, nullptr), 1u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(real_->AddToRecordStore(&item), kRecordStoreAdded);
  EXPECT_EQ(client_->IsFileInXD(real_->MainSmartCache(), &item, &found, nullptr), 1u);
  EXPECT_EQ(found, 1u);
}

}  // namespace
}  // namespace pellan3::testing
