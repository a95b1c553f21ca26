// The rule functions over the skycomm2.dll stand-in: binding with required and optional exports,
// the per-file caches, the composite judgement's edge cases, the system-file and Windows file
// protection tests, the group library's entry 59, signer checks on a PE carrying a PKCS#7
// signature made here, and file trust of package and large-file items.
#include "config/RuleFunc.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/GroupManager.h"
#include "config/SignerThumbprint.h"
#include "support/item_doubles.h"
#include "core/FileFacts.h"
#include "core/SystemPaths.h"
#include "core/Wow64Helper.h"
#include "core/base_library_support.h"
#include "pebuilder/PeBuilder.h"
#include "pellan3/ComPtr.h"
#include "suite/deepscan/deepscan_control.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "winsim/modulectl.h"
#include "winsim/sfc.h"
#include "winsim/stream.h"
#include "winsim/sysdir.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"
#include "winsim/wintrust.h"

namespace pellan3::testing {
namespace {

constexpr char16_t kCachePath[] = u"C:\\ProgramData\\zor\\rule.cache";
constexpr char16_t kFile[] = u"C:\\data\\tool.exe";

// ---- Doubles ------------------------------------------------------------------------------------

// A scan-result item whose property 23 (redirection off) is settable.
class RedirectableItem final : public StackDouble<NeutralScanItem> {
 public:
  RedirectableItem() : StackDouble(IID_IDSScanResultItem) {}
  std::u16string path;
  DWORD itemType = 4;
  IZorEnumItem* enumItem = nullptr;
  IFileInfo* fileInfo = nullptr;
  bool noRedirection = false;
  LPCWSTR GetPath() override { return path.c_str(); }
  DWORD GetItemType() override { return itemType; }
  IZorEnumItem* GetEnumItem() override { return enumItem; }
  IFileInfo* GetFileInfo() override { return fileInfo; }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (id != kItemPropNoRedirection || value == nullptr) return E_NOTIMPL;
    value->vt = VT_BOOL;
    value->boolVal = noRedirection ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
};

// A memory stream holding `bytes`.
ComPtr<IStream> StreamOf(const std::string& bytes) {
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
  ULONG written = 0;
  stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  ULARGE_INTEGER position{};
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, &position);
  return stream;
}

// A package entry whose content is a memory stream.
class StreamPackageItem final : public StackDouble<IPackageItem> {
 public:
  StreamPackageItem() : StackDouble(IID_IPackageItem) {}
  std::string content;
  DWORD GetItemType() override { return 50; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return kEnumKindPackageEntry; }
  LPCWSTR GetPath(DWORD) override { return u"C:\\pkg.zip=>member"; }
  HRESULT GetContent(IUnknown** out) override {
    *out = StreamOf(content).Detach();
    return S_OK;
  }
  HRESULT GetDigest(DWORD, BYTE*, DWORD*) override { return E_NOTIMPL; }
};

// A large-file item with a SHA-1 digest and a memory stream.
class DigestLargeFileItem final : public StackDouble<ILargeFileItem> {
 public:
  DigestLargeFileItem() : StackDouble(IID_ILargeFileItem) {}
  std::u16string path = u"C:\\big\\disk.img";
  std::vector<BYTE> sha1 = std::vector<BYTE>(20, 0xAB);
  std::vector<BYTE> catalogHash = std::vector<BYTE>(20, 0xCD);  // the Authenticode hash (kind 5)
  std::string content = "large file content";
  DWORD GetItemType() override { return 51; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return kEnumKindFile; }
  LPCWSTR GetPath(DWORD) override { return path.c_str(); }
  HRESULT GetDigest(DWORD kind, BYTE* buffer, DWORD* count) override {
    const std::vector<BYTE>* digest = kind == kLargeDigestSha1 ? &sha1 : kind == kLargeDigestVariable ? &catalogHash : nullptr;
    if (digest == nullptr) return E_NOTIMPL;
    if (kind == kLargeDigestVariable && *count < digest->size()) {
      *count = static_cast<DWORD>(digest->size());
      return E_OUTOFMEMORY;
    }
    std::memcpy(buffer, digest->data(), digest->size());
    *count = static_cast<DWORD>(digest->size());
    return S_OK;
  }
  HRESULT OpenStream(IUnknown** stream) override {
    *stream = StreamOf(content).Detach();
    return S_OK;
  }
  HRESULT GetInfoText(BSTR*, ULONGLONG*) override { return E_FAIL; }
};

// A scan-result item whose enumeration item is a large-file item, with file information.
struct LargeFileScanItem {
  explicit LargeFileScanItem(const char16_t* path) {
    large.path = path;
    enumItem.other = &large;
    enumItem.otherIid = IID_ILargeFileItem;
    item.enumItem = &enumItem;
    item.fileInfo = &info;
  }
  LargeFileScanItem(const LargeFileScanItem&) = delete;
  LargeFileScanItem& operator=(const LargeFileScanItem&) = delete;
  DigestLargeFileItem large;
  FakeEnumItem enumItem;
  FakeFileInfo info;
  FakeScanItem item;
};

// Hexadecimal text of bytes, written here independently of the code under test.
std::string Hex(const unsigned char* bytes, unsigned int count, const char* digits) {
  std::string hex;
  for (unsigned int i = 0; i < count; ++i) {
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0xF]);
  }
  return hex;
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[16];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return Hex(digest, length, "0123456789abcdef");
}

// ---- A signed PE made here ----------------------------------------------------------------------

struct SignedPe {
  pe::Bytes image;
  std::u16string thumbprint;  // upper-case SHA-1 of the signer certificate's DER
};

// A PE image whose certificate table carries a PKCS#7 SignedData over some bytes, signed by a
// throw-away key with a self-made certificate.
SignedPe MakeSignedPe() {
  SignedPe out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Signer"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  static const char kContent[] = "signed content";
  BIO* data = BIO_new_mem_buf(kContent, sizeof kContent - 1);
  PKCS7* p7 = PKCS7_sign(cert, key, nullptr, data, PKCS7_BINARY);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7, &der);
  unsigned char digest[20];
  unsigned int digestLength = 0;
  X509_digest(cert, EVP_sha1(), digest, &digestLength);
  out.thumbprint = winsim::Utf8ToUtf16(Hex(digest, digestLength, "0123456789ABCDEF"));
  pe::PeBuilder builder;
  builder.AddSection(".text", pe::Bytes(64, 0xC3));
  builder.AddCertificate(pe::kCertificateRevision2, pe::kCertificateTypePkcs, pe::Bytes(der, der + length));
  out.image = builder.Build();
  OPENSSL_free(der);
  PKCS7_free(p7);
  BIO_free(data);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// ---- Fixture ------------------------------------------------------------------------------------

class RuleFuncTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    // The system-folder tests follow this machine's WOW64 setting, whatever an earlier test left.
    CWow64Helper::Instance().Refresh();
    winsim::test::ClearHiddenModules();
    BindInDeepscan();
    library_ = InstallSuiteFile("skycomm2.dll", kSuiteFolder);
    ASSERT_FALSE(library_.empty());
    rules_ = new CRuleFuncImp(&groups_);
    rules_->AddRef();
  }
  void TearDown() override {
    if (rules_ != nullptr) rules_->Release();
    winsim::test::ClearHiddenModules();
    winsim::test::SetSfcProtectedFiles({});
    winsim::test::SetCatalogTable({});
    BaseLibraryTest::TearDown();
  }

  static void Set(const char* key, const std::string& value) {
    winsim::test::SetMachineSetting("skycomm2", key, value);
  }
  bool Bind() { return rules_->LoadLibraries(library_.c_str(), kCachePath) == 1; }
  HMODULE Module() const { return GetModuleHandleW(library_.c_str()); }
  // A control export of the loaded skycomm2.dll stand-in; null when it is not loaded.
  template <class F>
  F SkyControl(const char* name) const {
    HMODULE module = Module();
    return module != nullptr ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
  }
  unsigned Calls(const char* name) const {
    auto count = SkyControl<Skycomm2StandinCallCountFunction>(kSkycomm2StandinCallCount);
    return count != nullptr ? count(name) : 0;
  }
  unsigned OpenHandles(DWORD kind) const {
    auto open = SkyControl<Skycomm2StandinOpenHandlesFunction>(kSkycomm2StandinOpenHandles);
    return open != nullptr ? open(kind) : 0;
  }
  // The composite judgement of a path (QueryCloudB with attributes 0).
  HRESULT JudgePath(LPCWSTR path, DWORD level, DWORD signerCheck, DWORD* kind) {
    *kind = 0;
    return rules_->QueryCloudB(path, level, 0, signerCheck, kind);
  }
  // The base library's signer 0 and status word of every file.
  void SetSignature(DWORD status, const char16_t* publisher) {
    Control<StandinSetStatusWordFn>("StandinSetStatusWord")(kSignatureStatusAll, status);
    Control<StandinSetSignerStateFn>("StandinSetSignerState")(0, 0);
    Control<StandinSetSignerTextFn>("StandinSetSignerText")(0, 3, publisher);
    Control<StandinSetSignerTextFn>("StandinSetSignerText")(0, 0, publisher);
  }

  std::u16string library_;
  CGroupManager groups_;
  CRuleFuncImp* rules_ = nullptr;
};

// ---- Binding ------------------------------------------------------------------------------------

TEST_F(RuleFuncTest, BindingNeedsEveryRequiredExportButNoOptionalOne) {
  struct Case {
    const char* hidden;
    bool bound;
  };
  std::vector<Case> cases = {{nullptr, true}};
  for (const char* name : kCloudLibraryOptionalExports) cases.push_back({name, true});
  for (const char* name : kCloudLibraryRequiredExports) cases.push_back({name, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden != nullptr ? c.hidden : "nothing hidden");
    winsim::test::ClearHiddenModules();
    if (c.hidden != nullptr) winsim::test::SetModuleEntryHidden("skycomm2.dll", c.hidden, true);
    CRuleFuncImp* rules = new CRuleFuncImp(&groups_);
    rules->AddRef();
    EXPECT_EQ(rules->LoadLibraries(library_.c_str(), kCachePath), c.bound ? 1u : 0u);
    EXPECT_EQ(rules->IsBound(), c.bound);
    // A failed binding keeps nothing: the library is freed again.
    if (!c.bound) {
      EXPECT_EQ(Module(), nullptr);
    } else {
      EXPECT_EQ(OpenHandles(kSkycomm2HandleMisKill), 1u);
      EXPECT_EQ(OpenHandles(kSkycomm2HandleSmartCache), 1u);
    }
    rules->Release();
    EXPECT_EQ(Module(), nullptr);  // the last release unbinds
  }
}

TEST_F(RuleFuncTest, HandlesThatDoNotOpenFailTheBindingAndCloseTheRest) {
  EXPECT_EQ(rules_->LoadLibraries(nullptr, kCachePath), 0u);
  EXPECT_EQ(rules_->LoadLibraries(library_.c_str(), nullptr), 0u);
  Set("miskill", "0");
  EXPECT_FALSE(Bind());
  EXPECT_EQ(Module(), nullptr);
  Set("miskill", "1");
  Set("create", "0");
  EXPECT_FALSE(Bind());
  EXPECT_EQ(Module(), nullptr);
  EXPECT_EQ(rules_->IsSystemOrWhiteFile(kFile, 1, 1), E_FAIL);
  Set("create", "1");
  EXPECT_TRUE(Bind());
}

TEST_F(RuleFuncTest, SecondBindingDoesNotLoadAgainAndTheCacheBlockIsFilled) {
  ASSERT_TRUE(Bind());
  EXPECT_EQ(Calls(kMisKillCreateExport), 1u);
  EXPECT_TRUE(Bind());
  EXPECT_EQ(Calls(kMisKillCreateExport), 1u);
  EXPECT_EQ(Calls(kSmartCacheCreateExport), 1u);
  SmartCacheCreateBlock block{};
  DWORD in = 0;
  ASSERT_TRUE(SkyControl<Skycomm2StandinLastCreateFunction>(kSkycomm2StandinLastCreate)(&block, &in));
  EXPECT_EQ(block.size, kSmartCacheCreateBlockSize);
  EXPECT_EQ(in, kSmartCacheCreateRuleFuncMode);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block.product)), u"zorsafe");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block.component)), u"mole_sweep");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block.cachePath)), kCachePath);
  EXPECT_EQ(rules_->Unload(), 1u);
  EXPECT_EQ(OpenHandles(kSkycomm2HandleMisKill), 0u);
}

// ---- Caches -------------------------------------------------------------------------------------

TEST_F(RuleFuncTest, TrustStateIsAskedOnceUntilTheCachesAreCleared) {
  ASSERT_TRUE(Bind());
  Set("trust", winsim::Utf16ToUtf8(kFile) + "|1");
  DWORD kind = 0;
  EXPECT_EQ(JudgePath(kFile, 0, 0, &kind), S_OK);
  EXPECT_EQ(kind, kRuleKindTrustedBySignature);
  // The key compares without case.
  EXPECT_EQ(JudgePath(u"c:\\DATA\\TOOL.EXE", 0, 0, &kind), S_OK);
  EXPECT_EQ(Calls(kGetFileTrustStateExport), 1u);
  rules_->ClearCaches();
  Skycomm2StandinValues values{};
  ASSERT_TRUE(SkyControl<Skycomm2StandinLastValuesFunction>(kSkycomm2StandinLastValues)(kSmartSetOptionExport, &values));
  EXPECT_EQ(values.values[1], kSmartOptionResetFileCache);
  EXPECT_EQ(values.values[2], 0u);
  EXPECT_EQ(JudgePath(kFile, 0, 0, &kind), S_OK);
  EXPECT_EQ(Calls(kGetFileTrustStateExport), 2u);
}

TEST_F(RuleFuncTest, TheRedirectionFlagIsPartOfTheCacheKey) {
  ASSERT_TRUE(Bind());
  Set("trust", winsim::Utf16ToUtf8(kFile) + "|1");
  FakeFileInfo info;
  info.secLevel = 0;
  RedirectableItem item;
  item.path = kFile;
  item.fileInfo = &info;
  DWORD kind = 0;
  for (bool off : {false, true, false, true}) {
    item.noRedirection = off;
    EXPECT_EQ(rules_->QueryCloudA(&item, &kind), S_OK);
  }
  EXPECT_EQ(Calls(kGetFileTrustStateExport), 2u);
}

TEST_F(RuleFuncTest, ThreadsShareTheCachesSafely) {
  ASSERT_TRUE(Bind());
  Set("trust", winsim::Utf16ToUtf8(kFile) + "|1");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        DWORD kind = 0;
        if (JudgePath(kFile, 0, 0, &kind) != S_OK) ++wrong;
        const std::u16string other = u"C:\\data\\n" + std::u16string(1, static_cast<char16_t>(u'a' + t)) + u".exe";
        if (JudgePath(other.c_str(), 0, 0, &kind) != S_FALSE) ++wrong;
        if (t == 0 && i % 10 == 0) rules_->ClearCaches();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- The composite judgement --------------------------------------------------------------------

TEST_F(RuleFuncTest, CompositeJudgementCases) {
  ASSERT_TRUE(Bind());
  const std::string path = winsim::Utf16ToUtf8(kFile);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> settings;
    DWORD level;
    HRESULT answer;
    DWORD kind;
  };
  const Case cases[] = {
      {"low level, trusted", {{"trust", path + "|1"}}, 10, S_OK, kRuleKindTrustedBySignature},
      {"high level, sign white list", {{"signwhite", path + "|5"}}, 60, S_OK, kRuleKindTrustedBySignature},
      // A white-list mark of 0 is no vouching: the white-list judgement decides.
      {"high level, sign white list out 0", {{"signwhite", path + "|0"}, {"white", path + "|4"}}, 60, S_OK, 4},
      // At a high level the trust state is not asked.
      {"high level, only trusted", {{"trust", path + "|1"}}, 60, S_FALSE, 0},
      {"white judgement", {{"white", path + "|7"}}, 10, S_OK, 7},
      {"nothing", {}, 10, S_FALSE, 0},
      // The level's low byte read as a signed number: 0x1FF is -1, low.
      {"level low byte", {{"trust", path + "|3"}}, 0x1FF, S_OK, kRuleKindTrustedBySignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"trust", "signwhite", "white"}) Set(key, "");
    for (const auto& [key, value] : c.settings) Set(key, value);
    rules_->ClearCaches();
    DWORD kind = 99;
    EXPECT_EQ(JudgePath(kFile, c.level, 0, &kind), c.answer);
    EXPECT_EQ(kind, c.kind);
  }
  EXPECT_EQ(rules_->QueryCloudB(nullptr, 0, 0, 0, nullptr), E_INVALIDARG);
}

TEST_F(RuleFuncTest, TheSignerLookUpGivesNoAnswerForLevels10To29AndTheZeroIsCached) {
  ASSERT_TRUE(Bind());
  Set("trust", winsim::Utf16ToUtf8(kFile) + "|1");
  WriteHostFile("drive_c/data/tool.exe", "MZ");
  SetSignature(0x2, u"Some Publisher");
  DWORD kind = 0;
  DWORD flags = 0;
  EXPECT_EQ(rules_->Judge(kFile, 20, 0, 1, &kind, &flags, 0), S_OK);
  EXPECT_EQ(rules_->Judge(kFile, 0, 0, 1, &kind, &flags, 0), S_OK);
  EXPECT_EQ(flags, 0u);
  // The same file at level 0 asked afresh: its valid signature keeps it under review.
  rules_->ClearCaches();
  EXPECT_EQ(rules_->Judge(kFile, 0, 0, 1, &kind, &flags, 0), S_FALSE);
  EXPECT_EQ(flags, kSignerFlagValidSignature);
}

TEST_F(RuleFuncTest, ARecordedTrustedVerdictAnswersWithoutAskingTheLibrary) {
  ASSERT_TRUE(Bind());
  LargeFileScanItem recorded(kFile);
  Set("streamtrust", Md5Hex(recorded.large.content));
  DWORD trusted = 0;
  ASSERT_EQ(rules_->CheckFileTrust(&recorded.item, &trusted, 0, 0), S_OK);
  EXPECT_EQ(trusted, 1u);
  for (DWORD level : {10u, 60u}) {
    DWORD kind = 0;
    EXPECT_EQ(JudgePath(kFile, level, 1, &kind), S_OK);
    EXPECT_EQ(kind, kRuleKindTrustedBySignature);
  }
  EXPECT_EQ(Calls(kGetFileTrustStateExport), 0u);
  EXPECT_EQ(Calls(kMisKillCheckDangerFileSignWhitListExport), 0u);
}

// A hashing service that hands out a prepared item, or none.
class FakeHashService final : public ILargeFileHashService {
 public:
  HRESULT answer = S_OK;
  IDSScanResultItem* item = nullptr;
  unsigned calls = 0;
  HRESULT HashLargeFileToItem(LPCWSTR, IDSScanResultItem** out, DWORD* produced) override {
    ++calls;
    *produced = item != nullptr ? 1 : 0;
    if (item != nullptr) {
      item->AddRef();
      *out = item;
    }
    return answer;
  }
};

TEST_F(RuleFuncTest, TheVerdictStepHashesOncePerPath) {
  ASSERT_TRUE(Bind());
  FakeHashService service;
  rules_->SetHashService(&service);
  DWORD kind = 0;
  // Nothing produced: recorded as not trusted, and the judgement goes on.
  EXPECT_EQ(JudgePath(kFile, 10, 0, &kind), S_FALSE);
  EXPECT_EQ(JudgePath(kFile, 10, 0, &kind), S_FALSE);
  EXPECT_EQ(service.calls, 1u);
  // A produced item is judged, and its trusted verdict decides later judgements.
  LargeFileScanItem produced(u"C:\\data\\other.bin");
  Set("streamtrust", Md5Hex(produced.large.content));
  service.item = &produced.item;
  EXPECT_EQ(JudgePath(produced.large.path.c_str(), 60, 0, &kind), S_OK);
  EXPECT_EQ(kind, kRuleKindTrustedBySignature);
  EXPECT_EQ(produced.info.secLevel, 60);
  EXPECT_EQ(produced.item.References(), 1u);
  // A failing service makes the judgement fail.
  service.answer = E_FAIL;
  EXPECT_EQ(JudgePath(u"C:\\data\\third.bin", 10, 0, &kind), E_FAIL);
  rules_->SetHashService(nullptr);
}

// The composite judgement of a file item the cloud library vouches for (trust state 1 at a low
// level), through QueryCloudA. A signer "yes" keeps the file under review (S_FALSE) when the file
// had a level before the snapshot; a "no" leaves it trusted by the vouching (S_OK, kind 1). A
// maker's name answers yes on any signature: the name alone is no reason to trust a file. The
// pre-snapshot level is an unsigned byte, so "none" (-1) reads 255 and is not below 255. With a
// hashing service, the stream trust of the file's large-file item decides instead: only a
// positive answer of "CheckStreamTrust" trusts it.
TEST_F(RuleFuncTest, CompositeJudgementOfAnItemAgainstSignerPreSnapshotAndStreamTrust) {
  ASSERT_TRUE(Bind());
  Set("trust", winsim::Utf16ToUtf8(kFile) + "|1");
  WriteHostFile("drive_c/data/tool.exe", "MZ");
  constexpr DWORD kUntouched = 99;
  constexpr DWORD kBrokenSignature = 0x3002;  // the status nibble at bits 12-15 is 3: a problem
  constexpr DWORD kSignedStatus = 0x2;
  struct Case {
    const char* name;
    DWORD itemType;  // 1 (a file) asks the signer
    DWORD status;
    const char16_t* publisher;
    signed char preSnapshot;
    const char* streamAnswer;  // "CheckStreamTrust"'s answer for the file's stream; null: no hashing
    HRESULT answer;
    DWORD kind;
    DWORD flags;
  };
  const Case cases[] = {
      {"signer not asked", 4, kSignedStatus, u"Some Publisher", 40, nullptr, S_OK, kRuleKindTrustedBySignature, 0},
      {"signer yes: valid signature", 1, kSignedStatus, u"Some Publisher", 40, nullptr, S_FALSE, kUntouched,
       kSignerFlagValidSignature},
      {"signer no: unsigned", 1, 0x0, nullptr, 40, nullptr, S_OK, kRuleKindTrustedBySignature, 0},
      {"signer no: broken signature", 1, kBrokenSignature, u"Some Publisher", 40, nullptr, S_OK,
       kRuleKindTrustedBySignature, 0},
      {"maker name, valid signature", 1, kSignedStatus, kMakerSignerNames[0], 40, nullptr, S_FALSE, kUntouched,
       kSignerFlagMakerName},
      {"maker name, broken signature", 1, kBrokenSignature, kMakerSignerNames[1], 40, nullptr, S_FALSE, kUntouched,
       kSignerFlagMakerName},
      {"pre-snapshot 40, signer yes", 1, kSignedStatus, u"Some Publisher", 40, nullptr, S_FALSE, kUntouched,
       kSignerFlagValidSignature},
      // The signer is still asked (its flags go to the item), but it no longer decides.
      {"pre-snapshot none (-1), signer yes", 1, kSignedStatus, u"Some Publisher", -1, nullptr, S_OK,
       kRuleKindTrustedBySignature, kSignerFlagValidSignature},
      {"stream trust answers 1", 4, 0x0, nullptr, 40, "1", S_OK, kRuleKindTrustedBySignature, 0},
      // Not trusted: the white-list judgement decides, and knows nothing of the file (out value 0).
      {"stream trust answers 0", 4, 0x0, nullptr, 40, "0", S_FALSE, 0, 0},
      {"stream trust answers 0x80004005", 4, 0x0, nullptr, 40, "0x80004005", S_FALSE, 0, 0},
  };
  LargeFileScanItem hashed(kFile);
  FakeHashService service;
  service.item = &hashed.item;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSignature(c.status, c.publisher);
    Set("streamtrust", c.streamAnswer != nullptr ? Md5Hex(hashed.large.content) + "|" + c.streamAnswer : "");
    rules_->SetHashService(c.streamAnswer != nullptr ? &service : nullptr);
    rules_->ClearCaches();
    FakeFileInfo info;
    info.secLevel = 5;
    info.originalLevel = c.preSnapshot;
    RedirectableItem item;
    item.path = kFile;
    item.itemType = c.itemType;
    item.fileInfo = &info;
    DWORD kind = kUntouched;
    EXPECT_EQ(rules_->QueryCloudA(&item, &kind), c.answer);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(info.itemFlags, c.flags);
  }
  rules_->SetHashService(nullptr);
  EXPECT_EQ(hashed.item.References(), 1u);
}

// ---- System files -------------------------------------------------------------------------------

TEST_F(RuleFuncTest, SystemDllOrDriverLooksForTheNameInTheSystemFolders) {
  EXPECT_EQ(rules_->IsSystemDllOrDriver(u"C:\\x\\a.dll", nullptr, 0, 0), E_FAIL);  // not bound
  ASSERT_TRUE(Bind());
  Set("systemfiles",
      "C:\\Windows\\system32\\kern.dll;C:\\Windows\\syswow64\\kern.dll;C:\\Windows\\self.dll;"
      "C:\\Windows\\only.drv");
  // A 32-bit process under 64-bit Windows looks in its own system folder, SysWOW64.
  const std::u16string systemFolder = IsWow64ProcessCached() ? u"C:\\Windows\\syswow64\\" : u"C:\\Windows\\system32\\";
  char16_t buffer[260] = {};
  struct Case {
    const char16_t* path;
    DWORD anyExtension;
    HRESULT answer;
    std::u16string candidate;
  };
  const Case cases[] = {
      {u"C:\\x\\tool.exe", 0, E_FAIL, u""},
      {u"C:\\x\\tool.exe", 1, S_FALSE, u""},
      {u"C:\\x\\KERN.DLL", 0, S_OK, systemFolder + u"KERN.DLL"},
      {u"C:\\x\\only.drv", 0, S_OK, u"C:\\Windows\\only.drv"},
      {u"C:\\Windows\\self.dll", 0, S_FALSE, u""},  // the file itself is a system file
      {u"C:\\x\\none.dll", 0, S_FALSE, u""},
      {u"", 0, E_FAIL, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.path));
    buffer[0] = 0;
    EXPECT_EQ(rules_->IsSystemDllOrDriver(c.path, buffer, sizeof buffer, c.anyExtension), c.answer);
    if (c.answer == S_OK) {
      EXPECT_TRUE(winsim::EqualsNoCase(buffer, c.candidate)) << winsim::Utf16ToUtf8(buffer);
    }
  }
  // The candidate is cut to the caller's buffer.
  char16_t small[8] = {};
  EXPECT_EQ(rules_->IsSystemDllOrDriver(u"C:\\x\\kern.dll", small, sizeof small, 0), S_OK);
  EXPECT_EQ(std::u16string(small), u"C:\\Wind");
}

TEST_F(RuleFuncTest, SystemAttributeBitsSendTheQueryToTheSystemFileTest) {
  ASSERT_TRUE(Bind());
  Set("systemfiles", winsim::Utf16ToUtf8(kFile));
  DWORD kind = 0;
  EXPECT_EQ(rules_->QueryCloudB(kFile, 10, 3, 0, &kind), S_OK);
  EXPECT_EQ(kind, kRuleKindSystemFile);
  kind = 0;
  EXPECT_EQ(rules_->QueryCloudB(u"C:\\data\\plain.exe", 10, 3, 0, &kind), S_FALSE);
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(Calls(kGetFileTrustStateExport), 0u);
}

TEST_F(RuleFuncTest, GetFileTrustStateLowBitsAndAnswers) {
  EXPECT_EQ(rules_->GetFileTrustState(kFile, 0), E_FAIL);  // not bound
  ASSERT_TRUE(Bind());
  Set("trust", winsim::Utf16ToUtf8(kFile) + "|2");
  struct Case {
    const char16_t* path;
    DWORD attributes;
    HRESULT answer;
    unsigned calls;  // library calls so far
  };
  const Case cases[] = {
      {kFile, 3, S_FALSE, 0},          {kFile, 0x27, S_FALSE, 0},         {kFile, 1, S_OK, 1},
      {kFile, 0xFFFFFFFF, S_OK, 2},    {u"C:\\other.exe", 0, S_FALSE, 3}, {nullptr, 0, E_FAIL, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(rules_->GetFileTrustState(c.path, c.attributes), c.answer);
    EXPECT_EQ(Calls(kGetFileTrustStateExport), c.calls);
  }
}

TEST_F(RuleFuncTest, WindowsFileProtectionOverTheSystemFolders) {
  ASSERT_TRUE(Bind());
  // "Sfc.dll" is the system folder's, bound by its full path.
  ASSERT_NE(rules_->SfcModule(), nullptr);
  // (A 32-bit process under 64-bit Windows is redirected to its own system folder.)
  char16_t system[260] = {};
  const UINT units = IsWow64ProcessCached() ? GetSystemWow64DirectoryW(system, 260) : GetSystemDirectoryW(system, 260);
  char16_t loaded[260] = {};
  ASSERT_GT(GetModuleFileNameW(rules_->SfcModule(), loaded, 260), 0u);
  EXPECT_TRUE(winsim::EqualsNoCase(loaded, std::u16string(system, units) + u"\\Sfc.dll")) << winsim::Utf16ToUtf8(loaded);

  winsim::test::SetSfcProtectedFiles({u"C:\\Windows\\System32\\drivers\\disk.sys", u"C:\\Windows\\notepad.exe"});
  EXPECT_EQ(rules_->IsInSystemFolder(u"D:\\elsewhere\\disk.sys"), S_OK);
  EXPECT_EQ(rules_->IsInSystemFolder(u"notepad.exe"), S_OK);
  EXPECT_EQ(rules_->IsInSystemFolder(u"C:\\Windows\\System32\\calc.exe"), S_FALSE);
  EXPECT_EQ(rules_->IsSfcProtected(u"C:\\Windows\\notepad.exe"), 1u);
  EXPECT_EQ(rules_->IsSfcProtected(u"C:\\Windows\\calc.exe"), 0u);

  // Without the entry nothing is protected.
  rules_->Unload();
  winsim::test::SetModuleEntryHidden("Sfc.dll", "SfcIsFileProtected", true);
  ASSERT_TRUE(Bind());
  EXPECT_EQ(rules_->IsInSystemFolder(u"notepad.exe"), S_FALSE);
  EXPECT_EQ(rules_->IsSfcProtected(u"C:\\Windows\\notepad.exe"), 0u);
}

// ---- Smart cache and group entries ---------------------------------------------------------------

TEST_F(RuleFuncTest, SmartCacheForwardsNeedAnOpenEnabledCache) {
  DWORD found = 0;
  EXPECT_EQ(rules_->IsFileInXD(kFile, &found), E_FAIL);
  EXPECT_EQ(rules_->DeleteCachedFiles(nullptr, nullptr), S_FALSE);
  ASSERT_TRUE(Bind());
  Set("xdfiles", winsim::Utf16ToUtf8(kFile));
  EXPECT_EQ(rules_->IsFileInXD(kFile, &found), S_OK);
  EXPECT_NE(found, 0u);
  const BYTE md5[16] = {};
  EXPECT_EQ(rules_->IsMd5InXD(md5, &found, nullptr), S_OK);
  rules_->SetSmartCacheEnabled(false);
  EXPECT_EQ(rules_->IsFileInXD(kFile, &found), E_FAIL);
  EXPECT_EQ(rules_->IsMd5InXD(md5, &found, nullptr), E_FAIL);
  EXPECT_EQ(Calls(kSmartIsFileInXDExport), 1u);
}

TEST_F(RuleFuncTest, GroupListTestGoesThroughEntry59) {
  EXPECT_EQ(rules_->IsNotInGroupList(kFile, 1), 1u);  // the group library is not bound
  EXPECT_EQ(rules_->CallGroupEntry59(1, 2), S_FALSE);
  EXPECT_EQ(rules_->CallGroupEntry79(1, 2, 3), 0u);
  const std::u16string deepscan = InstallSuiteFile("deepscan.dll", kDeepscanFolder);
  ASSERT_EQ(groups_.EnsureInit(deepscan.c_str()), 1u);
  EXPECT_EQ(rules_->IsNotInGroupList(kFile, 1), 0u);  // the stand-in answers non-zero
  auto last = reinterpret_cast<DeepscanStandinLastValuesFunction>(
      GetProcAddress(groups_.Autoruns().Module(), kDeepscanStandinLastValues));
  ASSERT_NE(last, nullptr);
  ULONG_PTR values[2] = {};
  ASSERT_EQ(last(kEntry59, values, 2), 2u);
  EXPECT_EQ(values[0], reinterpret_cast<ULONG_PTR>(kFile));
  EXPECT_EQ(values[1], 1u);
  EXPECT_EQ(rules_->CallGroupEntry59(5, 6), S_OK);
  EXPECT_EQ(rules_->CallGroupEntry79(7, 8, 9), DeepscanStandinAnswer(kEntry79, {7, 8, 9}));
}

// ---- Signers ------------------------------------------------------------------------------------

TEST_F(RuleFuncTest, SignerThumbprintOfAPkcs7SignedImage) {
  const SignedPe pe = MakeSignedPe();
  std::u16string hex;
  ASSERT_TRUE(SignerThumbprintFromImage(pe.image.data(), pe.image.size(), hex));
  EXPECT_EQ(hex, pe.thumbprint);
  // Cut images, a lying entry length and an image without the table give nothing.
  for (std::size_t cut : {pe.image.size() - 1, pe.image.size() / 2, std::size_t{64}, std::size_t{0}}) {
    EXPECT_FALSE(SignerThumbprintFromImage(pe.image.data(), cut, hex)) << cut;
    EXPECT_TRUE(hex.empty());
  }
  pe::PeBuilder lying;
  pe::Bytes entry(16, 0);
  pe::Store32(entry, 0, 0x7FFFFFF0);
  pe::Store16(entry, 4, pe::kCertificateRevision2);
  pe::Store16(entry, 6, pe::kCertificateTypePkcs);
  lying.AddRawCertificate(entry);
  const pe::Bytes lyingImage = lying.Build();
  EXPECT_FALSE(SignerThumbprintFromImage(lyingImage.data(), lyingImage.size(), hex));
  pe::PeBuilder other;
  other.AddCertificate(0x0100, pe::kCertificateTypePkcs, pe::Bytes(32, 1));
  const pe::Bytes otherImage = other.Build();
  EXPECT_FALSE(SignerThumbprintFromImage(otherImage.data(), otherImage.size(), hex));
}

TEST_F(RuleFuncTest, CheckSignerMatchesTheNameOrTheThumbprint) {
  ASSERT_TRUE(Bind());
  const SignedPe pe = MakeSignedPe();
  WriteHostFile("drive_c/apps/signed.exe", std::string(pe.image.begin(), pe.image.end()));
  WriteHostFile("drive_c/apps/named.exe", std::string(pe.image.begin(), pe.image.end()) + "x");
  WriteHostFile("drive_c/apps/plain.exe", "MZ plain");
  SetSignature(0x2, u"Listed Publisher");
  Set("thumbprints", winsim::Utf16ToUtf8(pe.thumbprint));
  EXPECT_EQ(rules_->CheckSigner(u"C:\\apps\\signed.exe"), S_OK);
  Skycomm2StandinValues values{};
  ASSERT_TRUE(SkyControl<Skycomm2StandinLastValuesFunction>(kSkycomm2StandinLastValues)(kSigMatchExport, &values));
  EXPECT_EQ(values.values[0], kSigMatchThumbprint);
  Set("thumbprints", "");
  Set("signers", "listed publisher");
  EXPECT_EQ(rules_->CheckSigner(u"C:\\apps\\named.exe"), S_OK);
  Set("signers", "");
  EXPECT_EQ(rules_->CheckSigner(u"C:\\apps\\plain.exe"), S_FALSE);
  EXPECT_EQ(rules_->CheckSigner(nullptr), S_FALSE);
}

// ---- File trust ---------------------------------------------------------------------------------

TEST_F(RuleFuncTest, PackageItemsAreJudgedByTheirStreamDigest) {
  ASSERT_TRUE(Bind());
  StreamPackageItem package;
  package.content = "member bytes";
  FakeEnumItem enumItem;
  enumItem.other = &package;
  enumItem.otherIid = IID_IPackageItem;
  FakeFileInfo info;
  info.secLevel = 55;
  FakeScanItem item;
  item.enumItem = &enumItem;
  item.fileInfo = &info;
  DWORD trusted = 0;
  EXPECT_EQ(rules_->CheckFileTrust(&item, &trusted, 0, 0), S_FALSE);
  EXPECT_EQ(trusted, 0u);
  Set("streamtrust", Md5Hex(package.content));
  EXPECT_EQ(rules_->CheckFileTrust(&item, &trusted, 0, 0), S_OK);
  EXPECT_EQ(trusted, 1u);
  Skycomm2StandinStreamTrust seen{};
  ASSERT_TRUE(SkyControl<Skycomm2StandinLastStreamTrustFunction>(kSkycomm2StandinLastStreamTrust)(&seen));
  EXPECT_EQ(seen.size, kStreamTrustRequestSize);
  EXPECT_EQ(seen.kind, kStreamTrustKindStream);
  EXPECT_EQ(seen.digestLength, 16u);
  EXPECT_TRUE(seen.highLevel);
  EXPECT_TRUE(seen.hadStream);
  EXPECT_EQ(package.References(), 1u);

  FakeScanItem bare;
  EXPECT_EQ(rules_->CheckFileTrust(&bare, &trusted, 0, 0), E_INVALIDARG);
  FakeEnumItem plain;
  bare.enumItem = &plain;
  EXPECT_EQ(rules_->CheckFileTrust(&bare, &trusted, 0, 0), E_FAIL);
}

TEST_F(RuleFuncTest, LargeFileItemsAreLookedUpInTheSystemCatalogs) {
  ASSERT_TRUE(Bind());
  DigestLargeFileItem large;
  FakeEnumItem enumItem;
  enumItem.other = &large;
  enumItem.otherIid = IID_ILargeFileItem;
  FakeScanItem item;
  item.enumItem = &enumItem;
  const std::u16string catalog = u"C:\\Windows\\System32\\CatRoot\\nt5.cat";
  std::string tag;
  for (int i = 0; i < 20; ++i) tag += "CD";  // the Authenticode hash's bytes are all 0xCD
  Set("catalogtrust", tag);

  // Not in any catalog and an untrusted stream: not trusted, and the stream was asked. A catalog
  // listing the file's plain SHA-1 does not list the file: catalogs list the Authenticode hash.
  DWORD trusted = 0;
  winsim::test::SetCatalogTable({{large.sha1, catalog}});
  EXPECT_EQ(rules_->CheckFileTrust(&item, &trusted, 0, 0), S_FALSE);
  EXPECT_EQ(trusted, 0u);
  Skycomm2StandinStreamTrust seen{};
  ASSERT_TRUE(SkyControl<Skycomm2StandinLastStreamTrustFunction>(kSkycomm2StandinLastStreamTrust)(&seen));
  EXPECT_EQ(seen.kind, kStreamTrustKindStream);

  // Listed by a catalog: the catalog and the upper-case member tag decide.
  winsim::test::SetCatalogTable({{large.catalogHash, catalog}});
  EXPECT_EQ(rules_->CheckFileTrust(&item, &trusted, 0, 0), S_OK);
  EXPECT_EQ(trusted, 1u);
  ASSERT_TRUE(SkyControl<Skycomm2StandinLastStreamTrustFunction>(kSkycomm2StandinLastStreamTrust)(&seen));
  EXPECT_EQ(seen.kind, kStreamTrustKindCatalog);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(seen.catalogPath)), catalog);
  EXPECT_EQ(winsim::Utf16ToUtf8(reinterpret_cast<const char16_t*>(seen.memberTag)), tag);
  EXPECT_EQ(seen.digestLength, 20u);
  EXPECT_FALSE(seen.hadStream);
  EXPECT_EQ(winsim::test::OpenCatalogAdminContexts(), 0u);
  EXPECT_EQ(winsim::test::OpenCatalogContexts(), 0u);
  EXPECT_EQ(large.References(), 1u);
}

}  // namespace
}  // namespace pellan3::testing
