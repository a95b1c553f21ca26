// Test doubles and the machine fixture for the local scanner engine and the RHO scanner binding:
// file information with a real file record (both interfaces), a scan-result item that stores
// engine records and properties as the real item does, a package entry with a content stream,
// rule functions answering a scripted cloud judgement, and a controller double with named flags
// and a logged-on user's token. The fixtures install RHOI.dll, fsapi.dll and nagscan.dll in the
// suite's layout and make items and the engine. Doubles live on the test's stack and count references; one thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FsapiBinding.h"
#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "engines/LocalScannerEngine.h"
#include "pellan3/ComPtr.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/RuleFunc.h"
#include "suite/common/MachineFiles.h"
#include "suite/nagscan/nagscan_control.h"
#include "suite/rhoi/rhoi_control.h"
#include "support/fake_main_controller.h"
#include "support/item_doubles.h"
#include "support/machine_fixture.h"
#include "support/neutral_file_info.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"
#include "support/suite_install.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/oleaut.h"
#include "winsim/stream.h"
#include "winsim/strings.h"
#include "winsim/testctl.h"

namespace pellan3::testing {

inline constexpr char16_t kRhoFolder[] = u"C:\\Program Files (x86)\\ZorSuite\\deepscan\\RHO";

// File information over an owned FileRecord, answering IFileInfo and IDeepFileInfo.
class RhoFileInfo final : public StackDouble<NeutralFileInfo> {
 public:
  RhoFileInfo() : StackDouble(IID_IFileInfo), deep_(this) {}
  FileRecord record;
  DWORD executableMark = 0, value64 = 0, value68 = 0, value6C = 0, snapshotFlag = 0;
  bool withoutDeep = false;

  void SetPath(const std::u16string& path) { ReplaceBstrField(&record.path, path.c_str()); }
  void SetMd5(BYTE seed) {
    for (BYTE i = 0; i < 16; ++i) record.md5[i] = static_cast<BYTE>(seed + i);
  }

  LPCWSTR GetPath() override { return record.path != nullptr ? record.path : u""; }
  HRESULT SetSecLevel(LONG level) override {
    record.securityLevel = static_cast<signed char>(level & 0xFF);
    return S_OK;
  }
  LONG GetSecLevel() override { return record.securityLevel; }
  HRESULT SetUploadFlag(DWORD value) override {
    record.uploadFlag = value;
    return S_OK;
  }
  DWORD GetUploadFlag() override { return record.uploadFlag; }
  DWORD GetExecutableMark() override { return executableMark; }
  DWORD GetValue64() override { return value64; }
  DWORD GetValue68() override { return value68; }
  DWORD GetValue6C() override { return value6C; }
  DWORD GetSnapshotFlag() override { return snapshotFlag; }

 protected:
  HRESULT OtherInterface(REFIID iid, void** object) override {
    if (iid != IID_IDeepFileInfo || withoutDeep) return E_NOINTERFACE;
    *object = static_cast<IDeepFileInfo*>(&deep_);
    AddRef();
    return S_OK;
  }

 private:
  class Deep final : public IDeepFileInfo {
   public:
    explicit Deep(RhoFileInfo* outer) : outer_(outer) {}
    HRESULT QueryInterface(REFIID iid, void** object) override { return outer_->QueryInterface(iid, object); }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }
    HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
    HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
    HRESULT SetRecord(FileRecord*) override { return E_NOTIMPL; }
    FileRecord* GetRecord() override { return &outer_->record; }
    HRESULT SnapshotLevel() override { return S_OK; }

   private:
    RhoFileInfo* outer_;
  };
  Deep deep_;
};

// A record kept by RhoItem: the numbers and owned copies of the texts.
struct RhoKeptRecord {
  EngineResultRecord numbers{};
  std::u16string threatName, description;
};

// A scan-result item that stores one engine record per engine (an update keeps the stored
// repair result, as the real item does) and the properties set on it.
class RhoItem final : public StackDouble<NeutralScanItem> {
 public:
  RhoItem() : StackDouble(IID_IDSScanResultItem) {}
  ~RhoItem() {
    for (auto& [id, kept] : records_) {
      kept.numbers.threatName = kept.numbers.description = kept.numbers.text = nullptr;
    }
  }
  RhoItem(const RhoItem&) = delete;
  RhoItem& operator=(const RhoItem&) = delete;

  IFileInfo* fileInfo = nullptr;
  IZorEnumItem* enumItem = nullptr;
  std::u16string path;
  std::map<DWORD, VARIANT> properties;  // VT_I4 and VT_BOOL only
  unsigned setResultCalls = 0;

  void SetBool(DWORD id, bool on) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    properties[id] = v;
  }
  std::optional<LONG> IntProperty(DWORD id) const {
    auto it = properties.find(id);
    if (it == properties.end() || it->second.vt != VT_I4) return std::nullopt;
    return it->second.lVal;
  }
  const RhoKeptRecord* Kept(DWORD engineId) const {
    auto it = records_.find(engineId);
    return it == records_.end() ? nullptr : &it->second;
  }
  // Stores a record directly (a detection made earlier).
  void Store(const EngineResultRecord& record, std::u16string name = {}) {
    RhoKeptRecord& kept = records_[record.engineId];
    kept.numbers = record;
    kept.threatName = std::move(name);
    Point(kept);
  }

  LPCWSTR GetPath() override { return path.c_str(); }
  IFileInfo* GetFileInfo() override { return fileInfo; }
  IZorEnumItem* GetEnumItem() override { return enumItem; }
  HRESULT SetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr || (value->vt != VT_I4 && value->vt != VT_BOOL)) return E_NOTIMPL;
    properties[id] = *value;
    return S_OK;
  }
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    auto it = properties.find(id);
    if (it == properties.end()) return E_NOTIMPL;
    *value = it->second;
    return S_OK;
  }
  HRESULT SetEngineResult(const EngineResultRecord* record) override {
    ++setResultCalls;
    auto it = records_.find(record->engineId);
    const DWORD repairResult = it != records_.end() ? it->second.numbers.repairResult : 0;
    RhoKeptRecord& kept = records_[record->engineId];
    kept.numbers = *record;
    kept.numbers.repairResult = repairResult;
    kept.threatName = record->threatName != nullptr ? record->threatName : u"";
    kept.description = record->description != nullptr ? record->description : u"";
    Point(kept);
    return S_OK;
  }
  HRESULT FindEngineResult(DWORD engineId, EngineResultRecord** record) override {
    auto it = records_.find(engineId);
    if (it == records_.end()) return 1;
    *record = &it->second.numbers;
    return S_OK;
  }

 private:
  // The stored record's texts point into the kept copies (never freed through the record).
  static void Point(RhoKeptRecord& kept) {
    kept.numbers.threatName = const_cast<BSTR>(kept.threatName.c_str());
    kept.numbers.description = const_cast<BSTR>(kept.description.c_str());
    kept.numbers.text = nullptr;
  }
  std::map<DWORD, RhoKeptRecord> records_;
};

// A package entry whose content is a memory stream of `content` (none when empty) and whose
// property 1001 is VT_BOOL `flagged`.
class StreamPackageItem final : public StackDouble<IPackageItem> {
 public:
  StreamPackageItem() : StackDouble(IID_IPackageItem) {}
  std::string content;
  bool flagged = false;
  unsigned contentCalls = 0;
  std::function<void()> onContent;  // called when the content is asked for (during a scan)

  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (id != kPackagePropFlagged || value == nullptr) return E_NOTIMPL;
    value->vt = VT_BOOL;
    value->boolVal = flagged ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  DWORD GetItemType() override { return 50; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return kEnumKindPackageEntry; }
  LPCWSTR GetPath(DWORD) override { return u"C:\\pack.zip=>member.exe"; }
  HRESULT GetContent(IUnknown** out) override {
    ++contentCalls;
    if (onContent) onContent();
    *out = nullptr;
    if (content.empty()) return E_FAIL;
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return E_FAIL;
    ULONG written = 0;
    stream->Write(content.data(), static_cast<ULONG>(content.size()), &written);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    *out = stream;
    return S_OK;
  }
  HRESULT GetDigest(DWORD, BYTE*, DWORD*) override { return E_NOTIMPL; }
};

// Rule functions whose cloud judgement answers `status` with `answer`; everything else E_NOTIMPL.
class CloudJudgementRules final : public StackDouble<IRuleFunc> {
 public:
  CloudJudgementRules() : StackDouble(IID_IRuleFunc) {}
  HRESULT status = S_OK;
  DWORD answer = 0;
  unsigned calls = 0;
  HRESULT QueryCloudA(IDSScanResultItem*, DWORD* kind) override {
    ++calls;
    if (kind != nullptr) *kind = answer;
    return status;
  }
  HRESULT IsSystemOrWhiteFile(LPCWSTR, DWORD, DWORD) override { return E_NOTIMPL; }
  HRESULT IsSystemDllOrDriver(LPCWSTR, LPWSTR, DWORD, DWORD) override { return E_NOTIMPL; }
  HRESULT IsFileInXD(LPCWSTR, DWORD*) override { return E_NOTIMPL; }
  HRESULT IsMd5InXD(const BYTE*, DWORD*, void*) override { return E_NOTIMPL; }
  HRESULT CheckFileTrust(IDSScanResultItem*, DWORD*, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  HRESULT QueryCloudB(LPCWSTR, DWORD, DWORD, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetFileTrustState(LPCWSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT IsInSystemFolder(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT DeleteCachedFiles(SmartCacheFileCallback, void*) override { return E_NOTIMPL; }
  HRESULT CheckSigner(LPCWSTR) override { return E_NOTIMPL; }
  ULONG_PTR CallGroupEntry79(ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return 0; }
  HRESULT GetItemDigest(IDSScanResultItem*, BYTE*, LPWSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT CallGroupEntry59(ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
};

// A controller with named flags (without regard to case), rule functions and a token.
class RhoOwner final : public FakeMainController {
 public:
  IRuleFunc* rules = nullptr;
  ULONG_PTR token = 0;
  std::map<std::u16string, DWORD, winsim::LessNoCase> named;

  IRuleFunc* GetRuleFunc() override { return rules; }
  ULONG_PTR GetPairValue() override { return token; }
  HRESULT SetNamedFlag(LPCWSTR name, DWORD flags) override {
    if (name == nullptr || name[0] == 0) return E_INVALIDARG;
    named[name] |= flags;
    return S_OK;
  }
  HRESULT GetNamedFlag(LPCWSTR name, DWORD* flags) override {
    if (name == nullptr || flags == nullptr) return E_INVALIDARG;
    auto it = named.find(name);
    *flags = it != named.end() ? it->second : 0;
    return S_OK;
  }
};

// One item of a test: its file information, the package entry and enumeration item it may use,
// and the scan-result item over them.
struct RhoTestItem {
  RhoFileInfo info;
  StreamPackageItem package;
  FakeEnumItem enumItem;
  RhoItem item;
};

// A machine with the engine library's own module, RHOI.dll in "deepscan\RHO", fsapi.dll and
// nagscan.dll beside the library, and the stand-ins' records at hand.
class RhoMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::error_code ec;
    std::filesystem::create_directories(HostPath("drive_c/Program Files (x86)/ZorSuite/deepscan/RHO"), ec);
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    ASSERT_TRUE(RegisterOwnStringTable(self_));
    ASSERT_FALSE(InstallSuiteFile("RHOI.dll", kRhoFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("fsapi.dll", kDeepscanFolder).empty());
    nagscanPath_ = InstallSuiteFile("nagscan.dll", kDeepscanFolder);
    ASSERT_FALSE(nagscanPath_.empty());
    // Held for the whole test, so the stand-ins' records outlive every load the code makes.
    rhoi_ = LoadLibraryW((std::u16string(kRhoFolder) + u"\\RHOI.dll").c_str());
    ASSERT_NE(rhoi_, nullptr);
    nagscan_ = LoadLibraryW(nagscanPath_.c_str());
    ASSERT_NE(nagscan_, nullptr);
    Control<RhoiStandinResetCallsFunction>(rhoi_, kRhoiStandinResetCalls)();
    ResetNagCalls();
  }
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    if (nagscan_ != nullptr) FreeLibrary(nagscan_);
    if (rhoi_ != nullptr) FreeLibrary(rhoi_);
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  template <typename Function>
  static Function Control(HMODULE module, const char* name) {
    FARPROC entry = GetProcAddress(module, name);
    EXPECT_NE(entry, nullptr) << name;
    Function f = nullptr;
    std::memcpy(&f, &entry, sizeof f);
    return f;
  }
  unsigned RhoiCalls(const char* name) {
    return Control<RhoiStandinCallCountFunction>(rhoi_, kRhoiStandinCallCount)(name);
  }
  unsigned OpenScanners() { return Control<RhoiStandinOpenScannersFunction>(rhoi_, kRhoiStandinOpenScanners)(); }
  unsigned NagCalls(const char* name) {
    return Control<NagScanStandinCallCountFunction>(nagscan_, kNagScanStandinCallCount)(name);
  }
  unsigned LiveRemovers() {
    return Control<NagScanStandinLiveRemoversFunction>(nagscan_, kNagScanStandinLiveRemovers)();
  }
  std::u16string LastRemovePath() {
    char16_t buffer[1100] = {};
    Control<NagScanStandinLastRemovePathFunction>(nagscan_, kNagScanStandinLastRemovePath)(buffer, 1100);
    return buffer;
  }
  DWORD LastRemoveOption() {
    return Control<NagScanStandinLastRemoveOptionFunction>(nagscan_, kNagScanStandinLastRemoveOption)();
  }
  void ResetNagCalls() { Control<NagScanStandinResetCallsFunction>(nagscan_, kNagScanStandinResetCalls)(); }
  static void SetRhoi(const char* key, const std::string& value) {
    winsim::test::SetMachineSetting("rhoi", key, value);
  }
  static void SetNagScan(const char* key, const std::string& value) {
    winsim::test::SetMachineSetting("nagscan", key, value);
  }

  // The machine file `path` (a Windows path) with `bytes`, written through the machine's own
  // calls; answers the path.
  static std::u16string PutFile(const std::u16string& path, const std::string& bytes) {
    EXPECT_TRUE(standin::WriteMachineFile(path.c_str(), bytes));
    return path;
  }
  // The bytes of the machine file `path` (empty when it cannot be read).
  static std::string FileBytes(const std::u16string& path) {
    return standin::ReadMachineFile(path.c_str(), 1u << 20).value_or(std::string());
  }

  // A new item over C:\\<name> holding `content` (no file for null), with security level `level`,
  // upload mark 0x10001 and an MD5 made from `seed` (all zero for 0). With `member` the item is a
  // package entry whose content stream holds `content` instead of a file. Owned by the fixture.
  RhoTestItem* NewItem(const std::u16string& name, const char* content, LONG level = -1, BYTE seed = 0,
                       bool member = false) {
    items_.push_back(std::make_unique<RhoTestItem>());
    RhoTestItem* t = items_.back().get();
    const std::u16string path = u"C:\\" + name;
    if (member) {
      t->package.content = content != nullptr ? content : "";
      t->enumItem.other = &t->package;
      t->enumItem.otherIid = IID_IPackageItem;
      t->item.enumItem = &t->enumItem;
    } else if (content != nullptr) {
      PutFile(path, content);
    }
    t->info.SetPath(path);
    t->info.SetSecLevel(level);
    t->info.record.uploadFlag = 0x10001;
    if (seed != 0) t->info.SetMd5(seed);
    t->item.fileInfo = &t->info;
    t->item.path = path;
    return t;
  }

  static std::u16string EngineFolder() { return std::u16string(kRhoFolder) + u"\\"; }
  static std::u16string SupportFolder() { return std::u16string(kDeepscanFolder) + u"\\"; }

  std::vector<std::unique_ptr<RhoTestItem>> items_;
  HMODULE self_ = nullptr;
  HMODULE rhoi_ = nullptr;
  HMODULE nagscan_ = nullptr;
  std::u16string nagscanPath_;
};

// The local scanner engine on that machine, released (and its scanner closed) after each test.
class LocalScannerEngineTest : public RhoMachineTest {
 protected:
  void SetUp() override {
    RhoMachineTest::SetUp();
    engine_ = CZorAvEngine::Create();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    if (engine_ != nullptr) {
      engine_->Uninit();
      EXPECT_EQ(engine_->Release(), 0u);
    }
    EXPECT_EQ(OpenScanners(), 0u);
    // A test may bind the access library; the binding is the process's, so forget it.
    ResetAccessLayer();
    RhoMachineTest::TearDown();
  }
  void Init() { ASSERT_EQ(engine_->Init(&owner_), S_OK); }

  CZorAvEngine* engine_ = nullptr;
  RhoOwner owner_;
};

}  // namespace pellan3::testing
