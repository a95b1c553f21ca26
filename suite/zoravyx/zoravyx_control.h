// Stand-in of the suite's APK model library "zoravyx.dll", as far as the process-wide feature
// binding uses it: "TarnFeaturesInitialize" fills the seven-slot feature table (create, destroy,
// number, extract). Extracting answers the bytes "features of <input text>" for a non-null input
// (read as a UTF-16 text) and the number 3.
//
// Settings (section [zoravyx], read on every call):
//   init = 1: 0 makes TarnFeaturesInitialize answer -1;
//   destroy = 1: 0 leaves the destroy entry empty;
//   create = 1: 0 makes create answer a null handle;
//   number = 3: what the number entry answers;
//   extract = 1: 0 makes extract answer -1.
//
// Record of calls: "ZoravyxStandinCallCount"(name) for "TarnFeaturesInitialize", "Create",
// "Number", "Extract".
#pragma once

using ZoravyxStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kZoravyxStandinCallCount[] = "ZoravyxStandinCallCount";
