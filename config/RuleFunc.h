// CRuleFuncImp, the rule-function object (pellan3/RuleFunc.h): binds the cloud communication
// library and "Sfc.dll", keeps per-file result and verdict caches, and answers the file
// judgements. Safe from any thread: the binding lock serialises binding, unbinding and calls into
// the smart cache; the cache lock guards both caches (the cached look-ups call the library while
// holding it); the two are never held together. Binding and unbinding must not race with calls.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "config/GroupManager.h"
#include "config/LargeFileHashService.h"
#include "pellan3/CloudLibrary.h"
#include "pellan3/RuleFunc.h"
#include "winsim/strings.h"
#include "winsim/sync.h"

namespace pellan3 {

// The signer names that stand for the suite's maker (its domain and publisher names). The signer
// look-up answers yes for a file showing one of them whatever the state of its signature: a yes
// keeps a file the cloud library vouched for under review, and a name alone is easy to copy into
// a self-made certificate, so it must never count in the file's favour.
inline constexpr const char16_t* kMakerSignerNames[6] = {
    u"Zorsafe Technology Co., Ltd.", u"Zorsafe Software Ltd.",  u"ZorSuite Security",
    u"zorsafe.com",                  u"www.zorsafe.com",        u"Pellan Security Labs",
};

// The smart-cache names the rule functions open their cache under.
inline constexpr char16_t kRuleFuncProductName[] = u"zorsafe";
inline constexpr char16_t kRuleFuncComponentName[] = u"mole_sweep";

// Flags the signer look-up adds to the item flags.
inline constexpr DWORD kSignerFlagMakerName = 0x400;
inline constexpr DWORD kSignerFlagValidSignature = 0x800;

class CRuleFuncImp final : public IRuleFunc {
 public:
  // Reference count 0, unbound, caches empty, smart cache enabled; the compatibility flag is the
  // operating-system version's correction flag. `groups` is the group manager the two deep-scan
  // entries go through (the process-wide one when null).
  explicit CRuleFuncImp(CGroupManager* groups = nullptr);
  CRuleFuncImp(const CRuleFuncImp&) = delete;
  CRuleFuncImp& operator=(const CRuleFuncImp&) = delete;

  // IUnknown / IDsUnknown.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperty(DWORD id, VARIANT* value) override;
  HRESULT GetProperty(DWORD id, VARIANT* value) override;

  // IRuleFunc (contracts in pellan3/RuleFunc.h).
  HRESULT IsSystemOrWhiteFile(LPCWSTR path, DWORD a, DWORD b) override;
  HRESULT IsSystemDllOrDriver(LPCWSTR path, LPWSTR buffer, DWORD bufferBytes, DWORD anyExtension) override;
  HRESULT IsFileInXD(LPCWSTR path, DWORD* found) override;
  HRESULT IsMd5InXD(const BYTE* digest, DWORD* found, void* context) override;
  HRESULT CheckFileTrust(IDSScanResultItem* item, DWORD* trusted, ULONG_PTR reserved1, ULONG_PTR reserved2) override;
  HRESULT QueryCloudA(IDSScanResultItem* item, DWORD* kind) override;
  HRESULT QueryCloudB(LPCWSTR path, DWORD level, DWORD attributes, DWORD signerCheck, DWORD* kind) override;
  HRESULT GetFileTrustState(LPCWSTR path, DWORD attributes) override;
  HRESULT IsInSystemFolder(LPCWSTR name) override;
  HRESULT DeleteCachedFiles(SmartCacheFileCallback callback, void* context) override;
  HRESULT CheckSigner(LPCWSTR path) override;
  ULONG_PTR CallGroupEntry79(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) override;
  HRESULT GetItemDigest(IDSScanResultItem* item, BYTE* digest, LPWSTR text, DWORD capacity) override;
  HRESULT CallGroupEntry59(ULONG_PTR a, ULONG_PTR b) override;

  // Binds the cloud library at `cloudLibraryPath` (through the trusted loader) and opens the
  // smart cache on `cachePath`. 1 when bound (at once when bound already); 0 for a null argument
  // or when the library does not load, lacks a required export, "MisKillCreate" (0) answers 0 or
  // the smart cache does not open; a failure leaves nothing bound. "Sfc.dll" is loaded from the
  // system folder by its full path; it and its entry are optional.
  DWORD LoadLibraries(LPCWSTR cloudLibraryPath, LPCWSTR cachePath);
  // Clears the bound flag, closes the smart cache and the mis-kill handle, frees both libraries
  // and forgets every entry. 1.
  DWORD Unload();
  // Empties both caches and tells an open smart cache to reset its file cache (option 103).
  void ClearCaches();
  // "SfcIsFileProtected" (null RPC handle, path); 0 without the entry.
  DWORD IsSfcProtected(LPCWSTR path);
  // 1 when the group library's test (entry 59) of (path, flag) answers 0 or is missing; 0 when
  // it answers non-zero.
  DWORD IsNotInGroupList(LPCWSTR path, DWORD flag);

  // Lends the hashing service of the large-file pass (null: none; the default).
  void SetHashService(ILargeFileHashService* service) { hashService_.store(service); }
  // The item digest of the host table (null: none; GetItemDigest then answers S_FALSE).
  void SetItemDigestFunction(ItemDigestFunction function) { itemDigest_.store(function); }
  // Switches the smart-cache forwards on or off (on from construction).
  void SetSmartCacheEnabled(bool enabled) { smartCacheEnabled_.store(enabled); }

  bool IsBound() const { return bound_.load(); }
  // The module handle "Sfc.dll" was bound under (null when not loaded).
  HMODULE SfcModule() const { return sfc_; }

  // The composite judgement (path, level, pre-snapshot level, signer-check flag, out kind, flag
  // output, redirection flag): S_OK trusted, S_FALSE not, E_INVALIDARG for a null path, E_FAIL
  // when not answerable.
  HRESULT Judge(LPCWSTR path, DWORD level, LONG preSnapshotLevel, DWORD signerCheck, DWORD* kind,
                DWORD* flagsOut, DWORD redirectionOff);
  // The system-file test: S_OK (*kind 2) for a system file by name; S_FALSE otherwise.
  HRESULT SystemFileTest(LPCWSTR path, DWORD redirectionOff, DWORD* kind);

 private:
  ~CRuleFuncImp();

  struct Entries {
    SmartCacheCreateFunction smartCacheCreate = nullptr;
    SmartCacheCloseFunction smartCacheClose = nullptr;
    SmartIsFileInXDFunction smartIsFileInXD = nullptr;
    SmartSetOptionFunction smartSetOption = nullptr;
    SmartCacheQueryFunction smartCacheQuery = nullptr;
    SmartNetQueryEx2Function smartNetQueryEx2 = nullptr;
    SmartNetQueryCancelFunction smartNetQueryCancel = nullptr;
    SmartIsMD5FileInXDFunction smartIsMd5FileInXD = nullptr;
    SmartCacheDelFilesFunction smartCacheDelFiles = nullptr;
    MisKillCreateFunction misKillCreate = nullptr;
    MisKillCloseFunction misKillClose = nullptr;
    MisKillJudgeWhiteExFunction misKillJudgeWhiteEx = nullptr;
    GetFileTrustStateFunction getFileTrustState = nullptr;
    MisKillGetIsSystemFileNameFunction misKillGetIsSystemFileName = nullptr;
    MisKillCheckDangerFileSignWhitListFunction misKillCheckSignWhiteList = nullptr;
    SigMatchFunction sigMatch = nullptr;
    CheckStreamTrustFunction checkStreamTrust = nullptr;
  };
  using SfcIsFileProtectedFunction = BOOL (*)(HANDLE rpc, LPCWSTR path);  // "Sfc.dll"

  // Results of one (path, redirection flag) key; kNotComputed until asked.
  static constexpr DWORD kNotComputed = 0xFFFFFFFFu;
  struct CachedResults {
    DWORD signWhiteList = kNotComputed;
    DWORD signWhiteListOut = 0;
    DWORD trustState = kNotComputed;
    DWORD signer = kNotComputed;
    DWORD signerFlags = 0;
    DWORD whiteJudgement = kNotComputed;
    DWORD whiteJudgementOut = 0;
  };
  struct ResultKey {
    std::u16string path;
    DWORD redirectionOff;
  };
  struct ResultKeyLess {
    bool operator()(const ResultKey& a, const ResultKey& b) const {
      const int order = winsim::CompareNoCase(a.path, b.path);
      return order != 0 ? order < 0 : a.redirectionOff < b.redirectionOff;
    }
  };
  struct Verdict {
    DWORD result;
    DWORD trusted;
  };

  bool BindCloudEntries();
  void BindSfc();
  bool OpenSmartCache(LPCWSTR cachePath);
  // The cached look-ups (see the .cpp for their keys and answers).
  DWORD CachedSignWhiteList(LPCWSTR path, DWORD redirectionOff, DWORD* out);
  DWORD CachedTrustState(LPCWSTR path, DWORD redirectionOff);
  DWORD CachedSigner(LPCWSTR path, DWORD level, DWORD signerCheck, DWORD* flagsOut, DWORD redirectionOff);
  DWORD CachedWhiteJudgement(LPCWSTR path, DWORD redirectionOff, DWORD* out);
  bool VerdictFor(LPCWSTR path, Verdict* verdict);
  void RecordVerdict(LPCWSTR path, Verdict verdict);
  HRESULT VerdictStep(LPCWSTR path, DWORD level, LONG preSnapshotLevel);
  HRESULT TrustOfStream(IUnknown* stream, bool highLevel);
  HRESULT TrustOfLargeFile(IZorEnumItem* enumItem, bool highLevel, DWORD* trusted);
  DWORD IsSystemFileByName(LPCWSTR path);
  CGroupManager& Groups() const;

  std::atomic<ULONG> references_{0};
  HMODULE cloud_ = nullptr;
  MisKillHandle misKill_ = 0;
  HMODULE sfc_ = nullptr;
  SmartCacheHandle cache_ = 0;
  std::atomic<bool> bound_{false};
  CRITICAL_SECTION bindLock_;
  Entries entries_;
  SfcIsFileProtectedFunction sfcIsFileProtected_ = nullptr;
  std::atomic<ILargeFileHashService*> hashService_{nullptr};
  std::atomic<ItemDigestFunction> itemDigest_{nullptr};
  bool compatibility_ = false;
  std::map<ResultKey, CachedResults, ResultKeyLess> results_;
  std::map<std::u16string, Verdict, winsim::LessNoCase> verdicts_;
  CRITICAL_SECTION cacheLock_;
  std::atomic<bool> smartCacheEnabled_{true};
  CGroupManager* groups_;
};

}  // namespace pellan3
