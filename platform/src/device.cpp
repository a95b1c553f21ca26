// The device namespace: a table of named handlers, looked up without case.
#include "winsim/device.h"

#include <map>
#include <mutex>

#include "files_internal.h"
#include "files_text.h"
#include "kernel_internal.h"

namespace winsim {
namespace {

// The lock guards the map alone. Handlers are shared and const, so one that was already looked up
// stays usable after it is unregistered or replaced.
struct DeviceTable {
  std::mutex lock;
  std::map<std::u16string, std::shared_ptr<const DeviceHandler>> devices;  // folded name -> handler
};

DeviceTable& Table() {
  static auto* t = new DeviceTable;
  return *t;
}

// "NAME" out of "\\.\NAME", "\??\NAME", "\Device\NAME" or "NAME", folded for look-up.
std::u16string DeviceKey(std::u16string_view name) {
  for (std::u16string_view prefix : {std::u16string_view(u"\\\\.\\"), std::u16string_view(u"\\??\\"),
                                     std::u16string_view(u"\\Device\\")}) {
    if (internal::StartsWithNoCase(name, prefix)) {
      name.remove_prefix(prefix.size());
      // At most one prefix is removed.
      break;
    }
  }
  return internal::FoldName(name);
}

}  // namespace

void RegisterDevice(std::u16string_view name, DeviceHandler handler) {
  auto& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  // Registering a name again replaces its handler, also when the two spellings differ only in case
  // or prefix.
  t.devices[DeviceKey(name)] = std::make_shared<const DeviceHandler>(std::move(handler));
}

bool UnregisterDevice(std::u16string_view name) {
  auto& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.devices.erase(DeviceKey(name)) != 0;
}

// Registered devices are tried first, so a registration takes precedence over a mapped drive or a
// scan driver's device of the same name.
std::shared_ptr<const DeviceHandler> FindDevice(std::u16string_view name) {
  const std::u16string key = DeviceKey(name);
  {
    // The block ends the lock before the fallbacks below run.
    auto& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.devices.find(key);
    if (it != t.devices.end()) return it->second;
  }
  // "X:" of a mapped drive is its volume, present without registration.
  if (key.size() == 2 && key[1] == u':') return internal::VolumeDevice(key[0]);
  return internal::ScanDriverDevice(key);
}

HANDLE OpenDeviceHandle(std::u16string_view name, DWORD access, DWORD share, DWORD* error) {
  DWORD dummy = 0;
  // Lets the rest write *error without testing for null.
  if (error == nullptr) error = &dummy;
  auto handler = FindDevice(name);
  if (!handler) {
    *error = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  if (handler->open) {
    // The hook runs without the table's lock, so it may itself look up or register devices. Any
    // non-zero answer refuses the open and becomes the caller's error; a device without a hook
    // opens unconditionally.
    if (DWORD refusal = handler->open(access, share)) {
      *error = refusal;
      return INVALID_HANDLE_VALUE;
    }
  }
  *error = 0;
  return internal::InsertHandle(std::make_shared<internal::DeviceObject>(std::u16string(name), handler));
}

}  // namespace winsim
