// The usage-statistics object of the suite's utility library ("ZorUtil.dll", export
// "CreateObject" with IID_UsageStatistics): collects key-value pairs of one report and sends them.
// The library may want "InitLibs" called first. Slots count from 0 with the three IUnknown
// operations first. One object is used by one thread at a time (its owner holds a lock).
#pragma once

#include "winsim/guid.h"
#include "winsim/types.h"
#include "winsim/unknown.h"

namespace pellan3 {

inline constexpr IID IID_UsageStatistics = winsim::MakeGuid("{5252E97B-5D16-4406-97E8-7BA19C19A1CE}");

struct IUsageStatistics : IUnknown {
  // 3: the product the reports belong to: S_OK; E_POINTER for null.
  virtual HRESULT SetProduct(LPCWSTR product) = 0;
  // 4: the name of the report the pairs go into: S_OK; E_POINTER for null.
  virtual HRESULT SetReportName(LPCWSTR name) = 0;
  // 5: adds one pair: S_OK when taken; any failure is a refusal.
  virtual HRESULT AddPair(LPCWSTR key, LPCWSTR value) = 0;
  // 6: sends the pairs added since the last send, waiting at most `timeoutMs`: S_OK when sent.
  virtual HRESULT Send(DWORD timeoutMs) = 0;
};

// "InitLibs" (optional): prepares the library; 0 when it is ready. The table's first dword is 256.
struct UtilityInitTable {
  DWORD version;
  DWORD reserved[3];
};
inline constexpr DWORD kUtilityInitTableVersion = 256;
using UtilityInitLibsFunction = DWORD (*)(const UtilityInitTable* table);
inline constexpr char kUtilityInitLibsEntry[] = "InitLibs";

}  // namespace pellan3
