// The linker's facts of a PE image (time stamp, checksum, section table, the program-database
// record of the debug directory) read into a PeInfoRecord, and the first entry of a file's
// certificate table with the signer's name taken from it. One reader for every source
// (PeSources.h, EngineHost.h); every image-derived size and offset is checked in 64 bits and
// capped before it is read. No state outlives a call; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "repair/PeHeaders.h"
#include "repair/PeSources.h"

namespace pellan3 {

// The largest debug directory, CodeView or MISC record the reader reads.
inline constexpr DWORD kMaxDebugDataSize = 0x10000;

// Fills `record` from the image behind `source` (its position at the start): 1 when the DOS
// header, PE signature, machine and optional-header magic were accepted (PE32 0x14C/0x10B, PE32+
// 0x8664/0x20B), whatever the sections and the debug directory gave; 0 otherwise. *sectionCount
// gets NumberOfSections as soon as it is read; *debugFlag the debug-directory walk's answer;
// `sections`, when given, a copy of the section table.
template <class Source>
int ReadPeDebugInfo(Source& source, PeInfoRecord* record, DWORD* debugFlag, DWORD* sectionCount,
                    std::vector<std::uint8_t>* sections);
// The same; any exception while reading gives 0.
template <class Source>
int ReadPeDebugInfoGuarded(Source& source, PeInfoRecord* record, DWORD* debugFlag, DWORD* sectionCount,
                           std::vector<std::uint8_t>* sections);

// The first certificate-table entry (its 8-byte header included, at most 10 MiB - 1); empty when
// the image has none or it cannot be read.
template <class Source>
std::vector<std::uint8_t> ReadCertificateEntry(Source& source);

// The signer's name of the first certificate entry into `name` (200 characters): true when the
// entry exists, is below 10 MiB and GetSignerNameFromBlob answered 0.
template <class Source>
bool ReadFileSignerName(Source& source, char16_t* name);

}  // namespace pellan3
