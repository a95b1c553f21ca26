// Volume devices "\\.\X:": opened with no access rights, asked for the storage device descriptor,
// whose bus type comes from the machine settings.
#include <cstring>

#include "files_test_util.h"
#include "winsim/processctl.h"
#include "winsim/storage.h"
#include "winsim/testctl.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

// Adds drives E, F and G to the machine, each reaching its bus type by a different route, and
// wraps the open and query steps that the tests share.
class VolumeDevices : public FilesTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    // "drives" ties a letter to a host folder, "drivetypes" sets the kind of drive and "drivebus"
    // names the bus directly. F has no drive type, so its bus can come only from the "drivebus"
    // entry.
    return {{"drives", "E", "drive_e"}, {"drivetypes", "E", "2"},   // a USB stick
            {"drives", "F", "drive_f"}, {"drivebus", "F", "7"},     // a USB hard disk
            {"drives", "G", "drive_g"}, {"drivetypes", "G", "5"}};  // an optical drive
  }
  // The folder names must match those given in MachineSettings.
  void SetUp() override {
    FilesTest::SetUp();
    HostDir("drive_e");
    HostDir("drive_f");
    HostDir("drive_g");
  }

  static HANDLE OpenVolume(const char16_t* name) {
    // Access 0 asks for neither reading nor writing, which is why this open also works for an
    // ordinary user. It is still enough for DeviceIoControl queries.
    return CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  // The descriptor of the volume (Version 0 when the query failed; *error the failure).
  static STORAGE_DEVICE_DESCRIPTOR Describe(const char16_t* name, DWORD* error) {
    // Zeroed first, so Version is 0 on both failure paths.
    STORAGE_DEVICE_DESCRIPTOR descriptor{};
    *error = 0;
    HANDLE volume = OpenVolume(name);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so a null check would miss
    // it.
    if (volume == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return descriptor;
    }
    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    // Larger than the descriptor, so the returned size shows how much the device wrote rather than
    // where the buffer ended.
    BYTE buffer[1024] = {};
    DWORD returned = 0;
    if (DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer, sizeof buffer, &returned,
                        nullptr)) {
      // This has to be an EXPECT, because a GoogleTest ASSERT cannot be used in a function that
      // returns a value.
      EXPECT_EQ(returned, sizeof descriptor);
      // Copied out because a plain byte array need not be aligned for the structure.
      std::memcpy(&descriptor, buffer, sizeof descriptor);
    } else {
      *error = GetLastError();
    }
    // Comes after GetLastError was saved above, since closing may change the last error.
    CloseHandle(volume);
    return descriptor;
  }
};

// The letter's case does not matter for C. Drive type 2 gives E both the USB bus and the removable
// flag, while the bus setting alone makes F a USB disk that is not removable. An optical drive
// gets no known bus.
TEST_F(VolumeDevices, BusTypeByDriveKindOrSetting) {
  struct Case {
    const char16_t* volume;
    STORAGE_BUS_TYPE bus;
    BYTE removable;
  } cases[] = {
      {u"\\\\.\\C:", BusTypeSata, 0},
      {u"\\\\.\\c:", BusTypeSata, 0},
      {u"\\\\.\\E:", BusTypeUsb, 1},
      {u"\\\\.\\F:", BusTypeUsb, 0},
      {u"\\\\.\\G:", BusTypeUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.volume));
    DWORD error = 0;
    const STORAGE_DEVICE_DESCRIPTOR d = Describe(c.volume, &error);
    // Stops here on a failed query, whose zeroed descriptor would only add misleading mismatches.
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(d.Version, sizeof d);
    EXPECT_EQ(d.Size, sizeof d);
    EXPECT_EQ(d.BusType, c.bus);
    EXPECT_EQ(d.RemovableMedia, c.removable);
  }
  // The bus type sits where callers read it.
  EXPECT_EQ(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType), 28u);
}

TEST_F(VolumeDevices, OnlyMappedDrivesHaveVolumesAndDataAccessNeedsAnAdministrator) {
  EXPECT_EQ(OpenVolume(u"\\\\.\\Q:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Reading and writing the raw volume takes an administrator; asking it questions does not.
  auto openForData = [] {
    return CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  // The machine starts with administrator rights, so this first open succeeds and the later
  // refusal comes from the identity change alone.
  HANDLE volume = openForData();
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  CloseHandle(volume);
  winsim::test::SetCurrentIdentity(winsim::test::Identity::User);
  EXPECT_EQ(openForData(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Same volume and same user as the refused open; only the requested access differs.
  volume = OpenVolume(u"\\\\.\\C:");
  EXPECT_NE(volume, INVALID_HANDLE_VALUE);
  CloseHandle(volume);
  // Puts back the identity the test started with.
  winsim::test::SetCurrentIdentity(winsim::test::Identity::Administrator);
}

TEST_F(VolumeDevices, QueryArgumentsAndOtherControls) {
  HANDLE volume = OpenVolume(u"\\\\.\\C:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  BYTE out[64] = {};
  DWORD returned = 0;
  struct Case {
    const char* name;
    STORAGE_PROPERTY_QUERY query;
    // 12 bytes is the whole query: two 4-byte enums and one byte, padded. 8 bytes cuts off the end
    // and is refused.
    DWORD inSize;
    // 64 holds the full 40-byte descriptor. 8 holds just Version and Size, which is a valid short
    // answer, while 4 cannot hold even those.
    DWORD outSize;
    DWORD error;     // 0: success
    DWORD returned;  // bytes written on success
  } cases[] = {
      {"standard query", {StorageDeviceProperty, PropertyStandardQuery, {0}}, 12, 64, 0, 40},
      {"header only", {StorageDeviceProperty, PropertyStandardQuery, {0}}, 12, 8, 0, 8},
      {"exists query", {StorageDeviceProperty, PropertyExistsQuery, {0}}, 12, 64, 0, 0},
      {"mask query", {StorageDeviceProperty, PropertyMaskQuery, {0}}, 12, 64, ERROR_INVALID_PARAMETER, 0},
      {"short query", {StorageDeviceProperty, PropertyStandardQuery, {0}}, 8, 64, ERROR_INVALID_PARAMETER, 0},
      {"other property", {StorageAdapterProperty, PropertyStandardQuery, {0}}, 12, 64,
       ERROR_NOT_SUPPORTED, 0},
      {"tiny answer", {StorageDeviceProperty, PropertyStandardQuery, {0}}, 12, 4, ERROR_INSUFFICIENT_BUFFER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(out, 0, sizeof out);
    // The cast is needed because DeviceIoControl takes its input through a non-const pointer.
    const BOOL ok = DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, const_cast<STORAGE_PROPERTY_QUERY*>(&c.query),
                                    c.inSize, out, c.outSize, &returned, nullptr);
    if (c.error == 0) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(returned, c.returned);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // Controls the simulated volumes do not offer (here the volume lock).
  EXPECT_FALSE(DeviceIoControl(volume, 0x90018, nullptr, 0, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  // The query takes injected faults under its control-code name.
  winsim::test::InjectFault("IOCTL_STORAGE_QUERY_PROPERTY", ERROR_NOT_READY);
  STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
  // The same query succeeded in the table above, so this failure can only come from the injected
  // fault.
  EXPECT_FALSE(DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, sizeof out, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  CloseHandle(volume);
}

}  // namespace
