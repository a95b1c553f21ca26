// CLargeFileHasher: one read of a file, in 64 KiB blocks, feeds its MD5, SHA-1 and SHA-256 and
// its Authenticode (catalog) hash, all four from the base library's digest objects. The
// controller owns one; the large-file pass and the rule functions drive it. The driving
// operations take the hasher's lock; Cancel may come from any thread and is looked at between
// blocks.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/LargeFileHashService.h"
#include "pellan3/BaseLibraryObjects.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EngineBase.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/guid.h"

namespace pellan3 {

class CLargeFileEnumItem;

// Digest kinds of GetResult.
inline constexpr DWORD kHashResultMd5 = 1;
inline constexpr DWORD kHashResultSha1 = 2;
inline constexpr DWORD kHashResultCatalog = 5;
inline constexpr DWORD kHashResultSha256 = 6;

inline constexpr DWORD kHashBlockSize = 65536;
// Blocks read before the digests take them (the digests work on two threads per batch).
inline constexpr DWORD kHashBlocksPerBatch = 16;
// The subject test looks at no more than the first 10 MiB of a file.
inline constexpr DWORD kSubjectTestBytes = 10485760;
// The host message of each hashed block (lparam: the attached progress record).
inline constexpr DWORD kMessageLargeFileBlock = 154;

// Who is told of each hashed block: message 154 with the progress record whose 64-bit counter
// at byte 16 the hasher advanced.
class ILargeFileHashObserver {
 public:
  virtual void OnHashProgress(DWORD message, DWORD wparam, void* record) = 0;

 protected:
  ~ILargeFileHashObserver() = default;
};

// The progress counter the hasher advances: bytes done, at byte 16 of the pass's record.
struct HashProgressCounter {
  LONGLONG* bytesDone = nullptr;
  void* record = nullptr;
};

class CLargeFileHasher final : public ILargeFileHashService {
 public:
  CLargeFileHasher() = default;
  CLargeFileHasher(const CLargeFileHasher&) = delete;
  CLargeFileHasher& operator=(const CLargeFileHasher&) = delete;

  // The controller that makes result items and takes them back (no reference held; it owns the
  // hasher).
  void SetController(IMainController* controller) { controller_ = controller; }
  // The observer and the progress counter (null: no progress reports).
  void SetObserver(ILargeFileHashObserver* observer, HashProgressCounter counter) {
    observer_ = observer;
    counter_ = counter;
  }
  // Stops the current read at the next block (the read then answers 1).
  void Cancel() { cancel_.store(true); }

  // Starts a new file: releases the previous hash objects, makes and begins the MD5, SHA-1 and
  // SHA-256 objects and prepares the Authenticode hash. S_OK; E_INVALIDARG for an empty path;
  // E_FAIL when a digest object cannot be made.
  HRESULT Begin(LPCWSTR path);
  // Reads the existing file once and feeds every object. S_OK when read to its end; S_FALSE (1)
  // when cancelled; E_FAIL when it cannot be opened (it is never created) or a read fails.
  HRESULT ReadAndUpdate(LPCWSTR path);
  // Finishes the digest of `kind` (1, 2, 5, 6) into `buffer` (null: only the length). S_OK with
  // *length; E_INVALIDARG without a length; E_FAIL for another kind or a missing object. Kind 5
  // is the Authenticode hash when it is available, else the SHA-1 of the whole file (also after
  // the SHA-1 result was taken).
  HRESULT GetResult(DWORD kind, BYTE* buffer, DWORD* length);
  // The Authenticode algorithm. S_OK; E_FAIL when the Authenticode hash is unavailable.
  HRESULT GetCatalogHashAlgorithm(std::u16string* oidText, ULONGLONG* kind);
  void Reset();

  // ILargeFileHashService: hashes the file into a new large-file item and a result item made
  // for it by the controller (one reference, the caller's).
  HRESULT HashLargeFileToItem(LPCWSTR path, IDSScanResultItem** item, DWORD* produced) override;
  // The large-file pass's hashing step for result items naming one file: hashes the first one's
  // path, writes the digests into every item's file information, has the rule functions check
  // the large-file item's trust, lets `engine` answer the items in one synchronous batch, then
  // hands them back to the controller (engine id 2), counted in *count. 1 when they were handed back; 0 when nothing was given or the hashing failed or was
  // cancelled (the items are then released).
  DWORD HashLargeFileWithText(IMainController* controller, IEngineBase* engine,
                              std::vector<IDSScanResultItem*>& items, DWORD* count);
  // Hands every item back to the controller (engine id 2) without hashing; 1, or 0 for a null
  // controller or engine or an empty list.
  static DWORD SubmitIdsToObject(IMainController* controller, IEngineBase* engine,
                                 std::vector<IDSScanResultItem*>& items, DWORD* count);

  // True when `bytes` begin a PE image (the layout rules of the subject test); *subject the PE
  // subject then.
  static bool IsPeImageHeader(const BYTE* bytes, std::size_t length, GUID* subject);
  // The SIP subject of the file: the system's answer, else decided by the first 10 MiB. False
  // only when the file cannot be opened, sized or read.
  static bool GetSipSubjectGuid(LPCWSTR path, GUID* subject);

 private:
  HRESULT PrepareCatalogHash(LPCWSTR path);
  // A large-file item with the path and every digest the hasher has; null when none can be made.
  CLargeFileEnumItem* MakeItem(LPCWSTR path);
  void ReleaseObjects();

  ILargeFileHashObserver* observer_ = nullptr;
  HashProgressCounter counter_;
  ComPtr<IBaseDigest> md5_;
  ComPtr<IBaseDigest> sha1_;
  ComPtr<IBaseDigest> sha256_;
  bool catalogUnavailable_ = true;
  ComPtr<IBaseAuthenticodeHash> catalog_;
  std::u16string catalogOid_;
  ULONGLONG catalogKind_ = 0;
  // The SHA-1 result once taken, so that kind 5 can still answer it for a file without an
  // Authenticode hash.
  std::vector<BYTE> sha1Result_;
  std::atomic<bool> cancel_{false};
  IMainController* controller_ = nullptr;
  std::mutex lock_;
};

}  // namespace pellan3
