// The stand-in's objects and helpers, shared by its source files (and by the configuration-library
// stand-in, which hands out some of the same objects). Internal; thread-safety as each object notes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "StandinState.h"
#include "winsim/oleaut.h"
#include "winsim/stream.h"
#include "winsim/unknown.h"

namespace zorbase {

// Reference counting and QueryInterface for one interface (and IUnknown).
template <typename Interface>
class Object : public Interface {
 public:
  explicit Object(const GUID& iid) : iid_(iid) { ++g_liveObjects; }
  virtual ~Object() { --g_liveObjects; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == iid_ || iid == IID_IUnknown) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  GUID iid_;
  std::atomic<ULONG> references_{1};
};

// Creates an object of the base library's classes that this module offers; `offered` limits the
// set (null: every class). S_OK; E_NOINTERFACE; E_POINTER; the failure a test switched on.
HRESULT CreateKnownObject(const GUID* iid, void** object, const std::vector<GUID>* offered);

// Each factory returns an object with one reference.
IUnknown* NewHashObject(bool sha256);
IUnknown* NewDigestObject(const GUID& iid);
IUnknown* NewAuthenticodeHash();
IUnknown* NewStatReporter();
IUnknown* NewFileInfo();
IUnknown* NewRegex();
IUnknown* NewIdentifierSource(bool second);
IUnknown* NewArchiveReader();
IUnknown* NewXmlDocument();

// Where a PE image's Authenticode hash leaves bytes out, read from its first `length` bytes (of
// a file of `fileSize` bytes): kNeedMore when the headers reach further.
struct PeHashLayout {
  bool valid = false;
  ULONGLONG checksumOffset = 0;
  ULONGLONG certDirOffset = 0;
  ULONGLONG signedEnd = 0;        // the certificate table's offset; 0 for an unsigned image
  std::uint32_t certificateSize = 0;
};
enum class PeLayoutState { kValid, kNeedMore, kNotPe };
PeLayoutState ReadPeHashLayout(const BYTE* data, std::size_t length, ULONGLONG fileSize, PeHashLayout* layout);

// The digest algorithm of the PE image's own signature in `stream`: S_OK with a new BSTR of its
// OID text and its base-library digest kind; 0x800B0100 when the image has no readable
// signature; 0x800B0003 for content that is not a PE image.
HRESULT QueryStreamSignatureAlgorithm(IStream* stream, BSTR* oidText, ULONGLONG* information);

// Reads a whole file of the machine. False with *error the Win32 error.
bool ReadMachineFile(const char16_t* path, std::vector<unsigned char>* bytes, DWORD* error);

// The file trust rule: non-zero (level 1) when the file is a regular host file that only root or
// the owner of this module's file can write, in a folder only they can write; else 0 (level
// 0xFFFFFFFF).
int RateFileTrust(const char16_t* path, DWORD* level);

}  // namespace zorbase
