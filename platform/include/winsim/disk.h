// The disk driver's S.M.A.R.T. control codes and their published byte-packed blocks, as a
// physical drive ("\\.\PHYSICALDRIVE<n>") answers them through DeviceIoControl.
// Declarations only: safe from any thread.
#pragma once

#include "winsim/types.h"

#define SMART_GET_VERSION 0x00074080u
#define SMART_SEND_DRIVE_COMMAND 0x0007C084u
#define SMART_RCV_DRIVE_DATA 0x0007C088u

// GETVERSIONINPARAMS.fCapabilities bits.
#define CAP_ATA_ID_CMD 1u
#define CAP_ATAPI_ID_CMD 2u
#define CAP_SMART_CMD 4u

// IDEREGS.bCommandReg and the S.M.A.R.T. cylinder signature.
#define SMART_CMD 0xB0
#define SMART_CYL_LOW 0x4F
#define SMART_CYL_HI 0xC2

// IDEREGS.bFeaturesReg sub-commands.
#define READ_ATTRIBUTES 0xD0
#define READ_THRESHOLDS 0xD1
#define ENABLE_SMART 0xD8
#define DISABLE_SMART 0xD9
#define RETURN_SMART_STATUS 0xDA

#define READ_ATTRIBUTE_BUFFER_SIZE 512

// DRIVERSTATUS.bDriverError values.
#define SMART_NO_ERROR 0
#define SMART_IDE_ERROR 1
#define SMART_INVALID_FLAG 2
#define SMART_INVALID_COMMAND 3
#define SMART_INVALID_BUFFER 4
#define SMART_INVALID_DRIVE 5

#pragma pack(push, 1)

// SMART_GET_VERSION output.
struct GETVERSIONINPARAMS {
  BYTE bVersion;
  BYTE bRevision;
  BYTE bReserved;
  BYTE bIDEDeviceMap;
  DWORD fCapabilities;
  DWORD dwReserved[4];
};

// The ATA task-file registers of one command.
struct IDEREGS {
  BYTE bFeaturesReg;
  BYTE bSectorCountReg;
  BYTE bSectorNumberReg;
  BYTE bCylLowReg;
  BYTE bCylHighReg;
  BYTE bDriveHeadReg;
  BYTE bCommandReg;
  BYTE bReserved;
};

// SMART_SEND_DRIVE_COMMAND / SMART_RCV_DRIVE_DATA input.
struct SENDCMDINPARAMS {
  DWORD cBufferSize;
  IDEREGS irDriveRegs;
  BYTE bDriveNumber;
  BYTE bReserved[3];
  DWORD dwReserved[4];
  BYTE bBuffer[1];
};

struct DRIVERSTATUS {
  BYTE bDriverError;
  BYTE bIDEError;
  BYTE bReserved[2];
  DWORD dwReserved[2];
};

// SMART_SEND_DRIVE_COMMAND / SMART_RCV_DRIVE_DATA output: cBufferSize data bytes follow the status.
struct SENDCMDOUTPARAMS {
  DWORD cBufferSize;
  DRIVERSTATUS DriverStatus;
  BYTE bBuffer[1];
};

#pragma pack(pop)

static_assert(sizeof(GETVERSIONINPARAMS) == 24);
static_assert(sizeof(IDEREGS) == 8);
static_assert(sizeof(SENDCMDINPARAMS) == 33);
static_assert(sizeof(DRIVERSTATUS) == 12);
static_assert(sizeof(SENDCMDOUTPARAMS) == 17);
