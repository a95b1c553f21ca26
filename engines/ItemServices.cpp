// The item services of the host entry-point table: host code, item text and item digest.
#include "engines/ItemServices.h"

#include <memory>
#include <new>

#include "core/BaseLibrary.h"
#include "core/Fsapi.h"
#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "core/Wow64Helper.h"
#include "report/SpyQuery.h"
#include "pellan3/BaseLibraryObjects.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "winsim/file.h"
#include "winsim/format.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"

namespace pellan3 {

namespace {

constexpr DWORD kMd5Size = 16;
// Item type whose digest always comes from the item's own data.
constexpr DWORD kItemTypeDataOnly = 6;
// Typed-source property holding the item's text.
constexpr DWORD kSourcePropText = 1;

// The code an item without property 50002 gets from its type.
DWORD HostCodeByType(IDSScanResultItem* item) {
  switch (item->GetItemType()) {
    case 1: {
      ComPtr<IAutorunItem> source;
      return QueryEnumItemInterface(item, IID_IAutorunItem, source) ? source->GetPosition() : 0;
    }
    case 2: {
      ComPtr<IProcessItem> process;
      if (!QueryEnumItemInterface(item, IID_IProcessItem, process)) return 0;
      return process->GetProcessKind() == kProcessKindHosted ? kHostCodeHostedProcess : kHostCodeProcess;
    }
    case 3: return kHostCodeType3;
    case 4: return kHostCodeFilePath;
    case 190: return kHostCodeType190;
    default: return 0;
  }
}

bool HasAlternativeCode(DWORD code) { return code < 10000 || (code >= 20000 && code <= 29999); }

// Copies `source` into `text` (capacity in characters), cut and terminated; nothing without room.
void CopyText(LPWSTR text, DWORD capacity, LPCWSTR source) {
  if (text == nullptr || capacity == 0) return;
  StringCchCopyW(text, capacity, source != nullptr ? source : u"");
}

// MD5 of `size` bytes through the digest object into `digest`.
bool DigestBytes(IBaseDigest* hasher, const void* data, DWORD size, BYTE* digest) {
  DWORD digestSize = kMd5Size;
  return hasher->Begin(kDigestMd5, 0) == S_OK && hasher->Update(data, size) == S_OK &&
         hasher->Finish(digest, &digestSize) == S_OK && digestSize == kMd5Size;
}

// The digest of the data the enumeration item hands over as property 50005. The item may ask
// for a larger buffer once; the sizes it reports are checked against what was really offered.
BOOL DigestItemData(IDSScanResultItem* item, IBaseDigest* hasher, BYTE* digest, LPWSTR text, DWORD capacity) {
  IZorEnumItem* enumItem = item->GetEnumItem();
  if (enumItem == nullptr) return FALSE;
  ItemDataExchange exchange{};
  DWORD offered = kItemDataFirstSize;
  std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[offered]());
  if (!data) return FALSE;
  auto ask = [&] {
    exchange.data = data.get();
    exchange.size = offered;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BYREF;
    value.byref = &exchange;
    return enumItem->GetProperty(kEnumPropItemData, &value);
  };
  HRESULT hr = ask();
  if (hr == E_OUTOFMEMORY) {
    const DWORD needed = exchange.size;
    if (needed == 0 || needed > kItemDataLimit) return FALSE;
    offered = needed;
    data.reset(new (std::nothrow) BYTE[offered]());
    if (!data) return FALSE;
    hr = ask();
  }
  if (hr != S_OK || exchange.size > offered) return FALSE;
  if (!DigestBytes(hasher, data.get(), exchange.size, digest)) return FALSE;
  // The item's text need not be terminated within its field.
  exchange.text[kItemDataExchangeTextSize - 1] = 0;
  CopyText(text, capacity, exchange.text);
  return TRUE;
}

// The digest of an existing large file's lower-cased key text (path, recorded size, last access).
BOOL DigestFileKey(IFileInfo* info, LPCWSTR path, bool noRedirection, IBaseDigest* hasher, BYTE* digest,
                   LPWSTR text, DWORD capacity) {
  const DWORD kind = info->GetFileKind();
  if (kind != kFileKindLarge && kind != kFileKindLargeAlt) return FALSE;
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  {
    RedirectionOffScope scope(noRedirection);
    if (!FsapiGetFileAttributesEx(path, &attributes)) return FALSE;
  }
  const std::u16string key = winsim::ToLower(FormatItemKeyText(path, info->GetFileSize(), attributes.ftLastAccessTime));
  if (!DigestBytes(hasher, key.data(), static_cast<DWORD>(key.size() * sizeof(char16_t)), digest)) return FALSE;
  CopyText(text, capacity, path);
  return TRUE;
}

}  // namespace

DWORD EngLibGetItemHostCode(IDSScanResultItem* item, DWORD* redirected, DWORD* alternative) {
  if (item == nullptr) return 0;
  DWORD code = 0;
  winsim::Variant value;
  if (item->GetProperty(kItemPropSourceKind, value.out()) == S_OK)
    code = value->ulVal;
  else
    code = HostCodeByType(item);
  if (redirected != nullptr) *redirected = 0;
  if (alternative != nullptr) *alternative = 0;
  if (redirected != nullptr && alternative != nullptr && item->GetThreatId() == 1 &&
      CWow64Helper::Instance().isWow64 && code != 0) {
    *redirected = 1;
    if (HasAlternativeCode(code)) *alternative = code + kHostCodeAlternativeOffset;
  }
  return code;
}

DWORD EngLibGetItemText(IDSScanResultItem* item, LPWSTR buffer, DWORD size) {
  const DWORD characters = size / sizeof(char16_t);
  if (buffer == nullptr || characters == 0) return 0;
  ComPtr<IAutorunItem> source;
  if (!QueryItemInterfaceAndGet(item, source)) return 0;
  winsim::Variant value;
  if (source->GetProperty(kSourcePropText, value.out()) != S_OK || value.type() != VT_BSTR ||
      value->bstrVal == nullptr)
    return 0;
  return StringCchCopyW(buffer, characters, value->bstrVal) == S_OK ? 1 : 0;
}

BOOL EngLibGetItemDigest(IDSScanResultItem* item, BYTE* digest, LPWSTR text, DWORD capacity) {
  if (item == nullptr || digest == nullptr) return FALSE;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return FALSE;
  ComPtr<IBaseDigest> hasher;
  if (FAILED(BaseLibraryCreateObject(IID_BaseStreamDigest, hasher.ReceiveVoid())) || !hasher) return FALSE;
  const DWORD itemType = item->GetItemType();
  const bool noRedirection = WantsRedirectionOff(item);
  LPCWSTR path = item->GetPath();

  ComPtr<IAutorunItem> source;
  if (QueryEnumItemInterface(item, IID_IAutorunItem, source) && source->GetPosition() == kSourceKindOwnFileList) {
    CopyText(text, capacity, path);
    DWORD size = kMd5Size;
    info->GetDigest(kDigestMd5, digest, &size);
    return TRUE;
  }

  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  {
    RedirectionOffScope scope(noRedirection);
    attributes = FsapiGetFileAttributes(path);
  }
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  const bool folder = exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (itemType == kItemTypeDataOnly || !exists || folder)
    return DigestItemData(item, hasher.Get(), digest, text, capacity);
  return DigestFileKey(info, path, noRedirection, hasher.Get(), digest, text, capacity);
}

}  // namespace pellan3
