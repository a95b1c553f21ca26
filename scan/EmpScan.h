// The emp scan's pieces that need no controller: kernel paths turned into drive paths, the
// tagged SHA-1 text of a record, the classification by the cloud's answer, the local list match
// and the button blocks of the trust-removal question. Thread-safety: the volume table is
// process-wide under its own lock; everything else is a pure function.
#pragma once

#include <string>
#include <string_view>

#include "pellan3/FileInfo.h"
#include "scan/EmpRecord.h"
#include "winsim/types.h"

namespace pellan3 {

// The Windows folder with a trailing backslash; "\SystemRoot\" when it cannot be read.
std::u16string SystemRootToDosPath();
// "\??\C:\a" -> "C:\a"; "\SystemRoot\x" -> Windows folder + "x"; "\Device\HarddiskVolumeN\x" ->
// its drive + "\x" when a drive C: to Z: names that volume (QueryDosDeviceW, asked once per
// process); drive and UNC paths and everything else stay as they are (trimmed).
std::u16string DevicePathToDosPath(std::u16string_view kernelPath);
// Test control: the volume table is filled again on its next use.
void ForgetVolumeTable();

// "<sha1>%s</sha1>" of the record's SHA-1 in lower-case hexadecimal.
std::u16string FormatSha1Tag(const EmpRecord& record);

// How the cloud's answer sorts a file.
enum class EmpClass { kClean, kGray, kBlack };
// Black at level 50 or more, or 30 to 49 with state 3; gray at 30 to 69 otherwise; else clean.
EmpClass ClassifyEmp(LONG level, SHORT state);

// The local list's judgement of a record: on a match level 70 and state 3 are set and 1 answered.
// Any fault while the record is examined counts as no match.
DWORD EmpMatchLocalList(FileRecord* record);

// One button of the checker's skinned message box: 168 bytes, little-endian.
struct TrustButtonBlock {
  DWORD reserved0 = 0;
  DWORD answer = 0;
  char16_t text[64] = {};
  DWORD width = 0;
  DWORD x = 0;
  DWORD visible = 0;
  DWORD colour = 0;
  DWORD value152 = 0;
  DWORD style = 0;
  DWORD isDefault = 0;
  DWORD reserved164 = 0;
};
static_assert(sizeof(TrustButtonBlock) == 168);
static_assert(offsetof(TrustButtonBlock, width) == 136);
static_assert(offsetof(TrustButtonBlock, isDefault) == 160);

// The two buttons of the trust-removal question: "remove trust" (answer 6) and "keep trust" (7),
// texts from the string table.
void BuildTrustButtonBlocks(TrustButtonBlock blocks[2]);
// The answer of the first button, the only one that allows removal.
inline constexpr DWORD kTrustRemovalAllowed = 6;

}  // namespace pellan3
