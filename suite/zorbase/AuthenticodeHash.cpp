// The Authenticode hash object and the signature-algorithm query of a PE file, over OpenSSL. The
// hash is fed the file in order, so the PE headers are kept back until the ranges it leaves out
// (checksum, certificate-table directory entry, certificate table) are known.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "StandinObjects.h"
#include "pellan3/BaseLibraryAbi.h"
#include "pellan3/BaseLibraryObjects.h"
#include "winsim/oleaut.h"
#include "winsim/stream.h"

namespace zorbase {

using namespace pellan3;

namespace {

// Headers further into the file than this are not waited for: such a file is not hashed.
constexpr std::size_t kMaxHeaderBytes = 1u << 20;
// A certificate table larger than this is not parsed for its algorithm.
constexpr std::uint32_t kMaxCertificateTable = 16u << 20;

// Builds the value byte by byte, so the pointer needs no alignment. Each byte is widened before
// its shift because a top byte of 0x80 or more, shifted by 24, would not fit a signed int.
std::uint32_t Le32(const BYTE* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

const EVP_MD* DigestOfKind(ULONGLONG kind) {
  switch (kind) {
    case kBaseDigestMd5: return EVP_md5();
    case kBaseDigestSha1: return EVP_sha1();
    case kBaseDigestSha256: return EVP_sha256();
    default: return nullptr;
  }
}

// Calls must run Begin, then Update until the announced size has been fed, then Finish. Update
// holds bytes back until ReadPeHashLayout knows the gaps; from then on Hash digests each block
// directly.
class AuthenticodeHash final : public Object<IBaseAuthenticodeHash> {
 public:
  AuthenticodeHash() : Object<IBaseAuthenticodeHash>(IID_BaseDigest), context_(EVP_MD_CTX_new()) {}
  ~AuthenticodeHash() override { EVP_MD_CTX_free(context_); }

  HRESULT Begin(DWORD kindLow, DWORD kindHigh, DWORD sizeLow, DWORD sizeHigh) override {
    CountCall("AuthenticodeBegin");
    const EVP_MD* md = DigestOfKind(static_cast<ULONGLONG>(kindHigh) << 32 | kindLow);
    // An unknown kind is refused before the context is touched, so a hash already under way keeps
    // its state. The context is tested here because its allocation in the constructor can fail.
    if (md == nullptr || context_ == nullptr || EVP_DigestInit_ex(context_, md, nullptr) != 1) return E_INVALIDARG;
    md_ = md;
    fileSize_ = static_cast<ULONGLONG>(sizeHigh) << 32 | sizeLow;
    fed_ = 0;
    notPe_ = false;
    layout_ = PeHashLayout{};
    header_.clear();
    return S_OK;
  }

  HRESULT Update(const void* data, DWORD size) override {
    if (md_ == nullptr) return E_UNEXPECTED;
    if (data == nullptr && size != 0) return E_POINTER;
    if (notPe_) return kTrustSubjectFormUnknown;
    // fed_ never exceeds fileSize_, so the subtraction cannot wrap. Bytes beyond the announced
    // size are refused.
    if (size > fileSize_ - fed_) return E_UNEXPECTED;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // The layout is read again over everything held so far, so the headers may arrive in blocks of
    // any size.
    if (!layout_.valid) {
      header_.insert(header_.end(), bytes, bytes + size);
      fed_ += size;
      const PeLayoutState state = ReadPeHashLayout(header_.data(), header_.size(), fileSize_, &layout_);
      // Waiting ends once 1 MiB is held; a layout still incomplete then counts as not a PE file.
      if (state == PeLayoutState::kNeedMore && header_.size() < kMaxHeaderBytes && fed_ < fileSize_) return S_OK;
      if (state != PeLayoutState::kValid) {
        // Stays set until the next Begin, so later blocks get the same answer without being looked
        // at.
        notPe_ = true;
        return kTrustSubjectFormUnknown;
      }
      // The swap leaves header_ empty and frees the held bytes on return. They start at file
      // offset 0, hence the 0 passed to Hash.
      std::vector<BYTE> held;
      held.swap(header_);
      return Hash(0, held.data(), held.size()) ? S_OK : E_FAIL;
    }
    // Taken before fed_ advances, because Hash needs the file offset of the block's first byte.
    const ULONGLONG start = fed_;
    fed_ += size;
    return Hash(start, bytes, size) ? S_OK : E_FAIL;
  }

  HRESULT Finish(BYTE* out, DWORD* size) override {
    // A partly fed file gives no hash: the byte count must match the size given to Begin exactly.
    if (md_ == nullptr || notPe_ || !layout_.valid || fed_ != fileSize_) return E_UNEXPECTED;
    if (out == nullptr || size == nullptr) return E_POINTER;
    const DWORD needed = static_cast<DWORD>(EVP_MD_size(md_));
    // Checked before the digest is finalised, so the caller can come back with a larger buffer and
    // still get the hash.
    if (*size < needed) {
      *size = needed;
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    // An image without a certificate table is hashed as if padded to the 8-byte boundary that
    // signing would give it, so that its hash is the one its signed copy will carry.
    static const BYTE kZeros[8] = {};
    // A size of 1001 leaves remainder 1 and gets 7 zero bytes. A size of 1000 gives 8 - 0 = 8,
    // which the outer remainder turns into 0.
    const ULONGLONG padding = layout_.signedEnd != 0 ? 0 : (8 - fileSize_ % 8) % 8;
    unsigned int written = 0;
    const bool ok = EVP_DigestUpdate(context_, kZeros, padding) == 1 && EVP_DigestFinal_ex(context_, out, &written) == 1;
    // The finalised context cannot take more data; clearing md_ makes Update and Finish answer
    // E_UNEXPECTED until the next Begin.
    md_ = nullptr;
    *size = written;
    return ok ? S_OK : E_FAIL;
  }

 private:
  // Digests the bytes at file offset `start` except the ranges the hash leaves out.
  bool Hash(ULONGLONG start, const BYTE* bytes, std::size_t size) {
    const ULONGLONG end = start + size;
    const ULONGLONG hashEnd = layout_.signedEnd != 0 ? layout_.signedEnd : fileSize_;
    struct Gap {
      ULONGLONG from, to;
    };
    // The last gap has no upper end, so whatever follows the certificate table is left out along
    // with it. Without a table it starts at the file's end and skips nothing.
    const Gap gaps[] = {{layout_.checksumOffset, layout_.checksumOffset + 4},
                        {layout_.certDirOffset, layout_.certDirOffset + 8},
                        {hashEnd, ~0ull}};
    ULONGLONG at = start;
    // Each pass handles one run that lies wholly inside or wholly outside a gap. With gaps 216-220
    // and 280-288 and a block covering 0-512 ahead of hashEnd, it digests 0-216, skips to 220,
    // digests 220-280, skips to 288 and digests the rest. A gap split between two blocks works
    // too, since positions are file offsets.
    while (at < end) {
      ULONGLONG next = end;
      bool skip = false;
      for (const Gap& gap : gaps) {
        if (at >= gap.from && at < gap.to) {
          skip = true;
          next = std::min(next, gap.to);
        } else if (gap.from > at) {
          next = std::min(next, gap.from);
        }
      }
      if (!skip && EVP_DigestUpdate(context_, bytes + (at - start), next - at) != 1) return false;
      at = next;
    }
    return true;
  }

  EVP_MD_CTX* context_;
  // Also marks that a hash is under way: null before Begin and after Finish. It points to
  // OpenSSL's own object and is not freed here.
  const EVP_MD* md_ = nullptr;
  ULONGLONG fileSize_ = 0;
  ULONGLONG fed_ = 0;
  bool notPe_ = false;
  // Its valid flag switches Update from collecting headers to hashing directly.
  PeHashLayout layout_;
  std::vector<BYTE> header_;
};

// Reads exactly `count` bytes at `offset` of the stream.
bool ReadStreamAt(IStream* stream, ULONGLONG offset, BYTE* out, ULONG count) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  ULONG got = 0;
  // A short read counts as failure, so callers never parse a partly filled buffer.
  return stream->Seek(at, STREAM_SEEK_SET, nullptr) == S_OK && stream->Read(out, count, &got) == S_OK && got == count;
}

}  // namespace

// Answers kNeedMore when the file is long enough but the bytes at hand are not, and kNotPe when
// the file itself is too short or does not match. Fields other than the defaults are set only
// together with kValid.
PeLayoutState ReadPeHashLayout(const BYTE* data, std::size_t length, ULONGLONG fileSize, PeHashLayout* layout) {
  *layout = PeHashLayout{};
  if (length < 64) return fileSize < 64 ? PeLayoutState::kNotPe : PeLayoutState::kNeedMore;
  if (data[0] != 'M' || data[1] != 'Z') return PeLayoutState::kNotPe;
  const ULONGLONG headerOffset = Le32(data + 60);
  // Skips the 4-byte signature and the 20-byte file header to reach the optional header's magic.
  // The sums are 64-bit, so a large header offset cannot wrap them.
  const ULONGLONG magicOffset = headerOffset + 24;
  if (headerOffset > 0x7FFFFFBEu || magicOffset + 2 > fileSize) return PeLayoutState::kNotPe;
  if (magicOffset + 2 > length) return PeLayoutState::kNeedMore;
  if (std::memcmp(data + headerOffset, "PE\0\0", 4) != 0) return PeLayoutState::kNotPe;
  const unsigned magic = data[magicOffset] | data[magicOffset + 1] << 8;
  if (magic != 0x10B && magic != 0x20B) return PeLayoutState::kNotPe;
  // The certificate entry is the fifth 8-byte directory entry, and the directories start 112 bytes
  // into a 64-bit optional header and 96 into a 32-bit one: 112 + 32 = 144, 96 + 32 = 128. With
  // the PE header at 128, the magic is at 152 and a 32-bit image has the entry at 280.
  const ULONGLONG certDirOffset = magicOffset + (magic == 0x20B ? 144 : 128);
  if (certDirOffset + 8 > fileSize) return PeLayoutState::kNotPe;
  if (certDirOffset + 8 > length) return PeLayoutState::kNeedMore;
  layout->checksumOffset = magicOffset + 64;
  layout->certDirOffset = certDirOffset;
  // Unlike the other directory entries, this one holds a file offset rather than a virtual
  // address, so it can be compared with the file size directly.
  const ULONGLONG tableOffset = Le32(data + certDirOffset);
  const ULONGLONG tableSize = Le32(data + certDirOffset + 4);
  // A table that does not lie after the headers and inside the file is not a signature.
  if (tableOffset != 0 && tableSize != 0 && tableOffset >= certDirOffset + 8 && tableOffset + tableSize <= fileSize) {
    // A signedEnd left at 0 is how the rest of this code recognises an image without a usable
    // certificate table.
    layout->signedEnd = tableOffset;
    layout->certificateSize = tableSize;
  }
  layout->valid = true;
  return PeLayoutState::kValid;
}

HRESULT QueryStreamSignatureAlgorithm(IStream* stream, BSTR* oidText, ULONGLONG* information) {
  STATSTG stat{};
  if (stream->Stat(&stat, STATFLAG_NONAME) != S_OK) return E_FAIL;
  const ULONGLONG fileSize = stat.cbSize.QuadPart;
  // The first 4096 bytes usually hold the headers; only a file whose PE header lies further in
  // needs the second read.
  std::vector<BYTE> header(static_cast<std::size_t>(std::min<ULONGLONG>(fileSize, 4096)));
  PeHashLayout layout;
  PeLayoutState state = PeLayoutState::kNotPe;
  if (!header.empty() && ReadStreamAt(stream, 0, header.data(), static_cast<ULONG>(header.size())))
    state = ReadPeHashLayout(header.data(), header.size(), fileSize, &layout);
  // kNeedMore implies a file of at least 64 bytes, so the buffer has room for this read.
  if (state == PeLayoutState::kNeedMore && ReadStreamAt(stream, 0, header.data(), 64)) {
    // 152 is the end of the certificate entry in the larger, 64-bit form (144 + 8). A header
    // offset of 5000 asks for 5176 bytes, or the whole file if that is shorter.
    const ULONGLONG want = std::min<ULONGLONG>(fileSize, Le32(header.data() + 60) + 24 + 152);
    if (want <= kMaxHeaderBytes) {
      header.resize(static_cast<std::size_t>(want));
      if (ReadStreamAt(stream, 0, header.data(), static_cast<ULONG>(want)))
        state = ReadPeHashLayout(header.data(), header.size(), fileSize, &layout);
    }
  }
  if (state != PeLayoutState::kValid) return kTrustSubjectFormUnknown;
  constexpr HRESULT kNoSignature = MakeHresult(0x800B0100u);  // TRUST_E_NOSIGNATURE
  // At least 8 bytes are needed because the entry's length and type fields are read below without
  // further checks.
  if (layout.signedEnd == 0 || layout.certificateSize < 8 || layout.certificateSize > kMaxCertificateTable)
    return kNoSignature;
  std::vector<BYTE> table(layout.certificateSize);
  if (!ReadStreamAt(stream, layout.signedEnd, table.data(), layout.certificateSize)) return kNoSignature;
  const std::uint32_t entryLength = Le32(table.data());
  const unsigned entryType = table[6] | table[7] << 8;
  // The lower bound of 8 keeps entryLength - 8 from wrapping, and the upper bound keeps the parser
  // inside the table.
  if (entryType != 2 || entryLength < 8 || entryLength > table.size()) return kNoSignature;  // PKCS#7 signed data
  const unsigned char* der = table.data() + 8;
  PKCS7* signature = d2i_PKCS7(nullptr, &der, entryLength - 8);
  if (signature == nullptr) return kNoSignature;
  HRESULT answer = kNoSignature;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_type_is_signed(signature) ? PKCS7_get_signer_info(signature) : nullptr;
  if (signers != nullptr && sk_PKCS7_SIGNER_INFO_num(signers) > 0) {
    X509_ALGOR* digestAlgorithm = nullptr;
    // Only the first signer is asked. The algorithm and its object belong to the parsed signature,
    // so they must be used before PKCS7_free.
    PKCS7_SIGNER_INFO_get0_algs(sk_PKCS7_SIGNER_INFO_value(signers, 0), nullptr, &digestAlgorithm, nullptr);
    const ASN1_OBJECT* object = nullptr;
    if (digestAlgorithm != nullptr) X509_ALGOR_get0(&object, nullptr, nullptr, digestAlgorithm);
    DWORD kind = 0;
    switch (object != nullptr ? OBJ_obj2nid(object) : NID_undef) {
      case NID_md5: kind = kBaseDigestMd5; break;
      case NID_sha1: kind = kBaseDigestSha1; break;
      case NID_sha256: kind = kBaseDigestSha256; break;
      default: break;
    }
    char text[80] = {};
    // The last argument asks for the dotted number instead of a name, such as 1.3.14.3.2.26 for
    // SHA-1. An algorithm outside the three known kinds leaves the answer at kNoSignature.
    if (kind != 0 && OBJ_obj2txt(text, sizeof text, object, 1) > 0) {
      std::u16string wide(text, text + std::strlen(text));
      *oidText = SysAllocString(wide.c_str());
      *information = kind;
      answer = *oidText != nullptr ? S_OK : E_OUTOFMEMORY;
    }
  }
  PKCS7_free(signature);
  return answer;
}

IUnknown* NewAuthenticodeHash() { return new AuthenticodeHash; }

}  // namespace zorbase
