// What an enumerator tells its host about something it did not offer for scanning because it
// could not be, or must not be, read. The file-path enumerator names an entry of a scanned folder:
// a file or folder that could not be read, a special file (FIFO, socket, device node), or a link
// on drive Z: (the host's files) whose target lies outside every named target. The package
// enumerator names a package member its caps left unread or whose data could not be read or
// written out, and a package that could not be opened or turned out damaged part-way (a file
// that is no archive at all is not named: it is no package). This notice is this project's own: it
// travels as enumerator message 4 (ENGLIB_MSG_ENUMERATOR to the host) with wparam
// kLeftOutPassedOver and lparam a PassedOverNotice that is valid only during the call.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Message 4's wparam for a passed-over entry (the other values of message 4 are 1, left out by
// its extension, and 3, left out by an excluded prefix or the record store).
inline constexpr DWORD kLeftOutPassedOver = 0x100;

enum class PassedOverReason : DWORD {
  kUnreadable = 1,       // `error` holds the Windows error (5 access denied, 206 too long, ...)
  kSpecialFile = 2,      // neither a regular file nor a folder
  kLinkNotFollowed = 3,  // `target` holds where the link leads
  // A package member the package caps left unread (PackageEnumerator.h): `path` is the package,
  // `member` the member's name in it, `error` the cap: 223 the member is over the size cap; 234
  // the package is over the entry cap, 39 over the extraction total, and in both cases no member
  // after this one is read either.
  kOverPackageCap = 4,
  // A package not read to its end: it could not be opened (`error` the Windows error), or it
  // claims an archive format and its listing broke off (`error` 1392, ERROR_FILE_CORRUPT). No
  // member after that point is read. `member` is null.
  kPackageUnreadable = 5,
  // A package member whose data could not be read (`error` 1392: damaged; else the Windows error
  // of reading the package) or written to the extraction folder (the Windows error of the write).
  // `path` is the package, `member` the member's name in it; the members after it are still read.
  kPackageMemberUnreadable = 6,
};

struct PassedOverNotice {
  DWORD size = sizeof(PassedOverNotice);
  PassedOverReason reason = PassedOverReason::kUnreadable;
  LPCWSTR path = nullptr;    // the entry's Windows path
  DWORD error = 0;           // kUnreadable: the error of the failed listing or open; else 0
  LPCWSTR target = nullptr;  // kLinkNotFollowed: the link's target; else null
  LPCWSTR member = nullptr;  // a package member's reasons: its name inside the package; else null
};

}  // namespace pellan3
