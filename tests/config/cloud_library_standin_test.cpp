// The cloud communication library stand-in: every export the rule functions bind, its answers as
// the machine settings steer them, its handles, and its record of calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pellan3/CloudLibrary.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/error.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/oleaut.h"
#include "winsim/stream.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

using namespace pellan3;
using pellan3::testing::InstallSuiteFile;
using pellan3::testing::kSuiteFolder;

// Sample paths shared by the tests. LastPath is compared with them letter for letter, while the
// settings in JudgementsFollowTheSettings spell kExe and kDll in other letter case on purpose.
constexpr char16_t kExe[] = u"C:\\Program Files\\Tool\\tool.exe";
constexpr char16_t kDll[] = u"C:\\Windows\\System32\\kernel32.dll";
constexpr char16_t kOther[] = u"C:\\Users\\Public\\other.exe";

class CloudLibraryStandin : public pellan3::testing::MachineTest {
 protected:
  // A failed ASSERT here leaves only SetUp. GoogleTest then skips the test body but still runs
  // TearDown, so TearDown has to cope with a module that was not loaded.
  void SetUp() override {
    MachineTest::SetUp();
    path_ = InstallSuiteFile("skycomm2.dll", kSuiteFolder);
    ASSERT_FALSE(path_.empty());
    module_ = LoadLibraryW(path_.c_str());
    ASSERT_NE(module_, nullptr);
    // Starts the record of calls empty, because the tests compare absolute counts, such as exactly
    // 3 calls of the trust export, and not differences.
    Control<Skycomm2StandinResetCallsFunction>(kSkycomm2StandinResetCalls)();
  }
  // Clearing the hidden entries here, and not only at the end of the test that hides them, keeps
  // them from leaking into a later test when an assertion ends that test early.
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }

  // Function appears only in the return type, so the caller has to name it, and it must match the
  // real signature because the cast checks nothing. An absent entry comes back as null.
  template <typename Function>
  Function Export(const char* name) {
    return reinterpret_cast<Function>(GetProcAddress(module_, name));
  }
  // Like Export, but an absent entry fails the test under its name. It uses EXPECT because a fatal
  // ASSERT can only stand in a function that returns void.
  template <typename Function>
  Function Control(const char* name) {
    auto f = Export<Function>(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // Writes to the machine settings and not to the library, so a test can change an answer halfway
  // through without loading the module again.
  static void Set(const char* key, const std::string& value) { winsim::test::SetMachineSetting("skycomm2", key, value); }
  unsigned Calls(const char* name) { return Control<Skycomm2StandinCallCountFunction>(kSkycomm2StandinCallCount)(name); }
  // Handles of the given kind that were created and not yet closed. Smart cache, MisKill and
  // record store handles are counted apart.
  unsigned OpenHandles(DWORD kind) {
    return Control<Skycomm2StandinOpenHandlesFunction>(kSkycomm2StandinOpenHandles)(kind);
  }
  // The path given to the named export in its latest call. The buffer starts zeroed, so the result
  // is an empty string when nothing has been recorded since the last reset.
  std::u16string LastPath(const char* name) {
    WCHAR buffer[MAX_PATH] = {};
    Control<Skycomm2StandinLastPathFunction>(kSkycomm2StandinLastPath)(name, buffer, MAX_PATH);
    return buffer;
  }
  // The numeric arguments of the named export's latest call. If the library has none to report,
  // the test fails and a zeroed struct comes back, so check count before relying on values.
  Skycomm2StandinValues LastValues(const char* name) {
    Skycomm2StandinValues v{};
    EXPECT_TRUE(Control<Skycomm2StandinLastValuesFunction>(kSkycomm2StandinLastValues)(name, &v)) << name;
    return v;
  }

  // Builds a well-formed creation block. The memset also clears padding and the unused tails of
  // the text fields, which lets a test compare whole blocks with memcmp. The copied lengths
  // include the terminator: "zorsafe" is 7 characters plus 1, "mole_sweep" 10 plus 1. The given
  // cachePath must fit its field, terminator included.
  static SmartCacheCreateBlock Block(const char16_t* cachePath) {
    SmartCacheCreateBlock block;
    std::memset(&block, 0, sizeof block);
    block.size = kSmartCacheCreateBlockSize;
    std::char_traits<char16_t>::copy(block.product, u"zorsafe", 8);
    std::char_traits<char16_t>::copy(block.component, u"mole_sweep", 11);
    std::char_traits<char16_t>::copy(block.cachePath, cachePath, std::char_traits<char16_t>::length(cachePath) + 1);
    return block;
  }
  // Opens one more smart cache handle, or answers 0 on failure. What the library writes back to
  // inOut is dropped, so tests that care about it call the export themselves. The caller closes
  // the handle.
  SmartCacheHandle OpenCache() {
    const SmartCacheCreateBlock block = Block(u"C:\\cache\\fastcache2.hg");
    DWORD inOut = kSmartCacheCreateRuleFuncMode;
    return Export<SmartCacheCreateFunction>(kSmartCacheCreateExport)(&block, &inOut);
  }
  // Answers 0 when the "miskill" switch is off. The caller closes the handle.
  MisKillHandle OpenMisKill() { return Export<MisKillCreateFunction>(kMisKillCreateExport)(0); }

  std::u16string path_;
  // Stays null until SetUp has loaded the library; TearDown frees it only when it is set.
  HMODULE module_ = nullptr;
};

TEST_F(CloudLibraryStandin, OffersEveryExportAndCountsEachCall) {
  // Joins the required and the optional list so that one loop covers both. The total of 17 is
  // pinned, so adding or removing a name in either list has to be matched here.
  std::vector<const char*> all(std::begin(kCloudLibraryRequiredExports), std::end(kCloudLibraryRequiredExports));
  all.insert(all.end(), std::begin(kCloudLibraryOptionalExports), std::end(kCloudLibraryOptionalExports));
  EXPECT_EQ(all.size(), 17u);
  for (const char* name : all) EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
  // The engines' binding and the record-store binding need these besides.
  for (const char* name :
       {kSmartNetQueryExExport, kSmartNetAddrQueryExport, kSmartDomainHijackQueryExport, kSmartCachePETimeExport,
        kSmartUploadCreateExport, kSmartUploadWithExtInfoExport, kSmartUploadCancelExport, kSmartUploadCloseExport,
        kSmartUploadSetNetTimeoutExport, kSmartUploadSetOptionExport, kSmartUploadGetErrorExport,
        kSetVerifyFilePathExport, kSetComOptionExport, kSmartGetOptionExport, kSmartCacheClearFileCacheExport,
        kSmartCacheQueryHipsExport, kGetBestZorDnsExport, kGetIspDnsExport, kCheckCloudServerStateExport,
        kSmartIsMD5InXDExport, kXDOpenExport, kXDCloseExport, kXDAddRecordsExExport, kXDAddRecordsExport,
        kXDDeleteRecordsExport, kXDGetFirstExport, kXDGetNextExport, kXDGetCountsExport, kXDGetLastFlagExport}) {
    EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
  }

  auto trust = Export<GetFileTrustStateFunction>(kGetFileTrustStateExport);
  auto sigMatch = Export<SigMatchFunction>(kSigMatchExport);
  // The answers are ignored, since only the counting matters here: three calls of one export and
  // one of another must not mix, and an export that was not called reports 0.
  for (int i = 0; i < 3; ++i) trust(kExe);
  sigMatch(u"Signer", kSigMatchSignerName);
  EXPECT_EQ(Calls(kGetFileTrustStateExport), 3u);
  EXPECT_EQ(Calls(kSigMatchExport), 1u);
  EXPECT_EQ(Calls(kMisKillJudgeWhiteExExport), 0u);
  EXPECT_EQ(LastPath(kGetFileTrustStateExport), kExe);
  // The reset has to clear the recorded path as well as the counts, and both are checked
  // afterwards.
  Control<Skycomm2StandinResetCallsFunction>(kSkycomm2StandinResetCalls)();
  EXPECT_EQ(Calls(kGetFileTrustStateExport), 0u);
  EXPECT_EQ(LastPath(kGetFileTrustStateExport), u"");
}

TEST_F(CloudLibraryStandin, SmartCacheHandlesAndTheCreationBlock) {
  auto create = Export<SmartCacheCreateFunction>(kSmartCacheCreateExport);
  auto close = Export<SmartCacheCloseFunction>(kSmartCacheCloseExport);
  const SmartCacheCreateBlock block = Block(u"C:\\cache\\fastcache2.hg");
  // inOut carries the mode in and a status out: 0 after a successful create, 1 after the block
  // with the wrong size is refused.
  DWORD inOut = kSmartCacheCreateRuleFuncMode;
  const SmartCacheHandle first = create(&block, &inOut);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(inOut, 0u);
  SmartCacheCreateBlock seen{};
  DWORD inValue = 0;
  // The library keeps the block and the mode as they came in, so inValue still shows the mode
  // although inOut has been set to 0 by now.
  ASSERT_TRUE(Control<Skycomm2StandinLastCreateFunction>(kSkycomm2StandinLastCreate)(&seen, &inValue));
  EXPECT_EQ(std::memcmp(&seen, &block, sizeof block), 0);
  EXPECT_EQ(inValue, kSmartCacheCreateRuleFuncMode);
  // inOut is 0 from the first call, so this create also shows that a handle is given without the
  // rule function mode. An equal block gets a handle of its own.
  const SmartCacheHandle second = create(&block, &inOut);
  EXPECT_NE(second, first);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 2u);

  // A copy that differs from the accepted block only in its size field, so the refusal can come
  // from nothing else. inOut is set to 0 first to make the 1 written by the library visible.
  SmartCacheCreateBlock wrongSize = block;
  wrongSize.size = 4300;
  inOut = 0;
  EXPECT_EQ(create(&wrongSize, &inOut), 0u);
  EXPECT_EQ(inOut, 1u);
  EXPECT_EQ(create(nullptr, &inOut), 0u);
  Set("create", "0");
  EXPECT_EQ(create(&block, &inOut), 0u);
  // The three failed creates, with a wrong size, a null block and the switch off, must not have
  // added to the two open handles.
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 2u);

  close(first);
  close(second);
  close(second);  // closing twice leaves the count alone
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
  // The repeated close has no effect on the handles but still counts as a call, hence 3 for two
  // handles.
  EXPECT_EQ(Calls(kSmartCacheCloseExport), 3u);
  EXPECT_EQ(Export<SmartNetQueryCancelFunction>(kSmartNetQueryCancelExport)(first), 0u) << "closed handle";
}

TEST_F(CloudLibraryStandin, MisKillHandles) {
  const MisKillHandle handle = OpenMisKill();
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleMisKill), 1u);
  // The switch stops new handles only. The one opened before it stays valid and is closed normally
  // below.
  Set("miskill", "0");
  EXPECT_EQ(OpenMisKill(), 0u);
  Export<MisKillCloseFunction>(kMisKillCloseExport)(handle);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleMisKill), 0u);
  DWORD verdict = 7;
  EXPECT_EQ(Export<MisKillGetIsSystemFileNameFunction>(kMisKillGetIsSystemFileNameExport)(handle, &verdict, kDll, 1, 1), 0u)
      << "a closed handle answers nothing";
}

// Each judgement export against the settings that steer it; paths compare without regard to case.
TEST_F(CloudLibraryStandin, JudgementsFollowTheSettings) {
  // List settings separate entries with semicolons, and an entry may carry a number after a bar.
  // In "white", kExe has 5, while kOther has no number and is answered with 1.
  Set("systemfiles", std::string("C:\\WINDOWS\\System32\\KERNEL32.dll;C:\\Windows\\notepad.exe"));
  Set("white", "C:\\Program Files\\Tool\\tool.exe|5;C:\\Users\\Public\\other.exe");
  Set("trust", "c:\\program files\\tool\\TOOL.EXE|3");
  Set("signwhite", "C:\\Program Files\\Tool\\tool.exe|9");
  const MisKillHandle handle = OpenMisKill();
  ASSERT_NE(handle, 0u);
  auto system = Export<MisKillGetIsSystemFileNameFunction>(kMisKillGetIsSystemFileNameExport);
  auto white = Export<MisKillJudgeWhiteExFunction>(kMisKillJudgeWhiteExExport);
  auto trust = Export<GetFileTrustStateFunction>(kGetFileTrustStateExport);
  auto signWhite = Export<MisKillCheckDangerFileSignWhitListFunction>(kMisKillCheckDangerFileSignWhitListExport);

  // One path with what each export should say about it. The "Answer" members are return values and
  // the "Value" members are what is written through the pointer. For systemVerdict the return
  // value is 1 in each row, so only the written verdict is listed.
  struct Case {
    const char16_t* path;
    DWORD systemVerdict;
    DWORD whiteAnswer, whiteValue;
    DWORD trustState;
    DWORD signAnswer, signValue;
  };
  // The kExe row, for example, is no system file (0), is white with value 5, has trust state 3 and
  // is on the signature list with value 9. The last path is in no setting and gets zeros
  // throughout.
  const Case cases[] = {
      {kDll, 1, 0, 0, 0, 0, 0},
      {kExe, 0, 1, 5, 3, 1, 9},
      {kOther, 0, 1, 1, 0, 0, 0},
      {u"C:\\nowhere.dll", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string what = winsim::Utf16ToUtf8(c.path);
    // 77 is in no expected column, so a verdict or value that the library leaves unwritten fails
    // the comparison, even where 0 is expected.
    DWORD verdict = 77;
    EXPECT_EQ(system(handle, &verdict, c.path, 1, 1), 1u) << what;
    EXPECT_EQ(verdict, c.systemVerdict) << what;
    DWORD value = 77;
    MisKillInfoBlock info;
    // Filled with a non-zero pattern to prove that the library itself writes the size, the zero
    // and the tail value. It must do so for unlisted paths too, as the kDll row shows with a white
    // answer of 0.
    std::memset(&info, 0xCC, sizeof info);
    EXPECT_EQ(white(handle, c.path, &value, &info), c.whiteAnswer) << what;
    EXPECT_EQ(value, c.whiteValue) << what;
    EXPECT_EQ(info.size, kMisKillInfoBlockSize) << what;
    EXPECT_EQ(info.value784, 0u) << what;
    EXPECT_EQ(info.value788, kMisKillInfoBlockTail) << what;
    EXPECT_EQ(trust(c.path), c.trustState) << what;
    value = 77;
    EXPECT_EQ(signWhite(handle, &value, c.path), c.signAnswer) << what;
    EXPECT_EQ(value, c.signValue) << what;
  }
  DWORD verdict = 0;
  // The last argument is 0 here and 1 in the loop above, so the recorded values can only be those
  // of this call. The record holds the handle and the two trailing numbers; the path is kept apart
  // and read with LastPath.
  system(handle, &verdict, kDll, 1, 0);
  const Skycomm2StandinValues v = LastValues(kMisKillGetIsSystemFileNameExport);
  ASSERT_EQ(v.count, 3u);
  EXPECT_EQ(v.values[0], handle);
  EXPECT_EQ(v.values[1], 1u);
  EXPECT_EQ(v.values[2], 0u);
  EXPECT_EQ(LastPath(kMisKillGetIsSystemFileNameExport), kDll);

  // This switch turns the return value itself to 0, although kDll is still listed as a system
  // file.
  Set("systemanswer", "0");
  EXPECT_EQ(system(handle, &verdict, kDll, 1, 1), 0u);
  // Settings are read on every call.
  Set("trust", "");
  EXPECT_EQ(trust(kExe), 0u);
  Export<MisKillCloseFunction>(kMisKillCloseExport)(handle);
  // A closed handle still gets its output written: the 77 must become 0. The call also shows that
  // the info block may be null.
  DWORD value = 77;
  EXPECT_EQ(white(handle, kExe, &value, nullptr), 0u) << "closed handle";
  EXPECT_EQ(value, 0u);
}

TEST_F(CloudLibraryStandin, SigMatchByNameAndThumbprint) {
  Set("signers", "Zor Software Ltd;Other Maker");
  Set("thumbprints", "00AA11BB22CC33DD44EE55FF6677889900ABCDEF");
  auto match = Export<SigMatchFunction>(kSigMatchExport);
  // One call of SigMatch: the text, the kind that selects the list to search, and the expected
  // answer.
  struct Case {
    const char16_t* text;
    DWORD kind;
    DWORD answer;
  };
  // Names and thumbprints match as a whole and without regard to case, so "Zor Software" does not
  // match "Zor Software Ltd". Each kind searches only its own list, which is why a listed name
  // fails as a thumbprint and the reverse. An unknown kind and a null text answer 0.
  const Case cases[] = {
      {u"Zor Software Ltd", kSigMatchSignerName, 1},
      {u"zor software ltd", kSigMatchSignerName, 1},
      {u"Zor Software", kSigMatchSignerName, 0},
      {u"00aa11bb22cc33dd44ee55ff6677889900abcdef", kSigMatchThumbprint, 1},
      {u"00AA11BB22CC33DD44EE55FF6677889900ABCDEF", kSigMatchThumbprint, 1},
      {u"Zor Software Ltd", kSigMatchThumbprint, 0},
      {u"00AA11BB22CC33DD44EE55FF6677889900ABCDEF", kSigMatchSignerName, 0},
      {u"Zor Software Ltd", 2, 0},
      {nullptr, kSigMatchSignerName, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match(c.text, c.kind), c.answer) << (c.text ? winsim::Utf16ToUtf8(c.text) : "null") << " kind " << c.kind;
  }
  // The last row passes a null text and the row before it passes kind 2, so finding the signer
  // name kind here shows that the call with null was recorded too.
  EXPECT_EQ(LastValues(kSigMatchExport).values[0], kSigMatchSignerName);
}

TEST_F(CloudLibraryStandin, StreamTrustByDigestAndByCatalogMember) {
  // The digest as bytes and, below, as upper-case hex of the same 20 bytes: the trailing 1 to 16
  // become 01 to 10. The two have to be changed together, along with the lower-case spellings
  // further down.
  const BYTE digest[20] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const char16_t* hex = u"DEADBEEF0102030405060708090A0B0C0D0E0F10";
  Set("streamtrust", "deadbeef0102030405060708090a0b0c0d0e0f10");
  Set("catalogtrust", winsim::Utf16ToUtf8(hex));
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  auto check = Export<CheckStreamTrustFunction>(kCheckStreamTrustExport);

  // A request by stream: the digest carries its pointer, its length and its algorithm. The steps
  // after the first success each spoil one thing, namely the stream, the digest length or the size
  // field.
  StreamTrustRequest request{};
  request.size = kStreamTrustRequestSize;
  request.kind = kStreamTrustKindStream;
  request.digest = {digest, 20, kDigestSha1};
  EXPECT_EQ(check(stream, &request, TRUE), 1u);
  Skycomm2StandinStreamTrust seen{};
  ASSERT_TRUE(Control<Skycomm2StandinLastStreamTrustFunction>(kSkycomm2StandinLastStreamTrust)(&seen));
  EXPECT_EQ(seen.kind, kStreamTrustKindStream);
  EXPECT_EQ(seen.algorithm, kDigestSha1);
  EXPECT_EQ(seen.digestLength, 20u);
  EXPECT_EQ(std::memcmp(seen.digest, digest, 20), 0);
  EXPECT_TRUE(seen.highLevel);
  EXPECT_TRUE(seen.hadStream);
  EXPECT_EQ(check(nullptr, &request, FALSE), 0u) << "kind 10 needs the stream";
  request.digest.length = 16;
  EXPECT_EQ(check(stream, &request, FALSE), 0u) << "another digest";
  // Puts the right length back so that the size field is the only thing wrong in the next call.
  request.digest.length = 20;
  request.size = 60;
  EXPECT_EQ(check(stream, &request, FALSE), 0u) << "wrong size field";

  StreamTrustRequest member{};
  member.size = kStreamTrustRequestSize;
  member.kind = kStreamTrustKindCatalog;
  member.digest = {digest, 20, kDigestSha1};
  member.catalogPath = u"C:\\Windows\\System32\\CatRoot\\x.cat";
  member.memberTag = hex;
  EXPECT_EQ(check(nullptr, &member, FALSE), 1u);
  ASSERT_TRUE(Control<Skycomm2StandinLastStreamTrustFunction>(kSkycomm2StandinLastStreamTrust)(&seen));
  EXPECT_EQ(std::u16string(seen.catalogPath), member.catalogPath);
  EXPECT_EQ(std::u16string(seen.memberTag), hex);
  EXPECT_FALSE(seen.highLevel);
  // The same hex digits in lower case are refused here, although the "streamtrust" setting above
  // matches in lower case.
  member.memberTag = u"deadbeef0102030405060708090a0b0c0d0e0f10";
  EXPECT_EQ(check(nullptr, &member, FALSE), 0u) << "member tags are upper case";
  // The good tag returns before the catalog path is emptied, so the path alone causes the refusal.
  member.memberTag = hex;
  member.catalogPath = u"";
  EXPECT_EQ(check(nullptr, &member, FALSE), 0u) << "no catalog";
  EXPECT_EQ(check(stream, nullptr, FALSE), 0u);
  stream->Release();
}

TEST_F(CloudLibraryStandin, RecordStoreQueriesAndCacheDeletion) {
  Set("xdfiles", "C:\\Program Files\\Tool\\tool.exe");
  Set("xdmd5", "00112233445566778899aabbccddeeff");
  Set("cachedfiles", "C:\\a.exe;C:\\b.exe;C:\\c.exe");
  const SmartCacheHandle cache = OpenCache();
  ASSERT_NE(cache, 0u);
  auto inXd = Export<SmartIsFileInXDFunction>(kSmartIsFileInXDExport);
  // The return value says whether the query could be answered, and found says whether the file is
  // listed. An unlisted file therefore gives 1 with found at 0, while a closed cache gives 0.
  DWORD found = 7;
  EXPECT_EQ(inXd(cache, u"c:\\program files\\tool\\tool.exe", &found), 1u);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(inXd(cache, kOther, &found), 1u);
  EXPECT_EQ(found, 0u);

  auto md5InXd = Export<SmartIsMD5FileInXDFunction>(kSmartIsMD5FileInXDExport);
  const BYTE listed[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  BYTE other[16] = {};
  // Only the address of this variable matters: the library must record the context pointer it was
  // handed, as the second value.
  int context = 0;
  EXPECT_EQ(md5InXd(cache, listed, &found, &context), 1u);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(md5InXd(cache, other, &found, &context), 1u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(LastValues(kSmartIsMD5FileInXDExport).values[1], reinterpret_cast<ULONG_PTR>(&context));

  // Collects the paths handed to the callback. The lambda below captures nothing, so that it
  // converts to a plain function pointer, and its state has to travel through the context
  // argument.
  struct Seen {
    std::vector<std::u16string> paths;
  } seen;
  auto callback = [](void* context, LPCWSTR path) -> DWORD {
    static_cast<Seen*>(context)->paths.emplace_back(path);
    return 1;
  };
  auto deleteFiles = Export<SmartCacheDelFilesFunction>(kSmartCacheDelFilesExport);
  EXPECT_EQ(deleteFiles(cache, callback, &seen), 1u);
  // The callback must see each entry of "cachedfiles" once and in the order of the setting.
  EXPECT_EQ(seen.paths, (std::vector<std::u16string>{u"C:\\a.exe", u"C:\\b.exe", u"C:\\c.exe"}));
  EXPECT_EQ(deleteFiles(cache, nullptr, nullptr), 0u);

  Export<SmartCacheCloseFunction>(kSmartCacheCloseExport)(cache);
  EXPECT_EQ(inXd(cache, kExe, &found), 0u) << "closed cache";
  EXPECT_EQ(deleteFiles(cache, callback, &seen), 0u);
  // Still three paths: with the cache closed, the callback must not have been called again.
  EXPECT_EQ(seen.paths.size(), 3u);
}

TEST_F(CloudLibraryStandin, OptionsAreRecorded) {
  const SmartCacheHandle cache = OpenCache();
  ASSERT_NE(cache, 0u);
  Export<SmartSetOptionFunction>(kSmartSetOptionExport)(cache, kSmartOptionResetFileCache, nullptr);
  const Skycomm2StandinValues v = LastValues(kSmartSetOptionExport);
  ASSERT_EQ(v.count, 3u);
  EXPECT_EQ(v.values[0], cache);
  EXPECT_EQ(v.values[1], kSmartOptionResetFileCache);
  // The null passed as the option's value is recorded as 0.
  EXPECT_EQ(v.values[2], 0u);
  Export<SmartCacheCloseFunction>(kSmartCacheCloseExport)(cache);
}

// The cloud: net queries answer from the verdict table by each file's own MD5 (read through the
// machine's files), the smart cache learns what they answered, and the switches fail or delay them.
TEST_F(CloudLibraryStandin, NetQueriesAnswerFromTheVerdictTable) {
  WriteHostFile("drive_c/bad.exe", "abc");  // MD5 900150983CD24FB0D6963F7D28E17F72
  WriteHostFile("drive_c/other.exe", "other");
  WriteHostFile("drive_c/skycomm2_verdicts.txt",
                "# digest level result text\r\n900150983cd24fb0d6963f7d28e17f72 95 4 <n>Trojan.Abc</n>\r\n");
  const SmartCacheHandle cache = OpenCache();
  ASSERT_NE(cache, 0u);
  auto cacheQuery = Export<SmartCacheQueryFunction>(kSmartCacheQueryExport);
  auto netQuery = Export<SmartNetQueryEx2Function>(kSmartNetQueryEx2Export);
  // Three ways into the table: a file whose MD5 is listed, a file whose MD5 is not, and a record
  // without a path that already carries the listed MD5.
  FileRecord bad, other, byDigest;
  bad.path = SysAllocString(u"C:\\bad.exe");
  other.path = SysAllocString(u"C:\\other.exe");
  const BYTE abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3C, 0xD2, 0x4F, 0xB0, 0xD6, 0x96, 0x3F, 0x7D, 0x28, 0xE1, 0x7F, 0x72};
  std::memcpy(byDigest.md5, abc, 16);  // no file: known by the digest it carries
  // The return value reports that the lookup worked, and the record's answer field reports whether
  // anything was known. An unknown file thus gives 1 with an answer of 0.
  EXPECT_EQ(cacheQuery(cache, &bad), 1u) << "looked up";
  EXPECT_EQ(bad.answer, 0u) << "not learned yet";
  FileRecord* records[] = {&bad, &other, &byDigest};
  // One batch for all three records. For bad.exe the content "abc" hashes to the listed digest, so
  // it gets level 95 and result 4; other.exe matches no row and ends with answer 0 and level -1.
  EXPECT_EQ(netQuery(cache, records, 3, u"log", 0, u"dsid:1||"), 1u);
  EXPECT_EQ(bad.answer, 1u);
  EXPECT_EQ(bad.securityLevel, 95);
  EXPECT_EQ(bad.result, 4);
  EXPECT_EQ(std::u16string(bad.answerText), u"<n>Trojan.Abc</n>");
  EXPECT_EQ(bad.taggedInfo2, nullptr) << "the query fields are not the answer's";
  EXPECT_EQ(std::memcmp(bad.md5, abc, 16), 0) << "the file's digest goes into the record";
  EXPECT_EQ(other.answer, 0u);
  EXPECT_EQ(other.securityLevel, -1);
  EXPECT_EQ(byDigest.securityLevel, 95);
  Skycomm2StandinNetQuery seen{};
  ASSERT_TRUE(Control<Skycomm2StandinLastNetQueryFunction>(kSkycomm2StandinLastNetQuery)(&seen));
  EXPECT_EQ(seen.count, 3u);
  EXPECT_EQ(std::u16string(seen.ruleLog), u"log");
  EXPECT_EQ(std::u16string(seen.extension), u"dsid:1||");

  // A new record, because bad already holds the net answer; a level of 95 in this one must come
  // from the library.
  FileRecord again;
  again.path = SysAllocString(u"C:\\bad.exe");
  EXPECT_EQ(cacheQuery(cache, &again), 1u);
  EXPECT_EQ(again.securityLevel, 95) << "learned by the smart cache";
  // Clearing makes the smart cache forget what it learned, so the same path is looked up
  // successfully but is unknown again.
  EXPECT_EQ(Export<SmartCacheClearFileCacheFunction>(kSmartCacheClearFileCacheExport)(cache), 1u);
  FileRecord forgotten;
  forgotten.path = SysAllocString(u"C:\\bad.exe");
  EXPECT_EQ(cacheQuery(cache, &forgotten), 1u);
  EXPECT_EQ(forgotten.answer, 0u);

  Set("netquery", "0");
  FileRecord failed;
  failed.path = SysAllocString(u"C:\\bad.exe");
  FileRecord* one[] = {&failed};
  EXPECT_EQ(netQuery(cache, one, 1, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(failed.answer, 0u);
  // Switched back on so that the 0 from netQuery at the end can only be due to the closed handle.
  Set("netquery", "1");
  Set("cachequery", "0");
  EXPECT_EQ(cacheQuery(cache, &failed), 0u);
  Export<SmartCacheCloseFunction>(kSmartCacheCloseExport)(cache);
  EXPECT_EQ(netQuery(cache, one, 1, nullptr, 0, nullptr), 0u) << "closed handle";
  EXPECT_EQ(cacheQuery(cache, &failed), 0u);
}

// The verdict table is read once and kept while its file keeps its size and last-write time; a
// file written moments ago is read again each batch, as a second write within the same tick of
// the file system's clock would not move its time.
TEST_F(CloudLibraryStandin, TheVerdictTableIsReadAgainOnlyWhenItsFileChanged) {
  WriteHostFile("drive_c/bad.exe", "abc");  // MD5 900150983CD24FB0D6963F7D28E17F72
  const std::string table = HostPath("drive_c/skycomm2_verdicts.txt");
  // Writing the file moves its time, so the time is set after the write. Each table has a single
  // row for bad.exe, and level is the only part that varies: "95" and "96" give files of equal
  // size, "7" one that is a byte shorter.
  const auto writeTable = [&](const char* level, std::filesystem::file_time_type written) {
    WriteHostFile("drive_c/skycomm2_verdicts.txt", std::string("900150983cd24fb0d6963f7d28e17f72 ") + level + " 4 x\r\n");
    std::filesystem::last_write_time(table, written);
  };
  const SmartCacheHandle cache = OpenCache();
  ASSERT_NE(cache, 0u);
  auto netQuery = Export<SmartNetQueryEx2Function>(kSmartNetQueryEx2Export);
  // Asks the net about bad.exe with a new record and answers its level, which is -1 without a
  // verdict. The smart cache learns from these answers, yet the net query must go by the table and
  // not by what was learned.
  const auto levelNow = [&] {
    FileRecord record;
    record.path = SysAllocString(u"C:\\bad.exe");
    FileRecord* records[] = {&record};
    EXPECT_EQ(netQuery(cache, records, 1, nullptr, 0, nullptr), 1u);
    return static_cast<int>(record.securityLevel);
  };
  // Old enough that the table does not count as just written, so only a changed size or time makes
  // the library read it again.
  const auto anHourAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);

  writeTable("95", anHourAgo);
  EXPECT_EQ(levelNow(), 95);
  // Other bytes of the same size with the time put back: the kept table still answers.
  writeTable("96", anHourAgo);
  EXPECT_EQ(levelNow(), 95);
  // The same bytes at another time: read again.
  writeTable("96", anHourAgo + std::chrono::minutes(1));
  EXPECT_EQ(levelNow(), 96);
  // Another size at the same time: read again.
  writeTable("7", anHourAgo + std::chrono::minutes(1));
  EXPECT_EQ(levelNow(), 7);
  // Removed: no verdict.
  std::filesystem::remove(table);
  EXPECT_EQ(levelNow(), -1);

  // Written just now, then written again keeping its time: each batch reads it.
  const auto justNow = std::filesystem::file_time_type::clock::now();
  writeTable("95", justNow);
  EXPECT_EQ(levelNow(), 95);
  writeTable("96", justNow);
  EXPECT_EQ(levelNow(), 96);
  Export<SmartCacheCloseFunction>(kSmartCacheCloseExport)(cache);
}

TEST_F(CloudLibraryStandin, RecordStoreKeepsWhatIsAdded) {
  auto open = Export<XDOpenFunction>(kXDOpenExport);
  auto add = Export<XDAddRecordsFunction>(kXDAddRecordsExport);
  auto addEx = Export<XDAddRecordsExFunction>(kXDAddRecordsExExport);
  auto remove = Export<XDDeleteRecordsFunction>(kXDDeleteRecordsExport);
  const RecordStoreHandle store = open(u"zorsafe", u"dns", u"C:\\cache\\xd.db");
  ASSERT_NE(store, 0u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleRecordStore), 1u);
  // The add and delete calls answer 0 when they did the work, 1 when there was nothing to do
  // (already known, or already gone) and 2 when refused, as for a wrong size or a closed store.
  RecordStoreRecord record{}, answer{};
  record.size = answer.size = sizeof(RecordStoreRecord);
  record.digest[15] = 0x11;
  EXPECT_EQ(add(store, &record, 1, &answer), 0u);
  EXPECT_EQ(add(store, &record, 1, &answer), 1u) << "known already";
  RecordStoreRecord byPath{};
  byPath.size = sizeof byPath;
  byPath.text = SysAllocString(kExe);
  EXPECT_EQ(addEx(store, &byPath, &answer), 0u);
  // A copy of the record just accepted, with only the size changed. It refers to the same text as
  // byPath, so the string is freed once, through byPath, at the end.
  RecordStoreRecord wrongSize = byPath;
  wrongSize.size = 48 + 1;
  EXPECT_EQ(addEx(store, &wrongSize, &answer), 2u);
  // What was added through the store handle must be visible through a separately opened smart
  // cache handle, by digest as well as by path, and a digest must vanish there once it is removed
  // from the store.
  const SmartCacheHandle cache = OpenCache();
  DWORD found = 0;
  EXPECT_EQ(Export<SmartIsMD5InXDFunction>(kSmartIsMD5InXDExport)(cache, record.digest, &found), 1u);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(Export<SmartIsFileInXDFunction>(kSmartIsFileInXDExport)(cache, u"C:\\PROGRAM FILES\\Tool\\tool.exe", &found), 1u);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(remove(store, &record, 1), 0u);
  EXPECT_EQ(remove(store, &record, 1), 1u);
  EXPECT_EQ(Export<SmartIsMD5InXDFunction>(kSmartIsMD5InXDExport)(cache, record.digest, &found), 1u);
  EXPECT_EQ(found, 0u);
  Export<XDCloseFunction>(kXDCloseExport)(store);
  EXPECT_EQ(add(store, &record, 1, &answer), 2u) << "closed store";
  Set("xdopen", "0");
  EXPECT_EQ(open(u"zorsafe", u"dns", u"C:\\cache\\xd.db"), 0u);
  SysFreeString(byPath.text);
  Export<SmartCacheCloseFunction>(kSmartCacheCloseExport)(cache);
}

// The rule functions call the library from many threads at once: every call is counted and every
// handle accounted for.
TEST_F(CloudLibraryStandin, CallsFromManyThreadsAreAllRecorded) {
  Set("trust", "C:\\Program Files\\Tool\\tool.exe|3");
  auto trust = Export<GetFileTrustStateFunction>(kGetFileTrustStateExport);
  auto close = Export<SmartCacheCloseFunction>(kSmartCacheCloseExport);
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  // One slot per thread, so the threads can count their mismatches without a lock. The slots are
  // compared with zeros after the join.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before those locals go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (trust(kExe) != 3) ++wrong[t];
        const SmartCacheHandle cache = OpenCache();
        if (cache == 0) ++wrong[t];
        close(cache);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  // 8 threads with 50 rounds each make 400 calls; a lost update in the library's counters would
  // show as a smaller number.
  EXPECT_EQ(Calls(kGetFileTrustStateExport), unsigned{kThreads * kRounds});
  EXPECT_EQ(Calls(kSmartCacheCreateExport), unsigned{kThreads * kRounds});
  EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 0u);
}

// The stand-in cannot un-export an entry, so a library without one is made by hiding it in the
// platform's module table; a library with only the required exports keeps them all.
TEST_F(CloudLibraryStandin, ExportsCanBeMadeAbsentOneByOne) {
  for (const char* name : kCloudLibraryOptionalExports) winsim::test::SetModuleEntryHidden("skycomm2.dll", name, true);
  for (const char* name : kCloudLibraryOptionalExports) {
    // Cleared before each lookup, so that the error checked below was set by this GetProcAddress
    // and is not left from the one before.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module_, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << name;
  }
  for (const char* name : kCloudLibraryRequiredExports) EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
  // Makes the optional exports visible again, so that the checks below start from a full library
  // with a single entry hidden.
  winsim::test::ClearHiddenModules();
  winsim::test::SetModuleEntryHidden("skycomm2.dll", kSigMatchExport, true);
  EXPECT_EQ(GetProcAddress(module_, kSigMatchExport), nullptr);
  EXPECT_NE(GetProcAddress(module_, kMisKillCreateExport), nullptr) << "hidden by name, not all at once";
  EXPECT_NE(GetProcAddress(module_, kCheckStreamTrustExport), nullptr);
}

}  // namespace
