// Code-page conversion between narrow text and UTF-16: MultiByteToWideChar, WideCharToMultiByte,
// the machine's ANSI and OEM code pages. UTF-8 is converted here; every other page (936, 1252,
// ...) through the host's iconv. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "winsim/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

// Converts `srcLength` bytes (-1: up to and including the terminator) to UTF-16.
// Success: the number of units written, or needed when dstCount is 0 (dst then unused).
// Failure 0 with: ERROR_INVALID_PARAMETER (null src, srcLength 0 or below -1, dst null with a
// count, unknown page), ERROR_INVALID_FLAGS (flags the page does not take; UTF-8 takes only
// MB_ERR_INVALID_CHARS), ERROR_NO_UNICODE_TRANSLATION (invalid input with MB_ERR_INVALID_CHARS;
// without it an invalid sequence becomes U+FFFD in UTF-8, '?' in other pages),
// ERROR_INSUFFICIENT_BUFFER (dstCount too small).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst,
                        int dstCount);

// Converts `srcLength` units (-1: up to and including the terminator) to the code page.
// Success: bytes written, or needed when dstCount is 0. A unit the page cannot hold becomes the
// default character (`defaultChar`, else '?') and sets *usedDefaultChar. For UTF-8 a lone
// surrogate becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under
// WC_ERR_INVALID_CHARS; UTF-8 takes neither defaultChar nor usedDefaultChar
// (ERROR_INVALID_PARAMETER). Other errors as MultiByteToWideChar.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst,
                        int dstCount, LPCSTR defaultChar, BOOL* usedDefaultChar);

// The machine's ANSI page ([machine] ansicodepage) and OEM page ([machine] oemcodepage);
// 65001 when not set.
UINT GetACP();
UINT GetOEMCP();
// TRUE for UTF-8 and for every page the host's iconv converts (UTF-7 included); FALSE for the
// symbolic pages 0-3, the symbol page 42 and unknown numbers.
BOOL IsValidCodePage(UINT codePage);

namespace winsim {
// Whole-text conversions; invalid input is replaced as the calls above do without error flags.
// An unknown page gives an empty result.
std::u16string MultiByteToWide(UINT codePage, std::string_view text);
std::string WideToMultiByte(UINT codePage, std::u16string_view text);
}  // namespace winsim
