// The file digest of the module signature check: MD5 or SHA-256 over the file from offset 0 with
// fixed byte ranges left out, zeroed, or read only for the PE image checksum computed alongside.
// Internal to the check; one owner, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FileWindow.h"
#include "winsim/types.h"

namespace pellan3::ModuleSignature {

enum class RangeKind {
  kLeftOut,   // neither digested nor summed
  kZeroed,    // digested (and summed) as the same number of zero bytes; at most 32 KiB
  kReadOnly,  // read and summed into the checksum, not digested
  kEnd,       // the digest ends at this offset (length ignored)
};

struct DigestRange {
  std::uint64_t offset;
  std::uint64_t length;
  RangeKind kind;
};

enum class DigestKind { kMd5, kSha256 };

inline constexpr std::size_t kDigestBlock = 32 * 1024;
inline constexpr std::size_t kMaxZeroedRange = 32 * 1024;

// The PE image checksum: 16-bit little-endian words summed into 64 bits (a pending odd byte is
// kept for the next call), folded to 16 bits, plus the file size.
class ImageChecksum {
 public:
  void Add(const BYTE* data, std::size_t length);
  std::uint32_t Finish(std::uint64_t fileSize) const;

 private:
  std::uint64_t sum_ = 0;
  bool hasPending_ = false;
  BYTE pending_ = 0;
};

struct DigestResult {
  BYTE digest[32];
  std::size_t digestLength;
  std::uint32_t checksum;
};

// Digests the file through `ranges` (any order; sorted by offset here), up to the first kEnd range
// or else the file's end, then `tail` (digested only). True with the result; false with error 8
// for a zeroed range above 32 KiB, 17 for a refused digest update, 1 or the Win32 error for a
// failed read.
bool DigestImage(FileWindow& file, DigestKind kind, std::vector<DigestRange> ranges,
                 const BYTE* tail, std::size_t tailLength, DigestResult* result);

}  // namespace pellan3::ModuleSignature
