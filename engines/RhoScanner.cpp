/*
 * Scans files and streams with a scanner library bound at run time, turns the result block into a
 * verdict and repairs infected files in place. Load has to come first, since the scans answer a
 * negative verdict until it has produced a scanner handle. ScanFile and the file branch of
 * ScanItem meet in ScanExistingFile, while Repair alternates between ScanFile and the repairing
 * form of the same library entry. ScanItem adds a verdict cache, shared under the lock, so that
 * content with a remembered MD5 skips the scanner until ClearCache runs.
 */
#include "engines/RhoScanner.h"

#include <algorithm>
#include <cstring>

#include "core/Fsapi.h"
#include "core/ItemQueries.h"
#include "core/TrustedLoad.h"
#include "engines/NagScanEngine.h"
#include "pellan3/ComPtr.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ItemInterfaces.h"
#include "winsim/codepage.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"

namespace pellan3 {
namespace {

// Folders handed to Load are used below MAX_PATH with a file name appended.
constexpr std::size_t kMaxFolderChars = 259;

// `folder` + `fileName`, with a separator put in when the folder lacks one (an option value
// written without its trailing backslash still names the folder). Empty when the folder is null
// or too long.
std::u16string FileInFolder(LPCWSTR folder, std::u16string_view fileName) {
  if (folder == nullptr) return {};
  std::u16string path(folder);
  if (path.size() > kMaxFolderChars) return {};
  // The emptiness test has to come first, because back() on an empty string is undefined. "C:\Eng"
  // gains a backslash, while "C:\Eng\" and "C:/Eng/" are used as they are.
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
  path += fileName;
  return path;
}

template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
  FARPROC entry = GetProcAddress(module, name);
  Fn typed = nullptr;
  static_assert(sizeof typed == sizeof entry);
  // Copying the bytes turns the generic pointer into the typed one without a function pointer
  // cast; the assertion above keeps the copy from running past either of them. A missing export
  // stays null, which callers test.
  std::memcpy(&typed, &entry, sizeof typed);
  return typed;
}

int VerdictOfBlock(const RhoScanResult& block) {
  // The kind counts only in a block whose state says detected. A detected block of a kind other
  // than these two also ends as clean, so callers that need the difference must read the block
  // itself.
  if (block.state != kRhoStateDetected) return kRhoVerdictClean;
  if (block.kind == kRhoKindFileInfector) return kRhoVerdictInfector;
  if (block.kind == kRhoKindTrojan) return kRhoVerdictTrojan;
  return kRhoVerdictClean;
}

// The block's 8-bit name (terminated within its field or not) in UTF-16, read in the ANSI code
// page as the scanner writes it.
std::u16string NameOfBlock(const RhoScanResult& block) {
  const std::size_t length = strnlen(block.threatName, sizeof block.threatName);
  if (length == 0) return {};
  char16_t wide[kRhoThreatNameBytes];
  // The length is passed explicitly, so the field needs no terminator and none is written to the
  // output. The string is therefore built from the returned count.
  const int written = MultiByteToWideChar(CP_ACP, 0, block.threatName, static_cast<int>(length), wide,
                                          static_cast<int>(std::size(wide)));
  return written > 0 ? std::u16string(wide, static_cast<std::size_t>(written)) : std::u16string();
}

void SetItemInt(IDSScanResultItem* item, DWORD id, DWORD value) {
  VARIANT variant;
  VariantInit(&variant);
  variant.vt = VT_I4;
  variant.lVal = static_cast<LONG>(value);
  item->SetProperty(id, &variant);
}

// The content stream of a package entry, empty for any other item.
ComPtr<IStream> PackageContentStream(IDSScanResultItem* item) {
  ComPtr<IStream> stream;
  ComPtr<IPackageItem> package;
  if (!QueryEnumItemInterface(item, IID_IPackageItem, package)) return stream;
  ComPtr<IUnknown> content;
  if (FAILED(package->GetContent(content.Receive())) || !content) return stream;
  // A failed query resets the pointer, so callers can tell from the stream alone whether there is
  // package content to scan.
  if (FAILED(content->QueryInterface(IID_IStream, stream.ReceiveVoid()))) stream.Reset();
  return stream;
}

bool IsZero(const BYTE (&digest)[16]) {
  return std::all_of(std::begin(digest), std::end(digest), [](BYTE b) { return b == 0; });
}

}  // namespace

CRhoScanner::CRhoScanner() = default;

CRhoScanner::~CRhoScanner() {
  // The order matters: Close calls through closeScanner_, which Unbind sets to null before it
  // frees the library holding that code.
  Close();
  Unbind();
  ClearCache();
}

DWORD CRhoScanner::Load(LPCWSTR engineFolder, LPCWSTR supportFolder) {
  _BaseModule::CAutoLocker guard(&lock_);
  // A failed attempt is remembered as well: after one failure, later calls answer 0 even when they
  // bring other folders.
  if (loadAttempted_ != 0) return loadResult_;
  loadAttempted_ = 1;
  loadResult_ = 0;
  const std::u16string libraryPath = FileInFolder(engineFolder, kRhoiLibraryName);
  const std::u16string accessPath = FileInFolder(supportFolder, kRhoiAccessLibraryName);
  if (libraryPath.empty() || accessPath.empty()) return loadResult_;
  module_ = LoadModuleTrusted(libraryPath.c_str());
  if (module_ == nullptr) return loadResult_;
  createScanner_ = Entry<RhoCreateScannerExFn>(module_, kRhoiCreateScannerEx);
  closeScanner_ = Entry<RhoCloseScannerFn>(module_, kRhoiCloseScanner);
  scanW_ = Entry<RhoScanWFn>(module_, kRhoiScanW);
  scanStream_ = Entry<RhoScanIStreamFn>(module_, kRhoiScanIStream);
  // The stream entry is left out of this test on purpose: without it files can still be scanned,
  // and ScanStream answers kRhoVerdictNoEntry.
  if (createScanner_ == nullptr || closeScanner_ == nullptr || scanW_ == nullptr) {
    Unbind();
    return loadResult_;
  }
  scanner_ = createScanner_(accessPath.c_str());
  if (scanner_ == nullptr) scanner_ = createScanner_(nullptr);
  loadResult_ = scanner_ != nullptr ? 1 : 0;
  return loadResult_;
}

DWORD CRhoScanner::Close() {
  if (closeScanner_ != nullptr && scanner_ != nullptr) closeScanner_(scanner_);
  // Clearing the handle makes a repeated Close harmless, such as an explicit call followed by the
  // destructor's.
  scanner_ = nullptr;
  return 1;
}

void CRhoScanner::Unbind() {
  createScanner_ = nullptr;
  closeScanner_ = nullptr;
  scanW_ = nullptr;
  scanStream_ = nullptr;
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

int CRhoScanner::ScanExistingFile(LPCWSTR path, RhoScanResult* block, bool* scanned) {
  *scanned = false;
  if (scanner_ == nullptr) return kRhoVerdictNoScanner;
  if (scanW_ == nullptr || path == nullptr || block == nullptr) return kRhoVerdictNoEntry;
  // The block is zeroed before the existence test, so a missing file leaves no values from an
  // earlier scan for the caller to read.
  std::memset(block, 0, sizeof *block);
  if (!FsapiPathFileExists(path)) return kRhoVerdictClean;
  if (scanW_(scanner_, path, 0, 0, block) == 0) return kRhoVerdictScanFailed;
  *scanned = true;
  return VerdictOfBlock(*block);
}

int CRhoScanner::ScanFile(LPCWSTR path, RhoScanResult* block) {
  bool scanned = false;
  return ScanExistingFile(path, block, &scanned);
}

int CRhoScanner::ScanStream(IStream* stream, RhoScanResult* block) {
  if (scanner_ == nullptr) return kRhoVerdictNoScanner;
  if (scanStream_ == nullptr || stream == nullptr || block == nullptr) return kRhoVerdictNoEntry;
  std::memset(block, 0, sizeof *block);
  if (scanStream_(scanner_, stream, block) == 0) return kRhoVerdictScanFailed;
  return VerdictOfBlock(*block);
}

int CRhoScanner::ScanItem(IDSScanResultItem* item, std::u16string* threatName) {
  if (item == nullptr) return kRhoVerdictClean;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return kRhoVerdictClean;
  ComPtr<IDeepFileInfo> deep;
  if (FAILED(info->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid())) || !deep) return kRhoVerdictClean;
  FileRecord* record = deep->GetRecord();
  if (record == nullptr) return kRhoVerdictClean;
  const ComPtr<IStream> stream = PackageContentStream(item);

  // An all-zero digest is taken as "no MD5 known". Using it as a key would make unrelated files
  // without a digest share one verdict.
  const bool keyed = !IsZero(record->md5);
  Md5Key key{};
  std::copy(std::begin(record->md5), std::end(record->md5), key.begin());

  CacheEntry found;
  bool cached = false;
  if (keyed) {
    // The lock covers just the lookup and a copy of the entry. The copy is needed because
    // ClearCache may remove the entry once the lock is released, and the scan below runs without
    // the lock.
    _BaseModule::CAutoLocker guard(&lock_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      found = it->second;
      cached = true;
    }
  }

  int verdict = kRhoVerdictClean;
  if (cached) {
    verdict = found.verdict;
  } else {
    RhoScanResult block{};
    if (stream) {
      verdict = ScanStream(stream.Get(), &block);
    } else {
      bool scanned = false;
      verdict = ScanExistingFile(record->path, &block, &scanned);
      // Only what the scanner really looked at is remembered: a file that vanished before the
      // scan answers clean now but may be back (or replaced) by the next look.
      if (scanned && verdict >= kRhoVerdictClean && keyed) {
        CacheEntry entry{NameOfBlock(block), verdict, block.firstValue, block.kind};
        _BaseModule::CAutoLocker guard(&lock_);
        // emplace keeps an entry that is already there, so the first stored verdict for an MD5
        // stays until the cache is cleared.
        cache_.emplace(key, std::move(entry));
      }
    }
    // Built from the block again, because the cached entry was moved away and stream or failed
    // scans never made one. From here on, cached and fresh results take the same path.
    found = CacheEntry{verdict >= kRhoVerdictTrojan ? NameOfBlock(block) : std::u16string(), verdict,
                       block.firstValue, block.kind};
  }

  // Negative verdicts mean that no scan took place or that it failed, so the item keeps the
  // property values it had.
  if (verdict >= kRhoVerdictClean) {
    SetItemInt(item, kItemPropRhoFirstValue, found.firstValue);
    SetItemInt(item, kItemPropRhoKind, found.kind);
  }
  if (verdict >= kRhoVerdictTrojan && threatName != nullptr) *threatName = found.threatName;
  return verdict;
}

int CRhoScanner::Repair(LPCWSTR path, bool rescan, bool removePopup) {
  DWORD passes = 0;
  for (;;) {
    // The first round scans whatever `rescan` says. With `rescan`, a file that is infected,
    // repaired once and then found clean leaves here with 1; without it, later rounds go straight
    // to the next repair.
    if (passes == 0 || rescan) {
      RhoScanResult block{};
      const int verdict = ScanFile(path, &block);
      if (verdict != kRhoVerdictInfector) {
        if (verdict != kRhoVerdictClean) return kRhoRepairRefused;
        // Clean at the first look: nothing to repair. Clean after a pass: repaired.
        return passes == 0 ? kRhoRepairNotInfected : static_cast<int>(passes);
      }
    }
    RhoScanResult block{};
    // The third argument 1 asks for repair where scans pass 0. The handle, entry and path need no
    // test here: the first round gets this far only after ScanFile answered infector, which it
    // cannot do when one of them is null.
    if (scanW_(scanner_, path, 1, 0, &block) == 0) break;
    ++passes;
    // Another pass needs an explicit request in the block. The limit ends the loop for a file that
    // keeps asking: at 1000 passes it stops and the count is returned.
    if (block.state != kRhoStateRepairAgain || passes >= passLimit_) break;
  }
  if (removePopup) NagScanEngine::Remove(path);
  return static_cast<int>(passes);
}

void CRhoScanner::ClearCache() {
  _BaseModule::CAutoLocker guard(&lock_);
  cache_.clear();
}

std::size_t CRhoScanner::CacheSize() {
  _BaseModule::CAutoLocker guard(&lock_);
  return cache_.size();
}

}  // namespace pellan3
