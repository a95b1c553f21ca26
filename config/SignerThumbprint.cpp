// Signer thumbprints of PE files: certificate table walk, PKCS#7 parse, SHA-1 of the signer's DER.
#include "config/SignerThumbprint.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/HandleHolder.h"
#include "core/HexText.h"
#include "core/FileWindow.h"
#include "winsim/file.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr std::size_t kDosLfanewField = 0x3C;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kOptionalSizeField = 16;  // inside the file header
constexpr WORD kMagicPe32 = 0x10B;
constexpr WORD kMagicPe32Plus = 0x20B;
constexpr std::size_t kDirectoryCountPe32 = 92;  // NumberOfRvaAndSizes inside the optional header
constexpr std::size_t kDirectoryCountPe32Plus = 108;
constexpr std::size_t kCertificateDirectory = 4;
constexpr std::size_t kCertificateHeader = 8;

// The bytes of an image with checked reads: every read names its range, which must lie inside.
class ImageBytes {
 public:
  ImageBytes(const BYTE* data, std::size_t size) : data_(data), size_(size) {}
  bool Fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  bool U16(std::uint64_t offset, WORD* value) const {
    if (!Fits(offset, 2)) return false;
    *value = LoadLe16(data_ + offset);
    return true;
  }
  bool U32(std::uint64_t offset, DWORD* value) const {
    if (!Fits(offset, 4)) return false;
    *value = LoadLe32(data_ + offset);
    return true;
  }
  const BYTE* At(std::uint64_t offset) const { return data_ + offset; }

 private:
  const BYTE* data_;
  std::size_t size_;
};

// File offset and size of the certificate table (data-directory entry 4); false when the headers
// are not those of a PE image or the directory is absent or empty.
bool FindCertificateTable(const ImageBytes& image, DWORD* offset, DWORD* size) {
  WORD mz = 0;
  DWORD lfanew = 0;
  DWORD signature = 0;
  if (!image.U16(0, &mz) || mz != 0x5A4D || !image.U32(kDosLfanewField, &lfanew)) return false;
  if (!image.U32(lfanew, &signature) || signature != 0x00004550) return false;
  const std::uint64_t fileHeader = std::uint64_t{lfanew} + 4;
  WORD optionalSize = 0;
  WORD magic = 0;
  if (!image.U16(fileHeader + kOptionalSizeField, &optionalSize)) return false;
  const std::uint64_t optional = fileHeader + kFileHeaderSize;
  if (!image.U16(optional, &magic)) return false;
  std::size_t countField = 0;
  if (magic == kMagicPe32) {
    countField = kDirectoryCountPe32;
  } else if (magic == kMagicPe32Plus) {
    countField = kDirectoryCountPe32Plus;
  } else {
    return false;
  }
  DWORD directories = 0;
  if (!image.U32(optional + countField, &directories) || directories <= kCertificateDirectory) return false;
  const std::uint64_t entry = optional + countField + 4 + kCertificateDirectory * 8;
  // The directory must lie inside the optional header the file header declares.
  if (entry + 8 > optional + optionalSize) return false;
  if (!image.U32(entry, offset) || !image.U32(entry + 4, size)) return false;
  return *offset != 0 && *size != 0 && image.Fits(*offset, *size);
}

// The content of the first revision-2 PKCS#7 entry of the table.
bool FindSignedData(const ImageBytes& image, DWORD tableOffset, DWORD tableSize, const BYTE** content,
                    std::size_t* length) {
  std::uint64_t position = 0;
  while (position + kCertificateHeader <= tableSize) {
    const std::uint64_t at = std::uint64_t{tableOffset} + position;
    DWORD entryLength = 0;
    WORD revision = 0;
    WORD type = 0;
    if (!image.U32(at, &entryLength) || !image.U16(at + 4, &revision) || !image.U16(at + 6, &type)) return false;
    if (entryLength < kCertificateHeader || entryLength > tableSize - position) return false;
    if (revision == kWinCertRevision2 && type == kWinCertTypePkcsSignedData) {
      *content = image.At(at + kCertificateHeader);
      *length = entryLength - kCertificateHeader;
      return true;
    }
    position += (std::uint64_t{entryLength} + 7) & ~std::uint64_t{7};
  }
  return false;
}

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// SHA-1 of the DER of the first signer's certificate of a PKCS#7 SignedData blob.
bool ThumbprintOfSignedData(const BYTE* der, std::size_t length, std::u16string& hex) {
  if (length == 0 || length > static_cast<std::size_t>(std::numeric_limits<long>::max())) return false;
  const unsigned char* cursor = der;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(length)));
  if (!p7 || PKCS7_type_is_signed(p7.get()) == 0 || p7->d.sign == nullptr) return false;
  // The signers are found by issuer and serial among the certificates the blob carries; the
  // signature itself is the base library's business, not checked here.
  std::unique_ptr<STACK_OF(X509), X509StackFree> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) < 1) return false;
  X509* signer = sk_X509_value(signers.get(), 0);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (X509_digest(signer, EVP_sha1(), digest, &digestLength) != 1 || digestLength != 20) return false;
  char16_t text[2 * 20 + 1] = {};
  BytesToHexW(text, digest, digestLength);
  hex = winsim::ToUpper(text);
  return true;
}

// A read-only view of the first bytes of a file, unmapped when the object goes.
class ReadOnlyView {
 public:
  explicit ReadOnlyView(LPCWSTR path) {
    file_.Reset(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file_.get() == INVALID_HANDLE_VALUE) {
      file_.Release();
      return;
    }
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file_.get(), &fileSize) || fileSize.QuadPart <= 0) return;
    size_ = static_cast<std::size_t>(
        std::min<ULONGLONG>(static_cast<ULONGLONG>(fileSize.QuadPart), kSignerThumbprintMapLimit));
    mapping_.Reset(CreateFileMappingW(file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (mapping_.get() == nullptr) return;
    view_ = static_cast<const BYTE*>(MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, size_));
  }
  ~ReadOnlyView() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
  }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;

  const BYTE* Data() const { return view_; }
  std::size_t Size() const { return view_ != nullptr ? size_ : 0; }

 private:
  HandleHolder file_;
  HandleHolder mapping_;
  const BYTE* view_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

bool SignerThumbprintFromImage(const BYTE* image, std::size_t size, std::u16string& hex) {
  hex.clear();
  if (image == nullptr) return false;
  const ImageBytes bytes(image, size);
  DWORD tableOffset = 0;
  DWORD tableSize = 0;
  const BYTE* content = nullptr;
  std::size_t length = 0;
  if (!FindCertificateTable(bytes, &tableOffset, &tableSize)) return false;
  if (!FindSignedData(bytes, tableOffset, tableSize, &content, &length)) return false;
  if (!ThumbprintOfSignedData(content, length, hex)) {
    hex.clear();
    return false;
  }
  return true;
}

bool SignerThumbprintOfFile(LPCWSTR path, std::u16string& hex) {
  hex.clear();
  if (path == nullptr) return false;
  const ReadOnlyView view(path);
  return view.Data() != nullptr && SignerThumbprintFromImage(view.Data(), view.Size(), hex);
}

}  // namespace pellan3
