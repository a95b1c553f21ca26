// The quarantine library ("ZorQuarant.dll") as this system calls it: its creation entry and the
// slot order of the store object, a group of a store and a stored item. Slots count from 0 with
// QueryInterface first. The library's objects serve one thread at a time.
//
// Store layout (what the stand-in keeps, and how a file is put into a store):
// - A store is a folder (the user store: CSIDL 26 + "ZorQuarant", product "zorsafe"; the machine
//   store: CSIDL 35 + "zorsd\Quarant", product "ZorSD"). It holds the index "quarant.idx": UTF-8
//   lines "group|original path|original size|stored path", one per stored file, '|' separated
//   (none of these Windows paths can hold '|'); lines of one group number form one group.
// - A stored file lies directly in "X:\$ZorSection\" (user store) or "X:\$ZorSection\ZorSD\"
//   (machine store) of the volume X: of the file it came from (of the system drive when X: shows
//   the host's own files from outside the machine, as Z: does), named "<16 hex digits>.q3q". Its
//   bytes are "ZQ3Q", the 32-bit length of the original path in bytes, the UTF-16 original path,
//   then the original bytes each XOR 0x5A, so no stored file reads as the program it came from.
// - To put a file into a store: CreateQuarantObject, OpenStore with the store's folder and
//   product, then QuarantineFile. That creates the stored file and appends its index line in a new
//   group.
#pragma once

#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/unknown.h"

namespace pellan3 {

// Interface of the store object asked for by CreateQuarantObject.
inline constexpr IID IID_QuarantObject = {0x8A7FF317, 0x4093, 0x4CF2,
                                          {0xAF, 0x44, 0x31, 0x13, 0x3D, 0x3F, 0x15, 0xB1}};
// Interface of a stored item, asked for through the item's QueryInterface.
inline constexpr IID IID_QuarantItem = {0x48B3AC8D, 0x925F, 0x4EC4,
                                        {0x8D, 0x81, 0x4F, 0x0D, 0x96, 0x4D, 0xD7, 0x4D}};

inline constexpr char16_t kQuarantineLibraryName[] = u"ZorQuarant.dll";
inline constexpr char kCreateQuarantObjectEntry[] = "CreateQuarantObject";
// The mode text the system opens both stores with.
inline constexpr char16_t kQuarantineOpenMode[] = u"union";
inline constexpr char16_t kQuarantineIndexName[] = u"quarant.idx";
inline constexpr char16_t kQuarantineStoredExtension[] = u".q3q";

struct IQuarantGroup;

// The store object. S_OK (0) means success everywhere.
struct IQuarantObject : IUnknown {
  // 3: opens the store in `folder` (created when missing) for `product`; `mode` "union" is the
  // one mode; `extra` (may be null) is the machine store's second product text. S_OK; E_INVALIDARG
  // for a null or empty folder or product; 0x80070003 when the folder cannot be created.
  virtual HRESULT OpenStore(BSTR folder, BSTR product, BSTR mode, const char16_t* extra) = 0;
  // 4: copies the file at `source` into the open store (the layout above) and, when
  // `removeSource` is non-zero, deletes the original. *storedPath (when given) receives the
  // stored file's path (the caller frees it). S_OK; E_UNEXPECTED when no store is open;
  // E_INVALIDARG for a null source; the Win32 error as 0x8007xxxx when the file cannot be read,
  // written or removed (a stored file is then taken back).
  virtual HRESULT QuarantineFile(BSTR source, LONG removeSource, BSTR* storedPath) = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  // 7: number of groups of the open store (0 when none is open).
  virtual LONG GetGroupCount() = 0;
  // 8: group `index` (one reference, the caller's). S_OK; E_INVALIDARG for an index out of range
  // or a null out pointer; E_UNEXPECTED when no store is open.
  virtual HRESULT GetGroup(LONG index, IQuarantGroup** group) = 0;
};

// One group of a store (the files quarantined together).
struct IQuarantGroup : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  // 6: number of items.
  virtual LONG GetItemCount() = 0;
  // 7: item `index` (one reference, the caller's; ask it for IID_QuarantItem). S_OK; E_INVALIDARG
  // for an index out of range or a null out pointer.
  virtual HRESULT GetItem(LONG index, IUnknown** item) = 0;
};

// One stored file.
struct IQuarantItem : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  // 11: the original path, the original size and the stored file's path, each text a new BSTR
  // the caller frees (null pointers are skipped). S_OK.
  virtual HRESULT GetInfo(BSTR* originalPath, ULONGLONG* originalSize, BSTR* storedPath) = 0;
};

// "CreateQuarantObject": a new store object of interface `iid` into *object (one reference).
// 0 on success; E_NOINTERFACE for another interface; E_POINTER for a null out pointer.
using CreateQuarantObjectEntry = HRESULT (*)(const IID* iid, void** object);

}  // namespace pellan3
