/*
 * Turns one pass over a file into MD5, SHA-1, SHA-256 and, where the file allows it, an
 * Authenticode digest. The steps build on each other: Begin makes fresh digest objects,
 * ReadAndUpdate feeds them batch by batch, GetResult finishes one kind at a time, and MakeItem
 * gathers the results in a large-file item. The two hashing entry points run that sequence under
 * the hasher's lock, because the digest objects and the cached SHA-1 are shared members. Cancel
 * reaches a running read through an atomic flag, which Begin clears.
 */
#include "scan/LargeFileHasher.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <cstring>

#include "core/BaseLibrary.h"
#include "core/Fsapi.h"
#include "core/HexText.h"
#include "pellan3/BaseLibraryAbi.h"
#include "pellan3/RuleFunc.h"
#include "scan/LargeFileEnumItem.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/stream.h"
#include "winsim/wintrust.h"

namespace pellan3 {

namespace {

// SHA-1 in the same dotted text form as the OID from the signature query, since either may end up
// in catalogOid_.
constexpr char16_t kSha1Oid[] = u"1.3.14.3.2.26";

// Joins four little-endian bytes by shifts, so the address need not be aligned: 80 00 00 00 gives
// 0x80. The caller must have checked that four bytes are there.
std::uint32_t Le32(const BYTE* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// On true the object has begun `kind` and can take data at once. On false the pointer may still
// hold an object whose Begin failed, so callers must go by the answer.
bool MakeDigest(DWORD kind, ComPtr<IBaseDigest>& digest) {
  digest.Reset();
  return SUCCEEDED(BaseLibraryCreateObject(IID_BaseStreamDigest, digest.ReceiveVoid())) && digest &&
         digest->Begin(kind, 0) == S_OK;
}

std::u16string LowerHex(const BYTE* bytes, DWORD length) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  for (DWORD i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Feeds a batch to some digest objects on a thread of its own (each object is used by one
// thread at a time: the hand-over and the wait order the uses).
class ParallelDigests {
 public:
  // The thread starts in the constructor body, when the lock and flags it uses are already built.
  // The pointers are borrowed: the digest objects must outlive this one.
  explicit ParallelDigests(std::vector<IBaseDigest*> digests) : digests_(std::move(digests)) {
    worker_ = std::thread([this] { Run(); });
  }
  ~ParallelDigests() {
    {
      // Set under the lock, so that the worker cannot miss it between testing its condition and
      // going to sleep.
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  ParallelDigests(const ParallelDigests&) = delete;
  ParallelDigests& operator=(const ParallelDigests&) = delete;

  // One batch at a time: a second Start without a Wait between would change data_ and size_ under
  // the running worker. The bytes are not copied and must stay unchanged until Wait returns.
  void Start(const BYTE* data, std::size_t size) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      data_ = data;
      size_ = size;
      busy_ = true;
    }
    changed_.notify_all();
  }
  // The worker clears busy_ after its last Update, so returning from here means that its digests
  // have taken the whole batch. With no batch open it returns at once.
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return !busy_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return busy_ || quit_; });
      // Quitting wins over a batch not yet picked up. ReadAndUpdate waits for each batch before
      // this object goes away, so none is lost there.
      if (quit_) return;
      hold.unlock();
      for (IBaseDigest* digest : digests_)
        if (digest != nullptr) digest->Update(data_, static_cast<DWORD>(size_));
      hold.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::vector<IBaseDigest*> digests_;
  std::mutex lock_;
  std::condition_variable changed_;
  const BYTE* data_ = nullptr;
  std::size_t size_ = 0;
  bool busy_ = false;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace

// Drops what belongs to one file, the cached SHA-1 included: GetResult prefers that copy to the
// live object and would answer it for the next file.
void CLargeFileHasher::ReleaseObjects() {
  md5_.Reset();
  sha1_.Reset();
  sha256_.Reset();
  catalog_.Reset();
  sha1Result_.clear();
  catalogOid_.clear();
  catalogKind_ = 0;
}

void CLargeFileHasher::Reset() {
  ReleaseObjects();
  catalogUnavailable_ = false;
}

HRESULT CLargeFileHasher::Begin(LPCWSTR path) {
  ReleaseObjects();
  if (path == nullptr || *path == 0) return E_INVALIDARG;
  // A cancel left over from an earlier file would otherwise stop this read at its first block.
  cancel_.store(false);
  if (!MakeDigest(kBaseDigestMd5, md5_) || !MakeDigest(kBaseDigestSha1, sha1_) ||
      !MakeDigest(kBaseDigestSha256, sha256_))
    return E_FAIL;
  // The Authenticode hash is optional, unlike the three digests above: any answer but S_OK only
  // sets the mark, and kind 5 then falls back to SHA-1.
  catalogUnavailable_ = PrepareCatalogHash(path) != S_OK;
  if (catalogUnavailable_) catalog_.Reset();
  return S_OK;
}

// Settles the algorithm first and makes the hash object after it. The members are written last, so
// an early return leaves them as ReleaseObjects left them.
HRESULT CLargeFileHasher::PrepareCatalogHash(LPCWSTR path) {
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!FsapiGetFileAttributesEx(path, &attributes)) return E_INVALIDARG;
  IStream* stream = nullptr;
  if (SHCreateStreamOnFileW(path, STGM_READ, &stream) != S_OK || stream == nullptr) return S_FALSE;
  ComPtr<IStream> held(stream);
  // The algorithm of the file's own signature; an unsigned PE image is hashed with SHA-1.
  BSTR oid = nullptr;
  ULONGLONG information = 0;
  auto query = reinterpret_cast<BaseStreamDigestFunction>(BaseLibraryGetFunction(kBaseFunctionStreamDigest));
  std::u16string oidText;
  ULONGLONG kind = 0;
  if (query != nullptr && query(held.Get(), &oid, &information, 0) == S_OK && oid != nullptr) {
    oidText = oid;
    kind = information;
  } else {
    GUID subject{};
    // Without a signature answer only a PE image goes on; a cabinet, a flat file or one that
    // cannot be read gets no Authenticode hash.
    if (!GetSipSubjectGuid(path, &subject) || subject != kSipSubjectPeImage) {
      SysFreeString(oid);
      return S_FALSE;
    }
    oidText = kSha1Oid;
    kind = kBaseDigestSha1;
  }
  SysFreeString(oid);
  // The 64-bit kind travels as two halves: 0x200000001 goes in as low 1 and high 2.
  ComPtr<IBaseAuthenticodeHash> hash;
  if (FAILED(BaseLibraryCreateObject(IID_BaseDigest, hash.ReceiveVoid())) || !hash ||
      hash->Begin(static_cast<DWORD>(kind), static_cast<DWORD>(kind >> 32), attributes.nFileSizeLow,
                  attributes.nFileSizeHigh) != S_OK)
    return S_FALSE;
  catalog_ = std::move(hash);
  catalogOid_ = oidText;
  catalogKind_ = kind;
  return S_OK;
}

// Needs a fresh Begin: a second read into the same objects would add the bytes to the digests
// again.
HRESULT CLargeFileHasher::ReadAndUpdate(LPCWSTR path) {
  if (path == nullptr) return E_FAIL;
  // Existing files only: hashing must never create what it was asked to read.
  HANDLE file = FsapiCreateFile(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return E_FAIL;
  // The file is read in 64 KiB blocks, a batch of them at a time; MD5 and SHA-1 of a batch are
  // computed on a second thread while this one computes SHA-256 and the Authenticode hash, so
  // that four digests cost about as much as the slowest pair.
  std::vector<BYTE> batch(kHashBlockSize * kHashBlocksPerBatch);
  // Keeps the length of each read, so that progress can be told by block although the digests take
  // the batch whole. With full reads, 100000 bytes give 65536 and 34464.
  std::vector<DWORD> blockSizes;
  // Declared after the batch buffer and so destroyed before it: the worker is joined while the
  // buffer still exists.
  ParallelDigests pair({md5_.Get(), sha1_.Get()});
  HRESULT answer = S_OK;
  bool atEnd = false;
  while (!atEnd && answer == S_OK) {
    blockSizes.clear();
    std::size_t filled = 0;
    // At most 16 reads of at most 65536 bytes each, so `filled` stays within the 1048576 bytes of
    // the buffer even when reads come back short.
    while (blockSizes.size() < kHashBlocksPerBatch) {
      DWORD got = 0;
      if (!FsapiReadFile(file, batch.data() + filled, kHashBlockSize, &got, nullptr)) {
        answer = E_FAIL;
        break;
      }
      // Zero bytes mark the end. Blocks already gathered in this batch are still hashed below
      // before the outer loop stops.
      if (got == 0) {
        atEnd = true;
        break;
      }
      if (cancel_.load()) {
        answer = S_FALSE;
        break;
      }
      blockSizes.push_back(got);
      filled += got;
    }
    // A failed or cancelled read drops its partly filled batch, so the digests are incomplete
    // then. An empty batch with S_OK means an empty file or one that ended on a batch boundary,
    // such as 1048576 bytes.
    if (answer != S_OK || filled == 0) break;
    pair.Start(batch.data(), filled);
    if (sha256_) sha256_->Update(batch.data(), static_cast<DWORD>(filled));
    // A failed update gives up the Authenticode hash alone; the other digests go on and the read
    // can still succeed.
    if (catalog_ && !catalogUnavailable_ && catalog_->Update(batch.data(), static_cast<DWORD>(filled)) != S_OK)
      catalogUnavailable_ = true;
    // Must come before the next round refills the buffer that the worker reads from.
    pair.Wait();
    for (DWORD got : blockSizes) {
      if (observer_ == nullptr || counter_.bytesDone == nullptr) break;
      *counter_.bytesDone += static_cast<LONGLONG>(got);
      observer_->OnHashProgress(kMessageLargeFileBlock, 0, counter_.record);
      // A cancel raised while a report is handled takes effect here, even after the last block of
      // the file.
      if (cancel_.load()) {
        answer = S_FALSE;
        break;
      }
    }
  }
  FsapiCloseHandle(file);
  return answer;
}

// The incoming *length is not read as a capacity, so `buffer` must have room for the whole digest.
// Both outputs are written only on S_OK.
HRESULT CLargeFileHasher::GetResult(DWORD kind, BYTE* buffer, DWORD* length) {
  if (length == nullptr) return E_INVALIDARG;
  BYTE out[256] = {};
  DWORD size = sizeof out;
  HRESULT answer = E_FAIL;
  // The first call finishes the object and keeps the bytes; later calls answer from the copy.
  // Kinds 2 and 5 can therefore both ask for SHA-1 in either order.
  auto finishSha1 = [&] {
    if (sha1Result_.empty()) {
      if (!sha1_) return E_FAIL;
      const HRESULT finished = sha1_->Finish(out, &size);
      if (finished != S_OK) return finished;
      sha1Result_.assign(out, out + size);
    }
    size = static_cast<DWORD>(sha1Result_.size());
    std::memcpy(out, sha1Result_.data(), size);
    return S_OK;
  };
  switch (kind) {
    case kHashResultMd5: answer = md5_ ? md5_->Finish(out, &size) : E_FAIL; break;
    case kHashResultSha1: answer = finishSha1(); break;
    case kHashResultSha256: answer = sha256_ ? sha256_->Finish(out, &size) : E_FAIL; break;
    case kHashResultCatalog:
      // SHA-1 steps in only for a hash already known to be unavailable. When Finish itself fails,
      // its answer goes back to the caller.
      answer = catalog_ && !catalogUnavailable_ ? catalog_->Finish(out, &size) : finishSha1();
      break;
    default: return E_FAIL;
  }
  if (answer != S_OK) return answer;
  *length = size;
  if (buffer != nullptr) std::memcpy(buffer, out, size);
  return S_OK;
}

HRESULT CLargeFileHasher::GetCatalogHashAlgorithm(std::u16string* oidText, ULONGLONG* kind) {
  // Both are tested because an Update that failed midway sets the mark but leaves the object in
  // place.
  if (catalogUnavailable_ || !catalog_) return E_FAIL;
  if (oidText != nullptr) *oidText = catalogOid_;
  if (kind != nullptr) *kind = catalogKind_;
  return S_OK;
}

// A digest that cannot be finished is left out of the item and does not fail it.
CLargeFileEnumItem* CLargeFileHasher::MakeItem(LPCWSTR path) {
  CLargeFileEnumItem* item = CLargeFileEnumItem::Create(path);
  if (item == nullptr) return nullptr;
  // The catalog algorithm is read before kind 5 is finished, while it is still known to be usable.
  std::u16string oid;
  ULONGLONG algorithm = 0;
  const bool catalogUsable = GetCatalogHashAlgorithm(&oid, &algorithm) == S_OK;
  for (DWORD kind : {kHashResultMd5, kHashResultSha1, kHashResultCatalog, kHashResultSha256}) {
    BYTE digest[256];
    DWORD length = 0;
    if (GetResult(kind, digest, &length) == S_OK) item->SetDigest(kind, digest, length);
  }
  // No algorithm is recorded when kind 5 holds the SHA-1 fallback; CatalogKind then stays 0, which
  // tells the two cases apart.
  if (catalogUsable && !catalogUnavailable_) item->SetCatalogAlgorithm(oid.c_str(), algorithm);
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (FsapiGetFileAttributesEx(path, &attributes))
    item->SetFileInfo(path, attributes.nFileSizeLow, attributes.nFileSizeHigh);
  return item;
}

// A file that cannot be hashed still answers S_OK, with *produced 0 and *item untouched, so
// callers must test the count and not just the HRESULT.
HRESULT CLargeFileHasher::HashLargeFileToItem(LPCWSTR path, IDSScanResultItem** item, DWORD* produced) {
  if (path == nullptr || item == nullptr) return E_INVALIDARG;
  if (controller_ == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  DWORD ignored = 0;
  if (produced == nullptr) produced = &ignored;
  *produced = 0;
  if (Begin(path) != S_OK || ReadAndUpdate(path) != S_OK) return S_OK;
  CLargeFileEnumItem* large = MakeItem(path);
  if (large == nullptr) return S_OK;
  IDSScanResultItem* made = nullptr;
  // The controller takes over the reference it is given: ours passes to the new item.
  const HRESULT created = controller_->CreateScanResultItem(large->AsEnumItem(), 0, &made);
  if (created != S_OK || made == nullptr) return S_OK;
  *item = made;
  *produced = 1;
  return S_OK;
}

// A null argument or empty list leaves the items with the caller. After that check the list is
// emptied either way: handed to the controller, or released when hashing fails or is cancelled.
DWORD CLargeFileHasher::HashLargeFileWithText(IMainController* controller, IEngineBase* engine,
                                              std::vector<IDSScanResultItem*>& items, DWORD* count) {
  if (count != nullptr) *count = 0;
  if (controller == nullptr || engine == nullptr || items.empty()) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  controller_ = controller;
  auto releaseAll = [&] {
    for (IDSScanResultItem* item : items) item->Release();
    items.clear();
    return 0;
  };
  IFileInfo* firstInfo = items.front()->GetFileInfo();
  IZorEnumItem* firstEnum = items.front()->GetEnumItem();
  const std::u16string path = firstInfo != nullptr ? firstInfo->GetPath() : firstEnum != nullptr ? firstEnum->GetPath(0) : u"";
  // Begin clears the cancel flag, so a cancel that came before this file is kept here.
  const bool cancelledBefore = cancel_.load();
  if (cancelledBefore || Begin(path.c_str()) != S_OK || ReadAndUpdate(path.c_str()) != S_OK) return releaseAll();
  CLargeFileEnumItem* large = MakeItem(path.c_str());
  if (large == nullptr) return releaseAll();
  // MD5 lies at 0, SHA-1 at 16 and SHA-256 at 36, 68 bytes in all. The last two are adjacent so
  // that one SetBytes call can pass them as 52 bytes.
  BYTE digests[16 + 20 + 32] = {};
  DWORD length = 16;
  const bool haveMd5 = large->GetDigest(kLargeDigestMd5, digests, &length) == S_OK;
  length = 20;
  large->GetDigest(kLargeDigestSha1, digests + 16, &length);
  length = 32;
  large->GetDigest(kLargeDigestSha256, digests + 36, &length);
  const std::u16string tags = u"<sha1>" + LowerHex(digests + 16, 20) + u"</sha1><sha256>" + LowerHex(digests + 36, 32) +
                              u"</sha256>";
  for (IDSScanResultItem* item : items) {
    IFileInfo* info = item->GetFileInfo();
    if (info == nullptr) continue;
    if (haveMd5) info->SetBytes(1, digests, 16);
    info->SetBytes(2, digests + 16, 52);
    info->SetTaggedInfo((std::u16string(info->GetTaggedInfo()) + tags).c_str());
  }
  // The large-file item's trust (a catalog or the cloud record store may vouch for the file).
  IDSScanResultItem* largeResult = nullptr;
  // The controller takes over the reference it is given; ours is still needed below.
  large->AsEnumItem()->AddRef();
  if (controller->CreateScanResultItem(large->AsEnumItem(), 0, &largeResult) == S_OK && largeResult != nullptr) {
    if (IRuleFunc* rules = controller->GetRuleFunc()) {
      DWORD trusted = 0;
      rules->CheckFileTrust(largeResult, &trusted, 0, 0);
    }
    largeResult->Release();
  }
  large->Release();
  if (cancel_.load()) return releaseAll();
  // The engine answers the items, which now carry the file's digests, in one synchronous batch;
  // it takes the references it is given, so each item is held once more for the hand-back.
  for (IDSScanResultItem* item : items) item->AddRef();
  engine->ProcessBatch(0, items.data(), static_cast<DWORD>(items.size()));
  if (cancel_.load()) return releaseAll();
  DWORD handed = 0;
  for (IDSScanResultItem* item : items) {
    controller->OnEngineItemDone(kEngineIdCloudQuery, item);
    ++handed;
  }
  items.clear();
  if (count != nullptr) *count = handed;
  return 1;
}

// The engine is only tested for null and not called. No hasher state is touched, so no lock is
// needed.
DWORD CLargeFileHasher::SubmitIdsToObject(IMainController* controller, IEngineBase* engine,
                                          std::vector<IDSScanResultItem*>& items, DWORD* count) {
  if (count != nullptr) *count = 0;
  if (controller == nullptr || engine == nullptr || items.empty()) return 0;
  DWORD handed = 0;
  for (IDSScanResultItem* item : items) {
    controller->OnEngineItemDone(kEngineIdCloudQuery, item);
    ++handed;
  }
  items.clear();
  if (count != nullptr) *count = handed;
  return 1;
}

bool CLargeFileHasher::IsPeImageHeader(const BYTE* bytes, std::size_t length, GUID* subject) {
  if (bytes == nullptr || length < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
  const ULONGLONG offset = Le32(bytes + 60);
  // The sums are made in 64 bits and cannot wrap. An offset of 128 needs at least 440 bytes, since
  // 128 + 312 = 440.
  if (offset > 0x7FFFFFBEu || offset + 64 >= length || offset + 312 > length) return false;
  if (std::memcmp(bytes + offset, "PE\0\0", 4) != 0) return false;
  if (subject != nullptr) *subject = kSipSubjectPeImage;
  return true;
}

bool CLargeFileHasher::GetSipSubjectGuid(LPCWSTR path, GUID* subject) {
  if (path == nullptr || subject == nullptr) return false;
  if (CryptSIPRetrieveSubjectGuidForCatalogFile(path, nullptr, subject)) return true;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) != FALSE;
  std::vector<BYTE> head;
  if (ok) {
    // The minimum is taken in 64 bits before narrowing, so a file of 5 GB gives 10485760 and not a
    // wrapped size.
    head.resize(static_cast<std::size_t>(std::min<LONGLONG>(size.QuadPart, kSubjectTestBytes)));
    DWORD got = 0;
    // A short read, as when the file shrinks meanwhile, counts as a failure. An empty file needs
    // no read and ends up as a flat subject.
    ok = head.empty() || (ReadFile(file, head.data(), static_cast<DWORD>(head.size()), &got, nullptr) && got == head.size());
  }
  CloseHandle(file);
  if (!ok) return false;
  if (IsPeImageHeader(head.data(), head.size(), subject)) return true;
  *subject = head.size() >= 4 && std::memcmp(head.data(), "MSCF", 4) == 0 ? kSipSubjectCabinet : kSipSubjectFlat;
  return true;
}

}  // namespace pellan3
