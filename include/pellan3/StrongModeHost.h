// What the strong-mode checker needs of the main controller it runs beside: its option reads, the
// road of host messages, its reference held for the check's thread, and the host's option blocks
// for the cloud library. The checker lies below the controller and reaches it only through this
// interface. Every call may come from the checker's thread while the controller's threads run.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

// Host messages of the strong-mode check.
inline constexpr DWORD kHostMessageStrongModeVerdict = 304;  // wparam code 0/1/2, lparam the verdict text
inline constexpr DWORD kHostMessageStrongModePoll = 305;     // wparam 0, lparam 0

class IStrongModeHost {
 public:
  // Holds the controller for the check's thread, and lets it go.
  virtual void HoldForStrongMode() = 0;
  virtual void ReleaseForStrongMode() = 0;
  // The controller's option read: S_OK when the key answered (contracts of the controller's
  // QueryOption; "ds.engineOptions.scantype" answers a DWORD through `sizeOrOut`).
  virtual HRESULT QueryOption(LPCWSTR key, LPWSTR buffer, void* sizeOrOut) = 0;
  // The option's number, `defaultValue` when it does not answer.
  virtual DWORD GetOptionDword(LPCWSTR key, DWORD defaultValue) = 0;
  // The controller's host-message road (pause gate, switches, the callback lock when `locked`).
  virtual DWORD PostHostMessage(DWORD message, DWORD wparam, LONG_PTR lparam, BOOL locked) = 0;
  // The "ds.engineOption.active.ark" setting.
  virtual DWORD ActiveArkSetting() = 0;
  // The access library's working mode the controller set (0 when none was set).
  virtual DWORD AccessLibraryWorkingMode() = 0;
  // The host's communication option `option` (1 the host block, 32 the mis-kill block, 33 the
  // one-dword option): true with its bytes; false when the host has not set it.
  virtual bool HostComOption(DWORD option, const void** value, DWORD* size) = 0;

 protected:
  ~IStrongModeHost() = default;
};

}  // namespace pellan3
