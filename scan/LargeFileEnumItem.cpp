/*
 * Holds what is known about one large file: its path, its digests, and a reported path and size.
 * Create makes the object with one reference, the Set methods fill it, and the Get methods copy
 * the values out to callers. The variable-length digest is the switch for part of this: until
 * SetDigest stores one, both that digest and the reported file information are refused with
 * E_FAIL.
 */
#include "scan/LargeFileEnumItem.h"

#include <cstring>
#include <new>

#include "winsim/stream.h"

namespace pellan3 {

CLargeFileEnumItem* CLargeFileEnumItem::Create(LPCWSTR path) {
  auto* item = new (std::nothrow) CLargeFileEnumItem;
  if (item == nullptr) return nullptr;
  item->AddRef();
  item->path_ = path != nullptr ? path : u"";
  return item;
}

HRESULT CLargeFileEnumItem::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // IUnknown is answered with the same pointer as the large-file interface, so comparing IUnknown
  // pointers identifies the object.
  if (iid == IID_IUnknown || iid == IID_ILargeFileItem) {
    *object = AsLargeFileItem();
  } else if (iid == IID_IZorEnumItem) {
    *object = AsEnumItem();
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CLargeFileEnumItem::Release() {
  // The count is kept in a local because no member may be read after the delete.
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT CLargeFileEnumItem::GetDigest(DWORD kind, BYTE* buffer, DWORD* count) {
  if (buffer == nullptr || count == nullptr) return E_INVALIDARG;
  // Every kind checks the caller's room: a short count gets the size needed, never an overrun.
  auto copy = [&](const BYTE* digest, DWORD length) {
    // With room for 16 bytes and a 20-byte digest, the buffer stays untouched and the count comes
    // back as 20. Asking for the size therefore still needs a non-null buffer.
    if (*count < length) {
      *count = length;
      return E_OUTOFMEMORY;
    }
    std::memcpy(buffer, digest, length);
    *count = length;
    return S_OK;
  };
  switch (kind) {
    case kLargeDigestMd5: return copy(md5_, sizeof md5_);
    case kLargeDigestSha1: return copy(sha1_, sizeof sha1_);
    case kLargeDigestSha256: return copy(sha256_, sizeof sha256_);
    case kLargeDigestVariable: return hasVariable_ ? copy(variable_, variableLength_) : E_FAIL;
    default: return E_NOTIMPL;
  }
}

HRESULT CLargeFileEnumItem::OpenStream(IUnknown** stream) {
  if (stream == nullptr) return E_INVALIDARG;
  IStream* opened = nullptr;
  // Opens the path given to Create, not the one set by SetFileInfo.
  const HRESULT answer = SHCreateStreamOnFileW(path_.c_str(), STGM_READ, &opened);
  *stream = opened;
  return answer;
}

HRESULT CLargeFileEnumItem::GetInfoText(BSTR* path, ULONGLONG* size) {
  if (path == nullptr && size == nullptr) return E_INVALIDARG;
  if (!hasVariable_) return E_FAIL;
  if (path != nullptr) {
    *path = SysAllocString(reportedPath_.c_str());
    if (*path == nullptr) throw std::bad_alloc();
  }
  if (size != nullptr) *size = fileSize_;
  return S_OK;
}

HRESULT CLargeFileEnumItem::SetDigest(DWORD kind, const BYTE* bytes, DWORD length) {
  if (bytes == nullptr) return E_INVALIDARG;
  auto store = [&](BYTE* digest, DWORD size) {
    // Surplus bytes are ignored and only the leading ones kept; too few leave the stored digest
    // unchanged.
    if (length < size) return E_INVALIDARG;
    std::memcpy(digest, bytes, size);
    return S_OK;
  };
  switch (kind) {
    case kLargeDigestMd5: return store(md5_, sizeof md5_);
    case kLargeDigestSha1: return store(sha1_, sizeof sha1_);
    case kLargeDigestSha256: return store(sha256_, sizeof sha256_);
    case kLargeDigestVariable:
      if (length > kMaxVariableDigest) return E_INVALIDARG;
      std::memcpy(variable_, bytes, length);
      variableLength_ = length;
      hasVariable_ = true;
      return S_OK;
    default: return E_NOTIMPL;
  }
}

HRESULT CLargeFileEnumItem::SetFileInfo(LPCWSTR path, DWORD sizeLow, DWORD sizeHigh) {
  reportedPath_ = path != nullptr ? path : u"";
  // The cast must precede the shift, since a DWORD cannot be shifted by 32. High 1 and low 5 give
  // 4294967301.
  fileSize_ = static_cast<ULONGLONG>(sizeHigh) << 32 | sizeLow;
  return S_OK;
}

HRESULT CLargeFileEnumItem::SetCatalogAlgorithm(LPCWSTR oidText, ULONGLONG kind) {
  catalogOid_ = oidText != nullptr ? oidText : u"";
  catalogKind_ = kind;
  return S_OK;
}

}  // namespace pellan3
