/*
 * Checks how the power-on hours of a disk are read through SMART, using simulated machines and
 * physical drives. Small builders describe drives that work, lack SMART or refuse to open, and
 * Cases() combines them with drive letter settings and injected call failures. One test runs the
 * table, giving each row its own machine and comparing the result, the hours and the two counters.
 * The others check the block sizes, the commands withheld from a drive without SMART, and the
 * enable and read steps on an open device.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "config/SmartReader.h"
#include "support/machine_fixture.h"
#include "winsim/diskctl.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/testctl.h"

namespace {

using winsim::test::PhysicalDriveSpec;
using winsim::test::Setting;

PhysicalDriveSpec DriveWithHours(ULONGLONG hours) {
  PhysicalDriveSpec spec;
  // Pairs of attribute number and raw value. Number 9 carries the hours and sits between others,
  // so the reader has to search by number and not by position.
  spec.attributes = {{1, 0}, {5, 12}, {9, hours}, {12, 400}};
  return spec;
}

struct Fault {
  const char* call;
  DWORD error;
};

// One row: the machine's settings, its drives by number and the calls made to fail, followed by
// the expected return value and the expected fields of SmartReadState.
struct Case {
  const char* what;
  std::vector<Setting> settings;
  std::vector<std::pair<unsigned, PhysicalDriveSpec>> drives;
  std::vector<Fault> faults;
  int result;
  DWORD hours;
  int tried;
  int succeeded;
};

PhysicalDriveSpec Unsupported() {
  // The drive does hold 500 hours, so a reader that ignored the missing capability would report
  // 500 where the table expects 0.
  PhysicalDriveSpec spec = DriveWithHours(500);
  spec.smartSupported = false;
  return spec;
}

PhysicalDriveSpec Refused() {
  PhysicalDriveSpec spec = DriveWithHours(500);
  spec.openError = ERROR_ACCESS_DENIED;
  return spec;
}

PhysicalDriveSpec WithAttributes(std::vector<winsim::test::SmartAttributeSpec> attributes) {
  PhysicalDriveSpec spec;
  spec.attributes = std::move(attributes);
  return spec;
}

// The default machine maps C: and Z:, both fixed.
std::vector<Case> Cases() {
  // Drive types are the Windows numbers: 2 removable, 3 fixed, 4 remote, 5 CD-ROM. Neither mapped
  // letter is fixed here.
  const std::vector<Setting> noFixedDrive = {{"drivetypes", "C", "2"}, {"drivetypes", "Z", "4"}};
  const std::vector<Setting> firstFixedD = {
      {"drives", "D", "drive_d"}, {"drivetypes", "C", "5"}, {"drivetypes", "D", "3"}};
  // The drive number is the letter's distance from C, so D gives 1. A gives -2, which wraps to 254
  // in a byte.
  const std::vector<Setting> firstFixedA = {{"drives", "A", "drive_a"}, {"drivetypes", "A", "3"}};
  // A result of 1 does not mean that hours were found: it also comes back with no fixed drive,
  // without the capability bit, without attribute 9, and when the enable command fails. Hours stay
  // 0 in those rows. Of a raw value only the low 32 bits count, so 0x00AB12345678 gives
  // 0x12345678.
  return {
      {"only C: fixed reads drive 0", {}, {{0, DriveWithHours(1234)}, {1, DriveWithHours(99)}}, {}, 1, 1234, 1, 1},
      {"no fixed drive", noFixedDrive, {{0, DriveWithHours(1234)}}, {}, 1, 0, 0, 0},
      {"D: first fixed reads drive 1", firstFixedD, {{0, DriveWithHours(5)}, {1, DriveWithHours(77)}}, {}, 1, 77, 1, 1},
      {"A: wraps to drive 254", firstFixedA, {{254, DriveWithHours(31)}}, {}, 1, 31, 1, 1},
      {"capability bit clear", {}, {{0, Unsupported()}}, {}, 1, 0, 1, 1},
      {"page without attribute 9", {}, {{0, WithAttributes({{1, 7}, {194, 40}})}}, {}, 1, 0, 1, 1},
      {"first entry 9 wins, low four raw bytes", {},
       {{0, WithAttributes({{3, 1}, {9, 0x00AB12345678ull}, {9, 5}})}}, {}, 1, 0x12345678u, 1, 1},
      {"open refused", {}, {{0, Refused()}}, {}, 0, 0, 1, 0},
      {"no physical drive", {}, {}, {}, 0, 0, 1, 0},
      {"version call fails", {}, {{0, DriveWithHours(8)}}, {{"SMART_GET_VERSION", ERROR_INVALID_FUNCTION}}, 0, 0, 1, 0},
      {"enable fails: the version call's result", {}, {{0, DriveWithHours(8)}},
       {{"SMART_SEND_DRIVE_COMMAND", ERROR_INVALID_FUNCTION}}, 1, 0, 1, 1},
      {"read fails", {}, {{0, DriveWithHours(8)}}, {{"SMART_RCV_DRIVE_DATA", ERROR_INVALID_FUNCTION}}, 0, 0, 1, 0},
  };
}

TEST(SmartReader, BlocksHaveThePublishedSizes) {
  // These blocks are exchanged with the driver as raw bytes, so padding would shift their fields.
  // A struct's size is a multiple of its alignment, so the odd sizes 33, 17 and 531 hold only for
  // byte-packed layouts.
  EXPECT_EQ(sizeof(SENDCMDINPARAMS), 33u);
  EXPECT_EQ(sizeof(pellan3::SmartEnableOutput), 17u);
  EXPECT_EQ(sizeof(pellan3::SmartReadOutput), 531u);
  EXPECT_EQ(offsetof(pellan3::SmartReadOutput, page), 16u);
  EXPECT_EQ(sizeof(GETVERSIONINPARAMS), 24u);
}

class SmartReaderTest : public pellan3::testing::MachineTest {
 protected:
  void TearDown() override {
    // The tests below that install drive 0 do not remove it themselves, and it must not show up in
    // a later test.
    winsim::test::RemovePhysicalDrive(0);
    MachineTest::TearDown();
  }
};

// Each case on a machine of its own, with the drives it describes.
TEST_F(SmartReaderTest, ReadDiskPowerOnHoursCases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    pellan3::testing::TempDir dir;
    ASSERT_TRUE(winsim::test::CreateMachine(dir.path(), c.settings));
    winsim::test::ClearFaults();
    // Drives and faults are set up before the call counts are reset, so the counts cover just the
    // reader's own calls.
    for (const auto& [number, spec] : c.drives) winsim::test::SetPhysicalDrive(number, spec);
    for (const Fault& f : c.faults) winsim::test::InjectFault(f.call, f.error);
    winsim::test::ResetCallCounts();

    // Zeroed first, because the rows that read no hours expect 0 and the counters are compared as
    // absolute numbers.
    pellan3::SmartReadState state{};
    EXPECT_EQ(pellan3::ReadDiskPowerOnHours(&state), c.result);
    EXPECT_EQ(state.hours, c.hours);
    EXPECT_EQ(state.tried, c.tried);
    EXPECT_EQ(state.succeeded, c.succeeded);
    // Only the first fixed drive is ever opened.
    EXPECT_EQ(winsim::test::CallCount("CreateFileW"), static_cast<std::size_t>(c.tried));

    winsim::test::ClearFaults();
    // Rows such as the one without a physical drive would fail if a drive from an earlier row were
    // still there.
    for (const auto& drive : c.drives) winsim::test::RemovePhysicalDrive(drive.first);
  }
}

TEST_F(SmartReaderTest, WithoutCapabilityNoDriveCommandIsSent) {
  winsim::test::SetPhysicalDrive(0, Unsupported());
  pellan3::SmartReadState state{};
  // Lacking SMART is not a failure: the version query worked, so the answer is non-zero, and the
  // counts below show that it stops there.
  EXPECT_NE(pellan3::ReadSmartOfPhysicalDrive(&state, 0), 0);
  EXPECT_EQ(winsim::test::CallCount("SMART_GET_VERSION"), 1u);
  EXPECT_EQ(winsim::test::CallCount("SMART_SEND_DRIVE_COMMAND"), 0u);
  EXPECT_EQ(winsim::test::CallCount("SMART_RCV_DRIVE_DATA"), 0u);
}

TEST_F(SmartReaderTest, EnableAndReadOnAnOpenDevice) {
  winsim::test::SetPhysicalDrive(0, DriveWithHours(4321));
  HANDLE device = CreateFileW(u"\\\\.\\PHYSICALDRIVE0", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  pellan3::SmartReadState state{};
  // The steps ReadDiskPowerOnHours goes through are called directly here, enabling before reading,
  // on a handle that the test opens and closes itself.
  EXPECT_NE(pellan3::SmartEnableDrive(device, 0), 0);
  EXPECT_NE(pellan3::SmartReadAttributes(&state, device, 0), 0);
  EXPECT_EQ(state.hours, 4321u);
  CloseHandle(device);
}

}  // namespace
