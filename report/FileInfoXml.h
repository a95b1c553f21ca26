// The short XML report about the file behind an item that the host shows and parses: size,
// version texts, MD5 and signer lines inside "<file_info>", with the file path or the start-up
// location. Texts taken from files (paths, versions, company names, signer names) are escaped for
// markup; the line layout (one element a line, each ended by "\r\n") is fixed. No state: safe
// from any thread that may use the item it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;

// Files of this size or more get no signer lines.
inline constexpr ULONGLONG kSignerCheckSizeLimit = 104857600;
// Characters of the version texts read (terminator included).
inline constexpr std::size_t kVersionTextChars = 260;
inline constexpr std::size_t kVersionNumberChars = 64;
inline constexpr std::size_t kSignerCompanyChars = 260;
// Enumeration-item property that carries a ready details text.
inline constexpr DWORD kEnumPropDetailsXml = 50003;

// Signer facts of `path` through the base library's file object (opened with mode 1):
// *isSigned = 1 when the signature status (kind 0x81) was read and one of its two low nibbles
// holds 1, and then *company = the first signer's name (kind 3). *verified stays 0: the status
// read does not verify the signature. A status that cannot be read (the call fails or raises)
// leaves the file unsigned and unverified. All outputs start at 0 / empty. True when the file was opened; false for null arguments, a missing object or a file
// that does not open.
bool GetSignerInfo(LPCWSTR path, DWORD* verified, DWORD* isSigned, std::u16string* company);

// Appends the file-information lines of `path` to `out`, in order: "<file_size>" (when the
// attributes can be read), "<file_ver>", "<file_company>", "<file_desc>" (when the file opens,
// empty values included), "<file_md5>" (when `md5` is given and not all zero), "<sign_corp>" and
// "<sign_verify>" (below 100 MiB and signed). Nothing for a null path or without the base
// library's file object.
void BuildFileInfoXml(LPCWSTR path, const BYTE* md5, std::u16string& out);

// The details report of an item into *out (a new BSTR the caller frees): the enumeration item's
// property 50003 text when it has one; otherwise "<file_info>\r\n" + path line + file lines +
// "</file_info>\r\n" + start-up location block, where an existing file gives the path line
// "<file_path>" and a missing one the "<autoruns_info>" block with its "<location>". Existence and
// the file lines are read past file-system redirection when the item's property 23 is true.
// True when *out was set; false for a null item or out, or an item without enumeration item.
bool BuildFileDetailsXml(IDSScanResultItem* item, BSTR* out);

}  // namespace pellan3
