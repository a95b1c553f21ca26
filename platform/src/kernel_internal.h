// Internal: the scan driver's device, present while the simulated kernel lists its driver.
#pragma once

#include <memory>
#include <string>

#include "winsim/device.h"

namespace winsim::internal {
// The scan driver's handler when `foldedName` is its device name (folded as the device table
// folds names) and the kernel lists its service now; null otherwise.
std::shared_ptr<const DeviceHandler> ScanDriverDevice(const std::u16string& foldedName);
}  // namespace winsim::internal
