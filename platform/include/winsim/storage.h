// Storage queries of volume devices: "\\.\X:" opens the volume of a mapped drive (with no access
// rights for anyone; with read or write access only for an Administrator or System process, else
// ERROR_ACCESS_DENIED) and answers IOCTL_STORAGE_QUERY_PROPERTY with a STORAGE_DEVICE_DESCRIPTOR
// whose bus type is the machine setting [drivebus] X (a number; default 7 = USB for removable
// drives, 11 = SATA for fixed ones, 0 otherwise) and the change-journal controls of
// winsim/usnjournal.h. Other control codes on a volume answer ERROR_INVALID_FUNCTION.
// Declarations only: safe from any thread.
#pragma once

#include "winsim/types.h"

#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400u

enum STORAGE_PROPERTY_ID {
  StorageDeviceProperty = 0,
  StorageAdapterProperty = 1,
  StorageDeviceIdProperty = 2,
  StorageDeviceUniqueIdProperty = 3,
  StorageDeviceWriteCacheProperty = 4,
};
enum STORAGE_QUERY_TYPE { PropertyStandardQuery = 0, PropertyExistsQuery = 1, PropertyMaskQuery = 2 };

enum STORAGE_BUS_TYPE {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeAtapi = 2,
  BusTypeAta = 3,
  BusType1394 = 4,
  BusTypeSsa = 5,
  BusTypeFibre = 6,
  BusTypeUsb = 7,
  BusTypeRAID = 8,
  BusTypeiScsi = 9,
  BusTypeSas = 10,
  BusTypeSata = 11,
  BusTypeSd = 12,
  BusTypeMmc = 13,
  BusTypeVirtual = 14,
  BusTypeFileBackedVirtual = 15,
  BusTypeNvme = 17,
};

struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

// The answer: Size counts the descriptor and the texts after it (offsets from its start; 0 = none).
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BYTE RemovableMedia;
  BYTE CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  STORAGE_BUS_TYPE BusType;  // offset 28
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

// IOCTL_STORAGE_QUERY_PROPERTY on a volume handle: StorageDeviceProperty with
// PropertyStandardQuery writes the descriptor (the first outSize bytes when the buffer is smaller
// than 40 but holds at least 8, the Version and Size words) and answers TRUE; PropertyExistsQuery
// answers TRUE with nothing written. FALSE with ERROR_INVALID_PARAMETER (87) for a query shorter
// than 12 bytes, or ERROR_NOT_SUPPORTED (50) for another property; ERROR_INSUFFICIENT_BUFFER (122)
// for an answer buffer under 8 bytes. Reached through DeviceIoControl (winsim/file.h).
