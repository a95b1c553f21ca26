// The package enumerator of the deep-scan library stand-in, over libarchive. The package is read
// through the machine's file calls (libarchive only sees a read and a seek callback); each regular
// member is written whole below the extraction folder under a running number, its three digests
// taken on the way, and handed to the callback as a member item.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <string>
#include <vector>

#include "common/CountedObject.h"
#include "deepscan_objects.h"
#include "pellan3/EnumItem.h"
#include "pellan3/HostTable.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/PackageEnumerator.h"
#include "pellan3/PassedOver.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/handle.h"
#include "winsim/oleaut.h"
#include "winsim/stream.h"
#include "winsim/utf.h"

namespace deepscan {

namespace {

using pellan3::IPackageItem;
using pellan3::IZorEnumCallback;
using pellan3::IZorEnumerator;
using pellan3::IZorEnumItem;

constexpr DWORD kReadBlock = 64 * 1024;
// The Windows error of a package whose content does not read as its format says (ERROR_FILE_CORRUPT).
constexpr DWORD kDamagedError = static_cast<DWORD>(pellan3::kPackageUnreadable) & 0xFFFF;

// The member's digests, in the order of the package item's digest kinds 1, 2 and 6.
struct MemberDigests {
  BYTE md5[16] = {};
  BYTE sha1[20] = {};
  BYTE sha256[32] = {};
};

// The name a member is shown under after "=>": Windows separators, no drive, no leading
// separator, and no "." or ".." parts, so the text never reads as a way out of the package.
std::u16string InnerName(const std::u16string& raw) {
  std::u16string name;
  std::u16string part;
  auto flush = [&] {
    if (!part.empty() && part != u"." && part != u"..") {
      if (!name.empty()) name += u'\\';
      name += part;
    }
    part.clear();
  };
  std::size_t start = raw.size() >= 2 && raw[1] == u':' ? 2 : 0;
  for (std::size_t i = start; i < raw.size(); ++i) {
    if (raw[i] == u'/' || raw[i] == u'\\') {
      flush();
    } else {
      part += raw[i];
    }
  }
  flush();
  return name.empty() ? u"_" : name;
}

// Enumerators and their items are not counted: each lives as long as its pass holds it.
struct Uncounted {
  static void Made() {}
  static void Gone() {}
};

// One member of a package: an enumeration item of type 50 and its package-item face.
class MemberItem final : public standin::CountedObject<IZorEnumItem, Uncounted>, public IPackageItem {
  using Counted = standin::CountedObject<IZorEnumItem, Uncounted>;

 public:
  MemberItem(std::u16string path, std::u16string extracted, const MemberDigests& digests, bool flag)
      : path_(std::move(path)), extracted_(std::move(extracted)), digests_(digests), flag_(flag) {}

  // Both faces share the one count.
  HRESULT QueryInterface(const IID& iid, void** object) override { return Counted::QueryInterface(iid, object); }
  ULONG AddRef() override { return Counted::AddRef(); }
  ULONG Release() override { return Counted::Release(); }
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  // 1001 and 1007: the package's collected flag, as VT_BOOL, or as VT_I2 when asked so.
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    if (id != pellan3::kPackagePropFlagged && id != pellan3::kPackageEnumPropFlag) return E_NOTIMPL;
    const VARTYPE asked = value->vt == VT_I2 ? VT_I2 : VT_BOOL;
    VariantClear(value);
    value->vt = asked;
    if (asked == VT_I2) {
      value->iVal = flag_ ? 1 : 0;
    } else {
      value->boolVal = flag_ ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return S_OK;
  }
  DWORD GetItemType() override { return pellan3::kPackageEnumeratorType; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return pellan3::kEnumKindPackageEntry; }
  LPCWSTR GetPath(DWORD flag) override { return flag == 0 ? path_.c_str() : u""; }
  HRESULT GetData(const BYTE**, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetStream(IUnknown** stream) override { return GetContent(stream); }
  // A fresh read stream on the extracted member, at its start.
  HRESULT GetContent(IUnknown** content) override {
    if (content == nullptr) return E_INVALIDARG;
    *content = nullptr;
    IStream* stream = nullptr;
    const HRESULT opened = SHCreateStreamOnFileW(extracted_.c_str(), STGM_READ, &stream);
    if (FAILED(opened)) return opened;
    *content = stream;
    return S_OK;
  }
  HRESULT GetDigest(DWORD kind, BYTE* buffer, DWORD* count) override {
    if (buffer == nullptr || count == nullptr) return E_INVALIDARG;
    const BYTE* digest = nullptr;
    DWORD length = 0;
    switch (kind) {
      case pellan3::kLargeDigestMd5: digest = digests_.md5; length = 16; break;
      case pellan3::kLargeDigestSha1: digest = digests_.sha1; length = 20; break;
      case pellan3::kLargeDigestSha256: digest = digests_.sha256; length = 32; break;
      default: return E_NOTIMPL;
    }
    const DWORD room = *count;
    *count = length;
    if (room < length) return E_OUTOFMEMORY;
    std::copy_n(digest, length, buffer);
    return S_OK;
  }

 private:
  ~MemberItem() override = default;
  const IID& OwnIid() const override { return pellan3::IID_IZorEnumItem; }
  void* OtherFace(REFIID iid) override {
    return iid == pellan3::IID_IPackageItem ? static_cast<IPackageItem*>(this) : nullptr;
  }

  std::u16string path_;
  std::u16string extracted_;
  MemberDigests digests_;
  bool flag_;
};

// The three digests of one member, fed block by block.
class MemberHasher {
 public:
  MemberHasher() {
    for (EVP_MD_CTX*& context : contexts_) context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(contexts_[0], EVP_md5(), nullptr);
    EVP_DigestInit_ex(contexts_[1], EVP_sha1(), nullptr);
    EVP_DigestInit_ex(contexts_[2], EVP_sha256(), nullptr);
  }
  ~MemberHasher() {
    for (EVP_MD_CTX* context : contexts_) EVP_MD_CTX_free(context);
  }
  MemberHasher(const MemberHasher&) = delete;
  MemberHasher& operator=(const MemberHasher&) = delete;
  void Update(const void* data, std::size_t size) {
    for (EVP_MD_CTX* context : contexts_) EVP_DigestUpdate(context, data, size);
  }
  MemberDigests Finish() {
    MemberDigests digests;
    EVP_DigestFinal_ex(contexts_[0], digests.md5, nullptr);
    EVP_DigestFinal_ex(contexts_[1], digests.sha1, nullptr);
    EVP_DigestFinal_ex(contexts_[2], digests.sha256, nullptr);
    return digests;
  }

 private:
  EVP_MD_CTX* contexts_[3] = {};
};

// The package file as libarchive's input, read through the machine's file calls.
struct PackageInput {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::vector<BYTE> block = std::vector<BYTE>(kReadBlock);
  DWORD readError = 0;  // the Windows error of a failed read of the package; 0 while none failed

  // The Windows error to name for a read libarchive gave up on: the failed read's own, else the
  // package's content was damaged.
  DWORD FailureError() const { return readError != 0 ? readError : kDamagedError; }

  static la_ssize_t Read(archive*, void* self, const void** data) {
    auto* input = static_cast<PackageInput*>(self);
    DWORD read = 0;
    if (!ReadFile(input->file, input->block.data(), kReadBlock, &read, nullptr)) {
      input->readError = GetLastError();
      return -1;
    }
    *data = input->block.data();
    return static_cast<la_ssize_t>(read);
  }
  static la_int64_t Seek(archive*, void* self, la_int64_t offset, int whence) {
    auto* input = static_cast<PackageInput*>(self);
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER now{};
    const DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
    if (!SetFilePointerEx(input->file, distance, &now, method)) return ARCHIVE_FATAL;
    return now.QuadPart;
  }
  static la_int64_t Skip(archive* a, void* self, la_int64_t count) {
    return Seek(a, self, count, SEEK_CUR) < 0 ? 0 : count;
  }
};

class PackageEnumerator final : public standin::CountedObject<IZorEnumerator, Uncounted> {
 public:
  HRESULT SetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    ObjectCalls().Log("PackageSetProperty");
    auto text = [value] { return value->vt == VT_BSTR && value->bstrVal != nullptr ? std::u16string(value->bstrVal) : u""; };
    switch (id) {
      case pellan3::kPackageEnumPropPath: package_ = text(); return S_OK;
      case pellan3::kPackageEnumPropExtractFolder: folder_ = text(); return S_OK;
      case pellan3::kPackageEnumPropFlag: flag_ = value->vt == VT_BOOL && value->boolVal != VARIANT_FALSE; return S_OK;
      case pellan3::kPackageEnumPropProgress: progress_ = value->vt == VT_BYREF ? value->byref : nullptr; return S_OK;
      default: return E_NOTIMPL;
    }
  }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  // The [deepscan] packagetype switch lets a test make it pose as another enumerator.
  DWORD GetType() override {
    return static_cast<DWORD>(winsim::MachineSettingInt("deepscan", "packagetype", pellan3::kPackageEnumeratorType));
  }
  HRESULT Init(pellan3::IMainController*) override { return S_OK; }
  HRESULT Uninit() override { return S_OK; }
  HRESULT Reset(pellan3::IMainController*) override { return S_OK; }
  // The one key it knows lifts no cap here: the caps guard the machine, not a verdict.
  HRESULT SetOption(LPCWSTR key, LPCWSTR) override {
    ObjectCalls().Log("PackageSetOption");
    return key != nullptr && std::u16string(key) == u"pkgenumerator.nolimit_maxtrajon" ? S_OK : E_NOTIMPL;
  }
  HRESULT Start(IZorEnumCallback* callback) override {
    callback_ = callback;
    stop_ = false;
    return S_OK;
  }
  HRESULT Enumerate() override;
  HRESULT Stop() override {
    stop_ = true;
    return S_OK;
  }
  DWORD GetTotalWeight() override { return 0; }
  HRESULT SetScanNumber(DWORD) override { return S_OK; }

 private:
  const IID& OwnIid() const override { return pellan3::IID_IZorEnumerator; }
  enum class Extraction { kWhole, kTooLarge, kUnreadable, kUnwritable, kStopped };
  // Writes the current member's data to `target` with its digests, at most `room` bytes. Any
  // answer but kWhole removes the partial file; kUnreadable and kUnwritable set *error to the
  // Windows error. *written: the bytes it wrote.
  Extraction ExtractMember(archive* reader, const PackageInput& input, const std::u16string& target, ULONGLONG room,
                           MemberDigests* digests, ULONGLONG* written, DWORD* error);
  // Names to the host the package (`member` null) or a member of it that the scan leaves unread,
  // so that nothing it did not read passes in silence.
  void PassOver(pellan3::PassedOverReason reason, const std::u16string* member, DWORD error);
  void PassOverCapped(const std::u16string& member, HRESULT cap) {
    PassOver(pellan3::PassedOverReason::kOverPackageCap, &member, static_cast<DWORD>(cap) & 0xFFFF);
  }

  std::atomic<bool> stop_{false};
  IZorEnumCallback* callback_ = nullptr;
  std::u16string package_;
  std::u16string folder_;
  bool flag_ = false;
  void* progress_ = nullptr;  // the pass's progress record, kept as the pass gave it
  unsigned long long extracted_ = 0;  // members written by this enumerator: their file names
};

PackageEnumerator::Extraction PackageEnumerator::ExtractMember(archive* reader, const PackageInput& input,
                                                              const std::u16string& target, ULONGLONG room,
                                                              MemberDigests* digests, ULONGLONG* written,
                                                              DWORD* error) {
  HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return Extraction::kUnwritable;
  }
  MemberHasher hasher;
  std::vector<BYTE> block(kReadBlock);
  ULONGLONG total = 0;
  Extraction outcome = Extraction::kWhole;
  for (;;) {
    const la_ssize_t got = archive_read_data(reader, block.data(), block.size());
    if (got == 0) break;
    if (stop_) {
      outcome = Extraction::kStopped;
      break;
    }
    if (got < 0) {
      *error = input.FailureError();
      outcome = Extraction::kUnreadable;
      break;
    }
    total += static_cast<ULONGLONG>(got);
    if (total > room) {
      outcome = Extraction::kTooLarge;
      break;
    }
    hasher.Update(block.data(), static_cast<std::size_t>(got));
    DWORD put = 0;
    const bool wrote = WriteFile(out, block.data(), static_cast<DWORD>(got), &put, nullptr) != FALSE;
    if (!wrote || put != static_cast<DWORD>(got)) {
      *error = wrote ? ERROR_DISK_FULL : GetLastError();  // a short write: the disk is full
      outcome = Extraction::kUnwritable;
      break;
    }
    *written += put;
  }
  CloseHandle(out);
  if (outcome != Extraction::kWhole) {
    DeleteFileW(target.c_str());
    return outcome;
  }
  *digests = hasher.Finish();
  return outcome;
}

void PackageEnumerator::PassOver(pellan3::PassedOverReason reason, const std::u16string* member, DWORD error) {
  pellan3::PassedOverNotice notice;
  notice.reason = reason;
  notice.path = package_.c_str();
  notice.member = member != nullptr ? member->c_str() : nullptr;
  notice.error = error;
  callback_->OnEnumMessage(ENGLIB_MSG_ENUMERATOR, pellan3::kLeftOutPassedOver, reinterpret_cast<LONG_PTR>(&notice));
}

HRESULT PackageEnumerator::Enumerate() {
  ObjectCalls().Log("PackageEnumerate");
  if (callback_ == nullptr || package_.empty() || folder_.empty()) return E_UNEXPECTED;
  CreateDirectoryW(folder_.c_str(), nullptr);  // the pass names it; it may exist already
  PackageInput input;
  input.file = CreateFileW(package_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (input.file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    PassOver(pellan3::PassedOverReason::kPackageUnreadable, nullptr, error);
    return HRESULT_FROM_WIN32(error);
  }
  archive* reader = archive_read_new();
  archive_read_support_filter_all(reader);
  archive_read_support_format_all(reader);
  archive_read_set_callback_data(reader, &input);
  archive_read_set_read_callback(reader, &PackageInput::Read);
  archive_read_set_seek_callback(reader, &PackageInput::Seek);
  archive_read_set_skip_callback(reader, &PackageInput::Skip);
  HRESULT result = S_OK;
  if (archive_read_open1(reader) != ARCHIVE_OK) {
    result = pellan3::kPackageUnreadable;
    // A file no format recognises is simply no package (its name alone set it aside): there was
    // nothing to read in it. One whose read failed, or that a format claimed and then could not
    // open, is named. (libarchive tells "no format recognised" by its file-format errno, EILSEQ
    // on POSIX systems.)
    const bool noArchive = archive_errno(reader) == EILSEQ && input.readError == 0;
    if (!noArchive) PassOver(pellan3::PassedOverReason::kPackageUnreadable, nullptr, input.FailureError());
  }
  DWORD members = 0;
  bool leftOut = false;  // a member over the size cap was not extracted
  bool memberUnread = false;  // a member's data could not be read or written out
  ULONGLONG extractedBytes = 0;  // written for this package, below kPackageExtractLimit
  archive_entry* entry = nullptr;
  while (result == S_OK && !stop_) {
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) {
      result = pellan3::kPackageUnreadable;
      PassOver(pellan3::PassedOverReason::kPackageUnreadable, nullptr, input.FailureError());
      break;
    }
    const char* utf8 = archive_entry_pathname_utf8(entry);
    if (utf8 == nullptr) utf8 = archive_entry_pathname(entry);
    const std::u16string inner = InnerName(winsim::Utf8ToUtf16(utf8 != nullptr ? utf8 : ""));
    if (++members > pellan3::kPackageMemberCountLimit) {
      result = pellan3::kPackageTooManyMembers;
      PassOverCapped(inner, result);
      break;
    }
    // Links, folders and special members carry no content of their own and are never made.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(pellan3::kPackageMemberLimit)) {
      leftOut = true;
      PassOverCapped(inner, pellan3::kPackageMemberTooLarge);
      continue;
    }
    const std::u16string target = folder_ + u"\\" + winsim::Utf8ToUtf16(std::to_string(++extracted_));
    MemberDigests digests;
    ULONGLONG written = 0;
    DWORD error = 0;
    const ULONGLONG budget = pellan3::kPackageExtractLimit - extractedBytes;
    const bool budgetDecides = budget < pellan3::kPackageMemberLimit;
    const Extraction extraction = ExtractMember(
        reader, input, target, budgetDecides ? budget : pellan3::kPackageMemberLimit, &digests, &written, &error);
    if (extraction == Extraction::kTooLarge && budgetDecides) {
      result = pellan3::kPackageExtractLimitReached;
      PassOverCapped(inner, result);
      break;
    }
    if (extraction == Extraction::kTooLarge) {
      leftOut = true;
      PassOverCapped(inner, pellan3::kPackageMemberTooLarge);
      continue;
    }
    if (extraction == Extraction::kUnreadable || extraction == Extraction::kUnwritable) {
      memberUnread = true;
      PassOver(pellan3::PassedOverReason::kPackageMemberUnreadable, &inner, error);
      continue;
    }
    if (extraction == Extraction::kStopped) continue;
    extractedBytes += written;
    callback_->OnFindItem(static_cast<IZorEnumItem*>(new MemberItem(package_ + u"=>" + inner, target, digests, flag_)));
  }
  // A member over the cap is only noted: the members after it were still handed on.
  if (result == S_OK && leftOut) result = pellan3::kPackageMemberTooLarge;
  if (result == S_OK && memberUnread) result = pellan3::kPackageUnreadable;
  archive_read_free(reader);
  CloseHandle(input.file);
  return result;
}

}  // namespace

HRESULT CreatePackageEnumerator(void** object) {
  *object = static_cast<IZorEnumerator*>(new PackageEnumerator);
  return S_OK;
}

}  // namespace deepscan
