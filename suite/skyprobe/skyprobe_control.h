// Stand-in of the suite's cloud scan library "skyprobe.dll" (pellan3/CloudScanLibrary.h): query
// contexts, item arrays and query items as real objects, answered from machine settings instead
// of the cloud. "skyprobe_nomodel.dll" is the same library without the four model entries.
//
// Settings (section [skyprobe], read on every call):
//   answers: ';'-separated rows "name|level|second|upload|score|class|description": an item
//     whose path ends with `name` (without regard to case) is answered with those values; other
//     items have no answer (the net-level entry answers 0);
//   init = 1: what InitZorNetBaseDll answers when its path names an existing file (else 0);
//   countshift = 0: added to the number of items the net query reports (a count mismatch);
//   netdelay = 0: milliseconds each net query takes;
//   fingerprint = 1: 0 makes the file-digest entry fail.
//
// Record of calls (thread-safe; SkyprobeStandinReset forgets it):
#pragma once

#include <cstdint>

// One query item as the net query saw it.
struct SkyprobeStandinItem {
  char16_t path[260];
  uint64_t size;
  uint32_t apkId;
  uint32_t modelId;
  char16_t fileType[8];
  uint32_t queryType;
  uint32_t queryFlag;
  uint32_t hasCustomDigest;
  uint32_t modelInfoSet;
  char features[128];  // the model feature buffer, cut (zero-terminated)
  uint32_t featureLength;
};

// Items of every net query so far, in order.
using SkyprobeStandinItemCountFn = uint32_t (*)();
inline constexpr char kSkyprobeStandinItemCount[] = "SkyprobeStandinItemCount";
using SkyprobeStandinItemAtFn = int (*)(uint32_t index, SkyprobeStandinItem* item);
inline constexpr char kSkyprobeStandinItemAt[] = "SkyprobeStandinItemAt";
// Calls per entry name.
using SkyprobeStandinCallCountFn = uint32_t (*)(const char* name);
inline constexpr char kSkyprobeStandinCallCount[] = "SkyprobeStandinCallCount";
// Contexts, arrays, items and fingerprints handed out and not yet destroyed or freed.
using SkyprobeStandinLiveObjectsFn = uint32_t (*)();
inline constexpr char kSkyprobeStandinLiveObjects[] = "SkyprobeStandinLiveObjects";
// The path InitZorNetBaseDll was last given (empty when none).
using SkyprobeStandinInitPathFn = int (*)(char16_t* buffer, uint32_t capacity);
inline constexpr char kSkyprobeStandinInitPath[] = "SkyprobeStandinInitPath";
// The text last set as header option 11.
using SkyprobeStandinHeaderFn = int (*)(char16_t* buffer, uint32_t capacity);
inline constexpr char kSkyprobeStandinHeader[] = "SkyprobeStandinHeader";
using SkyprobeStandinResetFn = void (*)();
inline constexpr char kSkyprobeStandinReset[] = "SkyprobeStandinReset";
