// The device namespace of the simulated machine: named devices that CreateFileW reaches as
// "\\.\NAME" (and native calls as "\Device\NAME"), answering opens and DeviceIoControl codes.
// Stand-in drivers and tests register handlers here. Registration, look-up and calls are safe from
// any thread; a handler may be called from several threads at once and keeps its own locking.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "winsim/types.h"

namespace winsim {

struct DeviceHandler {
  // Asked on every open with the desired access and share mode: 0 accepts, any other value is the
  // Win32 error the open fails with. Null accepts every open.
  std::function<DWORD(DWORD access, DWORD share)> open;
  // One control code: `in` holds inSize bytes (may be null), `out` has room for outSize bytes (may be
  // null); the handler stores the number of bytes it wrote in *returned (preset to 0) and answers 0
  // or a Win32 error (ERROR_MORE_DATA keeps *returned). Null answers ERROR_INVALID_FUNCTION.
  std::function<DWORD(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                      DWORD* returned)>
      control;
};

// Adds or replaces the device `name` ("FSAPI", compared without case; a "\\.\" or "\Device\"
// prefix is ignored). Handles opened before a replacement keep the handler they opened.
void RegisterDevice(std::u16string_view name, DeviceHandler handler);
// Removes the device; open handles keep working. False when it was not registered.
bool UnregisterDevice(std::u16string_view name);

// The handler of a device named "NAME", "\\.\NAME", "\??\NAME" or "\Device\NAME"; null when none.
std::shared_ptr<const DeviceHandler> FindDevice(std::u16string_view name);

// Opens a handle on a device by any of the names FindDevice accepts (for CreateFileW and native
// opens alike). Success: the handle. Failure: INVALID_HANDLE_VALUE with *error = 2 for an absent
// device or the handler's refusal. Does not touch the last error.
HANDLE OpenDeviceHandle(std::u16string_view name, DWORD access, DWORD share, DWORD* error);

}  // namespace winsim
