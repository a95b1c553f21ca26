// The file information object of a scan item (CFileInfoImp): one owned FileRecord shown field by
// field through IFileInfo and as a whole through IDeepFileInfo, with the SHA digests decoded on
// first request from the record's tagged texts. Not locked (one item, one thread at a time); the
// reference count is interlocked. The tagged-text helpers are pure and safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "pellan3/FileInfo.h"

namespace pellan3 {

// Finds "<tag>" and after it "</tag>", both without case; when both exist, `out` receives the text
// between them and the answer is true. False when either tag is missing; `out` is then unchanged.
bool ExtractTaggedValue(std::u16string_view text, std::u16string_view tag, std::u16string& out);

// Decodes a digest of `size` bytes from hexadecimal: true only when `hex` holds exactly 2 * size
// hexadecimal digits, which are then written into out[0..size). False for any other length or a
// digit that is not hexadecimal; `out` is then untouched. Sizes above 32 are refused.
bool DecodeHexDigest(std::u16string_view hex, BYTE* out, std::size_t size);

inline constexpr std::size_t kMd5Size = 16;
inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kSha256Size = 32;

class SharedAllocation;

// The object behind both interfaces. Made with `new`, an object has no record and reference
// count 0 (the creator adds the first reference); Create() gives one ready for an item, with the
// record inside the object. The last Release destroys the record and the object.
// Without a record, setters answer S_OK and store nothing, and getters answer what a new record
// holds (texts empty, level -1, values 0).
class CFileInfoImp final : public IFileInfo, public IDeepFileInfo {
 public:
  CFileInfoImp() = default;
  CFileInfoImp(const CFileInfoImp&) = delete;
  CFileInfoImp& operator=(const CFileInfoImp&) = delete;

  // A new object holding a new record, with one reference owned by the caller; null when memory
  // runs out.
  static IFileInfo* Create();
  // The same, made in `place` (room for a CFileInfoImp in `allocation`, which the last Release
  // then tells instead of freeing the object).
  static CFileInfoImp* CreateIn(void* place, SharedAllocation* allocation);

  // IUnknown and IDsUnknown, shared by both interfaces.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperty(DWORD id, VARIANT* value) override;
  HRESULT GetProperty(DWORD id, VARIANT* value) override;

  // IFileInfo. SetBytes also refuses (E_INVALIDARG) a size past the field: 16 for kind 1, 52
  // for kind 2. GetDigest decodes a tagged SHA element only when it is exactly 40 (SHA-1) or 64
  // (SHA-256) hexadecimal digits; a SHA-256 element of another form answers E_FAIL like a missing
  // one, a SHA-1 one leaves the digest zero like a missing one.
  HRESULT SetBytes(DWORD kind, const void* buffer, DWORD size) override;
  HRESULT GetDigest(DWORD kind, void* buffer, DWORD* size) override;
  LPCWSTR GetPath() override;
  HRESULT SetSnapshotFlag(DWORD flag) override;
  DWORD GetSnapshotFlag() override;
  HRESULT Reserved10() override;
  DWORD GetExecutableMark() override;
  HRESULT SetSecLevel(LONG level) override;
  LONG GetSecLevel() override;
  HRESULT SetResult(LONG value) override;
  LONG GetResult() override;
  HRESULT SetTextA0(LPCWSTR text) override;
  LPCWSTR GetTextA0() override;
  HRESULT SetAnswerText(LPCWSTR text) override;
  LPCWSTR GetAnswerText() override;
  HRESULT SetText90(LPCWSTR text) override;
  LPCWSTR GetText90() override;
  HRESULT SetTaggedInfo(LPCWSTR text) override;
  LPCWSTR GetTaggedInfo() override;
  HRESULT SetVirusName(LPCWSTR text) override;
  LPCWSTR GetVirusName() override;
  HRESULT SetTaggedInfo2(LPCWSTR text) override;
  LPCWSTR GetTaggedInfo2() override;
  HRESULT SetFileSize(DWORD low, DWORD high) override;
  ULONGLONG GetFileSize() override;
  HRESULT SetValue30(DWORD value) override;
  DWORD GetValue30() override;
  HRESULT SetValue64(DWORD value) override;
  DWORD GetValue64() override;
  HRESULT SetValue68(DWORD value) override;
  DWORD GetValue68() override;
  HRESULT SetValue6C(DWORD value) override;
  DWORD GetValue6C() override;
  HRESULT SetValue70(DWORD value) override;
  DWORD GetValue70() override;
  HRESULT SetUploadFlag(DWORD value) override;
  DWORD GetUploadFlag() override;
  HRESULT SetValue78(DWORD value) override;
  DWORD GetValue78() override;
  HRESULT SetFileKind(DWORD kind) override;
  DWORD GetFileKind() override;
  HRESULT SetValue60(DWORD value) override;
  DWORD GetValue60() override;
  HRESULT SetAnswer(DWORD value) override;
  DWORD GetAnswer() override;
  HRESULT SetValue40(DWORD low, DWORD high) override;
  HRESULT GetValue40(ULONGLONG* value) override;
  HRESULT SetValue48(DWORD value) override;
  DWORD GetValue48() override;
  HRESULT SetValueA8(DWORD value) override;
  DWORD GetValueA8() override;
  HRESULT SetItemFlags(DWORD flags) override;
  DWORD GetItemFlags() override;
  HRESULT SetOriginalLevel(LONG level) override;
  LONG GetOriginalLevel() override;
  HRESULT SetSecondLevel(LONG level) override;
  LONG GetSecondLevel() override;

  // IDeepFileInfo.
  HRESULT SetRecord(FileRecord* record) override;
  FileRecord* GetRecord() override;
  HRESULT SnapshotLevel() override;

 private:
  ~CFileInfoImp();

  // The owned record, or a shared all-new record for reading when none was given.
  const FileRecord& View() const;
  // Stores `value` into the record's field when a record exists; S_OK.
  template <typename T, typename V>
  HRESULT Store(T FileRecord::*field, V value);
  HRESULT StoreText(BSTR FileRecord::*field, LPCWSTR text);
  LPCWSTR Text(BSTR FileRecord::*field) const;
  // Fills the SHA-1 cache from the tagged texts when it is still zero.
  void FillSha1();
  // Fills the SHA-256 cache from the tagged digest text when it is still zero; false when the
  // text is set but holds no usable "sha256" element.
  bool FillSha256();

  std::atomic<LONG> refCount_{0};
  SharedAllocation* allocation_ = nullptr;  // the block the object was made in, if any
  BYTE sha1_[kSha1Size] = {};
  BYTE sha256_[kSha256Size] = {};
  DWORD snapshotFlag_ = 0;
  signed char originalLevel_ = 0;
  signed char secondLevel_ = -1;
  FileRecord* record_ = nullptr;  // &ownRecord_, one given by SetRecord (owned), or none
  FileRecord ownRecord_;          // the record of an object from Create, made with the object
};

}  // namespace pellan3
