// The file-information record "<fi=path|md5|size|level|mark|extra|versions>" that describes one
// file inside a statistics line, the version texts it and the query fields read, and the names of
// the file-record fields these reports use. Stateless: safe from any thread that may use the
// file-information object it is given.
#pragma once

#include <array>
#include <string>

#include "pellan3/FileInfo.h"
#include "winsim/types.h"

namespace pellan3 {

// File-record fields the reports read, named by what they say:
//  - the executable mark (non-zero: a file uploaded as a "specimen" and given a folder snapshot;
//    0: a file uploaded as a "script") is the record's value at 0x14, read-only on IFileInfo;
//  - the extra value reported in "<fi=" is the value at 0x48;
//  - the record kind is the file kind at 0x4C (kFileKindLarge marks a file without digests).
inline DWORD GetExecutableMark(IFileInfo* info) { return info != nullptr ? info->GetExecutableMark() : 0; }
inline DWORD GetExtraValue(IFileInfo* info) { return info != nullptr ? info->GetValue48() : 0; }
inline DWORD GetRecordKind(IFileInfo* info) { return info != nullptr ? info->GetFileKind() : 0; }

// The six version texts of a file's version resource, in the order the reports write them.
struct VersionTexts {
  enum Index { kFileVersion, kFileDescription, kInternalName, kCompanyName, kOriginalFileName, kProductName };
  // Text ids of the base library's version object, in Index order.
  static constexpr DWORD kTextIds[6] = {3, 2, 4, 1, 7, 9};
  std::array<std::u16string, 6> texts;
};
// Reader capacities in characters (longer texts are cut by the reader).
inline constexpr DWORD kFileInfoVersionChars = 520;
inline constexpr DWORD kQueryFieldVersionChars = 260;

// Opens `path` through the base library's file-information object (mode 1) and reads the six
// texts as they stand (a missing one stays empty; writers clean them). True when the object was
// made, the file opened and its version information read; false otherwise (texts all empty).
bool ReadVersionTexts(LPCWSTR path, DWORD capacity, VersionTexts* out);
// True when the base library opens `path` (mode 1) and reports a 64-bit image.
bool IsImage64(LPCWSTR path);

// The MD5 of the record as 32 lower-case hexadecimal digits; all "0" when the digest can't be read.
std::u16string Md5HexOf(IFileInfo* info);

// The "<fi=" record of `info` with the version texts given (null: the resource could not be read,
// giving six "|" alone), each cleaned with SanitizeLogField. Null `info` gives the empty text.
std::u16string FormatFileInfoRecord(IFileInfo* info, const VersionTexts* versions);

// Writes the "<fi=" record of `info` into `out` (replacing it): the path with "<", ">" and "|"
// turned into spaces and then anonymised, the MD5, the 64-bit size, the signed security level,
// executable mark and extra value, and the six cleaned version texts each followed by "|" (six
// "|" alone when the version resource can't be read). A null `info` or `out` leaves `out` as it was.
void BuildFileInfoRecord(IFileInfo* info, std::u16string* out);

}  // namespace pellan3
