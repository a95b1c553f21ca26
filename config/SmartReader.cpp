// Power-on hours through the ATA S.M.A.R.T. device controls.
#include "config/SmartReader.h"

#include <cstdio>
#include <cstring>

#include "winsim/file.h"
#include "winsim/handle.h"

namespace pellan3 {
namespace {

constexpr DWORD kOpenAttributes = 4;  // FILE_ATTRIBUTE_SYSTEM, as the drive opens were always made

// The command block of one S.M.A.R.T. sub-command for drive `number`.
SENDCMDINPARAMS SmartCommand(BYTE feature, DWORD bufferSize, BYTE number) {
  SENDCMDINPARAMS in{};
  in.cBufferSize = bufferSize;
  in.irDriveRegs.bFeaturesReg = feature;
  in.irDriveRegs.bSectorCountReg = 1;
  in.irDriveRegs.bSectorNumberReg = 1;
  // These two registers carry the fixed signature ATA demands with S.M.A.R.T. commands; a drive
  // rejects the command without it.
  in.irDriveRegs.bCylLowReg = SMART_CYL_LOW;
  in.irDriveRegs.bCylHighReg = SMART_CYL_HI;
  in.irDriveRegs.bDriveHeadReg = 0xA0;
  in.irDriveRegs.bCommandReg = SMART_CMD;
  in.bDriveNumber = number;
  return in;
}

}  // namespace

int ReadDiskPowerOnHours(SmartReadState* state) {
  const DWORD drives = GetLogicalDrives();
  // The first attempt raises `tried` and so ends the loop, whether it worked or not. A state that
  // arrives with `tried` already non-zero reads nothing.
  for (int index = 0; index < 32 && state->tried == 0; ++index) {
    if ((drives & (1u << index)) == 0) continue;
    const char16_t root[] = {static_cast<char16_t>(u'A' + index), u':', u'\\', 0};
    if (GetDriveTypeW(root) != DRIVE_FIXED) continue;
    // D: gives 1, while A: gives -2, which becomes 254 as a BYTE.
    const BYTE number = static_cast<BYTE>(index - 2);  // C: is drive 0; A: and B: wrap around
    if (ReadSmartOfPhysicalDrive(state, number)) ++state->succeeded;
    ++state->tried;
  }
  return state->succeeded == state->tried ? 1 : 0;
}

int ReadSmartOfPhysicalDrive(SmartReadState* state, BYTE number) {
  char16_t name[32];
  char narrow[32];
  // The longest name, with number 255, takes 20 characters and a terminator, so both 32-character
  // arrays have room.
  std::snprintf(narrow, sizeof narrow, "\\\\.\\PHYSICALDRIVE%d", number);
  std::size_t i = 0;
  for (; narrow[i] != 0; ++i) name[i] = static_cast<char16_t>(narrow[i]);
  name[i] = 0;
  // The S.M.A.R.T. command controls require both read and write access on the handle, even for
  // reading attributes.
  HANDLE device = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, kOpenAttributes, nullptr);
  if (device == INVALID_HANDLE_VALUE) return 0;
  GETVERSIONINPARAMS version{};
  DWORD returned = 0;
  int result = DeviceIoControl(device, SMART_GET_VERSION, nullptr, 0, &version, sizeof version, &returned,
                               nullptr);
  // When the capability bit is missing or enabling fails, `result` keeps the version call's
  // non-zero value. The caller then counts a success although state->hours was not touched.
  if (result && (version.fCapabilities & CAP_SMART_CMD) != 0 && SmartEnableDrive(device, number))
    result = SmartReadAttributes(state, device, number);
  CloseHandle(device);
  return result;
}

int SmartEnableDrive(HANDLE device, BYTE number) {
  // Enabling returns no data block, hence a buffer size of 0.
  SENDCMDINPARAMS in = SmartCommand(ENABLE_SMART, 0, number);
  SmartEnableOutput out{};
  DWORD returned = 0;
  return DeviceIoControl(device, SMART_SEND_DRIVE_COMMAND, &in, sizeof in, &out, sizeof out, &returned,
                         nullptr);
}

int SmartReadAttributes(SmartReadState* state, HANDLE device, BYTE number) {
  SENDCMDINPARAMS in = SmartCommand(READ_ATTRIBUTES, READ_ATTRIBUTE_BUFFER_SIZE, number);
  SmartReadOutput out{};
  DWORD returned = 0;
  const BOOL ok =
      DeviceIoControl(device, SMART_RCV_DRIVE_DATA, &in, sizeof in, &out, sizeof out, &returned, nullptr);
  if (!ok) return 0;
  for (const SmartAttributeEntry& entry : out.page.entries) {
    if (entry.id != kSmartPowerOnHoursId) continue;
    // Each byte is widened before its shift, so a high bit in raw[3] does not run into the sign of
    // an int. Raw bytes 10 27 00 00 (hex) give 0x2710, which is 10000 hours; raw[4] and raw[5] are
    // ignored.
    state->hours = static_cast<DWORD>(entry.raw[0]) | static_cast<DWORD>(entry.raw[1]) << 8 |
                   static_cast<DWORD>(entry.raw[2]) << 16 | static_cast<DWORD>(entry.raw[3]) << 24;
    break;
  }
  return ok;
}

}  // namespace pellan3
