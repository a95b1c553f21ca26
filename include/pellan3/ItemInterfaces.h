// Interfaces that enumeration items may answer besides IZorEnumItem, as the dispatch checks and the
// passes read them: the package entry (IPackageItem), the large-file item (ILargeFileItem), the
// file-path item (IFilePathItem) and the information-record source of type-7 items. Objects cross
// module boundaries, so slot order is binding; slots count from 0 with QueryInterface first.
// Each item is used by one thread at a time; reference counts are interlocked.
//
// Each of these objects also answers IZorEnumItem. Their slots 5 to 8 have the meaning of
// IZorEnumItem's slots 5 to 8 (item type, reserved, kind, path); from slot 9 on they have their
// own operations, so none of them derives from IZorEnumItem here.
#pragma once

#include "pellan3/DsUnknown.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr IID IID_ILargeFileItem =
    winsim::MakeGuid("{937AA22C-BC6C-45B2-A1EA-60515AA8C15E}");
inline constexpr IID IID_IFilePathItem = winsim::MakeGuid("{9DD6C27E-B4E5-429C-B590-A2B93EE84B7C}");
inline constexpr IID IID_IItemInfoRecordSource =
    winsim::MakeGuid("{CDEA2A74-E407-4C91-90DD-1055053D94AE}");
// IID_IPackageItem is declared in pellan3/EnumItem.h.

// Package-item property: VT_BOOL true marks an entry the package pass flagged.
inline constexpr DWORD kPackagePropFlagged = 1001;

// Digest kinds of ILargeFileItem::GetDigest.
inline constexpr DWORD kLargeDigestMd5 = 1;       // 16 bytes
inline constexpr DWORD kLargeDigestSha1 = 2;      // 20 bytes
inline constexpr DWORD kLargeDigestVariable = 5;  // at most 128 bytes
inline constexpr DWORD kLargeDigestSha256 = 6;    // 32 bytes
inline constexpr DWORD kMaxLargeDigest = 128;     // the longest kind-5 digest

// File-path item flags (IFilePathItem::GetFlags).
inline constexpr DWORD kFilePathFlagHiddenEntry = 0x2;  // found by the hidden-entry search
inline constexpr DWORD kFilePathFlagProcessImage = 0x8000;
inline constexpr DWORD kFilePathFlagAsLoggedOnUser = 0x40000;
inline constexpr DWORD kFilePathFlagPastRedirection = 0x20000;

// A package entry: one member of an archive or package, found by the package enumerator.
struct IPackageItem : IDsUnknown {
  // 3: SetProperty. 4: GetProperty: property 1001 as VT_BOOL (also read as VT_I2: non-zero =
  // flagged), others as the entry knows them.
  virtual DWORD GetItemType() = 0;  // 5: 50
  virtual DWORD Reserved6() = 0;    // 6
  virtual DWORD GetKind() = 0;      // 7: 3 (package entry)
  // 8: for `flag` 0 the member's inner name ("<package>=>member", owned by the item, never
  // null); other flags are the entry's own.
  virtual LPCWSTR GetPath(DWORD flag) = 0;
  // 9: the member's content object (a stream or the entry's inner object) as a new reference in
  // *content; IDSScanResultItem::CallPackageItem forwards its argument here as that out pointer.
  // S_OK; a failure code when the member has none.
  virtual HRESULT GetContent(IUnknown** content) = 0;
  // 10: the member's digest of `kind` (kLargeDigestMd5, kLargeDigestSha1, kLargeDigestSha256)
  // into `buffer`, whose room is *count; *count becomes its length. S_OK; E_OUTOFMEMORY
  // (0x8007000E) with the needed length when *count is smaller; E_INVALIDARG for a null buffer
  // or count; E_NOTIMPL for other kinds.
  virtual HRESULT GetDigest(DWORD kind, BYTE* buffer, DWORD* count) = 0;
};

// The repair face of a type-6 item's enumeration item (IID_IPackageItem2): slots 5 to 8 are the
// plug-in's own; slot 9 hands out its repair record, whose third field is the repair-state
// object (property 3: VT_UI4 the repair request, 0 none; property 4: VT_UI4 the outcome the
// controller writes back).
struct RepairRecord {
  void* first;
  void* second;
  IDsUnknown* repairState;
};
struct IRepairStateItem : IDsUnknown {
  virtual HRESULT Reserved5() = 0;  // 5
  virtual HRESULT Reserved6() = 0;  // 6
  virtual HRESULT Reserved7() = 0;  // 7
  virtual HRESULT Reserved8() = 0;  // 8
  // 9: the repair record (owned by the item), null when it has none.
  virtual const RepairRecord* GetRepairRecord() = 0;
};
inline constexpr DWORD kRepairPropRequest = 3;
inline constexpr DWORD kRepairPropOutcome = 4;

// The large-file item: one file whose digests were computed ahead of the engines (item type 51).
struct ILargeFileItem : IDsUnknown {
  // 3, 4 (SetProperty, GetProperty): E_NOTIMPL.
  virtual DWORD GetItemType() = 0;  // 5: 51
  virtual DWORD Reserved6() = 0;    // 6: 0
  virtual DWORD GetKind() = 0;      // 7: 1
  // 8: the file's path (owned by the item).
  virtual LPCWSTR GetPath(DWORD flag) = 0;
  // 9: the digest of `kind` (1, 2, 5, 6) into `buffer`, whose room is *count; *count becomes its
  // length. S_OK; E_OUTOFMEMORY (0x8007000E) with the needed length when *count is smaller; for
  // kind 5 E_FAIL when none is stored. E_INVALIDARG for a null buffer or count; E_NOTIMPL for
  // other kinds.
  virtual HRESULT GetDigest(DWORD kind, BYTE* buffer, DWORD* count) = 0;
  // 10: a read-only stream on the path as a new reference (an IStream); the stream call's
  // failure code and null when the file cannot be opened; E_INVALIDARG for a null out.
  virtual HRESULT OpenStream(IUnknown** stream) = 0;
  // 11: a new BSTR copy of the reported path (caller frees) and the 64-bit size; E_FAIL when no
  // kind-5 digest is stored; E_INVALIDARG when both outs are null.
  virtual HRESULT GetInfoText(BSTR* path, ULONGLONG* size) = 0;
};

// The file-path item of the file-path enumerator (item type 4).
struct IFilePathItem : IDsUnknown {
  // 3: E_NOTIMPL. 4: GetProperty: 50002 answers VT_UI4 10003; E_NOTIMPL otherwise.
  virtual DWORD GetItemType() = 0;             // 5: 4
  virtual DWORD Reserved6() = 0;               // 6: 0
  virtual DWORD GetKind() = 0;                 // 7: 1
  virtual LPCWSTR GetPath(DWORD flag) = 0;     // 8: the path for flag 0, else the empty text
  virtual HRESULT SetValueA(DWORD value) = 0;  // 9
  virtual DWORD GetValueA() = 0;               // 10
  virtual HRESULT SetPath(LPCWSTR path) = 0;   // 11: stores a copy (null leaves no path)
  virtual LPCWSTR GetPathText() = 0;           // 12: the path or the empty text
  virtual HRESULT SetValueB(DWORD value) = 0;  // 13
  virtual DWORD GetValueB() = 0;               // 14
  virtual HRESULT SetFlags(DWORD flags) = 0;   // 15
  virtual DWORD GetFlags() = 0;                // 16: kFilePathFlag* bits
  virtual HRESULT SetGroup(DWORD group) = 0;   // 17
  virtual DWORD GetGroup() = 0;                // 18: the progress group
};

// The information record a type-7 item hands out; only the second field has a meaning here
// (2 = the item is not for the local engine).
struct ItemInfoRecord {
  DWORD first;
  DWORD state;
};
inline constexpr DWORD kItemInfoStateNotForLocalEngine = 2;

// The information-record source of type-7 items (implemented by enumerator plug-ins outside this
// system). Slots 5 to 8 are the plug-in's own; nothing here calls them.
struct IItemInfoRecordSource : IDsUnknown {
  virtual HRESULT Reserved5() = 0;  // 5
  virtual HRESULT Reserved6() = 0;  // 6
  virtual HRESULT Reserved7() = 0;  // 7
  virtual HRESULT Reserved8() = 0;  // 8
  // 9: the item's information record (owned by the item), null when it has none.
  virtual const ItemInfoRecord* GetInfoRecord() = 0;
};

// The minimal enumeration item that carries a path for a fresh query (the controller's re-query of
// held items): IZorEnumItem's slots 0 to 8 (type -1, slot 6 answers 0, kind 1, the path for any
// flag) followed by two numbers and two texts of its own; a text that is not set reads as the
// empty text; setters copy (null clears) and answer 0. The item also answers IZorEnumItem, whose
// slots from 9 on differ, so the interface does not derive from it.
inline constexpr IID IID_IExternItem = winsim::MakeGuid("{EE80A5FD-4409-477F-A5AA-F7619C5BBF4B}");
struct IExternItem : IDsUnknown {
  // 3, 4 (SetProperty, GetProperty): E_NOTIMPL.
  virtual DWORD GetItemType() = 0;                 // 5: 0xFFFFFFFF
  virtual DWORD Reserved6() = 0;                   // 6: 0
  virtual DWORD GetKind() = 0;                     // 7: 1
  virtual LPCWSTR GetPath(DWORD flag) = 0;         // 8: the path, or the empty text
  virtual HRESULT SetValue1(DWORD value) = 0;      // 9
  virtual DWORD GetValue1() = 0;                   // 10
  virtual HRESULT SetName(LPCWSTR name) = 0;       // 11
  virtual LPCWSTR GetName() = 0;                   // 12
  virtual HRESULT SetValue2(DWORD value) = 0;      // 13
  virtual DWORD GetValue2() = 0;                   // 14
  virtual HRESULT SetExtraText(LPCWSTR text) = 0;  // 15
  virtual LPCWSTR GetExtraText() = 0;              // 16
};

// The record-carrying item of enumerator plug-ins that deliver a ready file record (item type
// 10), reached from its enumeration item through QueryInterface. Slots 5 to 8 are the plug-in's
// own; nothing here calls them.
inline constexpr IID IID_IFileRecordItem = winsim::MakeGuid("{E9D10D0F-239F-43F8-83A4-D34A5E17339B}");
struct IFileRecordItem : IDsUnknown {
  virtual HRESULT Reserved5() = 0;  // 5
  virtual HRESULT Reserved6() = 0;  // 6
  virtual HRESULT Reserved7() = 0;  // 7
  virtual HRESULT Reserved8() = 0;  // 8
  // 9: the item's file record (owned by the item, the layout of pellan3/FileInfo.h), null when it
  // has none.
  virtual const FileRecord* GetFileRecord() = 0;
};

}  // namespace pellan3
