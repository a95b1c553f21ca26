// Test control of the simulated registry: seed keys and values from a small text description and
// read a subtree back as text. Used by tests and the host program only. Thread-safe; changes are
// written through like those of the Reg* calls.
#pragma once

#include <string>
#include <string_view>

namespace winsim::test {

// Applies a description in the style of a registry export:
//
//   [HKLM\Software\ZorSafe]        opens (creating) a key; HKEY_LOCAL_MACHINE, HKLM, HKCU, HKU,
//                                  HKCR and HKCC name the roots. The path is taken as written,
//                                  without a WOW64 view: what a WOW64 process reads as
//                                  HKLM\Software\X is seeded as HKLM\Software\WOW6432Node\X.
//   [-HKLM\Software\Old]           deletes a key with everything below it
//   "Name"="text"                  REG_SZ, stored with its terminator (\\ and \" escape)
//   @="text"                       the key's default value
//   "Count"=dword:0000002a         REG_DWORD (hexadecimal)
//   "Big"=qword:0000000100000000   REG_QWORD (hexadecimal)
//   "Blob"=hex:01,02,ff            REG_BINARY
//   "Raw"=hex(7):61,00,00,00       any type (hexadecimal type number) with raw bytes
//   "List"=multi:"a","b"           REG_MULTI_SZ of the texts, double-terminated
//   "Path"=expand:"%SystemRoot%"   REG_EXPAND_SZ
//   "Gone"=-                       deletes the value
//
// Lines starting with ';' and blank lines are skipped. Returns false (and *error, when given, says
// which line) when a line cannot be read; lines before it stay applied.
bool ImportRegistry(std::string_view text, std::string* error = nullptr);

// The key (for example "HKLM\Software\ZorSafe") and everything below it in the ImportRegistry
// format, subkeys sorted as enumeration lists them; empty when the key does not exist.
std::string ExportRegistry(std::string_view keyPath);

}  // namespace winsim::test
