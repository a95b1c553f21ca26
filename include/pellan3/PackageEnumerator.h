// The deep-scan library's package enumerator (IZorEnumerator of type 50, made by its
// "CreateZorObject" with kClsidPackageEnumerator): opens one package (zip, 7z and the other formats
// its archive reader knows) and hands each regular member to the callback as an item of type 50
// named "<package>=>member", with its content and digests (IPackageItem).
// Properties it takes (SetProperty): 50000 the package path (VT_BSTR), 1003 the extraction folder
// (VT_BSTR), 1007 the package's collected flag (VT_BOOL; the members answer it as their
// properties 1001 and 1007), 1000 the pass's progress record (VT_BYREF, kept as given).
// Members are written below the extraction folder under names of the enumerator's own making, so a
// member's name never chooses a place on disk; links, folders and special members are passed over.
#pragma once

#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr CLSID kClsidPackageEnumerator = winsim::MakeGuid("{E48DABC5-5B7F-4B10-97B3-9A26D36A9FA9}");
inline constexpr DWORD kPackageEnumeratorType = 50;

inline constexpr DWORD kPackageEnumPropProgress = 1000;
inline constexpr DWORD kPackageEnumPropExtractFolder = 1003;
inline constexpr DWORD kPackageEnumPropFlag = 1007;
inline constexpr DWORD kPackageEnumPropPath = 50000;

// The caps of one package: a member larger than kPackageMemberLimit bytes is not extracted (and
// Enumerate answers kPackageMemberTooLarge at its end); after kPackageMemberCountLimit members the
// enumeration ends with kPackageTooManyMembers. Each member a cap leaves unread is named to the
// callback as a passed-over notice (PassedOver.h, kOverPackageCap) before the enumeration goes on
// or ends.
inline constexpr ULONGLONG kPackageMemberLimit = 256ull << 20;
inline constexpr DWORD kPackageMemberCountLimit = 10000;
inline constexpr HRESULT kPackageMemberTooLarge = HRESULT_FROM_WIN32(223);  // ERROR_FILE_TOO_LARGE
inline constexpr HRESULT kPackageTooManyMembers = HRESULT_FROM_WIN32(234);  // ERROR_MORE_DATA
// Bytes written for one package at most: when the members come to more, the enumeration ends
// with kPackageExtractLimitReached (a small package must not fill the disk).
inline constexpr ULONGLONG kPackageExtractLimit = 1ull << 30;
inline constexpr HRESULT kPackageExtractLimitReached = HRESULT_FROM_WIN32(39);  // ERROR_HANDLE_DISK_FULL
// The package cannot be opened or read as an archive, or a member's data could not be read or
// written out (each such package or member is named as a passed-over notice, PassedOver.h; a file
// that is no archive at all is not).
inline constexpr HRESULT kPackageUnreadable = HRESULT_FROM_WIN32(1392);  // ERROR_FILE_CORRUPT

}  // namespace pellan3
