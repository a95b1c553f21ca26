// The item services the host entry-point table offers without a controller: an item's host code,
// its text and its 16-byte digest (the table's smart-cache clear is engines/SmartCache.h's
// ClearSmartCacheFileCache). Each call works only on what it is given (an item is used by the
// calling thread alone), so all are safe from any thread.
#pragma once

#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// Host codes of items that carry no code of their own, by item type.
inline constexpr DWORD kHostCodeHostedProcess = 10001;  // type 2, process kind 1
inline constexpr DWORD kHostCodeProcess = 10002;        // type 2, other process kinds
inline constexpr DWORD kHostCodeFilePath = 10003;       // type 4
inline constexpr DWORD kHostCodeType3 = 10004;          // type 3
inline constexpr DWORD kHostCodeType190 = 10007;        // type 190
// A redirected item's alternative code lies this far above its code.
inline constexpr DWORD kHostCodeAlternativeOffset = 60000;

// Source kind whose items carry their digest in their file information.
inline constexpr DWORD kSourceKindOwnFileList = 9000;
// The largest data buffer an enumeration item may ask for through property 50005 (16 MiB); a
// larger request is refused rather than allocated.
inline constexpr DWORD kItemDataLimit = 16u * 1024 * 1024;
// The data buffer offered on the first ask of property 50005.
inline constexpr DWORD kItemDataFirstSize = 4096;

// The item's host code: its property 50002 when it answers one; otherwise by item type (type 1:
// the typed-source item's source kind; type 2: 10001 for process kind 1, else 10002; 3: 10004;
// 4: 10003; 190: 10007; 0 for others and for a missing interface). 0 for a null item. Each out
// pointer given is set to 0; when both are given, the item's threat id is 1, the system is 64-bit
// and the code is not 0, *redirected becomes 1 and, for a code below 10000 or in 20000..29999,
// *alternative becomes code + 60000.
DWORD EngLibGetItemHostCode(IDSScanResultItem* item, DWORD* redirected, DWORD* alternative);

// Copies the typed-source item's text property 1 of a type-1 item into `buffer` (`size` in
// bytes), cut to fit and terminated: 1 when the whole text fitted, else 0. 0 with nothing copied
// for a null buffer, a size below one character, another item type, or no interface or text.
DWORD EngLibGetItemText(IDSScanResultItem* item, LPWSTR buffer, DWORD size);

// The item's 16-byte digest into `digest` and its text into `text` (capacity in characters, cut
// and terminated; null text or capacity 0 copies nothing): 1 produced, 0 not.
// - source kind 9000: the file information's MD5, the item's path as text;
// - item type 6, a missing path or a folder: the MD5 of the data the enumeration item hands over
//   as property 50005 (asked again once with the size it needs, up to kItemDataLimit), its text;
// - an existing file of file kind 9 or 13: the MD5 of the lower-cased key text of its path, its
//   recorded size and its last-access time (FormatItemKeyText), its path as text;
// looking past file-system redirection when the item's property 23 asks for it.
// 0 for a null item or digest, an item without file information, when the base library gives no
// digest object, another file kind, unreadable attributes or a refused property.
BOOL EngLibGetItemDigest(IDSScanResultItem* item, BYTE* digest, LPWSTR text, DWORD capacity);

}  // namespace pellan3
