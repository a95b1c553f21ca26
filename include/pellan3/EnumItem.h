// The enumeration side of a scan: the enumeration item (IZorEnumItem) that an enumerator hands to
// the controller, the typed-source (start-up entry) interface IAutorunItem that the deep-scan
// library's plug-in items may also answer, and the controller's callback IZorEnumCallback.
// Objects cross module boundaries, so the slot order is binding for every implementation; slots
// count from 0 with QueryInterface first. An item is used by one thread at a time; reference
// counts are interlocked.
#pragma once

#include "pellan3/DsUnknown.h"
#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr IID IID_IZorEnumerator =
    winsim::MakeGuid("{0604F1EB-D4E1-4C1D-8153-8A6C246E681D}");
inline constexpr IID IID_IZorEnumItem = winsim::MakeGuid("{B553CD8A-62FF-4C24-8C01-E4CD5D0BDEC4}");
inline constexpr IID IID_IAutorunItem = winsim::MakeGuid("{AFFA64BB-1DC8-4A7C-A205-331E89D956DD}");
// The package-entry interfaces: property 1001 / property 1100.
inline constexpr IID IID_IPackageItem = winsim::MakeGuid("{891553E5-EE8A-4270-91B4-D1D9814A9FBD}");
inline constexpr IID IID_IPackageItem2 =
    winsim::MakeGuid("{4D1CD020-C24F-4C21-9E72-9F1083A086A4}");
// The process item of running-process enumerators (and the script engine's plug-in items).
inline constexpr IID IID_IProcessItem = winsim::MakeGuid("{45F9C85A-F453-4E9F-BB54-86D8CCCBD74D}");

// Item kinds of IZorEnumItem::GetKind.
inline constexpr DWORD kEnumKindFile = 1;
inline constexpr DWORD kEnumKindMemory = 2;
inline constexpr DWORD kEnumKindPackageEntry = 3;

// Source kinds (IAutorunItem::GetPosition) with a meaning for everyone.
inline constexpr DWORD kSourceKindDriver = 76;
inline constexpr DWORD kSourceKindService = 77;

// Enumeration-item property 50005: the item's data for its digest, through an ItemDataExchange
// passed by reference (VT_BYREF). S_OK with the text and `size` bytes in `data`; E_OUTOFMEMORY
// (0x8007000E) with `size` set to the size needed when `data` is too small.
inline constexpr DWORD kEnumPropItemData = 50005;
inline constexpr DWORD kItemDataExchangeTextSize = 260;
struct ItemDataExchange {
  char16_t text[kItemDataExchangeTextSize];  // terminated within the field
  BYTE* data;                                // the caller's buffer
  DWORD size;                                // in: its capacity; out: bytes written or needed
};

// Process kinds of IProcessItem::GetProcessKind.
inline constexpr DWORD kProcessKindHosted = 1;  // with host and command texts of its own
inline constexpr DWORD kProcessKindPlain = 2;

struct IMainController;
struct IZorEnumCallback;

// An enumerator plug-in: walks one source and hands each thing it finds to the controller's
// callback. Its type is its identity inside a scan (the enumerator id of the configuration).
struct IZorEnumerator : IDsUnknown {
  // 0: IUnknown and IZorEnumerator; else E_NOINTERFACE. 3: SetProperty. 4: GetProperty (id 1
  // with a VT_BYREF item: records it as processed and answers VT_UI4 progress).
  // 5: the enumerator type.
  virtual DWORD GetType() = 0;
  // 6: first preparation after creation.
  virtual HRESULT Init(IMainController* controller) = 0;
  // 7: drops everything a scan left behind.
  virtual HRESULT Uninit() = 0;
  // 8: prepares an existing enumerator for another use in the same scan.
  virtual HRESULT Reset(IMainController* controller) = 0;
  // 9: S_OK when `key` is one of the enumerator's keys; E_NOTIMPL otherwise.
  virtual HRESULT SetOption(LPCWSTR key, LPCWSTR value) = 0;
  // 10: the callback to report items to.
  virtual HRESULT Start(IZorEnumCallback* callback) = 0;
  // 11: runs the whole enumeration on the calling thread; returns when done or stopped.
  virtual HRESULT Enumerate() = 0;
  // 12: asks a running Enumerate to end soon; any thread.
  virtual HRESULT Stop() = 0;
  // 13: the expected amount of work in progress units; 0 = no estimate.
  virtual DWORD GetTotalWeight() = 0;
  // 14: the factory's context value (the scan number).
  virtual HRESULT SetScanNumber(DWORD value) = 0;
  // (Objects free themselves in Release; the destructor is not a slot here.)
};

// The enumeration item. Answers IUnknown, IZorEnumItem and its own extended interface.
struct IZorEnumItem : IDsUnknown {
  // 3: SetProperty. 4: GetProperty (E_NOTIMPL for ids the item does not know). Ids read by the
  // scan: 11 path text, 24 alternative path text, 1001, 1100, 1200 process id (VT_UINT), 1201
  // description (VT_BSTR), 1203 and 1204 (VT_BOOL), 50001, 50003 details text.
  // 5: the item type (1 typed source, 2 process, 4 file path, 5, 10, 50 package, 51 large file,
  // 180 driver/kernel record).
  virtual DWORD GetItemType() = 0;
  // 6: answers 0 for every item of this system.
  virtual DWORD Reserved6() = 0;
  // 7: the item's kind: 1 file (every item of this system), 2 in-memory data, 3 package entry.
  virtual DWORD GetKind() = 0;
  // 8: the item's path for `flag` 0 (other flags are the item's own, such as its disk text): a
  // text owned by the item, never null (the empty text when there is none).
  virtual LPCWSTR GetPath(DWORD flag) = 0;
  // 9: the item's in-memory data (kind 2): S_OK with *data (owned by the item) and *size; a
  // failure code when the item has none.
  virtual HRESULT GetData(const BYTE** data, DWORD* size) = 0;
  // 10: the content stream of a package entry (kind 3), a new reference the caller releases
  // (an IStream-shaped object; its interface belongs to the package pass); a failure code when
  // the item has none.
  virtual HRESULT GetStream(IUnknown** stream) = 0;
};

// The typed-source item: one start-up entry (a registry run value, a service, a driver, a
// shortcut, a scheduled task, ...) found by a plug-in enumerator, reached from its enumeration
// item through QueryInterface. Texts are owned by the item; a null text counts as empty. Slots
// not named are the plug-in's own; nothing in the scan calls them.
struct IAutorunItem : IDsUnknown {
  // 3: SetProperty. 4: GetProperty (id, out VARIANT): S_OK when answered; ids 4 and 5 give
  // VT_BSTR texts, 13 a VT_INT.
  virtual HRESULT Reserved5() = 0;   // 5
  virtual HRESULT Reserved6() = 0;   // 6
  virtual HRESULT Reserved7() = 0;   // 7
  virtual HRESULT Reserved8() = 0;   // 8
  virtual HRESULT Reserved9() = 0;   // 9
  virtual HRESULT Reserved10() = 0;  // 10
  virtual HRESULT Reserved11() = 0;  // 11
  // 12: the source kind, the entry's start-up position (76 driver, 77 service, 137-145 scripts,
  // 164 shortcut, 9000 and 9001 the plug-ins' own file lists, ...).
  virtual DWORD GetPosition() = 0;
  virtual HRESULT Reserved13() = 0;  // 13
  virtual HRESULT Reserved14() = 0;  // 14
  virtual HRESULT Reserved15() = 0;  // 15
  virtual HRESULT Reserved16() = 0;  // 16
  virtual HRESULT Reserved17() = 0;  // 17
  // 18: the entry's name text (the first name of the item-type checks; the last part of the
  // kill-failure key).
  virtual LPCWSTR GetName() = 0;
  virtual HRESULT Reserved19() = 0;  // 19
  // 20: the path of the started file (the second name of the item-type checks).
  virtual LPCWSTR GetFilePath() = 0;
  virtual HRESULT Reserved21() = 0;  // 21
  // 22: the entry's source flags: 0x20 tested by the engines; 0x20000 = look at the file with
  // file-system redirection turned off.
  virtual DWORD GetFlags() = 0;
  virtual HRESULT Reserved23() = 0;  // 23
  virtual HRESULT Reserved24() = 0;  // 24
  virtual HRESULT Reserved25() = 0;  // 25
  virtual HRESULT Reserved26() = 0;  // 26
  virtual HRESULT Reserved27() = 0;  // 27
  // 28: the registry root of the entry (a predefined root, 0 when the entry is not a registry
  // value); the pass rules read it as an unsigned number.
  virtual HKEY GetRootKey() = 0;
  virtual HRESULT Reserved29() = 0;  // 29
  // 30: the registry key path below the root.
  virtual LPCWSTR GetKeyPath() = 0;
  virtual HRESULT Reserved31() = 0;  // 31
  // 32: the registry value name.
  virtual LPCWSTR GetValueName() = 0;
  virtual HRESULT Reserved33() = 0;  // 33
  // 34: the registry value data as text.
  virtual LPCWSTR GetValueData() = 0;
};

// The process item of running-process enumerators (item type 2), reached from its enumeration
// item through QueryInterface. Texts are owned by the item; a null text counts as empty.
struct IProcessItem : IDsUnknown {
  // 3: SetProperty (1202 the image path, VT_BSTR). 4: GetProperty (502 VT_BOOL, 7 VT_BOOL).
  // 5: the process identifier.
  virtual DWORD GetProcessId() = 0;
  // 6: the process kind (kProcessKind*).
  virtual DWORD GetProcessKind() = 0;
  // 7: attribute flags; 0x20000 = look at the image with file-system redirection turned off.
  virtual DWORD GetFlags() = 0;
  // 8, 9: the host text and the command text.
  virtual LPCWSTR GetHostText() = 0;
  virtual LPCWSTR GetCommandText() = 0;
};

// The controller's enumeration callback (IMainController slot 17 hands it out). Not derived from
// IUnknown; slots count from 0. Called on enumeration threads.
struct IZorEnumCallback {
  // 0: hands over a new item together with one reference the enumerator added: the result of
  // dispatching it; E_NOTIMPL when it was skipped; E_OUTOFMEMORY.
  virtual HRESULT OnFindItem(IZorEnumItem* item) = 0;
  // 1: a notice (4 item left out, 140 progress, 180 weight change); 1 asks the enumerator to
  // stop, 0 to go on.
  virtual DWORD OnEnumMessage(DWORD message, DWORD wparam, LONG_PTR lparam) = 0;
  // 2: the same as slot 0.
  virtual HRESULT OnFindItem2(IZorEnumItem* item) = 0;
};

}  // namespace pellan3
