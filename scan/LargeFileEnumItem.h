// CLargeFileEnumItem: the enumeration item (type 51) for one large file whose digests were
// computed ahead of the engines. The hasher fills it on one thread before handing it on; it is
// read-only afterwards, and only its reference count is thread-safe.
#pragma once

#include <atomic>
#include <string>

#include "pellan3/ItemInterfaces.h"
#include "winsim/oleaut.h"

namespace pellan3 {

inline constexpr DWORD kLargeFileItemType = 51;
inline constexpr DWORD kMaxVariableDigest = kMaxLargeDigest;

// ILargeFileItem and IZorEnumItem share slots 0 to 8; from slot 9 on they differ, so each keeps
// its own table: IUnknown and ILargeFileItem answer the ILargeFileItem face, IZorEnumItem its own.
class CLargeFileEnumItem final : public ILargeFileItem, public IZorEnumItem {
 public:
  CLargeFileEnumItem() = default;
  CLargeFileEnumItem(const CLargeFileEnumItem&) = delete;
  CLargeFileEnumItem& operator=(const CLargeFileEnumItem&) = delete;

  // A new item with `path` and one reference (the caller's); null when memory runs out.
  static CLargeFileEnumItem* Create(LPCWSTR path);

  IZorEnumItem* AsEnumItem() { return static_cast<IZorEnumItem*>(this); }
  ILargeFileItem* AsLargeFileItem() { return static_cast<ILargeFileItem*>(this); }

  // IUnknown, IZorEnumItem, ILargeFileItem: a face with a reference; E_NOINTERFACE otherwise.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  DWORD GetItemType() override { return kLargeFileItemType; }
  DWORD Reserved6() override { return 0; }
  DWORD GetKind() override { return 1; }
  LPCWSTR GetPath(DWORD) override { return path_.c_str(); }
  // IZorEnumItem 9, 10: a file item carries neither in-memory data nor a member stream.
  HRESULT GetData(const BYTE**, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetStream(IUnknown**) override { return E_NOTIMPL; }

  // ILargeFileItem 9 to 11 (contracts in pellan3/ItemInterfaces.h).
  HRESULT GetDigest(DWORD kind, BYTE* buffer, DWORD* count) override;
  HRESULT OpenStream(IUnknown** stream) override;
  HRESULT GetInfoText(BSTR* path, ULONGLONG* size) override;

  // Fill operations of the hasher. SetDigest: kinds 1, 2, 6 store 16, 20, 32 bytes (a shorter
  // length is E_INVALIDARG); kind 5 stores up to 128 bytes (more: E_INVALIDARG, nothing stored)
  // and marks the extra digest present; E_INVALIDARG for null bytes; E_NOTIMPL for other kinds.
  HRESULT SetDigest(DWORD kind, const BYTE* bytes, DWORD length);
  // The reported path (empty for null) and the size. S_OK.
  HRESULT SetFileInfo(LPCWSTR path, DWORD sizeLow, DWORD sizeHigh);
  // The Authenticode algorithm of the kind-5 digest: its OID text and 64-bit digest kind. S_OK.
  HRESULT SetCatalogAlgorithm(LPCWSTR oidText, ULONGLONG kind);
  const std::u16string& CatalogOid() const { return catalogOid_; }
  ULONGLONG CatalogKind() const { return catalogKind_; }
  ULONGLONG FileSize() const { return fileSize_; }

 private:
  ~CLargeFileEnumItem() = default;

  std::atomic<ULONG> references_{0};
  std::u16string path_;
  BYTE md5_[16] = {};
  BYTE sha1_[20] = {};
  BYTE sha256_[32] = {};
  bool hasVariable_ = false;
  BYTE variable_[kMaxVariableDigest] = {};
  DWORD variableLength_ = 0;
  ULONGLONG fileSize_ = 0;
  std::u16string reportedPath_;
  std::u16string catalogOid_;
  ULONGLONG catalogKind_ = 0;
};

}  // namespace pellan3
