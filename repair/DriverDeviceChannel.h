// The connection to the suite's kernel scan driver: loads the driver image from this library's
// folder through the process-wide driver manager, opens its device and fetches its two lists
// (each a size exchange, then a data exchange). The process-wide connection state (loaded here,
// released) is guarded by one re-entrant lock, so every operation that reaches the driver is
// serialised across the process's threads; one channel object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "winsim/types.h"

namespace pellan3 {

inline constexpr DWORD kDriverList1Code = 0x80062044u;
inline constexpr DWORD kDriverList2Code = 0x80062048u;
// The largest list the channel accepts from the driver: a size above it fails the fetch before
// anything is allocated.
inline constexpr DWORD kMaxDriverListSize = 64u << 20;

// Where a successful QueryLists hands the two lists over; the receiver owns them afterwards.
struct DriverListHandOver {
  std::vector<std::uint8_t>* list2 = nullptr;
  DWORD list2Size = 0;
  std::vector<std::uint8_t>* list1 = nullptr;
  DWORD list1Size = 0;
};

class DriverDeviceChannel {
 public:
  DriverDeviceChannel() = default;
  ~DriverDeviceChannel();
  DriverDeviceChannel(const DriverDeviceChannel&) = delete;
  DriverDeviceChannel& operator=(const DriverDeviceChannel&) = delete;

  // Loads the driver and opens its device: 1 when open; 0 when released, the load failed or the
  // device did not open (the handle is then the invalid-handle value).
  int Open();
  // Closes the device (the handle becomes the invalid-handle value) and unloads the driver when
  // this process loaded it.
  void Close();
  // Fetches both lists into `out`: 1 on success; 0 when not open, `out` or one of its pointers is
  // null, or a fetch failed. An empty list 1 is handed over empty; an empty list 2 fails.
  int QueryLists(DriverListHandOver* out);
  int QueryList1();
  int QueryList2();

  HANDLE Handle() const { return device_; }
  bool IsOpen() const { return open_; }

  // The process-wide steps.
  // Loads the driver from this library's folder; non-zero when loaded, 0 when released.
  static int InstallAndLoad();
  // Unloads when this process loaded it (always with `force`); the flag stays set when the
  // unload fails, so a later call tries again.
  static void Unload(bool force);
  static BOOL Ioctl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
  // The device opened through the driver manager; the invalid-handle value when released or
  // refused (never 0).
  static HANDLE OpenDevice();
  // The connection state switch: 0-2 "may install / open / send" (1 until released), 3 "loaded
  // by this process", 4 "give the driver up" (unloads when loaded here; answers 1).
  static int State(int operation);

 private:
  // One list; `mustBeNonEmpty` for list 2 (exactly 4 size bytes and a non-zero size).
  int QueryList(DWORD code, bool mustBeNonEmpty, std::vector<std::uint8_t>* buffer, DWORD* size);

  HANDLE device_ = INVALID_HANDLE_VALUE;
  bool open_ = false;
  std::vector<std::uint8_t> list1_;
  DWORD list1Size_ = 0;
  std::vector<std::uint8_t> list2_;
  DWORD list2Size_ = 0;
};

// Gives the driver up for the rest of the process's life: no load, open or control request
// reaches it afterwards; the driver is unloaded when this process loaded it. The work of the
// library's exported DecRefats.
void ReleaseDriverConnection();

namespace testing {
// Forgets the process-wide connection state (released, loaded here), so one test process can
// show several connection lives. Tests only.
void ResetDriverConnection();
}  // namespace testing

}  // namespace pellan3
