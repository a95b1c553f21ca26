// Service facts the controller needs: whether a service is stopped, its executable path, and
// whether a service program declares the deep-scan feature. Stateless; safe from any thread.
#pragma once

#include <string>

#include "winsim/service.h"
#include "winsim/types.h"

namespace pellan3 {

// True for a null handle or when the state can't be queried; otherwise true unless the service
// is SERVICE_STOPPED.
bool IsServiceNotStopped(SC_HANDLE service);

// The service's executable path (its configured binary path); empty for a null handle, when the
// size query fails with an error other than ERROR_INSUFFICIENT_BUFFER, or when the second query
// fails.
void QueryServiceBinaryPath(std::u16string& out, SC_HANDLE service);

// Whether the module's "FEATURE" resource named "FEATURE" (8-bit text in the system default code
// page) lists "vuridized" (without case) among its comma-separated, trimmed words. False for a
// null path, a module that can't be loaded as a data file, or no such resource.
bool HasVuRidiZedFeature(LPCWSTR modulePath);

}  // namespace pellan3
