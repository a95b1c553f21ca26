// Test control of the machine's physical drives: which "\\.\PHYSICALDRIVE<n>" devices exist,
// whether they open, whether they take S.M.A.R.T. commands and the attribute table they report.
// A drive belongs to the machine selected when it was set: selecting another machine removes it.
// Thread-safe. Each S.M.A.R.T. control is a counted call under its control-code name
// ("SMART_GET_VERSION", "SMART_SEND_DRIVE_COMMAND", "SMART_RCV_DRIVE_DATA"): CallCount counts it
// and InjectFault makes it fail with the injected error.
#pragma once

#include <vector>

#include "winsim/types.h"

namespace winsim::test {

// One entry of the drive's attribute page.
struct SmartAttributeSpec {
  BYTE id = 0;
  ULONGLONG raw = 0;  // the low 48 bits are reported
  BYTE current = 100;
  BYTE worst = 100;
  WORD flags = 0;
};

struct PhysicalDriveSpec {
  // Non-zero: every open fails with this Win32 error (5 = access denied).
  DWORD openError = 0;
  // The S.M.A.R.T. capability bit of SMART_GET_VERSION; without it the drive commands fail with
  // ERROR_INVALID_FUNCTION (1).
  bool smartSupported = true;
  // Reported in order; at most 30 entries are reported.
  std::vector<SmartAttributeSpec> attributes;
};

// Adds or replaces physical drive `number` of the selected machine.
void SetPhysicalDrive(unsigned number, PhysicalDriveSpec spec);
// Removes it; false when it was not set. Handles already open keep answering.
bool RemovePhysicalDrive(unsigned number);

}  // namespace winsim::test
