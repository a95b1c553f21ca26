// Power-on hours of the machine's disk, read from the first fixed drive through the ATA
// S.M.A.R.T. device controls (attribute 9). Used by the new-device decision. Safe from any thread
// as long as each caller uses its own SmartReadState.
#pragma once

#include "winsim/disk.h"
#include "winsim/types.h"

namespace pellan3 {

// Counts and result of one read; value-initialise (all zero) before use.
struct SmartReadState {
  BYTE succeeded = 0;  // drives read successfully
  BYTE tried = 0;      // fixed drives tried
  DWORD hours = 0;     // raw value of attribute 9; 0 when not found
};

// The S.M.A.R.T. attribute id of the power-on hours.
inline constexpr BYTE kSmartPowerOnHoursId = 9;
inline constexpr int kSmartAttributeCount = 30;

#pragma pack(push, 1)

// One entry of the 512-byte attribute page.
struct SmartAttributeEntry {
  BYTE id;
  WORD flags;
  BYTE current;
  BYTE worst;
  BYTE raw[6];
  BYTE reserved;
};

// The attribute page: a revision, then 30 entries, then vendor bytes.
struct SmartAttributePage {
  WORD revision;
  SmartAttributeEntry entries[kSmartAttributeCount];
  BYTE vendor[150];
};

// The output block of SMART_SEND_DRIVE_COMMAND (enable): the output header and one spare byte.
using SmartEnableOutput = SENDCMDOUTPARAMS;

// The output block of SMART_RCV_DRIVE_DATA (read attributes): the 16-byte output header, the
// attribute page, and room for the few bytes a driver may append.
struct SmartReadOutput {
  DWORD cBufferSize;
  DRIVERSTATUS DriverStatus;
  SmartAttributePage page;
  BYTE spare[3];
};

#pragma pack(pop)

// The command input (SENDCMDINPARAMS, 33 bytes), the enable output (17) and the version block (24)
// are the platform's published blocks, whose sizes winsim/disk.h checks.
static_assert(sizeof(SmartAttributeEntry) == 12);
static_assert(sizeof(SmartAttributePage) == READ_ATTRIBUTE_BUFFER_SIZE);
static_assert(sizeof(SmartReadOutput) == 531);

// Reads the power-on hours of the disk behind the first fixed drive letter (A: upward), assuming
// letter index − 2 as its physical drive number (C: is drive 0). Only that one drive is tried.
// 1 when it was read successfully, or when there is no fixed drive at all (hours stay 0);
// 0 when the read failed. Counts the attempt and the success in *state.
int ReadDiskPowerOnHours(SmartReadState* state);

// Opens "\\.\PHYSICALDRIVE<number>" and asks its S.M.A.R.T. version; when the drive takes
// S.M.A.R.T. commands and can be enabled, the answer is SmartReadAttributes, otherwise the version
// call's own result. Non-zero on success; 0 when the drive cannot be opened or a call fails.
int ReadSmartOfPhysicalDrive(SmartReadState* state, BYTE number);

// Sends the S.M.A.R.T. enable command to drive `number` through `device`. Non-zero on success.
int SmartEnableDrive(HANDLE device, BYTE number);

// Reads the attribute page of drive `number` through `device` and stores in state->hours the low
// four bytes (little-endian) of the raw value of the first entry with id 9 (left as it was when
// none has that id). Non-zero when the page was read, also without attribute 9.
int SmartReadAttributes(SmartReadState* state, HANDLE device, BYTE number);

}  // namespace pellan3
