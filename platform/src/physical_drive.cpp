// Simulated physical drives: "\\.\PHYSICALDRIVE<n>" devices answering the S.M.A.R.T. controls
// from the test's drive description.
#include <algorithm>
#include <cstring>
#include <string>

#include "fault.h"
#include "machine_state.h"
#include "winsim/device.h"
#include "winsim/disk.h"
#include "winsim/diskctl.h"
#include "winsim/error.h"

namespace {

using winsim::test::PhysicalDriveSpec;

// Thirty entries of 12 bytes after the two-byte revision occupy page bytes 2 to 361.
constexpr int kPageEntries = 30;
constexpr std::size_t kEntrySize = 12;
constexpr std::size_t kOutputHeaderSize = sizeof(SENDCMDOUTPARAMS) - 1;  // without bBuffer

// Decimal digits are ASCII, so widening each char is enough. Registration and removal both build
// the name here, which keeps them in step.
std::u16string DriveName(unsigned number) {
  std::u16string name = u"PHYSICALDRIVE";
  for (char c : std::to_string(number)) name.push_back(static_cast<char16_t>(c));
  return name;
}

// Counts one control under its name; the injected error when a fault is armed for it.
std::optional<DWORD> TakeControlFault(DWORD code) {
  switch (code) {
    case SMART_GET_VERSION: return winsim::internal::TakeFault("SMART_GET_VERSION");
    case SMART_SEND_DRIVE_COMMAND: return winsim::internal::TakeFault("SMART_SEND_DRIVE_COMMAND");
    case SMART_RCV_DRIVE_DATA: return winsim::internal::TakeFault("SMART_RCV_DRIVE_DATA");
    default: return std::nullopt;
  }
}

// Whether the command block carries the S.M.A.R.T. signature with the expected sub-command.
bool IsSmartCommand(const SENDCMDINPARAMS& in, BYTE feature) {
  const IDEREGS& regs = in.irDriveRegs;
  return regs.bCommandReg == SMART_CMD && regs.bCylLowReg == SMART_CYL_LOW &&
         regs.bCylHighReg == SMART_CYL_HI && regs.bFeaturesReg == feature;
}

// The page must have room for READ_ATTRIBUTE_BUFFER_SIZE bytes, which Control checks beforehand.
// Unused entries stay zero, and attributes beyond the first thirty are left out.
void FillPage(const PhysicalDriveSpec& spec, BYTE* page) {
  std::memset(page, 0, READ_ATTRIBUTE_BUFFER_SIZE);
  page[0] = 0x10;  // attribute page revision
  const int count = std::min<int>(kPageEntries, static_cast<int>(spec.attributes.size()));
  for (int i = 0; i < count; ++i) {
    const auto& a = spec.attributes[static_cast<std::size_t>(i)];
    BYTE* e = page + 2 + kEntrySize * static_cast<std::size_t>(i);
    e[0] = a.id;
    e[1] = static_cast<BYTE>(a.flags);
    e[2] = static_cast<BYTE>(a.flags >> 8);
    e[3] = a.current;
    e[4] = a.worst;
    // Stores the low 48 bits of the raw value, lowest byte first: 0x0102 gives e[5] = 0x02 and
    // e[6] = 0x01.
    for (int b = 0; b < 6; ++b) e[5 + b] = static_cast<BYTE>(a.raw >> (8 * b));
  }
}

DWORD Control(const PhysicalDriveSpec& spec, DWORD code, const void* in, DWORD inSize, void* out,
              DWORD outSize, DWORD* returned) {
  // Unknown codes are turned away before the fault lookup, so they are not counted. On any error
  // *returned is left as it was.
  if (code != SMART_GET_VERSION && code != SMART_SEND_DRIVE_COMMAND && code != SMART_RCV_DRIVE_DATA)
    return ERROR_INVALID_FUNCTION;
  if (auto e = TakeControlFault(code)) return *e;
  if (code == SMART_GET_VERSION) {
    if (out == nullptr || outSize < sizeof(GETVERSIONINPARAMS)) return ERROR_INSUFFICIENT_BUFFER;
    GETVERSIONINPARAMS version{};
    version.bVersion = 1;
    version.bRevision = 1;
    version.bIDEDeviceMap = 1;
    // The version query succeeds even for a drive without S.M.A.R.T.; the absent CAP_SMART_CMD bit
    // is how a caller learns of it. The other two controls then fail.
    version.fCapabilities = CAP_ATA_ID_CMD | (spec.smartSupported ? CAP_SMART_CMD : 0u);
    std::memcpy(out, &version, sizeof version);
    *returned = sizeof version;
    return 0;
  }
  if (!spec.smartSupported) return ERROR_INVALID_FUNCTION;
  // The size excludes the one-byte bBuffer placeholder at the end, so a caller may pass just the
  // header. Copying it into a local also avoids relying on the alignment of the caller's buffer.
  if (in == nullptr || inSize < sizeof(SENDCMDINPARAMS) - 1) return ERROR_INVALID_PARAMETER;
  SENDCMDINPARAMS command{};
  std::memcpy(&command, in, sizeof(SENDCMDINPARAMS) - 1);
  const bool read = code == SMART_RCV_DRIVE_DATA;
  const DWORD dataSize = read ? READ_ATTRIBUTE_BUFFER_SIZE : 0;
  // Sending accepts only ENABLE_SMART and carries no data; receiving accepts only READ_ATTRIBUTES
  // and needs cBufferSize to cover the full page.
  if (!IsSmartCommand(command, read ? READ_ATTRIBUTES : ENABLE_SMART) || command.cBufferSize < dataSize)
    return ERROR_INVALID_PARAMETER;
  // Sending needs room for the header alone, receiving for header plus page. The check comes
  // before the first write, so a short buffer is left untouched.
  if (out == nullptr || outSize < kOutputHeaderSize + dataSize) return ERROR_INSUFFICIENT_BUFFER;
  auto* bytes = static_cast<BYTE*>(out);
  std::memset(bytes, 0, kOutputHeaderSize);
  std::memcpy(bytes, &dataSize, sizeof dataSize);  // cBufferSize; DRIVERSTATUS stays all zero
  if (read) FillPage(spec, bytes + kOutputHeaderSize);
  *returned = static_cast<DWORD>(kOutputHeaderSize + dataSize);
  return 0;
}

}  // namespace

namespace winsim::test {

// Both callbacks share one constant copy of the description, which therefore lives as long as
// either of them. The machine selected now is remembered, and opening fails while a different one
// is selected.
void SetPhysicalDrive(unsigned number, PhysicalDriveSpec spec) {
  const std::uint64_t selection = internal::MachineSelection();
  auto shared = std::make_shared<const PhysicalDriveSpec>(std::move(spec));
  DeviceHandler handler;
  handler.open = [shared, selection](DWORD, DWORD) -> DWORD {
    if (internal::MachineSelection() != selection) return ERROR_FILE_NOT_FOUND;  // another machine's drive
    return shared->openError;
  };
  handler.control = [shared](DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                             DWORD* returned) { return Control(*shared, code, in, inSize, out, outSize, returned); };
  RegisterDevice(DriveName(number), std::move(handler));
}

bool RemovePhysicalDrive(unsigned number) { return UnregisterDevice(DriveName(number)); }

}  // namespace winsim::test
