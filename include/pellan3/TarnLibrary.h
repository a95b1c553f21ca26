// The local model library "zorvyx.dll" as the local model engine binds it: its export
// "TarnInitialize" fills a table of entries (the 40-byte table, or the older 32-byte one), and
// the scan entries fill an 88-byte result block. Entries of one library object are called by one
// thread at a time (the engine serialises them).
#pragma once

#include <cstddef>

#include "winsim/types.h"
#include "winsim/unknown.h"

namespace pellan3 {

inline constexpr char kTarnLibraryName[] = "zorvyx.dll";
inline constexpr char kTarnInitializeExport[] = "TarnInitialize";

using TarnHandle = ULONG_PTR;
using TarnCreateAnsiFunction = TarnHandle (*)(const char* modelFolder);            // 1
using TarnDestroyFunction = void (*)(TarnHandle handle);                           // 2
using TarnScanAnsiFunction = LONG (*)(TarnHandle handle, const char* path, BYTE* result);   // 3
using TarnScanWideFunction = LONG (*)(TarnHandle handle, LPCWSTR path, BYTE* result);       // 5
using TarnCreateWideFunction = TarnHandle (*)(LPCWSTR modelFolder);                // 8
using TarnScanStreamFunction = LONG (*)(TarnHandle handle, IUnknown* stream, BYTE* result); // 9

// The entry table: ten slots in the 40-byte form, the first eight in the 32-byte form. Slot 0 is
// the size the caller offers (pointer-sized slots: 10 or 8 slots' worth); 4, 6 and 7 are unused.
struct TarnTable {
  ULONG_PTR size;
  TarnCreateAnsiFunction createAnsi;
  TarnDestroyFunction destroy;
  TarnScanAnsiFunction scanAnsi;
  void* unused4;
  TarnScanWideFunction scanWide;
  void* unused6;
  void* unused7;
  TarnCreateWideFunction createWide;  // the 40-byte table only
  TarnScanStreamFunction scanStream;  // the 40-byte table only
};
inline constexpr ULONG_PTR kTarnTableSize = sizeof(TarnTable);
inline constexpr ULONG_PTR kTarnShortTableSize = offsetof(TarnTable, createWide);

// "TarnInitialize"(table): fills the table for table->size; a negative status refuses that size.
using TarnInitializeFunction = LONG (*)(TarnTable* table);

// The result block (88 bytes, little-endian, no pointers).
inline constexpr std::size_t kTarnResultSize = 88;
inline constexpr std::size_t kTarnResultVerdictAt = 4;  // 32-bit: 4 = malicious
inline constexpr std::size_t kTarnResultValueAt = 8;    // 32-bit
inline constexpr std::size_t kTarnResultScoreAt = 16;   // 64-bit floating point
inline constexpr std::size_t kTarnResultNameAt = 24;    // 8-bit text, zero-terminated within 64 bytes
inline constexpr std::size_t kTarnResultNameBytes = kTarnResultSize - kTarnResultNameAt;
inline constexpr DWORD kTarnVerdictMalicious = 4;

// The APK model library "zoravyx.dll": its export "TarnFeaturesInitialize" fills as much of a
// feature table as its size asks for. The process-wide feature binding asks for the first seven
// slots (the size field holds 7 slots' worth); 4 and 6 are unused there.
inline constexpr char kTarnFeaturesInitializeExport[] = "TarnFeaturesInitialize";
using TarnFeaturesCreateFunction = TarnHandle (*)();                                       // 1
using TarnFeaturesNumberFunction = DWORD (*)(TarnHandle handle);                           // 3
// 5: (handle, input, 0, out feature data, out length, 0): a negative status on failure.
using TarnFeaturesExtractFunction = LONG (*)(TarnHandle handle, void* input, ULONG_PTR zero, BYTE** data,
                                             DWORD* length, ULONG_PTR zero2);
struct TarnFeatureTable {
  ULONG_PTR size;
  TarnFeaturesCreateFunction create;
  TarnDestroyFunction destroy;
  TarnFeaturesNumberFunction number;
  void* unused4;
  TarnFeaturesExtractFunction extract;
  void* unused6;
};
inline constexpr ULONG_PTR kTarnFeatureTableSize = sizeof(TarnFeatureTable);
using TarnFeaturesInitializeFunction = LONG (*)(TarnFeatureTable* table);

}  // namespace pellan3
