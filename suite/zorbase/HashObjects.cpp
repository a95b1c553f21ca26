// The hash objects (MD5, SHA-1, SHA-256, the MD5+SHA-1 record) and the streaming digest object,
// over OpenSSL EVP. Each object is stateless between calls except the streaming digest.
#include <openssl/evp.h>

#include <cstring>

#include "StandinObjects.h"
#include "pellan3/BaseLibraryAbi.h"
#include "pellan3/BaseLibraryObjects.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"

namespace zorbase {
namespace {

using namespace pellan3;

// Callers must turn the null given for any other kind into E_INVALIDARG before calling Digest,
// which asks for the algorithm's size without a check.
const EVP_MD* DigestOf(DWORD kind) {
  switch (kind) {
    case kBaseDigestMd5: return EVP_md5();
    case kBaseDigestSha1: return EVP_sha1();
    case kBaseDigestSha256: return EVP_sha256();
    default: return nullptr;
  }
}

// Hashes in one call. The capacity is checked before hashing, so a short buffer stays untouched:
// SHA-256 needs 32 bytes, so an outSize of 20 answers STRSAFE_E_INSUFFICIENT_BUFFER. Null data is
// accepted only with size 0.
HRESULT Digest(const EVP_MD* md, const void* data, std::size_t size, BYTE* out, DWORD outSize) {
  if (out == nullptr || (data == nullptr && size != 0)) return E_POINTER;
  if (outSize < static_cast<DWORD>(EVP_MD_size(md))) return STRSAFE_E_INSUFFICIENT_BUFFER;
  unsigned int written = 0;
  // An empty vector may give a null data pointer. This byte gives OpenSSL a valid address while
  // the size stays 0, so an empty file gets the digest of empty input.
  static const unsigned char kEmpty = 0;
  return EVP_Digest(data != nullptr ? data : &kEmpty, size, out, &written, md, nullptr) == 1 ? S_OK : E_FAIL;
}

// Reads from the start of the file whatever the handle's position, and appends to `bytes`. The
// handle stays open and is left where reading stopped. After a failure `bytes` may hold the part
// already read.
HRESULT ReadHandle(HANDLE file, std::vector<unsigned char>* bytes) {
  // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so the last error
  // decides. Clearing it first keeps an older error from passing for a failed seek.
  SetLastError(0);
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER && GetLastError() != 0)
    return HRESULT_FROM_WIN32(GetLastError());
  // Room for the whole file up front: a module of many megabytes is not copied on each growth.
  if (LARGE_INTEGER size{}; GetFileSizeEx(file, &size) && size.QuadPart > 0)
    bytes->reserve(bytes->size() + static_cast<std::size_t>(size.QuadPart));
  unsigned char chunk[65536];
  // A successful read of 0 bytes ends the loop. The size asked above only reserves room, so a
  // wrong or unavailable size does not cut the content.
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, chunk, sizeof(chunk), &read, nullptr)) return HRESULT_FROM_WIN32(GetLastError());
    if (read == 0) return S_OK;
    bytes->insert(bytes->end(), chunk, chunk + read);
  }
}

// The hashing methods are shared by both hash interfaces. The template parameter lets Sha256Hash
// add its capability query without repeating them.
template <typename Interface>
class HashImpl : public Object<Interface> {
 public:
  using Object<Interface>::Object;

  HRESULT HashBuffer(const void* data, DWORD size, DWORD kind, DWORD, BYTE* out, DWORD outSize) override {
    CountCall("HashBuffer");
    const EVP_MD* md = DigestOf(kind);
    if (md == nullptr) return E_INVALIDARG;
    return Digest(md, data, size, out, outSize);
  }

  HRESULT HashFile(const char16_t* path, DWORD kind, DWORD, BYTE* out, DWORD outSize, DWORD flags) override {
    CountCall("HashFile");
    const EVP_MD* md = DigestOf(kind);
    if (md == nullptr) return E_INVALIDARG;
    if (path == nullptr) return E_POINTER;
    // The switched failure hits only calls with flags equal to 1, and comes before the file is
    // opened, so even a missing path answers E_FAIL then.
    if (flags == 1 && FailFileHashWithFlag()) return E_FAIL;
    std::vector<unsigned char> bytes;
    DWORD error = 0;
    if (!ReadMachineFile(path, &bytes, &error)) return HRESULT_FROM_WIN32(error);
    return Digest(md, bytes.data(), bytes.size(), out, outSize);
  }

  HRESULT HashFileRecord(const char16_t* path, DWORD kind, DWORD, BYTE* record, DWORD) override {
    CountCall("HashFileRecord");
    constexpr DWORD kRecordSize = 66;
    DWORD size = 0;
    if (record == nullptr || path == nullptr) return E_POINTER;
    // The record is input as well as output: its first 4 bytes must already hold the size 66. They
    // are copied out because a byte pointer promises no alignment.
    std::memcpy(&size, record, 4);
    if (kind != kBaseDigestMd5Sha1Record || size != kRecordSize) return E_INVALIDARG;
    std::vector<unsigned char> bytes;
    DWORD error = 0;
    if (!ReadMachineFile(path, &bytes, &error)) return HRESULT_FROM_WIN32(error);
    // Two entries (offset, length as 16-bit values) at 8 and 12; the digests from byte 16.
    DWORD count = 2;
    WORD entries[4] = {16, 16, 32, 20};
    // Replaces the count and entries only when a test has set a layout. The digests still go to
    // bytes 16 to 31 and 32 to 51, whatever the entries say, and bytes 52 to 65 are not written.
    DigestRecordLayout(&count, entries);
    std::memcpy(record + 4, &count, 4);
    std::memcpy(record + 8, entries, sizeof(entries));
    HRESULT hr = Digest(EVP_md5(), bytes.data(), bytes.size(), record + 16, 16);
    if (hr == S_OK) hr = Digest(EVP_sha1(), bytes.data(), bytes.size(), record + 32, 20);
    return hr;
  }

  HRESULT HashHandle(HANDLE file, DWORD kind, DWORD, BYTE* out, DWORD* outSize, DWORD) override {
    CountCall("HashHandle");
    const EVP_MD* md = DigestOf(kind);
    if (md == nullptr) return E_INVALIDARG;
    if (outSize == nullptr) return E_POINTER;
    std::vector<unsigned char> bytes;
    const HRESULT read = ReadHandle(file, &bytes);
    if (read != S_OK) return read;
    const HRESULT hr = Digest(md, bytes.data(), bytes.size(), out, *outSize);
    // Tells the caller the digest size on success and on a short buffer, so a call with *outSize
    // 16 for SHA-256 learns 32 and can retry. Other failures leave *outSize as it was.
    if (hr == S_OK || hr == STRSAFE_E_INSUFFICIENT_BUFFER) *outSize = static_cast<DWORD>(EVP_MD_size(md));
    return hr;
  }
};

class Sha256Hash final : public HashImpl<IBaseSha256Hash> {
 public:
  Sha256Hash() : HashImpl<IBaseSha256Hash>(IID_BaseSha256Hash) {}
  HRESULT QueryCapability(DWORD kind, BaseHashCapability* answer) override {
    CountCall("QueryCapability");
    if (answer == nullptr) return E_POINTER;
    answer->size = sizeof(*answer);
    answer->kind = kind;
    // Any kind is answered with S_OK; a kind other than 2 simply gets level 0. The level is read
    // at each call, so a test can change it on a living object.
    answer->level = kind == 2 ? Sha256Level() : 0;
    answer->reserved = 0;
    return S_OK;
  }
};

// Expects Begin, then any number of Update calls, then Finish. A non-null md_ marks an open
// digest. There is no lock, so calls on one object must not overlap.
class StreamDigest final : public Object<IBaseDigest> {
 public:
  explicit StreamDigest(const GUID& iid) : Object<IBaseDigest>(iid), context_(EVP_MD_CTX_new()) {}
  ~StreamDigest() override { EVP_MD_CTX_free(context_); }

  HRESULT Begin(DWORD kind, DWORD) override {
    CountCall("DigestBegin");
    const EVP_MD* md = DigestOf(kind);
    // A context that could not be allocated is noticed here, before md_ is set, so Update and
    // Finish never reach OpenSSL with a null context.
    if (md == nullptr || context_ == nullptr) return E_INVALIDARG;
    md_ = md;
    return EVP_DigestInit_ex(context_, md, nullptr) == 1 ? S_OK : E_FAIL;
  }
  HRESULT Update(const void* data, DWORD size) override {
    if (md_ == nullptr) return E_UNEXPECTED;
    if (data == nullptr && size != 0) return E_POINTER;
    if (size == 0) return S_OK;
    return EVP_DigestUpdate(context_, data, size) == 1 ? S_OK : E_FAIL;
  }
  HRESULT Finish(BYTE* out, DWORD* size) override {
    if (md_ == nullptr) return E_UNEXPECTED;
    if (out == nullptr || size == nullptr) return E_POINTER;
    const DWORD needed = static_cast<DWORD>(EVP_MD_size(md_));
    // A short buffer leaves the digest open, so Finish can be repeated with more room: a *size of
    // 16 for SHA-1 comes back as 20 and no data is lost.
    if (*size < needed) {
      *size = needed;
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    unsigned int written = 0;
    const bool ok = EVP_DigestFinal_ex(context_, out, &written) == 1;
    // Closes the digest even when the final step failed. A finalized context takes no more data,
    // so Update and Finish answer E_UNEXPECTED until the next Begin.
    md_ = nullptr;
    *size = written;
    return ok ? S_OK : E_FAIL;
  }

 private:
  EVP_MD_CTX* context_;
  const EVP_MD* md_ = nullptr;
};

}  // namespace

IUnknown* NewHashObject(bool sha256) {
  if (sha256) return new Sha256Hash;
  return new HashImpl<IBaseHash>(IID_BaseHash);
}

// The identifier passed in becomes the one QueryInterface answers, so the same class can serve
// under more than one identifier.
IUnknown* NewDigestObject(const GUID& iid) { return new StreamDigest(iid); }

bool ReadMachineFile(const char16_t* path, std::vector<unsigned char>* bytes, DWORD* error) {
  // Sharing for writing lets the file be read while another handle has it open for writing.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  const HRESULT hr = ReadHandle(file, bytes);
  CloseHandle(file);
  // Undoes HRESULT_FROM_WIN32 by keeping the low 16 bits: 0x80070005 gives 5. HashFile and
  // HashFileRecord wrap the code again.
  if (hr != S_OK) *error = static_cast<DWORD>(hr) & 0xFFFFu;
  return hr == S_OK;
}

}  // namespace zorbase
