/*
 * Loads the scan driver, opens its device and fetches its lists, with one Connection shared by all
 * channels of the process. Open runs InstallAndLoad and then OpenDevice; QueryLists needs that to
 * have succeeded and sends its requests through Ioctl; Close drops the handle and then unloads.
 * Loading, opening and sending each take the connection lock and ask State whether the driver has
 * been given up. State and Unload take the same lock again inside these calls, so it must be
 * re-entrant.
 */
#include "repair/DriverDeviceChannel.h"

#include <algorithm>
#include <string>

#include "core/DriverManager.h"
#include "core/FormatBounded.h"
#include "core/Locks.h"
#include "core/SelfModule.h"
#include "core/Wow64Helper.h"
#include "repair/DriverScanTexts.h"
#include "winsim/handle.h"

namespace pellan3 {
namespace {

using driverscan::ScrambledText;

constexpr ScrambledText kDriverFile64(u"zrz64.sys");
constexpr ScrambledText kDriverFile32(u"zrz.sys");
constexpr ScrambledText kRelativePattern(u"..\\%s");
constexpr ScrambledText kDeviceName(u"\\\\.\\ZireRIZ");

struct Connection {
  _BaseModule::CCriticalSection lock;
  // Holds LoadDriver's result, and goes back to 0 only after a successful unload or a test reset.
  int loadedHere = 0;
  int released = 0;
};

Connection& TheConnection() {
  static auto* connection = new Connection;  // lives as long as the process
  return *connection;
}

// A 32-bit process can run on 64-bit Windows, where the kernel takes only 64-bit drivers, so the
// pointer size alone does not decide.
bool WindowsIs64Bit() { return sizeof(void*) == 8 || CWow64Helper::Instance().isWow64; }

std::u16string DriverImagePath() {
  const std::u16string self = SelfModuleFileName();
  if (self.empty()) return {};
  const std::u16string file = WindowsIs64Bit() ? kDriverFile64.Text() : kDriverFile32.Text();
  const std::u16string pattern = kRelativePattern.Text();
  char16_t relative[260] = {};
  if (FAILED(FormatBoundedF(relative, 260, pattern.c_str(), file.c_str()))) return {};
  // The ".." removes the library's own file name: "C:\Suite\engine.dll" with "..\zrz64.sys" gives
  // "C:\Suite\zrz64.sys".
  return AppendRelativeAndCanonicalize(self, relative);
}

}  // namespace

DriverDeviceChannel::~DriverDeviceChannel() {
  // Closes the handle only; unloading the driver is left to Close or ReleaseDriverConnection.
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
}

int DriverDeviceChannel::State(int operation) {
  Connection& c = TheConnection();
  _BaseModule::CAutoLocker guard(&c.lock);
  switch (operation) {
    case 0:
    case 1:
    case 2: return c.released == 0 ? 1 : 0;
    case 3: return c.loadedHere;
    case 4:
      if (c.loadedHere != 0) Unload(true);
      return 1;
    default: return 1;
  }
}

int DriverDeviceChannel::InstallAndLoad() {
  Connection& c = TheConnection();
  _BaseModule::CAutoLocker guard(&c.lock);
  if (State(0) == 0) return 0;
  const std::u16string image = DriverImagePath();
  if (image.empty()) return 0;
  c.loadedHere = GetDriverProcSafeMgr()->LoadDriver(image);
  return c.loadedHere;
}

void DriverDeviceChannel::Unload(bool force) {
  Connection& c = TheConnection();
  _BaseModule::CAutoLocker guard(&c.lock);
  if (!force && c.loadedHere == 0) return;
  // Unload does not ask State, so it still works after `released` is set, which
  // ReleaseDriverConnection depends on.
  if (GetDriverProcSafeMgr()->UnloadDriver() != 0) c.loadedHere = 0;
}

BOOL DriverDeviceChannel::Ioctl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                DWORD* returned) {
  Connection& c = TheConnection();
  _BaseModule::CAutoLocker guard(&c.lock);
  if (State(2) == 0) return FALSE;
  return GetDriverProcSafeMgr()->DeviceIoControl(device, code, in, inSize, out, outSize, returned);
}

HANDLE DriverDeviceChannel::OpenDevice() {
  Connection& c = TheConnection();
  _BaseModule::CAutoLocker guard(&c.lock);
  if (State(1) == 0) return INVALID_HANDLE_VALUE;
  HANDLE device = GetDriverProcSafeMgr()->OpenDevice(kDeviceName.Text());
  // Maps a null handle to the one invalid value, so callers need a single test.
  return device == nullptr ? INVALID_HANDLE_VALUE : device;
}

int DriverDeviceChannel::Open() {
  if (InstallAndLoad() == 0) return 0;
  HANDLE device = OpenDevice();
  // On a repeated Open the former handle is closed, unless the manager handed back the same one,
  // which is still in use.
  if (device_ != INVALID_HANDLE_VALUE && device_ != device) CloseHandle(device_);
  device_ = device;
  if (device_ == INVALID_HANDLE_VALUE) return 0;
  open_ = true;
  return 1;
}

void DriverDeviceChannel::Close() {
  // The device is closed before the unload, because Windows does not finish unloading a driver
  // while a handle to its device is open.
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
  Unload(false);
  open_ = false;
}

int DriverDeviceChannel::QueryList(DWORD code, bool mustBeNonEmpty, std::vector<std::uint8_t>* buffer,
                                   DWORD* size) {
  DWORD listSize = 0;
  DWORD returned = 0;
  // The first exchange sends no input and receives the list's size in 4 bytes; the second uses the
  // same code with a buffer of that size.
  const BOOL asked = Ioctl(device_, code, nullptr, 0, &listSize, 4, &returned);
  if (!asked) return 0;
  if (mustBeNonEmpty && (returned != 4 || listSize == 0)) return 0;
  if (listSize == 0) {
    buffer->clear();
    *size = 0;
    return 1;
  }
  if (listSize > kMaxDriverListSize) return 0;
  std::vector<std::uint8_t> data;
  try {
    data.resize(listSize);  // value-initialised, so zero-filled as list 1 must be
  } catch (const std::bad_alloc&) {
    return 0;
  }
  returned = 0;
  // The reply must fill the announced size exactly, so a list that grew or shrank between the
  // exchanges fails. `*buffer` and `*size` are written only after this check.
  if (!Ioctl(device_, code, data.data(), listSize, data.data(), listSize, &returned) || returned != listSize) return 0;
  *buffer = std::move(data);
  *size = listSize;
  return 1;
}

int DriverDeviceChannel::QueryList1() { return QueryList(kDriverList1Code, false, &list1_, &list1Size_); }

int DriverDeviceChannel::QueryList2() { return QueryList(kDriverList2Code, true, &list2_, &list2Size_); }

int DriverDeviceChannel::QueryLists(DriverListHandOver* out) {
  list1Size_ = 0;
  list2Size_ = 0;
  if (!open_ || out == nullptr || out->list1 == nullptr || out->list2 == nullptr) return 0;
  // Both fetches come before the hand-over, so a failure of either leaves `out` untouched.
  if (QueryList1() == 0 || QueryList2() == 0) return 0;
  *out->list1 = std::move(list1_);
  out->list1Size = list1Size_;
  *out->list2 = std::move(list2_);
  out->list2Size = list2Size_;
  // A moved-from vector has an unspecified content, so both are emptied explicitly.
  list1_.clear();
  list2_.clear();
  return 1;
}

void ReleaseDriverConnection() {
  Connection& c = TheConnection();
  _BaseModule::CAutoLocker guard(&c.lock);
  // Set under the same lock as the unload, so no other thread can load the driver again in
  // between.
  c.released = 1;
  DriverDeviceChannel::State(4);
}

namespace testing {
// Resets the flags only; it does not unload a driver.
void ResetDriverConnection() {
  Connection& c = TheConnection();
  _BaseModule::CAutoLocker guard(&c.lock);
  c.released = 0;
  c.loadedHere = 0;
}
}  // namespace testing

}  // namespace pellan3
