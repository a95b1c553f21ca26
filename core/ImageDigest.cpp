/*
 * Computes an MD5 or SHA-256 digest and a folded 16-bit word checksum of a file in one forward
 * pass. DigestImage sorts the special ranges and drives a DigestPass, which holds the position and
 * both running results, so its steps must come in file order. Bytes outside the ranges enter both
 * results; left-out ranges enter neither, zeroed ones enter both as zeros, and read-only ones
 * enter the checksum alone.
 */
#include "core/ImageDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

#include "core/SignatureError.h"

namespace pellan3::ModuleSignature {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One digest pass: the digest context, the checksum and the reading position.
class DigestPass {
 public:
  DigestPass(FileWindow& file, EVP_MD_CTX* ctx) : file_(file), ctx_(ctx) {}

  // Reads [position, end) in blocks; digests them when `digest`, sums them always.
  bool Consume(std::uint64_t end, bool digest) {
    while (position_ < end) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - position_, kDigestBlock));
      if (!file_.Read(position_, block_.data(), n)) return false;
      if (digest && !Update(block_.data(), n)) return false;
      checksum_.Add(block_.data(), n);
      position_ += n;
    }
    return true;
  }

  bool Zeroes(std::uint64_t length) {
    // Checked before the buffer is allocated, since the buffer is as long as the range.
    if (length > kMaxZeroedRange) {
      RecordSignatureError(kSignatureErrorZeroRange);
      return false;
    }
    std::vector<BYTE> zeros(static_cast<std::size_t>(length), 0);
    if (!Update(zeros.data(), zeros.size())) return false;
    checksum_.Add(zeros.data(), zeros.size());
    position_ += length;
    return true;
  }

  void Skip(std::uint64_t length) { position_ += length; }

  bool Update(const BYTE* data, std::size_t length) {
    if (length > 0 && EVP_DigestUpdate(ctx_, data, length) != 1) {
      RecordSignatureError(kSignatureErrorDigest);
      return false;
    }
    return true;
  }

  std::uint64_t position() const { return position_; }
  const ImageChecksum& checksum() const { return checksum_; }

 private:
  FileWindow& file_;
  EVP_MD_CTX* ctx_;
  std::uint64_t position_ = 0;
  ImageChecksum checksum_;
  std::vector<BYTE> block_ = std::vector<BYTE>(kDigestBlock);
};

}  // namespace

void ImageChecksum::Add(const BYTE* data, std::size_t length) {
  std::size_t i = 0;
  // An odd byte left by the previous call is the low half of the next word, so block boundaries do
  // not alter the sum. Adding 01 02 03 and then 04 gives 0x0201 + 0x0403 = 0x0604.
  if (hasPending_ && length > 0) {
    sum_ += static_cast<std::uint64_t>(pending_) | (static_cast<std::uint64_t>(data[0]) << 8);
    hasPending_ = false;
    i = 1;
  }
  for (; i + 1 < length; i += 2) sum_ += LoadLe16(data + i);
  if (i < length) {
    pending_ = data[i];
    hasPending_ = true;
  }
}

std::uint32_t ImageChecksum::Finish(std::uint64_t fileSize) const {
  // A last odd byte counts as a word with a zero high half. Carries are then folded back until 16
  // bits remain: 0x2FFFF becomes 0x10001, then 2. The file size is added after the folding.
  std::uint64_t sum = sum_ + (hasPending_ ? pending_ : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + fileSize);
}

bool DigestImage(FileWindow& file, DigestKind kind, std::vector<DigestRange> ranges,
                 const BYTE* tail, std::size_t tailLength, DigestResult* result) {
  // Ranges with equal offsets keep the caller's order, which matters beside a kEnd entry because
  // the walk stops there.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const DigestRange& a, const DigestRange& b) { return a.offset < b.offset; });
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  const EVP_MD* md = kind == DigestKind::kMd5 ? EVP_md5() : EVP_sha256();
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    RecordSignatureError(kSignatureErrorDigest);
    return false;
  }

  DigestPass pass(file, ctx.get());
  std::uint64_t end = file.FileSize();
  for (const DigestRange& range : ranges) {
    if (range.kind == RangeKind::kEnd) {
      // The end never moves back behind bytes already handled: after a range covering 100 to 120,
      // a kEnd at 110 gives 120.
      end = std::max(range.offset, pass.position());
      break;
    }
    if (!pass.Consume(range.offset, true)) return false;
    // A range that starts inside one already handled keeps only its remaining part.
    std::uint64_t rangeEnd = range.offset + range.length;
    // With 100-120 handled, a range covering 110-130 has length 10 left, and one ending at 120 or
    // earlier is dropped.
    if (rangeEnd <= pass.position()) continue;
    std::uint64_t length = rangeEnd - pass.position();
    switch (range.kind) {
      case RangeKind::kLeftOut:
        pass.Skip(length);
        break;
      case RangeKind::kZeroed:
        if (!pass.Zeroes(length)) return false;
        break;
      case RangeKind::kReadOnly:
        if (!pass.Consume(rangeEnd, false)) return false;
        break;
      case RangeKind::kEnd:
        break;
    }
  }
  // The tail enters the digest but not the checksum.
  if (!pass.Consume(end, true) || !pass.Update(tail, tailLength)) return false;

  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), result->digest, &length) != 1) {
    RecordSignatureError(kSignatureErrorDigest);
    return false;
  }
  result->digestLength = length;
  // Uses the whole file's size, even when a kEnd range stopped the pass earlier.
  result->checksum = pass.checksum().Finish(file.FileSize());
  return true;
}

}  // namespace pellan3::ModuleSignature
