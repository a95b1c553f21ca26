// The cloud communication library binding: what Load binds (and what a missing required or
// optional export does), what each wrapper passes to the library, and the composite operations
// that build records from scan items, against the skycomm2.dll stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/SmartCache.h"
#include "report/SpyQuery.h"
#include "report/UploadFile.h"
#include "engines/cloud_library_fixture.h"
#include "support/query_item.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// The entries of a binding in the order of CSpyQuery::kRequiredExports / kOptionalExports.
std::vector<const void*> RequiredEntries(const CSpyQuery::Entries& e) {
  // The position in this list matters: the load test compares index i here with the index of the
  // hidden name in kRequiredExports. Adding or moving a required export means changing both in
  // step. The casts bring function pointers of different types into one vector, good for null
  // checks and not for calling.
  return {reinterpret_cast<const void*>(e.smartCacheCreate),       reinterpret_cast<const void*>(e.smartCacheClose),
          reinterpret_cast<const void*>(e.smartCacheQuery),        reinterpret_cast<const void*>(e.smartNetQueryCancel),
          reinterpret_cast<const void*>(e.smartUploadCreate),      reinterpret_cast<const void*>(e.smartUploadWithExtInfo),
          reinterpret_cast<const void*>(e.smartUploadCancel),      reinterpret_cast<const void*>(e.smartUploadClose),
          reinterpret_cast<const void*>(e.smartUploadSetNetTimeout), reinterpret_cast<const void*>(e.setVerifyFilePath),
          reinterpret_cast<const void*>(e.smartCachePETime),       reinterpret_cast<const void*>(e.setComOption),
          reinterpret_cast<const void*>(e.smartSetOption),         reinterpret_cast<const void*>(e.smartNetQueryEx2),
          reinterpret_cast<const void*>(e.smartNetQueryEx)};
}
std::vector<const void*> OptionalEntries(const CSpyQuery::Entries& e) {
  // The same rule as for the required list: position i must belong to kOptionalExports[i], since
  // the test for missing optional exports expects the null at exactly the hidden index.
  return {reinterpret_cast<const void*>(e.smartCacheClearFileCache), reinterpret_cast<const void*>(e.smartCacheDelFiles),
          reinterpret_cast<const void*>(e.smartUploadSetOption),     reinterpret_cast<const void*>(e.smartUploadGetError),
          reinterpret_cast<const void*>(e.smartIsFileInXD),          reinterpret_cast<const void*>(e.checkCloudServerState),
          reinterpret_cast<const void*>(e.smartNetAddrQuery),        reinterpret_cast<const void*>(e.getBestZorDns),
          reinterpret_cast<const void*>(e.getIspDns),                reinterpret_cast<const void*>(e.smartDomainHijackQuery),
          reinterpret_cast<const void*>(e.smartGetOption),           reinterpret_cast<const void*>(e.smartCacheQueryHips),
          reinterpret_cast<const void*>(e.xdOpen),                   reinterpret_cast<const void*>(e.xdClose),
          reinterpret_cast<const void*>(e.xdAddRecordsEx),           reinterpret_cast<const void*>(e.xdAddRecords),
          reinterpret_cast<const void*>(e.smartIsMD5InXD)};
}

// Adds one binding, not yet loaded, to the cloud library fixture. Each test loads it itself, so
// hidden exports and scripted answers can be set up beforehand.
class SpyQueryTest : public CloudLibraryTest {
 protected:
  // Declaring this name hides the base version that takes a binding, so the call has to be
  // qualified. Tests that use a CSpyQuery of their own name the base version for the same reason.
  SmartCacheHandle OpenCache() { return CloudLibraryTest::OpenCache(spy_); }
  CSpyQuery spy_;
};

TEST_F(SpyQueryTest, LoadBindsEveryExport) {
  ASSERT_EQ(spy_.Load(library_.c_str()), 1u);
  EXPECT_NE(spy_.Module(), nullptr);
  for (const void* entry : RequiredEntries(spy_.Bound())) EXPECT_NE(entry, nullptr);
  for (const void* entry : OptionalEntries(spy_.Bound())) EXPECT_NE(entry, nullptr);
  spy_.Reset();
  EXPECT_EQ(spy_.Module(), nullptr);
  for (const void* entry : RequiredEntries(spy_.Bound())) EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(OpenCache(), 0u) << "a reset binding calls nothing";
  // A 0 from OpenCache could also come from the library, so the call count is what proves that the
  // wrapper stopped by itself.
  EXPECT_EQ(Calls(kSmartCacheCreateExport), 0u);
}

// Each required export missing in turn: Load fails, the entries bound before it stay bound and
// usable, the missing one and those after it stay null.
TEST_F(SpyQueryTest, LoadStopsAtTheFirstMissingRequiredExport) {
  for (std::size_t missing = 0; missing < std::size(CSpyQuery::kRequiredExports); ++missing) {
    const char* name = CSpyQuery::kRequiredExports[missing];
    // Hidden exports are shared state that outlives one round. Clearing them first leaves exactly
    // one name hidden each time.
    winsim::test::ClearHiddenModules();
    winsim::test::SetModuleEntryHidden("skycomm2.dll", name, true);
    CSpyQuery spy;
    EXPECT_EQ(spy.Load(library_.c_str()), 0u) << name;
    const std::vector<const void*> entries = RequiredEntries(spy.Bound());
    // An equivalence and not just a null check: entries before the missing one must be bound, and
    // that one and all later ones must be null. With the third export hidden, entries 0 and 1 are
    // set and 2 to 14 are not.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i] != nullptr, i < missing) << name << " entry " << i;
    // The optional exports are looked up after the required ones, so a failure there leaves every
    // one of them unbound.
    for (const void* entry : OptionalEntries(spy.Bound())) EXPECT_EQ(entry, nullptr) << name;
  }
  // The last required one: everything else required is bound and works.
  CSpyQuery spy;
  // The last name of the loop is still hidden, so this load fails too, but at the final required
  // entry. Create, cancel and close were bound before it, and the library must stay loaded for
  // them to work.
  ASSERT_EQ(spy.Load(library_.c_str()), 0u);
  const SmartCacheHandle cache = CloudLibraryTest::OpenCache(spy);
  EXPECT_NE(cache, 0u);
  EXPECT_EQ(spy.SmartNetQueryCancel(cache), 1u);
  spy.SmartCacheClose(cache);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
}

TEST_F(SpyQueryTest, OptionalExportsMayBeMissing) {
  for (std::size_t missing = 0; missing < std::size(CSpyQuery::kOptionalExports); ++missing) {
    const char* name = CSpyQuery::kOptionalExports[missing];
    winsim::test::ClearHiddenModules();
    winsim::test::SetModuleEntryHidden("skycomm2.dll", name, true);
    CSpyQuery spy;
    EXPECT_EQ(spy.Load(library_.c_str()), 1u) << name;
    const std::vector<const void*> entries = OptionalEntries(spy.Bound());
    // Loading goes on past a missing optional export: the hidden one is null, and those after it
    // are bound as usual.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i] == nullptr, i == missing) << name;
  }
  // Unbound optional wrappers answer 0 without calling.
  winsim::test::ClearHiddenModules();
  for (const char* name : CSpyQuery::kOptionalExports) winsim::test::SetModuleEntryHidden("skycomm2.dll", name, true);
  CSpyQuery spy;
  ASSERT_EQ(spy.Load(library_.c_str()), 1u);
  // Turning the look-ups on rules out the other reason for a 0 from the SmartIs...InXD wrappers.
  // What remains is the missing export.
  spy.SetRecordStoreLookups(true);
  // The 7 is a marker. It must survive the calls below, which shows that an unbound look-up leaves
  // the caller's output alone.
  DWORD found = 7;
  const BYTE md5[16] = {1};
  EXPECT_EQ(spy.SmartGetOption(1), 0u);
  EXPECT_EQ(spy.SmartCacheClearFileCache(1), 0u);
  EXPECT_EQ(spy.SmartIsFileInXD(1, u"C:\\a.exe", &found), 0u);
  EXPECT_EQ(spy.SmartIsMD5InXD(1, md5, &found), 0u);
  EXPECT_EQ(spy.XDOpen(u"p", u"c", u"C:\\x.db"), 0u);
  EXPECT_EQ(spy.GetIspDns(nullptr, 0), 0u);
  EXPECT_EQ(spy.SmartNetAddrQuery(1, 2, 3, 4), 0u);
  EXPECT_EQ(spy.XDAddRecordsEx(5, u"C:\\a.exe"), 0u);
  EXPECT_EQ(found, 7u);
  for (const char* name : CSpyQuery::kOptionalExports) EXPECT_EQ(Calls(name), 0u) << name;
}

// Three causes with the same outcome: no path, a path with no file, and a proper path whose module
// cannot be loaded. The last check shows that no entry was bound on the way.
TEST_F(SpyQueryTest, LoadFailsWithoutTheLibrary) {
  EXPECT_EQ(spy_.Load(nullptr), 0u);
  EXPECT_EQ(spy_.Load(u"C:\\nowhere\\skycomm2.dll"), 0u);
  winsim::test::SetModuleHidden("skycomm2.dll", true);
  EXPECT_EQ(spy_.Load(library_.c_str()), 0u);
  EXPECT_EQ(spy_.Bound().smartCacheCreate, nullptr);
}

// Every wrapper of an unbound binding answers 0 or does nothing.
TEST(SpyQueryUnbound, WrappersAnswerZero) {
  CSpyQuery spy;
  DWORD inOut = 5, found = 5;
  BYTE md5[16] = {};
  EXPECT_EQ(spy.SmartCacheCreate(nullptr, &inOut), 0u);
  EXPECT_EQ(spy.SmartCacheQuery(1, nullptr), 0u);
  EXPECT_EQ(spy.SmartNetQueryCancel(1), 0u);
  EXPECT_EQ(spy.SmartNetQueryEx(1, nullptr, 0, 0), 0u);
  EXPECT_EQ(spy.SmartNetQueryEx2(1, nullptr, 0), 0u);
  EXPECT_EQ(spy.SmartDomainHijackQuery(1, 2, 3, 4), 0u);
  EXPECT_EQ(spy.SmartUploadCreate(nullptr), 0u);
  EXPECT_EQ(spy.SmartUploadWithExtInfo(1, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(spy.SmartUploadCancel(1), 0u);
  EXPECT_EQ(spy.SetVerifyFilePath(u"C:\\v"), 0u);
  EXPECT_EQ(spy.SmartCacheQueryHips(1, 2), 0u);
  EXPECT_EQ(spy.SmartIsMD5InXD(1, md5, &found), 0u);
  // These wrappers return nothing, so the check is simply that they come back instead of calling
  // through a null entry.
  spy.SmartCacheClose(1);
  spy.SmartUploadClose(1);
  spy.SmartUploadSetOption(1, nullptr);
  spy.SmartUploadGetError(1, nullptr, nullptr);
  spy.SetComOption(1, nullptr);
  spy.SmartSetOption(1, 2, nullptr);
  spy.XDClose(1);
  EXPECT_EQ(inOut, 5u);
  EXPECT_EQ(found, 5u);
  // The record is passed to the library as raw memory, so its layout is fixed: 64 bytes in a
  // 64-bit build and 48 in a 32-bit one. The digest follows two pointer-sized fields, at offset 16
  // or 8.
  static_assert(sizeof(RecordStoreRecord) == (sizeof(void*) == 8 ? 64 : 48));
  EXPECT_EQ(offsetof(RecordStoreRecord, digest), 2 * sizeof(void*));
}

// What each wrapper hands the library: the fixed arguments the binding adds and the caller's own.
TEST_F(SpyQueryTest, WrappersPassTheirArgumentsExactly) {
  ASSERT_EQ(spy_.Load(library_.c_str()), 1u);
  const SmartCacheHandle cache = OpenCache();
  ASSERT_NE(cache, 0u);

  FileRecord record;
  FileRecord* records[] = {&record};
  EXPECT_EQ(spy_.SmartNetQueryEx2(cache, records, 1), 1u);
  Skycomm2StandinNetQuery query = LastNetQuery();
  EXPECT_EQ(query.cache, cache);
  EXPECT_EQ(query.count, 1u);
  EXPECT_FALSE(query.hadRuleLog);
  // The caller passes no extension and no rule log. The binding supplies this text itself, and the
  // rule log stays absent.
  EXPECT_EQ(std::u16string(query.extension), u"dsid:1||");
  Set("netquery", "0");
  EXPECT_EQ(spy_.SmartNetQueryEx2(cache, records, 1), 0u);
  // Puts the scripted answer back to success so the refusal does not carry over into later
  // queries.
  Set("netquery", "1");

  spy_.SmartNetQueryEx(cache, records, 1, 0x55);
  Skycomm2StandinValues v = LastValues(kSmartNetQueryExExport);
  EXPECT_EQ(v.values[0], cache);
  EXPECT_EQ(v.values[2], 0x55u);
  EXPECT_EQ(v.values[3], 0u);

  spy_.SmartNetAddrQuery(11, 12, 13, 14);
  v = LastValues(kSmartNetAddrQueryExport);
  // Four arguments become five: the binding puts a fixed 9 between the third and the fourth.
  EXPECT_EQ((std::vector<ULONG_PTR>(v.values, v.values + 5)), (std::vector<ULONG_PTR>{11, 12, 13, 9, 14}));

  Set("getoption", "6");
  EXPECT_EQ(spy_.SmartGetOption(cache), 6u);
  v = LastValues(kSmartGetOptionExport);
  // The caller gives just the cache handle; the 2 and the two zeros come from the binding.
  EXPECT_EQ((std::vector<ULONG_PTR>(v.values, v.values + 4)), (std::vector<ULONG_PTR>{cache, 2, 0, 0}));

  const DWORD afd = 3;
  spy_.SetComOption(7, &afd);
  v = LastValues(kSetComOptionExport);
  EXPECT_EQ(v.values[0], 7u);
  // The option is passed by address, and the recorded third value is the 3 stored there, so the
  // pointer reached the library intact.
  EXPECT_EQ(v.values[2], 3u);

  EXPECT_EQ(spy_.SmartUploadCreate(nullptr), 0u);  // the stand-in wants a session block
  UploadSessionBlock session{};
  session.size = kUploadSessionBlockSize;
  const SmartUploadHandle upload = spy_.SmartUploadCreate(&session);
  ASSERT_NE(upload, 0u);
  int context = 0;
  UploadFileBlock file{};
  file.size = kUploadFileBlockSize;
  EXPECT_EQ(spy_.SmartUploadWithExtInfo(upload, &file, u"script", u"<ext/>", &context), 1u);
  v = LastValues(kSmartUploadWithExtInfoExport);
  EXPECT_EQ(v.values[0], upload);
  EXPECT_EQ(v.values[1], 1u);
  // The binding hands over its own progress callback, with the caller's context as the value
  // passed along with it. The context must therefore stay valid as long as the upload may report
  // progress.
  EXPECT_EQ(v.values[2], reinterpret_cast<ULONG_PTR>(&UploadProgressCallback));
  EXPECT_EQ(v.values[3], reinterpret_cast<ULONG_PTR>(&context));
  spy_.SmartUploadSetOption(upload, &context);
  EXPECT_EQ(LastValues(kSmartUploadSetOptionExport).values[1], 1u);
  spy_.SmartUploadClose(upload);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleUpload), 0u);

  EXPECT_EQ(spy_.SetVerifyFilePath(u"C:\\zor\\verify.dat"), 1u);
  EXPECT_EQ(Calls(kSetVerifyFilePathExport), 1u);
  spy_.SmartCacheClose(cache);
  // The handle is already closed here. The 1 says that the export is bound and was called, not
  // that a query was cancelled; an unbound binding answers 0.
  EXPECT_EQ(spy_.SmartNetQueryCancel(cache), 1u) << "the wrapper answers 1 whatever the library says";
}

TEST_F(SpyQueryTest, RecordStoreLookupsAreOnFromTheStartUntilTurnedOff) {
  Set("xdfiles", "C:\\a.exe");
  ASSERT_EQ(spy_.Load(library_.c_str()), 1u);
  const SmartCacheHandle cache = OpenCache();
  DWORD found = 9;
  EXPECT_EQ(spy_.SmartIsFileInXD(cache, u"C:\\a.exe", &found), 1u);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(Calls(kSmartIsFileInXDExport), 1u);
  spy_.SetRecordStoreLookups(false);
  // Set back to 9 so that a write by the switched-off look-up would show. The unchanged call count
  // confirms that the library was not asked.
  found = 9;
  EXPECT_EQ(spy_.SmartIsFileInXD(cache, u"C:\\a.exe", &found), 0u);
  EXPECT_EQ(Calls(kSmartIsFileInXDExport), 1u);
  EXPECT_EQ(found, 9u);
  spy_.SmartCacheClose(cache);
}

// An answer that is not a full address ("1.2" or empty), like a missing export, makes the binding
// fall back on one of its built-in servers. Whichever is chosen, the object then sticks to it.
TEST_F(SpyQueryTest, BestDnsServer) {
  struct Case {
    const char* answer;  // the library's text; null: GetBestZorDns missing
    bool kept;
  };
  const Case cases[] = {{"10.1.2.3", true}, {"1.2", false}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    winsim::test::ClearHiddenModules();
    if (c.answer == nullptr) winsim::test::SetModuleEntryHidden("skycomm2.dll", kGetBestZorDnsExport, true);
    // With the export hidden, a valid address is still scripted. If it turned up in the result,
    // the binding would have reached the library in spite of the missing export.
    Set("bestdns", c.answer != nullptr ? c.answer : "10.9.9.9");
    CSpyQuery spy;
    ASSERT_EQ(spy.Load(library_.c_str()), 1u);
    const std::u16string first = spy.GetBestDnsServer();
    if (c.kept) {
      EXPECT_EQ(first, winsim::Utf8ToUtf16(c.answer));
    } else {
      // Any server of the built-in list is accepted, because the test does not fix which one is
      // picked.
      EXPECT_NE(std::find(std::begin(kBuiltInDnsServers), std::end(kBuiltInDnsServers), first),
                std::end(kBuiltInDnsServers))
          << winsim::Utf16ToUtf8(first);
    }
    // The script changes after the first request, so an equal second answer can only come from the
    // value the object kept.
    Set("bestdns", "10.7.7.7");
    EXPECT_EQ(spy.GetBestDnsServer(), first) << "kept for the object's life";
  }
}

// ---- Composite operations ----------------------------------------------------------------------

class SpyQueryItems : public SpyQueryTest {
 protected:
  // The base set-up must run first, since it prepares the library that is loaded here. A failed
  // ASSERT in SetUp keeps the test body from running without a cache.
  void SetUp() override {
    SpyQueryTest::SetUp();
    ASSERT_EQ(spy_.Load(library_.c_str()), 1u);
    cache_ = OpenCache();
    ASSERT_NE(cache_, 0u);
  }
  // The cache is closed while the library is still in place, before the base class takes its
  // set-up down. TearDown also runs after a failed SetUp, and the initial 0 gives cache_ a defined
  // value in that case.
  void TearDown() override {
    spy_.SmartCacheClose(cache_);
    SpyQueryTest::TearDown();
  }
  SmartCacheHandle cache_ = 0;
};

TEST_F(SpyQueryItems, QueryItemCacheAnswersWhatTheCacheLearned) {
  const std::string bytes = "MZ known trojan";
  // The verdict is tied to the digest of the content and not to a name: digest, level 80, result 3
  // and the answer text. That is why copy.exe with the same bytes gets the same verdict further
  // down.
  WriteVerdicts(Md5Hex(bytes) + " 80 3 <name>Trojan.X</name>\n");
  QueryItem item(WriteFile("bad.exe", bytes));
  item.info.record.recordStore = 0x44;
  DWORD answer = 9;
  spy_.SetRecordStoreLookups(false);

  // Not yet learned: the look-up runs, there is no answer, the level snapshot is taken.
  EXPECT_EQ(spy_.QueryItemCache(cache_, &item, &answer), 1u);
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(item.info.snapshots, 1);
  EXPECT_EQ(item.trustMark, 0u) << "record-store look-ups are off";
  // The mark is written even with the look-ups off, as 0, so an older mark cannot linger on the
  // item.
  EXPECT_EQ(item.trustMarkSets, 1);

  IDSScanResultItem* items[] = {&item};
  ASSERT_EQ(spy_.NetQueryItems(cache_, items, 1, 0, 0, kFileQueryExtension), 1u);
  // This route passes the caller's extension on unchanged, without the "||" that SmartNetQueryEx2
  // sends with its own text.
  EXPECT_EQ(std::u16string(LastNetQuery().extension), u"dsid:1");
  EXPECT_EQ(std::u16string(LastNetQuery().ruleLog), u"");
  EXPECT_EQ(item.info.snapshots, 2) << "each answered item takes its snapshot";

  // Learned: a fresh record of the same file is answered by the cache alone.
  QueryItem again(WriteFile("copy.exe", bytes));
  again.info.record.recordStore = 0x44;
  spy_.SetRecordStoreLookups(true);
  EXPECT_EQ(spy_.QueryItemCache(cache_, &again, &answer), 1u);
  EXPECT_EQ(answer, 1u);
  EXPECT_EQ(again.info.record.securityLevel, 80);
  EXPECT_EQ(again.info.record.result, 3);
  EXPECT_EQ(std::u16string(again.info.GetAnswerText()), u"<name>Trojan.X</name>");
  // A cache hit fills level, result and text but takes no snapshot, in contrast to the miss above
  // and to a network answer.
  EXPECT_EQ(again.info.snapshots, 0);
  EXPECT_EQ(again.trustMark, 0x44u);
  // Still the one query made for bad.exe, so the verdict for the copy came from the cache alone.
  EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 1u);

  // No handle, no file information: nothing is asked.
  EXPECT_EQ(spy_.QueryItemCache(0, &again, &answer), 0u);
  again.hasFileInfo = false;
  EXPECT_EQ(spy_.QueryItemCache(cache_, &again, &answer), 0u);
  // The answer was 1 after the hit. A refused call clears it, so a caller who ignores the return
  // value does not see a stale hit.
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(spy_.QueryItemCache(cache_, nullptr, &answer), 0u);
}

TEST_F(SpyQueryItems, PreparedRecordsAndFailedNetQueries) {
  QueryItem plain(u"C:\\a.exe"), redirected(u"C:\\b.exe"), bare;
  redirected.SetBool(kItemPropNoRedirection, true);
  bare.hasFileInfo = false;
  IDSScanResultItem* items[] = {&plain, &redirected, &bare};
  FileRecord* records[3] = {};
  EXPECT_EQ(spy_.PrepareQueryItem(items, 2, records), 1u);
  // The prepared list points at the records inside the items, not at copies. Whatever a query
  // writes lands directly in the item, so the items must outlive the query.
  EXPECT_EQ(records[0], &plain.info.record);
  EXPECT_EQ(records[1], &redirected.info.record);
  EXPECT_EQ(plain.info.record.itemFlags & kItemFlagPastRedirection, 0u);
  // The no-redirection property of an item becomes a flag in its record, and the plain item does
  // not get it.
  EXPECT_EQ(redirected.info.record.itemFlags & kItemFlagPastRedirection, kItemFlagPastRedirection);
  EXPECT_EQ(spy_.PrepareQueryItem(items, 3, records), 0u) << "an item without file information";

  EXPECT_EQ(spy_.NetQueryItems(cache_, items, 0, 0, 0, u""), 0u);
  // One item without file information makes the whole query fail before the library is called,
  // even though the other two are usable. An empty list is refused in the same way.
  EXPECT_EQ(spy_.NetQueryItems(cache_, items, 3, 0, 0, u""), 0u);
  EXPECT_EQ(Calls(kSmartNetQueryEx2Export), 0u);
  Set("netquery", "0");
  EXPECT_EQ(spy_.NetQueryItems(cache_, items, 2, 0, 0, u""), 0u);
  EXPECT_EQ(plain.info.snapshots, 0) << "a failed query touches no item";

  FileRecord* two[] = {&plain.info.record, &redirected.info.record};
  Set("netquery", "1");
  // The inner step takes records that are already prepared, and the items next to them for the
  // snapshots. Rule log and extension go through exactly as given.
  EXPECT_EQ(spy_.NetQueryItemsBody(cache_, two, 2, u"rule log", 0, u"||", items), 1u);
  EXPECT_EQ(std::u16string(LastNetQuery().ruleLog), u"rule log");
  EXPECT_EQ(std::u16string(LastNetQuery().extension), u"||");
  EXPECT_EQ(redirected.info.snapshots, 1);
}

// The record store is asked by content digest below 104,857,600 bytes, by path without a digest,
// and by the key text's digest from that size up.
TEST_F(SpyQueryItems, IsFileInXDPicksTheKey) {
  spy_.SetRecordStoreLookups(true);
  QueryItem small(WriteFile("small.exe", "small"));
  // One byte other than zero is enough for the record to count as having a digest. Clearing it
  // again below sends the same file down the path route.
  small.info.record.md5[0] = 0xAB;
  DWORD found = 0;
  EXPECT_EQ(spy_.IsFileInXD(cache_, &small, &found, nullptr), 1u);
  EXPECT_EQ(Calls(kSmartIsMD5InXDExport), 1u);
  EXPECT_EQ(Calls(kSmartIsFileInXDExport), 0u);

  small.info.record.md5[0] = 0;
  Set("xdfiles", "C:\\small.exe");
  EXPECT_EQ(spy_.IsFileInXD(cache_, &small, &found, nullptr), 1u);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(Calls(kSmartIsFileInXDExport), 1u);

  const std::u16string big = WriteFile("big.bin", "");
  // Grows the empty file to exactly the limit through its host path. This is the boundary case:
  // one byte less would still fall under the content-digest rule.
  std::filesystem::resize_file(HostPath("drive_c/big.bin"), kRecordStoreDigestSizeLimit);
  ItemKey key;
  ASSERT_TRUE(MakeFileKey(big.c_str(), &key));
  // The key text starts with the path and contains the size, so a large file can be told apart
  // without relying on a digest of its content.
  EXPECT_EQ(key.text.rfind(big, 0), 0u);
  EXPECT_NE(key.text.find(u"104857600"), std::u16string::npos);
  // Without an item the path argument names the file. The digest count goes up although no content
  // digest was given, because the key text's digest is asked for through the same export.
  EXPECT_EQ(spy_.IsFileInXD(cache_, nullptr, &found, big.c_str()), 1u);
  EXPECT_EQ(Calls(kSmartIsMD5InXDExport), 2u);
  EXPECT_EQ(Calls(kSmartIsFileInXDExport), 1u) << "exactly the limit goes by the key text";

  EXPECT_EQ(spy_.IsFileInXD(cache_, nullptr, &found, u"C:\\missing.exe"), 0u);
  EXPECT_EQ(spy_.IsFileInXD(cache_, nullptr, &found, nullptr), 0u);
  EXPECT_EQ(spy_.IsFileInXD(0, &small, &found, nullptr), 0u);
}

// The item digest the owner hands the binding, by script: the digest is sixteen bytes of the
// item's first path character, the text the path with "#key" after it; none for an empty path.
BOOL ScriptedItemDigest(IDSScanResultItem* item, BYTE* digest, LPWSTR text, DWORD capacity) {
  // An item without file information is treated like one with an empty path, and both get FALSE,
  // meaning no key.
  const LPCWSTR path = item->GetFileInfo() != nullptr ? item->GetFileInfo()->GetPath() : u"";
  if (path[0] == 0) return FALSE;
  std::fill_n(digest, 16, static_cast<BYTE>(path[0]));
  const std::u16string key = std::u16string(path) + u"#key";
  // The text is copied only if it fits together with its terminator, so the capacity must exceed
  // the length. With a smaller buffer the text is left untouched and the digest still counts as
  // made.
  if (text != nullptr && capacity > key.size()) std::copy_n(key.c_str(), key.size() + 1, text);
  return TRUE;
}

// XDAddRecords keys an item by its item digest and text, so an item without a file is added too,
// and the record is found again by that digest and that text.
TEST_F(SpyQueryItems, RecordStoreAdds) {
  spy_.SetRecordStoreLookups(true);
  const RecordStoreHandle store = spy_.XDOpen(u"zorsafe", u"mole_sweep", u"C:\\cache\\xd.db");
  ASSERT_NE(store, 0u);
  QueryItem missing(u"C:\\gone\\entry.exe");
  // The binding cannot work out an item's key by itself. Until a digest function is set it refuses
  // the item without calling the library.
  EXPECT_EQ(spy_.XDAddRecords(store, &missing), 0u) << "no key without the item digest";
  EXPECT_EQ(Calls(kXDAddRecordsExport), 0u);

  spy_.SetItemDigestFunction(&ScriptedItemDigest);
  EXPECT_EQ(spy_.XDAddRecords(store, &missing), 1u) << "an item without a file has a key";
  EXPECT_EQ(spy_.XDAddRecords(store, &missing), 1u) << "already there (answer 1) counts as success";
  EXPECT_EQ(LastValues(kXDAddRecordsExport).values[1], 1u) << "one record";
  BYTE digest[16];
  // The scripted digest repeats the first path character, so sixteen times 'C' is the key under
  // which C:\gone\entry.exe was stored.
  std::fill_n(digest, 16, static_cast<BYTE>(u'C'));
  DWORD found = 0;
  EXPECT_EQ(spy_.SmartIsMD5InXD(cache_, digest, &found), 1u);
  EXPECT_EQ(found, 1u);
  // The text key is found despite different letter case, and it includes the "#key" ending, so the
  // stored text is the function's and not the bare path.
  EXPECT_EQ(spy_.SmartIsFileInXD(cache_, u"c:\\GONE\\entry.exe#key", &found), 1u);
  EXPECT_EQ(found, 1u);
  QueryItem unnamed;
  EXPECT_EQ(spy_.XDAddRecords(store, &unnamed), 0u) << "the digest function made none";
  EXPECT_EQ(spy_.XDAddRecords(store, nullptr), 0u);

  EXPECT_EQ(spy_.XDAddRecordsEx(store, u"C:\\other.exe"), 1u);
  EXPECT_EQ(spy_.SmartIsFileInXD(cache_, u"c:\\OTHER.exe", &found), 1u);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(spy_.XDAddRecordsEx(store, nullptr), 0u);
  EXPECT_EQ(spy_.XDAddRecordsEx(0, u"C:\\other.exe"), 0u);
  Set("xdadd", "0");
  EXPECT_EQ(spy_.XDAddRecordsEx(store, u"C:\\third.exe"), 0u);
  // This item was accepted before, and a repeat counted as success then. Now the library's 0 is
  // passed on as a failure, so the binding does not answer from memory.
  EXPECT_EQ(spy_.XDAddRecords(store, &missing), 0u) << "a refused record";
  spy_.XDClose(store);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleRecordStore), 0u);
}

}  // namespace
}  // namespace pellan3::testing
