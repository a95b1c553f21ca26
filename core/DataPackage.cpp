/*
 * Opens a signed data package, checks it and hands out its decrypted, inflated body. The calls go
 * in the order Open, Verify, Extract: Verify checks the header, the RSA block and the MD5 of the
 * file, and leaves the block's plain data in signedArea_, from which Extract takes the lengths it
 * works with. verified_ gates Extract, and the body is kept in the object until Close. The Safe
 * variants turn exceptions into the ordinary failure answers.
 */
#include "core/DataPackage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/MyZip.h"
#include "core/PackageConstants.h"
#include "core/RsaPublic.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/shlwapi.h"
#include "winsim/stream.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

using namespace datapackage;

// Built byte by byte, so neither alignment nor host byte order matters: 78 56 34 12 reads as
// 0x12345678.
std::uint32_t ReadU32(const BYTE* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The zero-terminated UTF-16LE text in `bytes` bytes at `at`; a text without terminator takes
// the whole field.
std::u16string ReadWideField(const BYTE* at, std::size_t bytes) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    char16_t unit = static_cast<char16_t>(at[i] | at[i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// A zero-filled byte buffer that does not throw when memory runs out.
std::unique_ptr<BYTE[]> Allocate(std::size_t bytes) {
  // At least one byte is requested, so a null result means only that memory ran out, even for an
  // empty body.
  return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[bytes == 0 ? 1 : bytes]());
}

// AES-128-CBC decryption of whole blocks, without padding removal.
bool DecryptBody(const BYTE* ciphertext, std::size_t length, BYTE* plain) {
  BYTE key[kAesBytes];
  BYTE iv[kAesBytes];
  BuildPackageAesKey(key);
  BuildPackageAesIv(iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding is switched off, so the output is as long as the input and the last block's filler
  // stays in; the caller cuts it off by body length.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  int out = 0;
  int tail = 0;
  if (ok && length != 0) {
    ok = EVP_DecryptUpdate(ctx, plain, &out, ciphertext, static_cast<int>(length)) == 1 &&
         EVP_DecryptFinal_ex(ctx, plain + out, &tail) == 1 &&
         static_cast<std::size_t>(out + tail) == length;
  }
  // Also reached when the context could not be created; OpenSSL accepts null here.
  EVP_CIPHER_CTX_free(ctx);
  std::memset(key, 0, sizeof(key));
  std::memset(iv, 0, sizeof(iv));
  return ok;
}

struct StreamRelease {
  void operator()(IStream* stream) const { stream->Release(); }
};

}  // namespace

std::unique_ptr<BYTE[]> DecodePackageBody(const BYTE* ciphertext, std::size_t ciphertextLength,
                                          std::uint32_t bodyLength, std::uint64_t limit,
                                          DWORD* size) {
  if (size != nullptr) *size = 0;
  if (ciphertext == nullptr || ciphertextLength != CiphertextLength(bodyLength)) return nullptr;
  // A final partial block is decrypted whole; only the body's bytes are inflated.
  std::unique_ptr<BYTE[]> plain = Allocate(ciphertextLength);
  if (!plain || !DecryptBody(ciphertext, ciphertextLength, plain.get())) return nullptr;

  IStream* raw = nullptr;
  // TRUE makes the stream free its memory on the last Release, which the unique_ptr below performs
  // on every return path.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &raw)) || raw == nullptr) return nullptr;
  std::unique_ptr<IStream, StreamRelease> stream(raw);
  if (!CMyZip::Uncompress(plain.get(), bodyLength, stream.get(), limit)) return nullptr;
  // The decrypted copy is no longer needed and is freed before the body buffer is allocated, which
  // lowers peak memory.
  plain.reset();

  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart > limit) return nullptr;
  const auto length = static_cast<ULONG>(stat.cbSize.QuadPart);
  // Reading starts at the stream's current position, so it is moved back to the beginning first.
  LARGE_INTEGER start{};
  if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return nullptr;
  std::unique_ptr<BYTE[]> body = Allocate(length);
  if (!body) return nullptr;
  ULONG read = 0;
  if (FAILED(stream->Read(body.get(), length, &read)) || read != length) return nullptr;
  if (size != nullptr) *size = length;
  return body;
}

// Reports no result: if the file can't be opened, file_ stays INVALID_HANDLE_VALUE and Verify and
// Extract then fail. The size limit and key are reset here, so other values have to be set after
// this call.
void DataPackage::Open(LPCWSTR path, LPCWSTR expectedInnerName) {
  Close();
  sizeLimit_ = kSizeLimit;
  key_ = &keys::kPackageKey;
  verified_ = 0;
  std::memset(signedArea_, 0, sizeof(signedArea_));
  std::memset(header_, 0, sizeof(header_));
  expectedName_.clear();
  LPCWSTR name = expectedInnerName;
  if (name == nullptr && path != nullptr) name = PathFindFileNameW(path);
  // Cut to kInnerNameChars because CheckSignedBlock compares it with a name field of fixed size.
  if (name != nullptr) expectedName_ = std::u16string(name).substr(0, kInnerNameChars);
  if (path == nullptr) return;
  // Sharing only reads keeps others from opening the file for writing while it is held, so Extract
  // reads the same bytes that Verify checked.
  file_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool DataPackage::ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t length) const {
  if (file_ == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) return false;
  std::size_t done = 0;
  while (done < length) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(length - done, 0x40000000));
    DWORD got = 0;
    // ReadFile succeeds with 0 bytes at the end of the file; without the got test the loop would
    // never end.
    if (!ReadFile(file_, buffer + done, want, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

bool DataPackage::FileSize(std::uint64_t* size) const {
  LARGE_INTEGER value{};
  if (file_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(file_, &value) || value.QuadPart < 0) {
    return false;
  }
  *size = static_cast<std::uint64_t>(value.QuadPart);
  // Staying below 4 GiB lets the size be compared with the 32-bit size field of the signed block.
  return *size < 0x100000000ull && *size <= sizeLimit_ && *size >= kMinFileSize;
}

bool DataPackage::CheckSignedBlock(const BYTE* block) {
  // Rounds the key's bits up to whole bytes: 2048 gives 256, 2047 also 256, 2040 gives 255.
  if (key_ == nullptr || (key_->bits + 7u) / 8u < kSignatureSize) return false;
  BYTE data[kSignatureSize];
  std::size_t length = 0;
  if (RsaPublicDecrypt(data, &length, sizeof(data), block, kSignatureSize, *key_) != kRsaOk ||
      length != kSignedDataSize) {
    return false;
  }
  if (!winsim::EqualsNoCase(ReadWideField(data + kMarkerOffset, kMarkerBytes), kPackageMarker)) {
    return false;
  }
  std::uint64_t size = 0;
  // The signed size must equal the real one, so a shortened or extended file fails before it is
  // hashed.
  if (!FileSize(&size) || size != ReadU32(data + kFileSizeOffset)) return false;
  // Ties the package to the name given to Open, so a genuine package put in another's place is
  // refused.
  if (!winsim::EqualsNoCase(ReadWideField(data + kInnerNameOffset, kInnerNameBytes),
                            expectedName_)) {
    return false;
  }
  // Copied only after the checks above have passed, since CheckDigest and Extract take their
  // values from here.
  std::memset(signedArea_, 0, sizeof(signedArea_));
  std::memcpy(signedArea_, data, kSignedDataSize);
  return true;
}

bool DataPackage::CheckDigest() {
  std::uint64_t size = 0;
  if (!FileSize(&size)) return false;
  std::unique_ptr<BYTE[]> image = Allocate(static_cast<std::size_t>(size));
  if (!image || !ReadAt(0, image.get(), static_cast<std::size_t>(size))) return false;
  // The digest is taken with this range as zeros, so whatever writes packages has to hash them the
  // same way.
  std::memset(image.get() + kDigestGapOffset, 0, kDigestGapSize);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(image.get(), static_cast<std::size_t>(size), digest, &digestLength, EVP_md5(),
                 nullptr) != 1 ||
      digestLength != kDigestSize) {
    return false;
  }
  return std::memcmp(digest, signedArea_ + kDigestOffset, kDigestSize) == 0;
}

int DataPackage::Verify() {
  // Cleared first, so each early return below leaves the package unverified.
  verified_ = 0;
  BYTE header[kHeaderSize];
  if (!ReadAt(0, header, sizeof(header))) return 0;
  if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0 ||
      ReadU32(header + kHeaderSizeOffset) > kHeaderSize) {
    return 0;
  }
  std::memcpy(header_, header, sizeof(header));
  BYTE area[kSignedAreaSize];
  if (!ReadAt(kSignatureOffset, area, sizeof(area))) return 0;
  // The order matters: CheckSignedBlock fills signedArea_, which holds the digest that CheckDigest
  // compares with.
  if (!CheckSignedBlock(area) || !CheckDigest()) return 0;
  verified_ = 1;
  return 1;
}

int DataPackage::VerifySafe() {
  try {
    return Verify();
  } catch (...) {
    verified_ = 0;
    return 0;
  }
}

// The returned buffer belongs to this object and is valid until Close or the next Open; callers
// must not free it. Repeated calls return the same pointer without decoding again.
BYTE* DataPackage::Extract(DWORD* size) {
  if (body_) {
    if (size != nullptr) *size = bodySize_;
    return body_.get();
  }
  if (size != nullptr) *size = 0;
  if (file_ == INVALID_HANDLE_VALUE || verified_ == 0) return nullptr;
  const std::uint64_t signedSize = ReadU32(signedArea_ + kFileSizeOffset);
  const std::uint32_t bodyLength = ReadU32(signedArea_ + kBodyLengthOffset);
  // The lower bound keeps the unsigned subtraction below from wrapping to a huge length.
  if (signedSize < kBodyOffset || signedSize > sizeLimit_) return nullptr;
  const std::size_t cipherLength = static_cast<std::size_t>(signedSize - kBodyOffset);
  if (cipherLength != CiphertextLength(bodyLength)) return nullptr;
  std::unique_ptr<BYTE[]> ciphertext = Allocate(cipherLength);
  if (!ciphertext || !ReadAt(kBodyOffset, ciphertext.get(), cipherLength)) return nullptr;
  DWORD length = 0;
  std::unique_ptr<BYTE[]> body =
      DecodePackageBody(ciphertext.get(), cipherLength, bodyLength, sizeLimit_, &length);
  if (!body) return nullptr;
  body_ = std::move(body);
  bodySize_ = length;
  if (size != nullptr) *size = bodySize_;
  return body_.get();
}

BYTE* DataPackage::ExtractSafe(DWORD* size) {
  try {
    return Extract(size);
  } catch (...) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
}

// Can be called repeatedly. verified_ is left as it is, but Extract still refuses because the
// handle is invalid and the body is gone.
void DataPackage::Close() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  body_.reset();
  bodySize_ = 0;
}

}  // namespace pellan3
