// Volume devices: "\\.\X:" of every mapped drive, answering the storage property query with the
// drive's bus type from the machine settings.
#include <cstring>
#include <string>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "ntfs_volume.h"
#include "process_internal.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/storage.h"

namespace winsim::internal {
namespace {

constexpr DWORD kDescriptorHeader = 8;  // Version and Size: the least a caller may ask for

// A "drivebus" setting under the drive's upper-case letter decides; without one the bus type
// follows from the kind of drive.
STORAGE_BUS_TYPE BusTypeOf(char16_t letter) {
  const std::string key(1, static_cast<char>(UpperDrive(letter)));
  const char16_t root[] = {UpperDrive(letter), u':', u'\\', 0};
  const UINT type = GetDriveTypeW(root);
  const long long fallback = type == DRIVE_REMOVABLE ? BusTypeUsb : type == DRIVE_FIXED ? BusTypeSata : BusTypeUnknown;
  return static_cast<STORAGE_BUS_TYPE>(MachineSettingInt("drivebus", key, fallback));
}

DWORD QueryProperty(char16_t letter, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  if (in == nullptr || inSize < sizeof(STORAGE_PROPERTY_QUERY)) return ERROR_INVALID_PARAMETER;
  // The two words are read as numbers: a caller may send any value.
  DWORD words[2] = {};
  std::memcpy(words, in, sizeof words);
  const DWORD propertyId = words[0], queryType = words[1];
  if (propertyId != StorageDeviceProperty) return ERROR_NOT_SUPPORTED;
  // Asking whether the property exists succeeds without an output buffer, and leaves `out` and
  // `*returned` untouched.
  if (queryType == PropertyExistsQuery) return 0;
  if (queryType != PropertyStandardQuery) return ERROR_INVALID_PARAMETER;
  // Eight bytes are enough for a first call: the caller reads Size from them, allocates that much
  // and asks again for the whole descriptor.
  if (out == nullptr || outSize < kDescriptorHeader) return ERROR_INSUFFICIENT_BUFFER;
  STORAGE_DEVICE_DESCRIPTOR descriptor{};
  descriptor.Version = sizeof descriptor;
  descriptor.Size = sizeof descriptor;
  descriptor.DeviceType = 0;  // a direct-access disk
  const char16_t root[] = {UpperDrive(letter), u':', u'\\', 0};
  descriptor.RemovableMedia = GetDriveTypeW(root) == DRIVE_REMOVABLE ? 1 : 0;
  descriptor.BusType = BusTypeOf(letter);
  // Copies as much as fits and still returns success; a short buffer shows in `*returned`, while
  // Size keeps the full length.
  const DWORD copied = std::min<DWORD>(outSize, sizeof descriptor);
  std::memcpy(out, &descriptor, copied);
  *returned = copied;
  return 0;
}

}  // namespace

// Builds the handler for one drive, or returns null when the letter is invalid or no host folder
// is mapped to it. The letter is tested first, so DriveHostFolder is asked about valid letters
// only.
std::shared_ptr<const DeviceHandler> VolumeDevice(char16_t letter) {
  if (!IsDriveLetter(letter) || !DriveHostFolder(letter)) return nullptr;
  const char16_t upper = UpperDrive(letter);
  auto handler = std::make_shared<DeviceHandler>();
  // Reading or writing a raw volume takes an administrator; opening it to ask questions does not.
  handler->open = [](DWORD access, DWORD) -> DWORD {
    constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | FILE_READ_DATA | FILE_WRITE_DATA |
                                  FILE_APPEND_DATA;
    // The identity is read at each open, so a change made after the handler was built still
    // counts. An access of 0 passes for everyone.
    const test::Identity identity = CurrentIdentity();
    const bool elevated = identity == test::Identity::Administrator || identity == test::Identity::System;
    return (access & kDataAccess) != 0 && !elevated ? DWORD{ERROR_ACCESS_DENIED} : DWORD{0};
  };
  // The letter is captured by value because the handler outlives this call.
  handler->control = [upper](DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                             DWORD* returned) -> DWORD {
    if (IsUsnJournalControl(code)) return UsnJournalControl(upper, code, in, inSize, out, outSize, returned);
    if (code != IOCTL_STORAGE_QUERY_PROPERTY) return ERROR_INVALID_FUNCTION;
    // Taken only after the code has matched, so other control codes do not use up a fault meant
    // for this one.
    if (auto e = TakeFault("IOCTL_STORAGE_QUERY_PROPERTY")) return *e;
    return QueryProperty(upper, in, inSize, out, outSize, returned);
  };
  return handler;
}

// Gives the upper-case drive letter of a volume's device name, or 0 for any other name. "\\.\c:"
// loses its prefix and gives 'C', while "\\.\c:\" is one character too long and gives 0.
char16_t VolumeLetterOf(const DeviceObject& device) {
  std::u16string_view name = device.name;
  for (std::u16string_view prefix : {std::u16string_view(u"\\\\.\\"), std::u16string_view(u"\\??\\")})
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  if (name.size() != 2 || name[1] != u':' || !IsDriveLetter(name[0])) return 0;
  return UpperDrive(name[0]);
}

}  // namespace winsim::internal
