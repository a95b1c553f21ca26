// Stand-in of the suite's local model library "zorvyx.dll": "TarnInitialize" fills the entry
// table of pellan3/TarnLibrary.h. A scan reads the file (or stream) and answers verdict 4 when it
// holds "VYX-MALICIOUS:" followed by the verdict name (up to a space or line end; a name of 64
// bytes or more fills the whole name field without a terminator), else verdict 1; value 7 and
// score 0.75 either way.
//
// Settings (section [zorvyx], read on every call):
//   table = 40: 32 makes TarnInitialize refuse the 40-byte table (status -1) and fill only the
//     32-byte one; 0 refuses both;
//   create = 1: 0 makes the create entries answer a null handle.
//
// "TarnFeaturesInitialize" fills the model feature table of pellan3/ModelQuery.h (only a table
// whose size field holds its full size): features of a file, buffer or stream are the bytes
// "features:" followed by its content; its feature digest is its first 16 bytes, zero-padded.
// A file over 16 MiB counts with its first 1,024 bytes as its content (a larger file is not read
// whole; a file of up to 16 MiB is).
//   featuretable = 1: 0 makes TarnFeaturesInitialize answer -1;
//   number1 = 5, number2 = 9: what the two number entries answer;
//   features = 1, digest = 1: 0 makes the feature or digest entries fail (-1).
//
// Record of calls (exported control functions; thread-safe; a reset forgets everything):
#pragma once

#include "winsim/types.h"

// "ZorvyxStandinCallCount": calls of "TarnInitialize", "CreateAnsi", "CreateWide", "Destroy",
// "ScanAnsi", "ScanWide", "ScanStream", "TarnFeaturesInitialize", "FeatureCreate", "FeaturesFromFile",
// "DigestFromFile".
using ZorvyxStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kZorvyxStandinCallCount[] = "ZorvyxStandinCallCount";
using ZorvyxStandinResetCallsFunction = void (*)();
inline constexpr char kZorvyxStandinResetCalls[] = "ZorvyxStandinResetCalls";
// "ZorvyxStandinLiveObjects": objects created and not yet destroyed.
using ZorvyxStandinLiveObjectsFunction = unsigned (*)();
inline constexpr char kZorvyxStandinLiveObjects[] = "ZorvyxStandinLiveObjects";
