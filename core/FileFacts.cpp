/*
 * Answers questions about files, namely signature state, signer texts, version and digests, and
 * also matches patterns and reads identifier texts, all through objects created by the base
 * library. Each query creates its object, asks it and copies the answer into the caller's memory,
 * while BaseObject and OpenFileInfo release and close on every return path. The file queries open
 * the path first and stop if that fails. Failures come back as false, FALSE or 0, without a
 * reason.
 */
#include "core/FileFacts.h"

#include <cstring>
#include <string>

#include "core/BaseLibrary.h"
#include "winsim/format.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

// One reference to a base-library object, released when it goes out of scope.
template <typename T>
class BaseObject {
 public:
  BaseObject() = default;
  explicit BaseObject(const IID& iid) {
    void* object = nullptr;
    // The cast is unchecked, so T must be the interface that iid names.
    if (BaseLibraryCreateObject(iid, &object) == S_OK) object_ = static_cast<T*>(object);
  }
  ~BaseObject() { Reset(); }
  BaseObject(const BaseObject&) = delete;
  BaseObject& operator=(const BaseObject&) = delete;

  T* operator->() const { return object_; }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Releases the held object and hands out the slot for an out parameter.
  T** Receive() {
    // Without this release, the callee's write through the slot would lose the reference already
    // held.
    Reset();
    return &object_;
  }
  void Reset() {
    if (object_ != nullptr) object_->Release();
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};

// The file-information object with `path` open; closed before it is released.
class OpenFileInfo {
 public:
  OpenFileInfo(const char16_t* path, DWORD flags) : info_(IID_BaseFileInfo) {
    open_ = info_ && info_->Open(path, flags) != FALSE;
  }
  ~OpenFileInfo() {
    // The destructor body runs before members are destroyed, so info_ is still alive for this
    // call.
    if (open_) info_->Close();
  }
  OpenFileInfo(const OpenFileInfo&) = delete;
  OpenFileInfo& operator=(const OpenFileInfo&) = delete;

  bool open() const { return open_; }
  IBaseFileInfo* get() const { return info_.get(); }

 private:
  BaseObject<IBaseFileInfo> info_;
  bool open_ = false;
};

// A nibble of the status word as a signed 4-bit number.
int SignedNibble(DWORD word, unsigned shift) {
  // Values 0 to 7 stay as they are and 8 to 15 become -8 to -1; a nibble of 0xF gives -1.
  const int nibble = static_cast<int>((word >> shift) & 0xF);
  return nibble >= 8 ? nibble - 16 : nibble;
}

void StoreTime(IBaseSigner* signer, DWORD selector, FILETIME* time) {
  // Starts at zero, so a GetTime that writes nothing yields a zero FILETIME. The 64-bit value is
  // then split into its low and high halves.
  ULONGLONG value = 0;
  signer->GetTime(selector, &value);
  time->dwLowDateTime = static_cast<DWORD>(value);
  time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

void ReadSigner(IBaseSigner* signer, FileSignerRecord* record) {
  signer->GetText(0, record->text0, kSignerTextChars);
  signer->GetText(3, record->publisher, kSignerTextChars);
  signer->GetText(4, record->text4, kSignerTextChars);
  signer->GetText(7, record->text7, kSignerTextChars);
  StoreTime(signer, 0, &record->time0);
  StoreTime(signer, 2, &record->time2);
  StoreTime(signer, 1, &record->time1);
}

// Copies the bytes because the address need not be aligned for a WORD.
WORD ReadWord(const BYTE* at) {
  WORD value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

bool TryGetSignatureStatus(IBaseFileInfo* info, DWORD flags, DWORD* word) {
  if (info == nullptr || word == nullptr) return false;
  // The library reads untrusted file contents here; a fault inside it only means "not read".
  try {
    return info->GetSignatureStatus(flags, word) != FALSE;
  } catch (...) {
    return false;
  }
}

// On true the caller owns one reference and must release it. On false *signer is null and a
// pointer the library handed out in spite of its failure has been released, so the caller has
// nothing to clean up.
bool TryGetSignerCertificate(IBaseFileInfo* info, DWORD index, IBaseSigner** signer) {
  if (signer == nullptr) return false;
  *signer = nullptr;
  if (info == nullptr) return false;
  try {
    if (info->GetSigner(signer, index) == S_OK && *signer != nullptr) return true;
  } catch (...) {
  }
  if (*signer != nullptr) (*signer)->Release();
  *signer = nullptr;
  return false;
}

// True means that the status could be read, not that the file is signed: a file without a readable
// signer still answers true with a record that is zero apart from a possible problem mark. A null
// record is allowed and leaves only that answer.
bool GetFileSignerDetails(const char16_t* path, FileSignerRecord* record) {
  if (record != nullptr) std::memset(record, 0, sizeof(*record));
  OpenFileInfo file(path, kFileFactsOpenFlags);
  if (!file.open()) return false;
  DWORD status = 0;
  if (!TryGetSignatureStatus(file.get(), kSignatureStatusAll, &status)) return false;

  // Any of the nibbles at bits 8, 12 and 16 being 3 marks a problem; status 0x302 does so through
  // bits 8 to 11, and its low nibble 2 still has the signer read.
  const bool problem = ((status >> 8) & 0xF) == 3 || ((status >> 12) & 0xF) == 3 || ((status >> 16) & 0xF) == 3;
  if (problem && record != nullptr) record->problem = 1;
  int kind = SignedNibble(status, 0);
  // The second nibble counts only when the first is zero. Status 0x30 gives kind 3 and the signer
  // is read; 0x31 gives kind 1 and 0x2F gives kind -1, and neither reads it.
  if (kind == 0) kind = SignedNibble(status, 4);
  if ((kind == 2 || kind == 3) && record != nullptr) {
    // Declared after the file, so the signer is released before the file is closed.
    BaseObject<IBaseSigner> signer;
    if (TryGetSignerCertificate(file.get(), 0, signer.Receive())) ReadSigner(signer.get(), record);
  }
  return true;
}

namespace {

// Text 3 of signer `index` of `path` read into `textChars` characters and copied into `buffer`
// (kSignerNameChars characters); the signer's state word into *signerState.
BOOL ReadSignerText(const char16_t* path, char16_t* buffer, DWORD openFlags, DWORD index, DWORD* signerState,
                    std::size_t textChars) {
  if (buffer == nullptr) return FALSE;
  OpenFileInfo file(path, openFlags);
  if (!file.open()) return FALSE;
  BaseObject<IBaseSigner> signer;
  if (!TryGetSignerCertificate(file.get(), index, signer.Receive())) return FALSE;
  // Stored before the text is read, so the state can be set even when the answer is FALSE.
  if (signerState != nullptr) *signerState = signer->GetState(0);
  char16_t text[kSignerNameChars] = {};
  const BOOL read = signer->GetText(3, text, static_cast<DWORD>(textChars));
  // Forces a terminator in case the library filled all the characters. textChars must therefore be
  // from 1 to kSignerNameChars, or this write leaves the array.
  text[textChars - 1] = 0;
  // The copy is made even when the read failed, so buffer is replaced once a signer was found; on
  // the earlier returns it is untouched.
  StringCchCopyW(buffer, kSignerNameChars, text);
  return read;
}

}  // namespace

// Reads at most kSignerTextChars characters of the text, whereas GetFileInfoText asks for
// kSignerNameChars. Unlike that function it hands a null path on to the open call.
BOOL GetFileSignerName(const char16_t* path, char16_t* buffer, const void* /*reserved*/, DWORD openFlags,
                       DWORD index, DWORD* signerState) {
  return ReadSignerText(path, buffer, openFlags, index, signerState, kSignerTextChars);
}

BOOL GetFileInfoText(const char16_t* path, char16_t* buffer, DWORD openFlags, DWORD signerIndex, DWORD* status) {
  if (path == nullptr) return FALSE;
  return ReadSignerText(path, buffer, openFlags, signerIndex, status, kSignerNameChars);
}

bool GetFixedFileVersion(const char16_t* path, DWORD* versionMS, DWORD* versionLS) {
  if (versionMS == nullptr || versionLS == nullptr) return false;
  OpenFileInfo file(path, kFileFactsOpenFlags);
  if (!file.open()) return false;
  BaseObject<IBaseVersionInfo> version;
  if (file.get()->GetVersionInfo(version.Receive()) != S_OK || !version) return false;
  // Zeroed so that the outputs are defined even if GetFixedVersion fails. The outputs are written
  // in that case too, but keep their old values on the returns above.
  BaseFixedFileInfo fixed{};
  const bool read = version->GetFixedVersion(&fixed) != FALSE;
  *versionMS = fixed.fileVersionMS;
  *versionLS = fixed.fileVersionLS;
  return read;
}

bool GetFileVersion(const char16_t* path, DWORD* versionMS, DWORD* versionLS) {
  if (path == nullptr) return false;
  return GetFixedFileVersion(path, versionMS, versionLS);
}

bool FormatFileVersionW(const char16_t* path, char16_t* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return false;
  // size counts characters, so it is scaled to bytes here. Clearing first means a failed version
  // read leaves an empty string.
  std::memset(buffer, 0, size * sizeof(char16_t));
  DWORD ms = 0;
  DWORD ls = 0;
  if (!GetFixedFileVersion(path, &ms, &ls)) return false;
  // A too-small buffer keeps the truncated, terminated text; the version itself was read.
  StringCchPrintfW(buffer, size, u"%d.%d.%d.%d", static_cast<int>(ms >> 16), static_cast<int>(ms & 0xFFFF),
                   static_cast<int>(ls >> 16), static_cast<int>(ls & 0xFFFF));
  return true;
}

// On true the caller owns the reference; the callers here pass BaseObject::Receive(), which
// releases it for them.
bool CreateHashObject(IBaseHash** hash) {
  if (hash == nullptr) return false;
  *hash = nullptr;
  void* object = nullptr;
  if (BaseLibraryCreateObject(IID_BaseHash, &object) != S_OK || object == nullptr) return false;
  *hash = static_cast<IBaseHash*>(object);
  return true;
}

bool HashFileMd5(const char16_t* path, BYTE* out) {
  if (path == nullptr || out == nullptr) return false;
  BaseObject<IBaseHash> hash;
  if (!CreateHashObject(hash.Receive())) return false;
  // out must have room for the 16 bytes of an MD5 digest.
  return hash->HashFile(path, kBaseDigestMd5, 0, out, 16, 1) == S_OK;
}

bool HashBufferMd5(const void* data, DWORD size, BYTE* out) {
  // An empty buffer is refused, so the digest of zero bytes cannot be obtained here.
  if (data == nullptr || size == 0 || out == nullptr) return false;
  BaseObject<IBaseHash> hash;
  if (!CreateHashObject(hash.Receive())) return false;
  return hash->HashBuffer(data, size, kBaseDigestMd5, 0, out, 16) == S_OK;
}

// Asks for both digests in one call and picks them out of the returned record. The first DWORD
// carries the record's size into the call; afterwards the count is at 4 and two pairs of offset
// and length words start at 8. md5 needs 16 bytes and sha1 20, and both stay untouched on failure.
bool HashReadMd5Sha1Record(IBaseHash* hash, const char16_t* path, BYTE* md5, BYTE* sha1) {
  if (hash == nullptr || md5 == nullptr || sha1 == nullptr) return false;
  BYTE record[kDigestRecordSize] = {};
  const DWORD size = kDigestRecordSize;
  std::memcpy(record, &size, sizeof(size));
  if (hash->HashFileRecord(path, kBaseDigestMd5Sha1Record, 0, record, 1) != S_OK) return false;
  DWORD count = 0;
  std::memcpy(&count, record + 4, sizeof(count));
  const WORD offset1 = ReadWord(record + 8);
  const WORD length1 = ReadWord(record + 10);
  const WORD offset2 = ReadWord(record + 12);
  const WORD length2 = ReadWord(record + 14);
  // The offsets keep both digests inside the record.
  if (count < 2 || length1 < 16 || offset1 >= 50 || length2 < 20 || offset2 >= 46) return false;
  std::memcpy(md5, record + offset1, 16);
  std::memcpy(sha1, record + offset2, 20);
  return true;
}

bool HashFileMd5Sha1(const char16_t* path, BYTE* md5, BYTE* sha1) {
  BaseObject<IBaseHash> hash;
  if (!CreateHashObject(hash.Receive())) return false;
  return HashReadMd5Sha1Record(hash.get(), path, md5, sha1);
}

bool BaseRegexMatch(const char16_t* subject, const char16_t* pattern, bool caseless) {
  if (subject == nullptr || pattern == nullptr) return false;
  // Both texts are converted because the regex object takes char strings, and kRegexUtf8 goes with
  // that encoding.
  const std::string subjectText = winsim::Utf16ToUtf8(subject);
  const std::string patternText = winsim::Utf16ToUtf8(pattern);
  BaseObject<IBaseRegex> regex(IID_BaseRegex);
  if (!regex) return false;
  const char* errorText = nullptr;
  int errorOffset = 0;
  const DWORD options = kRegexUtf8 | kRegexMultiline | (caseless ? kRegexCaseless : 0);
  // A pattern that does not compile answers false just like one that does not match; the error
  // text and offset are dropped.
  if (regex->Compile(patternText.c_str(), options, &errorText, &errorOffset, nullptr) != 0) return false;
  int vector[30] = {};
  // Zero counts as a match, and only a negative result means none. The length passed is that of
  // the UTF-8 text in bytes, not of the UTF-16 subject.
  return regex->Match(subjectText.c_str(), static_cast<int>(subjectText.size()), 0, 0, vector, 30, nullptr) >= 0;
}

// The answer speaks for bufferA alone; the outcome for bufferB shows only in *filledB, which is
// not touched when bufferB is null. There is no size for bufferB, so it must hold kSignerTextChars
// characters.
int QueryBaseLibraryObjectPair(char16_t* bufferA, DWORD sizeA, char16_t* bufferB, DWORD* filledB) {
  int answer = 0;
  {
    // The inner scope releases this source before the second one is created.
    BaseObject<IBaseIdentifierSource> sourceA(IID_BaseIdentifierA);
    if (sourceA && sourceA->GetText(bufferA, sizeA) == S_OK) answer = 1;
  }
  if (bufferB != nullptr) {
    if (filledB != nullptr) *filledB = 0;
    BaseObject<IBaseIdentifierSource> sourceB(IID_BaseIdentifierB);
    if (sourceB && sourceB->GetText(bufferB, static_cast<DWORD>(kSignerTextChars)) == S_OK && filledB != nullptr)
      *filledB = 1;
  }
  return answer;
}

}  // namespace pellan3
