/*
 * Shows one file record through plain setters and getters and works out SHA digests on demand.
 * Setters write through record_ and getters read through View(), so both keep working when no
 * record is set. The SHA-1 and SHA-256 caches, the snapshot flag and the two extra levels live in
 * the object itself, not in the record, and so outlast a change of record. GetDigest fills an
 * all-zero cache from the record's tagged texts, which therefore have to be stored before the
 * digest is asked for.
 */
#include "scan/FileInfo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/HexText.h"
#include "core/TextSearch.h"
#include "scan/SharedAllocation.h"

namespace pellan3 {
namespace {

// Zero bytes mark a digest cache as not filled yet, so FillSha1 and FillSha256 use this test to
// decide whether to decode.
bool AllZero(const BYTE* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](BYTE b) { return b == 0; });
}

std::u16string_view ViewOf(BSTR text) {
  // A string view must not be built from a null pointer, so a null text becomes an empty view.
  return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

// The "tag" element of a tagged text decoded into `out` (exactly `size` bytes); false when the
// element is missing, empty or not a digest of that size.
bool DecodeTaggedDigest(BSTR text, std::u16string_view tag, BYTE* out, std::size_t size) {
  std::u16string value;
  if (!ExtractTaggedValue(ViewOf(text), tag, value)) return false;
  return DecodeHexDigest(value, out, size);
}

}  // namespace

bool ExtractTaggedValue(std::u16string_view text, std::u16string_view tag, std::u16string& out) {
  std::u16string section;  // opening tag and value
  if (!ExtractTaggedSection(text, tag, section)) return false;
  // The section starts with the opening tag, which is the tag name plus two brackets: for "sha1"
  // the value begins at position 6.
  out.assign(section, tag.size() + 2, std::u16string::npos);
  return true;
}

bool DecodeHexDigest(std::u16string_view hex, BYTE* out, std::size_t size) {
  // Decoding goes into a local buffer first, so a bad digit halfway through leaves `out` as it
  // was.
  BYTE decoded[kSha256Size];
  if (out == nullptr || size > sizeof decoded || hex.size() != 2 * size) return false;
  if (HexToBytesW(decoded, hex.data(), hex.size()) != size) return false;
  std::memcpy(out, decoded, size);
  return true;
}

IFileInfo* CFileInfoImp::Create() {
  auto* object = new (std::nothrow) CFileInfoImp;
  if (object == nullptr) return nullptr;
  // record_ stays null in a plainly constructed object; pointing it at the inner record is what
  // makes the setters store anything.
  object->record_ = &object->ownRecord_;
  object->AddRef();
  return object;
}

CFileInfoImp* CFileInfoImp::CreateIn(void* place, SharedAllocation* allocation) {
  auto* object = new (place) CFileInfoImp;
  // Release chooses between telling the allocation and deleting the object by this pointer, so it
  // has to be set before the object is handed out.
  object->allocation_ = allocation;
  object->record_ = &object->ownRecord_;
  object->AddRef();
  return object;
}

CFileInfoImp::~CFileInfoImp() {
  // The inner record is a member and is destroyed with the object; only a record taken over
  // through SetRecord is freed here.
  if (record_ != &ownRecord_) delete record_;
}

HRESULT CFileInfoImp::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IFileInfo) {
    *object = static_cast<IFileInfo*>(this);
  } else if (iid == IID_IDeepFileInfo) {
    *object = static_cast<IDeepFileInfo*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CFileInfoImp::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CFileInfoImp::Release() {
  const LONG count = --refCount_;
  if (count != 0) return static_cast<ULONG>(count);
  // The pointer is copied to a local because the member is gone once the destructor has run, and
  // PartDestroyed is called after that.
  if (SharedAllocation* allocation = allocation_) {
    this->~CFileInfoImp();
    allocation->PartDestroyed();
  } else {
    delete this;
  }
  return 0;
}

HRESULT CFileInfoImp::SetProperty(DWORD, VARIANT*) { return E_NOTIMPL; }
HRESULT CFileInfoImp::GetProperty(DWORD, VARIANT*) { return E_NOTIMPL; }

const FileRecord& CFileInfoImp::View() const {
  static const FileRecord kNewRecord;  // never written: its texts stay null
  return record_ != nullptr ? *record_ : kNewRecord;
}

template <typename T, typename V>
HRESULT CFileInfoImp::Store(T FileRecord::*field, V value) {
  // The cast brings the value to the field's own type, so a value too wide for the field is cut
  // down silently.
  if (record_ != nullptr) record_->*field = static_cast<T>(value);
  return S_OK;
}

HRESULT CFileInfoImp::StoreText(BSTR FileRecord::*field, LPCWSTR text) {
  if (record_ == nullptr) return S_OK;
  return ReplaceBstrField(&(record_->*field), text) ? S_OK : E_OUTOFMEMORY;
}

LPCWSTR CFileInfoImp::Text(BSTR FileRecord::*field) const {
  // The pointer handed out belongs to the record: it ends when that text is replaced or the record
  // is exchanged.
  const BSTR text = View().*field;
  return text != nullptr ? text : u"";
}

HRESULT CFileInfoImp::SetBytes(DWORD kind, const void* buffer, DWORD size) {
  if (buffer == nullptr) return E_INVALIDARG;
  switch (kind) {
    case kDigestMd5:
      if (size > kMd5Size) return E_INVALIDARG;
      // A size below 16 overwrites just the leading bytes and leaves the rest of the old digest in
      // place. Without a record the bytes are dropped and the answer is still S_OK.
      if (record_ != nullptr) std::memcpy(record_->md5, buffer, size);
      return S_OK;
    case kDigestSha1: {
      // The SHA-1 and SHA-256 caches lie one after the other: up to 52 bytes fill both.
      if (size > kSha1Size + kSha256Size) return E_INVALIDARG;
      const auto* bytes = static_cast<const BYTE*>(buffer);
      // The first 20 bytes go to SHA-1 and the remainder to SHA-256: a size of 52 splits into 20
      // and 32, while a size of 20 leaves the SHA-256 cache untouched. Both caches are in the
      // object, so this works without a record too.
      const std::size_t first = std::min<std::size_t>(size, kSha1Size);
      std::memcpy(sha1_, bytes, first);
      std::memcpy(sha256_, bytes + first, size - first);
      return S_OK;
    }
    // SHA-256 has no kind of its own here; it can be set only as the tail of a SHA-1 buffer.
    default:
      return E_NOTIMPL;
  }
}

void CFileInfoImp::FillSha1() {
  // A digest that is already non-zero is kept, even if the tagged texts have changed since.
  if (!AllZero(sha1_, kSha1Size) || record_ == nullptr) return;
  for (BSTR text : {record_->taggedDigests, record_->taggedInfo2}) {
    if (ViewOf(text).empty()) continue;
    // A decoded digest of all zeros counts as none: the next text is tried.
    if (DecodeTaggedDigest(text, u"sha1", sha1_, kSha1Size) && !AllZero(sha1_, kSha1Size)) return;
  }
}

bool CFileInfoImp::FillSha256() {
  if (!AllZero(sha256_, kSha256Size) || record_ == nullptr) return true;
  // Having no tagged text is not a failure: the cache stays zero and GetDigest hands out 32 zero
  // bytes.
  if (ViewOf(record_->taggedDigests).empty()) return true;
  return DecodeTaggedDigest(record_->taggedDigests, u"sha256", sha256_, kSha256Size);
}

HRESULT CFileInfoImp::GetDigest(DWORD kind, void* buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) return E_INVALIDARG;
  const BYTE* digest = nullptr;
  DWORD needed = 0;
  switch (kind) {
    case kDigestMd5:
      digest = View().md5;
      needed = kMd5Size;
      break;
    case kDigestSha1:
      needed = kSha1Size;
      // Decoding waits until the buffer is known to be large enough, so a call that merely asks
      // for the size does no work.
      if (*size >= needed) FillSha1();
      digest = sha1_;
      break;
    case kDigestSha256:
      needed = kSha256Size;
      if (*size >= needed && !FillSha256()) return E_FAIL;  // size left as given
      digest = sha256_;
      break;
    default:
      return E_NOTIMPL;
  }
  // The caller's size is judged before it is overwritten with the needed one. Asking for SHA-1
  // with a size of 16 sets the size to 20 and answers E_OUTOFMEMORY without touching the buffer.
  const bool fits = *size >= needed;
  *size = needed;
  if (!fits) return E_OUTOFMEMORY;
  std::memcpy(buffer, digest, needed);
  return S_OK;
}

LPCWSTR CFileInfoImp::GetPath() { return Text(&FileRecord::path); }

HRESULT CFileInfoImp::SetSnapshotFlag(DWORD flag) {
  snapshotFlag_ = flag;
  return S_OK;
}
DWORD CFileInfoImp::GetSnapshotFlag() { return snapshotFlag_; }

HRESULT CFileInfoImp::Reserved10() { return S_OK; }
DWORD CFileInfoImp::GetExecutableMark() { return View().executableMark; }

HRESULT CFileInfoImp::SetSecLevel(LONG level) { return Store(&FileRecord::securityLevel, level); }
LONG CFileInfoImp::GetSecLevel() { return View().securityLevel; }
HRESULT CFileInfoImp::SetResult(LONG value) { return Store(&FileRecord::result, value); }
LONG CFileInfoImp::GetResult() { return View().result; }

HRESULT CFileInfoImp::SetTextA0(LPCWSTR text) { return StoreText(&FileRecord::textA0, text); }
LPCWSTR CFileInfoImp::GetTextA0() { return Text(&FileRecord::textA0); }
HRESULT CFileInfoImp::SetAnswerText(LPCWSTR text) { return StoreText(&FileRecord::answerText, text); }
LPCWSTR CFileInfoImp::GetAnswerText() { return Text(&FileRecord::answerText); }
HRESULT CFileInfoImp::SetText90(LPCWSTR text) { return StoreText(&FileRecord::text90, text); }
LPCWSTR CFileInfoImp::GetText90() { return Text(&FileRecord::text90); }
HRESULT CFileInfoImp::SetTaggedInfo(LPCWSTR text) {
  // This is the text that FillSha1 tries first and the one text FillSha256 reads.
  return StoreText(&FileRecord::taggedDigests, text);
}
LPCWSTR CFileInfoImp::GetTaggedInfo() { return Text(&FileRecord::taggedDigests); }
HRESULT CFileInfoImp::SetVirusName(LPCWSTR text) { return StoreText(&FileRecord::textA4, text); }
LPCWSTR CFileInfoImp::GetVirusName() { return Text(&FileRecord::textA4); }
HRESULT CFileInfoImp::SetTaggedInfo2(LPCWSTR text) {
  return StoreText(&FileRecord::taggedInfo2, text);
}
LPCWSTR CFileInfoImp::GetTaggedInfo2() { return Text(&FileRecord::taggedInfo2); }

HRESULT CFileInfoImp::SetFileSize(DWORD low, DWORD high) {
  // `high` is widened before the shift, since shifting a 32-bit value by 32 is undefined: high 1
  // and low 5 give 4294967301.
  return Store(&FileRecord::fileSize, (ULONGLONG{high} << 32) | low);
}
ULONGLONG CFileInfoImp::GetFileSize() { return View().fileSize; }

HRESULT CFileInfoImp::SetValue30(DWORD value) { return Store(&FileRecord::value30, value); }
DWORD CFileInfoImp::GetValue30() { return View().value30; }
HRESULT CFileInfoImp::SetValue64(DWORD value) { return Store(&FileRecord::value64, value); }
DWORD CFileInfoImp::GetValue64() { return View().value64; }
HRESULT CFileInfoImp::SetValue68(DWORD value) { return Store(&FileRecord::value68, value); }
DWORD CFileInfoImp::GetValue68() { return View().value68; }
HRESULT CFileInfoImp::SetValue6C(DWORD value) { return Store(&FileRecord::value6C, value); }
DWORD CFileInfoImp::GetValue6C() { return View().value6C; }
HRESULT CFileInfoImp::SetValue70(DWORD value) { return Store(&FileRecord::value70, value); }
DWORD CFileInfoImp::GetValue70() { return View().value70; }
HRESULT CFileInfoImp::SetUploadFlag(DWORD value) { return Store(&FileRecord::uploadFlag, value); }
DWORD CFileInfoImp::GetUploadFlag() { return View().uploadFlag; }
HRESULT CFileInfoImp::SetValue78(DWORD value) { return Store(&FileRecord::value78, value); }
DWORD CFileInfoImp::GetValue78() { return View().value78; }
HRESULT CFileInfoImp::SetFileKind(DWORD kind) { return Store(&FileRecord::fileKind, kind); }
DWORD CFileInfoImp::GetFileKind() { return View().fileKind; }
HRESULT CFileInfoImp::SetValue60(DWORD value) { return Store(&FileRecord::value60, value); }
DWORD CFileInfoImp::GetValue60() { return View().value60; }
HRESULT CFileInfoImp::SetAnswer(DWORD value) { return Store(&FileRecord::answer, value); }
DWORD CFileInfoImp::GetAnswer() { return View().answer; }

HRESULT CFileInfoImp::SetValue40(DWORD low, DWORD high) {
  return Store(&FileRecord::value40, (ULONGLONG{high} << 32) | low);
}
HRESULT CFileInfoImp::GetValue40(ULONGLONG* value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = View().value40;
  return S_OK;
}

HRESULT CFileInfoImp::SetValue48(DWORD value) { return Store(&FileRecord::value48, value); }
DWORD CFileInfoImp::GetValue48() { return View().value48; }
HRESULT CFileInfoImp::SetValueA8(DWORD value) { return Store(&FileRecord::valueA8, value); }
DWORD CFileInfoImp::GetValueA8() { return View().valueA8; }
HRESULT CFileInfoImp::SetItemFlags(DWORD flags) { return Store(&FileRecord::itemFlags, flags); }
DWORD CFileInfoImp::GetItemFlags() { return View().itemFlags; }

HRESULT CFileInfoImp::SetOriginalLevel(LONG level) {
  // The level is kept in one signed byte, so values from -128 to 127 survive unchanged.
  originalLevel_ = static_cast<signed char>(level);
  return S_OK;
}
LONG CFileInfoImp::GetOriginalLevel() { return originalLevel_; }

HRESULT CFileInfoImp::SetSecondLevel(LONG level) {
  secondLevel_ = static_cast<signed char>(level);
  return S_OK;
}
LONG CFileInfoImp::GetSecondLevel() { return secondLevel_; }

HRESULT CFileInfoImp::SetRecord(FileRecord* record) {
  // Setting the record already held must do nothing; otherwise it would be freed and then kept.
  if (record != record_) {
    // The record made with the object cannot be freed alone: it only lets go of its texts.
    if (record_ == &ownRecord_) {
      ownRecord_.FreeTexts();
    } else {
      delete record_;
    }
  }
  // The object now owns the record and will `delete` it, so it must come from `new`. Null is
  // allowed and leaves the object without a record.
  record_ = record;
  return S_OK;
}

FileRecord* CFileInfoImp::GetRecord() { return record_; }

HRESULT CFileInfoImp::SnapshotLevel() {
  snapshotFlag_ = 1;
  // The level is copied, so a later SetSecLevel changes the record but not this value.
  originalLevel_ = View().securityLevel;
  return S_OK;
}

}  // namespace pellan3
