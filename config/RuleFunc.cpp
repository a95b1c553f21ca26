// The rule-function object: binding, caches, the composite judgement and the file-trust checks.
#include "config/RuleFunc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "config/SignerThumbprint.h"
#include "core/FileFacts.h"
#include "core/FsRedirection.h"
#include "core/FsapiBinding.h"
#include "core/HexText.h"
#include "core/ItemQueries.h"
#include "core/OsVersion.h"
#include "core/SystemFolders.h"
#include "core/SystemPaths.h"
#include "core/TrustedLoad.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/shlwapi.h"
#include "winsim/stream.h"
#include "winsim/sfc.h"
#include "winsim/sysdir.h"
#include "winsim/wintrust.h"

namespace pellan3 {
namespace {

constexpr std::size_t kPathUnits = 260;
constexpr std::size_t kNameFieldUnits = 30;

// ---- System modules -----------------------------------------------------------------------------

// Loads a system DLL from the system folder by its full path, so that a file of the same name
// placed in the program's folder or the current folder is never picked up instead.
HMODULE LoadSystemFolderModule(const char16_t* fileName) {
  // The folder ends in a backslash only when it is a drive root, so the separator is added when
  // missing before the file name is appended. The caller owns the returned module and has to free
  // it.
  char16_t folder[kPathUnits] = {};
  const UINT units = GetSystemDirectoryW(folder, kPathUnits);
  // GetSystemDirectoryW returns 0 on failure and, when the buffer is too small, the size it needs
  // including the terminator. Only a value below 260 is therefore a length that `folder` really
  // holds.
  if (units == 0 || units >= kPathUnits) return nullptr;
  std::u16string path(folder, units);
  if (path.back() != u'\\') path.push_back(u'\\');
  path += fileName;
  return LoadLibraryExW(path.c_str(), nullptr, 0);
}

// The path of the system catalog that lists `digest` (20 bytes SHA-1, 32 bytes SHA-256); empty
// when none does or the catalog calls are missing. The calls are looked up at run time so that a
// system without them is a system without catalogs.
std::u16string FindCatalogOfDigest(const BYTE* digest, DWORD length) {
  HMODULE wintrust = LoadSystemFolderModule(u"wintrust.dll");
  if (wintrust == nullptr) return {};
  // The first argument is used only for its type: the header's declaration supplies the pointer
  // type that the looked-up address is cast to, so each signature is written once, in the header.
  // A missing export gives null, which is tested before use.
  auto entry = [wintrust](auto* declared, const char* name) {
    return reinterpret_cast<decltype(declared)>(GetProcAddress(wintrust, name));
  };
  auto acquire = entry(&CryptCATAdminAcquireContext, "CryptCATAdminAcquireContext");
  auto acquire2 = entry(&CryptCATAdminAcquireContext2, "CryptCATAdminAcquireContext2");
  auto enumerate = entry(&CryptCATAdminEnumCatalogFromHash, "CryptCATAdminEnumCatalogFromHash");
  auto infoOf = entry(&CryptCATCatalogInfoFromContext, "CryptCATCatalogInfoFromContext");
  auto releaseCatalog = entry(&CryptCATAdminReleaseCatalogContext, "CryptCATAdminReleaseCatalogContext");
  auto releaseAdmin = entry(&CryptCATAdminReleaseContext, "CryptCATAdminReleaseContext");
  std::u16string path;
  HCATADMIN admin = nullptr;
  // A SHA-256 digest needs a context opened for that algorithm, which only the second acquire call
  // can give. A 20-byte digest, or a system without that call, takes the first form. Exactly one
  // of the two calls is made, so there is at most one context to release.
  const bool opened = length == 32 && acquire2 != nullptr
                          ? acquire2(&admin, nullptr, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != FALSE
                          : acquire != nullptr && acquire(&admin, nullptr, 0) != FALSE;
  if (opened && admin != nullptr && enumerate != nullptr && infoOf != nullptr) {
    // With no previous catalog passed in, the enumeration gives the first catalog that lists the
    // digest, and that one is enough. The path is copied out before the catalog context is
    // released, and the catalog goes before the admin context it came from.
    if (HCATINFO catalog = enumerate(admin, digest, length, 0, nullptr)) {
      CATALOG_INFO info{};
      info.cbStruct = sizeof info;
      if (infoOf(catalog, &info, 0)) {
        info.wszCatalogFile[MAX_PATH - 1] = 0;
        path = reinterpret_cast<const char16_t*>(info.wszCatalogFile);
      }
      if (releaseCatalog != nullptr) releaseCatalog(admin, catalog, 0);
    }
  }
  if (opened && admin != nullptr && releaseAdmin != nullptr) releaseAdmin(admin, 0);
  // All the function pointers above lead into this module, so it is freed only after the last call
  // through them.
  FreeLibrary(wintrust);
  return path;
}

// ---- Small helpers ------------------------------------------------------------------------------

// Copies at most units - 1 characters of `text` and terminates.
void CopyBounded(char16_t* out, std::size_t units, const char16_t* text) {
  // With units = 30 at most 29 characters are copied and the thirtieth is the terminator. A null
  // text gives an empty string, and a zero-sized buffer is not touched at all.
  if (units == 0) return;
  std::size_t n = 0;
  if (text != nullptr) {
    while (n + 1 < units && text[n] != 0) {
      out[n] = text[n];
      ++n;
    }
  }
  out[n] = 0;
}

// Both low attribute bits (read-only and hidden) mark a file the judgements treat as system.
bool HasSystemAttributeBits(DWORD attributes) {
  // 0xFFFFFFFF is the "attributes unknown" value and has both low bits set, so it has to be
  // excluded before the mask. For example 0x23 passes (0x23 & 3 is 3), while 0x21, read-only being
  // set without hidden, does not.
  return attributes != 0xFFFFFFFFu && (attributes & 3u) == 3u;
}

// MD5 of a stream read from its current position to its end in 64 KiB blocks.
bool HashStreamMd5(IUnknown* content, BYTE* digest) {
  // `digest` must have room for the 16 bytes of an MD5. The stream is not rewound first, so a
  // caller that has already read part of it gets the hash of the rest.
  ComPtr<IStream> stream;
  if (content == nullptr || FAILED(content->QueryInterface(IID_IStream, stream.ReceiveVoid()))) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return false;
  std::vector<BYTE> block(64 * 1024);
  for (;;) {
    ULONG read = 0;
    const HRESULT hr = stream->Read(block.data(), static_cast<ULONG>(block.size()), &read);
    if (FAILED(hr)) return false;
    // The count comes from the stream's implementation. One larger than the block would make the
    // digest read past the end of the buffer, so it counts as a failed read.
    if (read > block.size()) return false;
    if (read != 0 && EVP_DigestUpdate(context.get(), block.data(), read) != 1) return false;
    // S_FALSE may come with the last bytes, so the block is hashed before this test. A short read
    // with S_OK is not the end; the loop goes on until a read brings nothing.
    if (hr == S_FALSE || read == 0) break;
  }
  unsigned int length = 0;
  return EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == 16;
}

// "CheckStreamTrust" succeeds with a positive answer; 0 and failure codes (negative) do not.
bool StreamTrustSucceeded(DWORD answer) { return static_cast<LONG>(answer) > 0; }

std::u16string UpperHex(const BYTE* bytes, std::size_t count) {
  // Two digits a byte and one unit for the terminator: a 20-byte digest takes 41 units. The vector
  // starts zeroed, so the last unit ends the text.
  std::vector<char16_t> text(2 * count + 1);
  BytesToHexW(text.data(), bytes, count);
  return winsim::ToUpper(text.data());
}

// A fresh mis-kill information block for the white-list judgement.
std::unique_ptr<MisKillInfoBlock> NewMisKillInfoBlock() {
  auto info = std::make_unique<MisKillInfoBlock>();
  ResetMisKillInfoBlock(*info);
  return info;
}

// Whether the file's signature is valid: the status was read, no status nibble reports a
// problem, and the signer's texts were read (an unsigned file has none).
bool SignatureIsValid(bool read, const FileSignerRecord& record) {
  return read && record.problem == 0 && (record.publisher[0] != 0 || record.text0[0] != 0);
}

bool IsMakerSignerName(const char16_t* name) {
  // An empty name is turned away before the comparison, so a file without a publisher cannot
  // match. The whole name has to be equal apart from letter case; a partial match does not count.
  if (name == nullptr || name[0] == 0) return false;
  return std::any_of(std::begin(kMakerSignerNames), std::end(kMakerSignerNames),
                     [name](const char16_t* maker) { return winsim::EqualsNoCase(name, maker); });
}

// ---- Signer facts of CheckSigner, cached for the process ----------------------------------------

struct SignerFacts {
  std::u16string name;
  std::u16string thumbprint;
};

// Keeps signer facts in a map guarded by one lock. The lock is held for the look-up and for the
// insertion but not while the file is read, so a slow file does not block look-ups of others.
// Entries are not removed, so a changed file gets a second entry beside its old one.
class SignerFactsCache {
 public:
  SignerFactsCache() { InitializeCriticalSection(&lock_); }
  SignerFactsCache(const SignerFactsCache&) = delete;
  SignerFactsCache& operator=(const SignerFactsCache&) = delete;

  // The facts of `path`, read once per key: the path, the file's size and its last-write time,
  // so a file that changes is read again.
  SignerFacts For(LPCWSTR path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // The size and both halves of the write time are appended to the path as decimal digits. When
    // the attributes cannot be read the key is the path alone. `path` must not be null;
    // CheckSigner tests that first.
    std::u16string key = path;
    if (GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
      const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      for (char c : std::to_string(size)) key.push_back(static_cast<char16_t>(c));
      for (DWORD part : {data.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwHighDateTime})
        for (char c : std::to_string(part)) key.push_back(static_cast<char16_t>(c));
    }
    // Lower case makes differently typed forms of one path share an entry.
    key = winsim::ToLower(key);
    EnterCriticalSection(&lock_);
    auto found = facts_.find(key);
    if (found != facts_.end()) {
      SignerFacts copy = found->second;
      LeaveCriticalSection(&lock_);
      return copy;
    }
    LeaveCriticalSection(&lock_);
    // Two threads that miss on the same key may both reach this point and read the file. That
    // costs time only, because emplace keeps the entry that came first and each caller returns
    // what it read itself.
    SignerFacts facts;
    char16_t name[kSignerNameChars] = {};
    // A failed read leaves the name empty, and the empty name is cached like any other. The file
    // is asked again only when its size or write time gives a new key.
    if (GetFileSignerName(path, name, nullptr, kFileFactsOpenFlags, 0, nullptr)) {
      name[kSignerNameChars - 1] = 0;
      facts.name = name;
    }
    SignerThumbprintOfFile(path, facts.thumbprint);
    EnterCriticalSection(&lock_);
    facts_.emplace(key, facts);
    LeaveCriticalSection(&lock_);
    return facts;
  }

 private:
  CRITICAL_SECTION lock_;
  std::map<std::u16string, SignerFacts> facts_;
};

SignerFactsCache& SignerCache() {
  static SignerFactsCache* cache = new SignerFactsCache();  // lives as long as the process
  return *cache;
}

}  // namespace

// ---- Construction, reference counting ------------------------------------------------------------

CRuleFuncImp::CRuleFuncImp(CGroupManager* groups) : groups_(groups) {
  InitializeCriticalSection(&bindLock_);
  InitializeCriticalSection(&cacheLock_);
  // The flag is read once, here. While it is set IsSystemDllOrDriver answers E_FAIL for every
  // path.
  compatibility_ = COSVersionCheck::Instance().CorrectionFlag() == 1;
}

CRuleFuncImp::~CRuleFuncImp() {
  // Unload enters bindLock_, so it has to run before the locks are deleted.
  Unload();
  DeleteCriticalSection(&cacheLock_);
  DeleteCriticalSection(&bindLock_);
}

CGroupManager& CRuleFuncImp::Groups() const {
  // An object built without a group manager uses the process-wide one, looked up at each call.
  return groups_ != nullptr ? *groups_ : CGroupManager::Instance();
}

HRESULT CRuleFuncImp::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IRuleFunc) return E_NOINTERFACE;
  *object = static_cast<IRuleFunc*>(this);
  AddRef();
  return S_OK;
}

ULONG CRuleFuncImp::AddRef() { return ++references_; }

ULONG CRuleFuncImp::Release() {
  // The new count is kept in a local because the member no longer exists once the object has
  // deleted itself.
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT CRuleFuncImp::SetProperty(DWORD, VARIANT*) { return E_NOTIMPL; }
HRESULT CRuleFuncImp::GetProperty(DWORD, VARIANT*) { return E_NOTIMPL; }

// ---- Binding -------------------------------------------------------------------------------------

bool CRuleFuncImp::BindCloudEntries() {
  auto bind = [this](auto& slot, const char* name) {
    // Each slot's own type drives the cast, so a table entry and its signature cannot disagree
    // here. A missing export leaves null in the slot.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(GetProcAddress(cloud_, name));
  };
  Entries& e = entries_;
  bind(e.smartCacheCreate, kSmartCacheCreateExport);
  bind(e.smartCacheClose, kSmartCacheCloseExport);
  bind(e.smartIsFileInXD, kSmartIsFileInXDExport);
  bind(e.smartSetOption, kSmartSetOptionExport);
  bind(e.smartCacheQuery, kSmartCacheQueryExport);
  bind(e.smartNetQueryEx2, kSmartNetQueryEx2Export);
  bind(e.smartNetQueryCancel, kSmartNetQueryCancelExport);
  bind(e.smartIsMd5FileInXD, kSmartIsMD5FileInXDExport);
  bind(e.smartCacheDelFiles, kSmartCacheDelFilesExport);
  bind(e.misKillCreate, kMisKillCreateExport);
  bind(e.misKillClose, kMisKillCloseExport);
  bind(e.misKillJudgeWhiteEx, kMisKillJudgeWhiteExExport);
  bind(e.getFileTrustState, kGetFileTrustStateExport);
  bind(e.misKillGetIsSystemFileName, kMisKillGetIsSystemFileNameExport);
  bind(e.misKillCheckSignWhiteList, kMisKillCheckDangerFileSignWhitListExport);
  bind(e.sigMatch, kSigMatchExport);
  bind(e.checkStreamTrust, kCheckStreamTrustExport);
  // Only the entries named here are required. The set-option, cache-query, net-query, net-cancel,
  // delete-files and stream-trust exports may be missing without failing the bind, so code that
  // uses one of them has to test its slot for null.
  return e.smartCacheCreate != nullptr && e.smartCacheClose != nullptr && e.smartIsFileInXD != nullptr &&
         e.smartIsMd5FileInXD != nullptr && e.misKillJudgeWhiteEx != nullptr && e.misKillCreate != nullptr &&
         e.misKillClose != nullptr && e.misKillCheckSignWhiteList != nullptr && e.getFileTrustState != nullptr &&
         e.misKillGetIsSystemFileName != nullptr && e.sigMatch != nullptr;
}

void CRuleFuncImp::BindSfc() {
  // Sfc.dll is optional: its absence does not fail LoadLibraries. IsSfcProtected then answers 0
  // and IsInSystemFolder answers S_FALSE.
  sfc_ = LoadSystemFolderModule(u"Sfc.dll");
  if (sfc_ != nullptr)
    sfcIsFileProtected_ = reinterpret_cast<SfcIsFileProtectedFunction>(GetProcAddress(sfc_, "SfcIsFileProtected"));
}

bool CRuleFuncImp::OpenSmartCache(LPCWSTR cachePath) {
  auto block = std::make_unique<SmartCacheCreateBlock>();
  // The block is passed to the library as raw memory with its size in front, so every byte that is
  // not filled in below has to be zero.
  std::memset(block.get(), 0, sizeof *block);
  block->size = kSmartCacheCreateBlockSize;
  CopyBounded(reinterpret_cast<char16_t*>(block->product), kNameFieldUnits, kRuleFuncProductName);
  CopyBounded(reinterpret_cast<char16_t*>(block->component), kNameFieldUnits, kRuleFuncComponentName);
  CopyBounded(reinterpret_cast<char16_t*>(block->cachePath), kPathUnits, cachePath);
  DWORD inOut = kSmartCacheCreateRuleFuncMode;
  cache_ = entries_.smartCacheCreate(block.get(), &inOut);
  return cache_ != 0;
}

DWORD CRuleFuncImp::LoadLibraries(LPCWSTR cloudLibraryPath, LPCWSTR cachePath) {
  // The first test spares callers the lock once everything is bound. The second, under the lock,
  // catches a thread that waited while another one did the binding, which would otherwise load the
  // library twice.
  if (bound_.load()) return 1;
  if (cloudLibraryPath == nullptr || cachePath == nullptr) return 0;
  EnterCriticalSection(&bindLock_);
  if (bound_.load()) {
    LeaveCriticalSection(&bindLock_);
    return 1;
  }
  // The order matters: misKillCreate and smartCacheCreate are reached through entries_, so the
  // exports must be bound before either handle is made. Each step runs only if the one before it
  // succeeded.
  bool ok = (cloud_ = LoadModuleTrusted(cloudLibraryPath)) != nullptr && BindCloudEntries();
  if (ok) ok = (misKill_ = entries_.misKillCreate(0)) != 0;
  if (ok) {
    BindSfc();
    ok = OpenSmartCache(cachePath);
  }
  // Set last, so that a thread which sees bound_ without taking the lock finds the entries and
  // both handles already in place.
  if (ok) bound_.store(true);
  LeaveCriticalSection(&bindLock_);
  // A failure may leave the module or the mis-kill handle behind. Unload copes with any such
  // partial state, since it tests each handle before closing it, and it leaves the object ready
  // for another attempt.
  if (!ok) Unload();
  return ok ? 1 : 0;
}

DWORD CRuleFuncImp::Unload() {
  // Cleared before the lock is taken, so that calls which test bound_ are refused from now on.
  bound_.store(false);
  EnterCriticalSection(&bindLock_);
  // Both handles are closed through functions that live in the cloud module, so this has to come
  // before its FreeLibrary. The handles and the table are then zeroed, which makes a second Unload
  // harmless. Stored results and verdicts stay until ClearCaches.
  if (cache_ != 0 && entries_.smartCacheClose != nullptr) entries_.smartCacheClose(cache_);
  cache_ = 0;
  if (misKill_ != 0 && entries_.misKillClose != nullptr) entries_.misKillClose(misKill_);
  misKill_ = 0;
  if (cloud_ != nullptr) FreeLibrary(cloud_);
  cloud_ = nullptr;
  if (sfc_ != nullptr) FreeLibrary(sfc_);
  sfc_ = nullptr;
  entries_ = Entries{};
  sfcIsFileProtected_ = nullptr;
  LeaveCriticalSection(&bindLock_);
  return 1;
}

void CRuleFuncImp::ClearCaches() {
  EnterCriticalSection(&cacheLock_);
  results_.clear();
  verdicts_.clear();
  LeaveCriticalSection(&cacheLock_);
  // The cache lock is given back first: the two locks are never held together.
  EnterCriticalSection(&bindLock_);
  // Holding bindLock_ keeps Unload from closing the cache handle during the call. Without a handle
  // or the optional set-option entry only the two maps are emptied.
  if (cache_ != 0 && entries_.smartSetOption != nullptr)
    entries_.smartSetOption(cache_, kSmartOptionResetFileCache, nullptr);
  LeaveCriticalSection(&bindLock_);
}

DWORD CRuleFuncImp::IsSfcProtected(LPCWSTR path) {
  const SfcIsFileProtectedFunction protectedFile = sfcIsFileProtected_;
  return protectedFile != nullptr ? static_cast<DWORD>(protectedFile(nullptr, path)) : 0;
}

DWORD CRuleFuncImp::IsNotInGroupList(LPCWSTR path, DWORD flag) {
  // The answer is turned round: a non-zero reply from the group entry gives 0, and a zero reply
  // gives 1.
  return Groups().ForwardEntry59(reinterpret_cast<ULONG_PTR>(path), flag) != 0 ? 0 : 1;
}

// ---- Cached look-ups -----------------------------------------------------------------------------
// Each takes the cache lock, answers a stored result (with its out value), or else asks the
// library while still holding the lock and stores the answer. A missing entry or mis-kill
// handle answers 0 and stores nothing.

bool CRuleFuncImp::VerdictFor(LPCWSTR path, Verdict* verdict) {
  EnterCriticalSection(&cacheLock_);
  auto found = verdicts_.find(std::u16string_view(path));
  const bool known = found != verdicts_.end();
  // Copied while the lock is held, as another thread may overwrite or clear the entry afterwards.
  // A null `verdict` asks only whether one is stored.
  if (known && verdict != nullptr) *verdict = found->second;
  LeaveCriticalSection(&cacheLock_);
  return known;
}

void CRuleFuncImp::RecordVerdict(LPCWSTR path, Verdict verdict) {
  EnterCriticalSection(&cacheLock_);
  // A later verdict replaces an earlier one. The key is the path alone, whereas results_ also
  // separates entries by the redirection state.
  verdicts_[path] = verdict;
  LeaveCriticalSection(&cacheLock_);
}

DWORD CRuleFuncImp::CachedSignWhiteList(LPCWSTR path, DWORD redirectionOff, DWORD* out) {
  *out = 0;
  // A recorded verdict takes precedence over the library. Its result is an HRESULT: S_OK (0) gives
  // *out = 1 and S_FALSE (1) gives *out = 0, and in both cases the return value is 1 because the
  // question was answered.
  Verdict verdict{};
  if (VerdictFor(path, &verdict)) {
    *out = verdict.result == 0 ? 1 : 0;
    return 1;
  }
  const auto check = entries_.misKillCheckSignWhiteList;
  if (misKill_ == 0 || check == nullptr) return 0;
  EnterCriticalSection(&cacheLock_);
  // Looking up the key creates the entry if needed. One entry holds the sign, trust, signer and
  // white answers side by side, each computed on its own when its field still reads kNotComputed.
  // Redirection is part of the key because the same path text can name two different files in a
  // 32-bit process.
  CachedResults& entry = results_[ResultKey{path, redirectionOff}];
  if (entry.signWhiteList == kNotComputed) {
    DWORD value = 0;
    entry.signWhiteList = check(misKill_, &value, path);
    entry.signWhiteListOut = value;
  }
  const DWORD answer = entry.signWhiteList;
  *out = entry.signWhiteListOut;
  LeaveCriticalSection(&cacheLock_);
  return answer;
}

DWORD CRuleFuncImp::CachedTrustState(LPCWSTR path, DWORD redirectionOff) {
  Verdict verdict{};
  // As with the sign white list, a recorded verdict decides: result 0 (S_OK) counts as trusted and
  // anything else as not, without asking the library.
  if (VerdictFor(path, &verdict)) return verdict.result == 0 ? 1 : 0;
  const auto trustState = entries_.getFileTrustState;
  if (trustState == nullptr) return 0;
  EnterCriticalSection(&cacheLock_);
  CachedResults& entry = results_[ResultKey{path, redirectionOff}];
  if (entry.trustState == kNotComputed) entry.trustState = trustState(path);
  const DWORD answer = entry.trustState;
  LeaveCriticalSection(&cacheLock_);
  return answer;
}

DWORD CRuleFuncImp::CachedSigner(LPCWSTR path, DWORD level, DWORD signerCheck, DWORD* flagsOut,
                                 DWORD redirectionOff) {
  if (path == nullptr) return 0;
  EnterCriticalSection(&cacheLock_);
  CachedResults& entry = results_[ResultKey{path, redirectionOff}];
  if (entry.signer == kNotComputed) {
    const DWORD lowLevel = level & 0xFF;
    // Zero is stored before the check, so "not looked at" is remembered as well. Neither `level`
    // nor `signerCheck` is in the key: the first call for a path settles its answer until the
    // results are cleared.
    entry.signer = 0;
    entry.signerFlags = 0;
    // Only the low byte of the level counts, and 10 to 29 skips the signature. A level of 0x132
    // has the low byte 0x32, which is 50, and is checked; a level of 20 is not.
    if (signerCheck != 0 && (lowLevel < 10 || lowLevel > 29)) {
      FileSignerRecord record{};
      const bool read = GetFileSignerDetails(path, &record);
      // The maker's name is tested first, so a file that meets both conditions carries only the
      // maker flag.
      if (read && IsMakerSignerName(record.publisher)) {
        entry.signer = 1;
        entry.signerFlags = kSignerFlagMakerName;
      } else if (SignatureIsValid(read, record)) {
        entry.signer = 1;
        entry.signerFlags = kSignerFlagValidSignature;
      }
    }
  }
  const DWORD answer = entry.signer;
  // The flags are added to what the caller already holds, so the caller has to start from zero.
  // Cached answers deliver their flags as well.
  if (flagsOut != nullptr) *flagsOut |= entry.signerFlags;
  LeaveCriticalSection(&cacheLock_);
  return answer;
}

DWORD CRuleFuncImp::CachedWhiteJudgement(LPCWSTR path, DWORD redirectionOff, DWORD* out) {
  *out = 0;
  const auto judge = entries_.misKillJudgeWhiteEx;
  if (misKill_ == 0 || judge == nullptr) return 0;
  EnterCriticalSection(&cacheLock_);
  CachedResults& entry = results_[ResultKey{path, redirectionOff}];
  if (entry.whiteJudgement == kNotComputed) {
    // The block is made anew for each question and dropped after it; only the return value and
    // `value` are kept in the entry.
    const auto info = NewMisKillInfoBlock();
    DWORD value = 0;
    entry.whiteJudgement = judge(misKill_, path, &value, info.get());
    entry.whiteJudgementOut = value;
  }
  const DWORD answer = entry.whiteJudgement;
  *out = entry.whiteJudgementOut;
  LeaveCriticalSection(&cacheLock_);
  return answer;
}

// ---- Judgements ----------------------------------------------------------------------------------

HRESULT CRuleFuncImp::IsSystemOrWhiteFile(LPCWSTR path, DWORD a, DWORD b) {
  if (!bound_.load()) return E_FAIL;
  if (entries_.misKillGetIsSystemFileName != nullptr && misKill_ != 0) {
    DWORD verdict = 0;
    // The return value tells whether the library could answer, and `verdict` holds the answer
    // itself. A failed call therefore becomes E_FAIL and not "no".
    if (entries_.misKillGetIsSystemFileName(misKill_, &verdict, path, a, b) == 0) return E_FAIL;
    return verdict != 0 ? S_OK : S_FALSE;
  }
  if (b == 0 && a != 0 && entries_.misKillJudgeWhiteEx != nullptr && misKill_ != 0) {
    const auto info = NewMisKillInfoBlock();
    DWORD value = 0;
    return entries_.misKillJudgeWhiteEx(misKill_, path, &value, info.get()) != 0 ? S_OK : S_FALSE;
  }
  return E_FAIL;
}

DWORD CRuleFuncImp::IsSystemFileByName(LPCWSTR path) {
  DWORD verdict = 0;
  // Neither the entry nor the handle is tested here; IsSystemDllOrDriver does that before its
  // first call.
  return entries_.misKillGetIsSystemFileName(misKill_, &verdict, path, 1, 1) != 0 && verdict != 0 ? 1 : 0;
}

// Looks for a system file that has the same name as `path` but lies in the system or Windows
// folder. For C:\App\version.dll it asks about C:\Windows\system32\version.dll and then
// C:\Windows\version.dll. S_OK means one was found, and its path goes to `buffer`. S_FALSE means
// that `path` is a system file itself or that no such file was found, and E_FAIL that the question
// does not apply.
HRESULT CRuleFuncImp::IsSystemDllOrDriver(LPCWSTR path, LPWSTR buffer, DWORD bufferBytes, DWORD anyExtension) {
  if (!bound_.load() || compatibility_ || path == nullptr || path[0] == 0 || misKill_ == 0 ||
      entries_.misKillGetIsSystemFileName == nullptr)
    return E_FAIL;
  if (IsSystemOrWhiteFile(path, 1, 1) == S_OK) return S_FALSE;
  const char16_t* name = PathFindFileNameW(path);
  const char16_t* extension = PathFindExtensionW(path);
  if (anyExtension == 0 && !winsim::EqualsNoCase(extension, u".dll") && !winsim::EqualsNoCase(extension, u".drv"))
    return E_FAIL;
  char16_t windows[kPathUnits] = {};
  const UINT units = GetWindowsDirectoryW(windows, kPathUnits);
  if (units == 0 || units >= kPathUnits) return E_FAIL;
  std::u16string folder(windows, units);
  if (folder.back() != u'\\') folder.push_back(u'\\');
  std::u16string systemFolder = u"system32";
  if (IsWow64ProcessCached()) {
    // In a 32-bit process on 64-bit Windows, SysNative is the alias of the real system32 folder,
    // so such a path already names the file in its system place.
    if (winsim::EqualsNoCase(folder + u"SysNative\\" + name, path)) return S_FALSE;
    systemFolder = u"syswow64";
  }
  for (const std::u16string& candidate : {folder + systemFolder + u"\\" + name, folder + name}) {
    // A candidate equal to `path` is skipped, because a file is no counterpart of itself.
    if (winsim::EqualsNoCase(candidate, path) || IsSystemFileByName(candidate.c_str()) == 0) continue;
    // The capacity is given in bytes: 520 bytes make 260 units, or 259 characters and the
    // terminator. A longer path is cut off, and S_OK is still returned.
    if (buffer != nullptr && bufferBytes >= sizeof(char16_t))
      CopyBounded(buffer, bufferBytes / sizeof(char16_t), candidate.c_str());
    return S_OK;
  }
  return S_FALSE;
}

HRESULT CRuleFuncImp::SystemFileTest(LPCWSTR path, DWORD redirectionOff, DWORD* kind) {
  const auto isSystem = entries_.misKillGetIsSystemFileName;
  if (isSystem == nullptr || misKill_ == 0 || path == nullptr) return S_FALSE;
  std::u16string asked = path;
  // The path is translated only for a 32-bit process with redirection in force. In the other cases
  // the library is asked with the caller's text unchanged.
  if (IsWow64ProcessCached() && redirectionOff == 0 && IsPathInSystemDir(path)) SysnativeToSystem32(path, asked);
  DWORD verdict = 0;
  if (isSystem(misKill_, &verdict, asked.c_str(), 1, 1) == 0 || verdict == 0) return S_FALSE;
  if (kind != nullptr) *kind = kRuleKindSystemFile;
  return S_OK;
}

HRESULT CRuleFuncImp::VerdictStep(LPCWSTR path, DWORD level, LONG preSnapshotLevel) {
  ILargeFileHashService* service = hashService_.load();
  // S_OK from this step means only that Judge may go on, not that the file is trusted. Without a
  // service, or with a verdict already recorded, there is nothing to do.
  if (service == nullptr || VerdictFor(path, nullptr)) return S_OK;
  IDSScanResultItem* item = nullptr;
  DWORD produced = 0;
  if (service->HashLargeFileToItem(path, &item, &produced) != S_OK) return E_FAIL;
  if (produced == 0) {
    // The service made no item for this file, so result 1 (S_FALSE) is recorded. Later calls find
    // it and do not ask the service again.
    RecordVerdict(path, Verdict{1, 0});
    return S_OK;
  }
  if (item == nullptr) return E_FAIL;
  ComPtr<IDSScanResultItem> held(item);
  if (IFileInfo* info = held->GetFileInfo()) {
    // The level has to be set before CheckFileTrust, which reads it back from the file information
    // to choose the stricter mode at 50 and above.
    info->SetSecLevel(static_cast<LONG>(level));
    info->SetOriginalLevel(preSnapshotLevel);
  }
  DWORD trusted = 0;
  const HRESULT answer = CheckFileTrust(held.Get(), &trusted, 0, 0);
  return answer == S_OK || answer == S_FALSE ? S_OK : E_FAIL;
}

HRESULT CRuleFuncImp::Judge(LPCWSTR path, DWORD level, LONG preSnapshotLevel, DWORD signerCheck, DWORD* kind,
                            DWORD* flagsOut, DWORD redirectionOff) {
  if (path == nullptr) return E_INVALIDARG;
  // This comes first because the cached look-ups below consult the verdict that this step may
  // record.
  if (VerdictStep(path, level, preSnapshotLevel) != S_OK) return E_FAIL;
  // The low byte is taken as a signed number, so 50 to 127 is high. A level of 200 reads as -56
  // and is not.
  const bool high = static_cast<signed char>(level & 0xFF) >= 50;
  // The pre-snapshot level is a byte read without sign: "none" (-1) reads 255.
  const bool hadLevelBeforeSnapshot = static_cast<BYTE>(preSnapshotLevel & 0xFF) < 255;
  // A file the white list or the trust state vouches for is trusted unless its signer (checked
  // when asked) says it must still be looked at, for a file that had a level before the snapshot.
  auto vouched = [&]() -> HRESULT {
    // A recorded verdict skips the signer check altogether, and then no signer flags are reported.
    if (!VerdictFor(path, nullptr) && CachedSigner(path, level, signerCheck, flagsOut, redirectionOff) == 1 &&
        hadLevelBeforeSnapshot)
      return S_FALSE;
    if (kind != nullptr) *kind = kRuleKindTrustedBySignature;
    return S_OK;
  };
  // A high level asks the sign white list and does not fall back to the trust state when the list
  // says no. Other levels ask the trust state. Whatever neither branch vouches for goes on to the
  // white judgement below.
  if (high && misKill_ != 0 && entries_.misKillCheckSignWhiteList != nullptr) {
    DWORD out = 0;
    if (CachedSignWhiteList(path, redirectionOff, &out) == 1 && out != 0) return vouched();
  } else if (CachedTrustState(path, redirectionOff) != 0) {
    return vouched();
  }
  if (misKill_ == 0 || entries_.misKillJudgeWhiteEx == nullptr) return E_FAIL;
  DWORD out = 0;
  const DWORD judged = CachedWhiteJudgement(path, redirectionOff, &out);
  // Here `kind` is written for a negative answer too, unlike in SystemFileTest, which sets it only
  // with S_OK.
  if (kind != nullptr) *kind = out;
  return judged != 0 ? S_OK : S_FALSE;
}

HRESULT CRuleFuncImp::QueryCloudB(LPCWSTR path, DWORD level, DWORD attributes, DWORD signerCheck, DWORD* kind) {
  if (!bound_.load()) return E_FAIL;
  DWORD redirectionOff = 0;
  if (IsWow64ProcessCached()) {
    if (const FsTurnOffRedirectionFunction turnOff = CFSAPIHelperExtend::Instance().TurnOffRedirection()) {
      BYTE wasOff = 0;
      // The current state can only be learned by switching: the call turns redirection off and
      // reports whether it was off before. redirectionOff becomes 1 only if the call succeeded and
      // redirection was already off, in which case it is left that way.
      const BOOL switched = turnOff(TRUE, &wasOff);
      if (wasOff == 0) turnOff(FALSE, nullptr);  // it was on: put it back at once
      redirectionOff = switched && wasOff != 0 ? 1 : 0;
    }
  }
  if (HasSystemAttributeBits(attributes)) return SystemFileTest(path, redirectionOff, kind);
  // No earlier level is known for a bare path, so 0 is passed. As 0 is below 255, the file counts
  // as having had a level, and a positive signer check can still turn a vouched file into S_FALSE.
  return Judge(path, level, 0, signerCheck, kind, nullptr, redirectionOff);
}

HRESULT CRuleFuncImp::QueryCloudA(IDSScanResultItem* item, DWORD* kind) {
  if (!bound_.load()) return E_FAIL;
  if (item == nullptr) return E_INVALIDARG;
  const bool off = WantsRedirectionOff(item);
  // The scope lasts until the method returns, so each file access made on the way runs in the
  // redirection state that the item asks for.
  const RedirectionOffScope scope(off);
  const DWORD redirectionOff = off ? 1 : 0;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return E_FAIL;
  // The attribute word is the record's signed 16-bit value (field 0x9C), sign-extended: -1 is
  // "unknown".
  const DWORD attributes = static_cast<DWORD>(info->GetResult());
  if (HasSystemAttributeBits(attributes)) return SystemFileTest(info->GetPath(), redirectionOff, kind);
  DWORD flags = 0;
  // The signer is checked only for items of type 1. Its flags are collected in a local and merged
  // into the item afterwards, which keeps the flags the item already had.
  const HRESULT answer = Judge(item->GetPath(), static_cast<DWORD>(info->GetSecLevel()), info->GetOriginalLevel(),
                               item->GetItemType() == 1 ? 1 : 0, kind, &flags, redirectionOff);
  if (flags != 0) info->SetItemFlags(info->GetItemFlags() | flags);
  return answer;
}

HRESULT CRuleFuncImp::GetFileTrustState(LPCWSTR path, DWORD attributes) {
  if (path == nullptr || !bound_.load()) return E_FAIL;
  const auto trustState = entries_.getFileTrustState;
  // Files with both attribute bits set are answered S_FALSE without asking the library. The result
  // is not cached, unlike the trust state used by Judge.
  if (HasSystemAttributeBits(attributes) || trustState == nullptr) return S_FALSE;
  return trustState(path) != 0 ? S_OK : S_FALSE;
}

HRESULT CRuleFuncImp::IsInSystemFolder(LPCWSTR name) {
  const SfcIsFileProtectedFunction protectedFile = sfcIsFileProtected_;
  if (protectedFile == nullptr || name == nullptr) return S_FALSE;
  char16_t windows[kPathUnits] = {};
  const UINT units = GetWindowsDirectoryW(windows, kPathUnits);
  if (units == 0 || units >= kPathUnits) return S_FALSE;
  std::u16string folder(windows, units);
  if (folder.back() != u'\\') folder.push_back(u'\\');
  // Only the last part of `name` is used. For D:\x\ntdll.dll the question is whether Windows
  // protects a file called ntdll.dll in one of its own folders, so S_OK says nothing about where
  // `name` itself lies.
  const std::u16string fileName = PathFindFileNameW(name);
  std::vector<std::u16string> candidates = {folder + fileName, folder + u"System32\\" + fileName,
                                            folder + u"System32\\drivers\\" + fileName};
  if (IsWow64ProcessCached()) {
    candidates.push_back(folder + u"Syswow64\\" + fileName);
    candidates.push_back(folder + u"Syswow64\\drivers\\" + fileName);
  }
  for (const std::u16string& candidate : candidates)
    if (protectedFile(nullptr, candidate.c_str())) return S_OK;
  return S_FALSE;
}

HRESULT CRuleFuncImp::CheckSigner(LPCWSTR path) {
  const SigMatchFunction match = entries_.sigMatch;
  if (path == nullptr || match == nullptr) return S_FALSE;
  // Only the facts read from the file are cached; the matcher is asked each time. The signer name
  // is tried first and the thumbprint only if it does not match, and nothing but an answer of
  // exactly 1 counts.
  const SignerFacts facts = SignerCache().For(path);
  if (!facts.name.empty() && match(facts.name.c_str(), kSigMatchSignerName) == 1) return S_OK;
  if (!facts.thumbprint.empty() && match(facts.thumbprint.c_str(), kSigMatchThumbprint) == 1) return S_OK;
  return S_FALSE;
}

// ---- File trust of package and large-file items --------------------------------------------------

HRESULT CRuleFuncImp::TrustOfStream(IUnknown* stream, bool highLevel) {
  const CheckStreamTrustFunction check = entries_.checkStreamTrust;
  BYTE md5[16] = {};
  if (check == nullptr || !HashStreamMd5(stream, md5)) return S_FALSE;
  StreamTrustRequest request{};
  request.size = kStreamTrustRequestSize;
  request.kind = kStreamTrustKindStream;
  // The request points to the local digest, so it is valid only for the duration of the call.
  request.digest = StreamTrustDigest{md5, sizeof md5, kDigestMd5};
  return StreamTrustSucceeded(check(stream, &request, highLevel ? TRUE : FALSE)) ? S_OK : S_FALSE;
}

HRESULT CRuleFuncImp::TrustOfLargeFile(IZorEnumItem* enumItem, bool highLevel, DWORD* trusted) {
  ComPtr<ILargeFileItem> large;
  if (FAILED(enumItem->QueryInterface(IID_ILargeFileItem, large.ReceiveVoid())) || !large) return E_FAIL;
  HRESULT answer = S_FALSE;
  // Catalogs list a file by its Authenticode hash (SHA-1 or SHA-256 by the catalog's algorithm).
  BYTE digest[kMaxLargeDigest] = {};
  DWORD length = sizeof digest;
  // Any length other than 20 or 32 is reset to 0, which skips the catalog search and leaves the
  // stream check to decide.
  if (large->GetDigest(kLargeDigestVariable, digest, &length) != S_OK || (length != 20 && length != 32)) length = 0;
  const DWORD algorithm = length == 32 ? kDigestSha256 : kDigestSha1;
  const CheckStreamTrustFunction check = entries_.checkStreamTrust;
  if (length != 0 && check != nullptr) {
    const std::u16string catalog = FindCatalogOfDigest(digest, length);
    if (!catalog.empty()) {
      // The member tag is the digest in upper-case hex, 40 digits for SHA-1 and 64 for SHA-256.
      // `catalog` and `tag` have to outlive the check, as the request holds only pointers into
      // them.
      const std::u16string tag = UpperHex(digest, length);
      StreamTrustRequest request{};
      request.size = kStreamTrustRequestSize;
      request.kind = kStreamTrustKindCatalog;
      request.digest = StreamTrustDigest{digest, length, algorithm};
      request.catalogPath = catalog.c_str();
      request.memberTag = tag.c_str();
      if (StreamTrustSucceeded(check(nullptr, &request, highLevel ? TRUE : FALSE))) answer = S_OK;
    }
  }
  // The stream is opened and hashed only if no catalog vouched for the file. If it cannot be
  // opened the answer stays S_FALSE.
  if (answer != S_OK) {
    ComPtr<IUnknown> stream;
    if (large->OpenStream(stream.Receive()) == S_OK && stream) answer = TrustOfStream(stream.Get(), highLevel);
  }
  if (answer == S_OK) *trusted = 1;
  // Negative answers are recorded as well, which is how VerdictStep passes its outcome on to the
  // look-ups in Judge. *trusted is only ever raised to 1, so callers have to clear it beforehand.
  RecordVerdict(large->GetPath(0), Verdict{static_cast<DWORD>(answer), *trusted});
  return answer;
}

HRESULT CRuleFuncImp::CheckFileTrust(IDSScanResultItem* item, DWORD* trusted, ULONG_PTR, ULONG_PTR) {
  if (item == nullptr || item->GetEnumItem() == nullptr) return E_INVALIDARG;
  DWORD ignored = 0;
  // A null `trusted` is pointed at a local, so the code below can write through it without
  // testing.
  if (trusted == nullptr) trusted = &ignored;
  IZorEnumItem* enumItem = item->GetEnumItem();
  const RedirectionOffScope scope(WantsRedirectionOff(item));
  IFileInfo* info = item->GetFileInfo();
  const bool highLevel = info != nullptr && info->GetSecLevel() >= 50;
  ComPtr<IPackageItem> package;
  if (SUCCEEDED(enumItem->QueryInterface(IID_IPackageItem, package.ReceiveVoid())) && package) {
    ComPtr<IUnknown> content;
    // An item that offers the package interface is judged by its content stream alone: it does not
    // reach the catalog search, and no verdict is recorded for it.
    if (package->GetContent(content.Receive()) != S_OK || !content) return S_FALSE;
    const HRESULT answer = TrustOfStream(content.Get(), highLevel);
    if (answer == S_OK) *trusted = 1;
    return answer;
  }
  return TrustOfLargeFile(enumItem, highLevel, trusted);
}

// ---- Smart-cache forwards and group entries ------------------------------------------------------

HRESULT CRuleFuncImp::IsFileInXD(LPCWSTR path, DWORD* found) {
  EnterCriticalSection(&bindLock_);
  const bool ready = bound_.load() && smartCacheEnabled_.load() && cache_ != 0 && entries_.smartIsFileInXD != nullptr;
  // S_OK says that the cache was asked; the answer itself is in *found. The call is made under
  // bindLock_ so that Unload cannot close the handle meanwhile.
  if (ready) entries_.smartIsFileInXD(cache_, path, found);
  LeaveCriticalSection(&bindLock_);
  return ready ? S_OK : E_FAIL;
}

HRESULT CRuleFuncImp::IsMd5InXD(const BYTE* digest, DWORD* found, void* context) {
  EnterCriticalSection(&bindLock_);
  const bool ready =
      bound_.load() && smartCacheEnabled_.load() && cache_ != 0 && entries_.smartIsMd5FileInXD != nullptr;
  if (ready) entries_.smartIsMd5FileInXD(cache_, digest, found, context);
  LeaveCriticalSection(&bindLock_);
  return ready ? S_OK : E_FAIL;
}

HRESULT CRuleFuncImp::DeleteCachedFiles(SmartCacheFileCallback callback, void* context) {
  EnterCriticalSection(&bindLock_);
  const bool ready =
      bound_.load() && smartCacheEnabled_.load() && cache_ != 0 && entries_.smartCacheDelFiles != nullptr;
  // A callback invoked during this call runs with bindLock_ held. It must not wait for another
  // thread that needs the same lock, for instance one in Unload. Here an unavailable cache is
  // S_FALSE, not E_FAIL as in the two queries above.
  if (ready) entries_.smartCacheDelFiles(cache_, callback, context);
  LeaveCriticalSection(&bindLock_);
  return ready ? S_OK : S_FALSE;
}

ULONG_PTR CRuleFuncImp::CallGroupEntry79(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) {
  return Groups().ForwardEntry79(a, b, c);
}

HRESULT CRuleFuncImp::GetItemDigest(IDSScanResultItem* item, BYTE* digest, LPWSTR text, DWORD capacity) {
  const ItemDigestFunction function = itemDigest_.load();
  // The digest function is handed in from outside and may not be set. A missing function and one
  // that answers no both give S_FALSE, so the caller cannot tell them apart.
  return function != nullptr && function(item, digest, text, capacity) ? S_OK : S_FALSE;
}

HRESULT CRuleFuncImp::CallGroupEntry59(ULONG_PTR a, ULONG_PTR b) {
  return Groups().ForwardEntry59(a, b) != 0 ? S_OK : S_FALSE;
}

}  // namespace pellan3
