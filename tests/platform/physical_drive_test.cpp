/*
 * Exercises raw drive handles on the simulated machine and the S.M.A.R.T. control codes sent
 * through DeviceIoControl. A test puts a drive on the machine with SetPhysicalDrive, opens it by
 * its device path, then checks the result, the byte count and the last error. Command builds the
 * request block that the drive commands share, and the fixture takes the drives off again after
 * each test. Where calls are counted, the counters are reset after the open, so the figures cover
 * just the control calls that follow.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/machine_fixture.h"
#include "winsim/disk.h"
#include "winsim/diskctl.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/testctl.h"

namespace {

using winsim::test::PhysicalDriveSpec;

// Four bytes of cBufferSize plus twelve of driver status; the one-byte data array that ends the
// structure is not counted.
constexpr DWORD kHeaderSize = 16;  // SENDCMDOUTPARAMS without its data
constexpr DWORD kIoDeviceError = 1117;  // ERROR_IO_DEVICE

class PhysicalDriveTest : public pellan3::testing::MachineTest {
 protected:
  // The drives go before the base class takes its machine down. Numbers 0 to 3 cover the two the
  // tests set, so numbers that were not set are removed too.
  void TearDown() override {
    for (unsigned n = 0; n < 4; ++n) winsim::test::RemovePhysicalDrive(n);
    MachineTest::TearDown();
  }

  static HANDLE Open(const char16_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }

  // Fills the ATA registers in the order feature, sector count, sector number, cylinder low,
  // cylinder high, drive/head, command, reserved. The two cylinder bytes carry the S.M.A.R.T.
  // signature. bufferSize is the room claimed for returned data, 0 for a command such as
  // ENABLE_SMART that returns none.
  static SENDCMDINPARAMS Command(BYTE feature, DWORD bufferSize) {
    SENDCMDINPARAMS in{};
    in.cBufferSize = bufferSize;
    in.irDriveRegs = {feature, 1, 1, SMART_CYL_LOW, SMART_CYL_HI, 0xA0, SMART_CMD, 0};
    return in;
  }
};

TEST_F(PhysicalDriveTest, OpensOnlyDrivesThatArePresentAndAllowed) {
  winsim::test::SetPhysicalDrive(0, {});
  PhysicalDriveSpec refused;
  refused.openError = ERROR_ACCESS_DENIED;
  winsim::test::SetPhysicalDrive(1, refused);
  struct Case {
    const char16_t* name;
    DWORD error;  // 0: opens
  } cases[] = {{u"\\\\.\\PHYSICALDRIVE0", 0},
               {u"\\\\.\\PhysicalDrive0", 0},
               {u"\\\\.\\PHYSICALDRIVE1", ERROR_ACCESS_DENIED},
               {u"\\\\.\\PHYSICALDRIVE2", ERROR_FILE_NOT_FOUND}};
  for (const auto& c : cases) {
    HANDLE h = Open(c.name);
    if (c.error == 0) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      CloseHandle(h);
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST_F(PhysicalDriveTest, VersionReportsTheCapability) {
  for (bool supported : {true, false}) {
    PhysicalDriveSpec spec;
    spec.smartSupported = supported;
    // On the second pass this replaces the drive of the first, so both capabilities are tried
    // under the same name.
    winsim::test::SetPhysicalDrive(0, spec);
    HANDLE h = Open(u"\\\\.\\PHYSICALDRIVE0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    GETVERSIONINPARAMS version{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &version, sizeof version, &returned, nullptr));
    // Four one-byte fields, a four-byte capability mask and four reserved DWORDs: 4 + 4 + 16 = 24.
    EXPECT_EQ(returned, 24u);
    EXPECT_EQ((version.fCapabilities & CAP_SMART_CMD) != 0, supported);
    // Without S.M.A.R.T. the drive commands are refused.
    SENDCMDINPARAMS in = Command(ENABLE_SMART, 0);
    SENDCMDOUTPARAMS out{};
    EXPECT_EQ(DeviceIoControl(h, SMART_SEND_DRIVE_COMMAND, &in, sizeof in, &out, sizeof out, &returned,
                              nullptr) != 0,
              supported);
    if (!supported) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    }
    CloseHandle(h);
  }
}

TEST_F(PhysicalDriveTest, ReadAttributesLaysOutThePage) {
  PhysicalDriveSpec spec;
  // The raw value is given as eight bytes but the page keeps six, low byte first:
  // 0x0102030405060708 becomes 08 07 06 05 04 03, and the top bytes 02 and 01 are dropped.
  spec.attributes = {{1, 0x0102030405060708ull, 99, 98, 0x000F}, {9, 0x123456ull, 97, 96, 0x0032}};
  winsim::test::SetPhysicalDrive(0, spec);
  HANDLE h = Open(u"\\\\.\\PHYSICALDRIVE0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  winsim::test::ResetCallCounts();
  SENDCMDINPARAMS in = Command(READ_ATTRIBUTES, READ_ATTRIBUTE_BUFFER_SIZE);
  unsigned char out[531] = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, &in, sizeof in, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(returned, kHeaderSize + 512);
  DWORD bufferSize;
  std::memcpy(&bufferSize, out, 4);
  EXPECT_EQ(bufferSize, 512u);
  // The page opens with a two-byte version, then come twelve-byte entries, so the first starts at
  // 2, the second at 2 + 12 = 14, and a third would start at 26.
  const unsigned char* page = out + kHeaderSize;
  const unsigned char first[12] = {1, 0x0F, 0x00, 99, 98, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0};
  const unsigned char second[12] = {9, 0x32, 0x00, 97, 96, 0x56, 0x34, 0x12, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(page + 2, first, 12), 0);
  EXPECT_EQ(std::memcmp(page + 14, second, 12), 0);
  EXPECT_EQ(page[26], 0);  // no third entry
  EXPECT_EQ(winsim::test::CallCount("SMART_RCV_DRIVE_DATA"), 1u);
  CloseHandle(h);
}

TEST_F(PhysicalDriveTest, MalformedRequestsAreRefused) {
  winsim::test::SetPhysicalDrive(0, {});
  HANDLE h = Open(u"\\\\.\\PHYSICALDRIVE0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SENDCMDINPARAMS read = Command(READ_ATTRIBUTES, READ_ATTRIBUTE_BUFFER_SIZE);
  SENDCMDINPARAMS wrongFeature = Command(ENABLE_SMART, READ_ATTRIBUTE_BUFFER_SIZE);
  // Differs from the good read request in one register, so the refusal can only come from the
  // signature check.
  SENDCMDINPARAMS noSignature = read;
  noSignature.irDriveRegs.bCylHighReg = 0;
  SENDCMDINPARAMS smallBuffer = Command(READ_ATTRIBUTES, 0);
  unsigned char out[531];
  GETVERSIONINPARAMS version;
  DWORD returned = 0;
  struct Case {
    const char* what;
    DWORD code;
    const void* in;
    DWORD inSize;
    void* out;
    DWORD outSize;
    DWORD error;
  } cases[] = {
      {"feature of another command", SMART_RCV_DRIVE_DATA, &wrongFeature, 33, out, 531, ERROR_INVALID_PARAMETER},
      {"no S.M.A.R.T. signature", SMART_RCV_DRIVE_DATA, &noSignature, 33, out, 531, ERROR_INVALID_PARAMETER},
      {"data size too small", SMART_RCV_DRIVE_DATA, &smallBuffer, 33, out, 531, ERROR_INVALID_PARAMETER},
      {"no input", SMART_RCV_DRIVE_DATA, nullptr, 0, out, 531, ERROR_INVALID_PARAMETER},
      {"output too small", SMART_RCV_DRIVE_DATA, &read, 33, out, 100, ERROR_INSUFFICIENT_BUFFER},
      {"version output too small", SMART_GET_VERSION, nullptr, 0, &version, 10, ERROR_INSUFFICIENT_BUFFER},
      {"unknown control", 0x70000, nullptr, 0, out, 531, ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DeviceIoControl(h, c.code, const_cast<void*>(c.in), c.inSize, c.out, c.outSize, &returned,
                                 nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  CloseHandle(h);
}

TEST_F(PhysicalDriveTest, ControlsAreCountedAndTakeFaults) {
  winsim::test::SetPhysicalDrive(0, {});
  HANDLE h = Open(u"\\\\.\\PHYSICALDRIVE0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  winsim::test::ResetCallCounts();
  // The fault is used up by one call: the first command fails with 1117 and the same command then
  // succeeds. Both count, which gives 2.
  winsim::test::InjectFault("SMART_SEND_DRIVE_COMMAND", kIoDeviceError);
  SENDCMDINPARAMS in = Command(ENABLE_SMART, 0);
  SENDCMDOUTPARAMS out{};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, SMART_SEND_DRIVE_COMMAND, &in, sizeof in, &out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(kIoDeviceError));
  EXPECT_TRUE(DeviceIoControl(h, SMART_SEND_DRIVE_COMMAND, &in, sizeof in, &out, sizeof out, &returned, nullptr));
  EXPECT_EQ(returned, kHeaderSize);
  EXPECT_EQ(winsim::test::CallCount("SMART_SEND_DRIVE_COMMAND"), 2u);
  EXPECT_EQ(winsim::test::CallCount("SMART_GET_VERSION"), 0u);
  CloseHandle(h);
}

TEST_F(PhysicalDriveTest, DrivesBelongToTheirMachine) {
  winsim::test::SetPhysicalDrive(0, {});
  pellan3::testing::TempDir other;
  // The new machine becomes the current one, and drive 0 was set on the fixture's machine, so the
  // name is not found here.
  ASSERT_TRUE(winsim::test::CreateMachine(other.path()));
  EXPECT_EQ(Open(u"\\\\.\\PHYSICALDRIVE0"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
