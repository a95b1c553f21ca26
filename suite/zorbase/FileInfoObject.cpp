// The file-information object: opens a machine file, tells its image kind, its fixed version and
// texts (through the machine's version resources), and signature status words. The stand-in
// verifies no maker signatures: kind 4 reports a signed-by-maker nibble (2 at bits 12-15) for a
// file the trust rule rates trusted, every other kind 0, unless a test set a word. Signer objects
// carry what a test described (ZorbaseControl.h); the signature calls raise when a test asks
// them to. One object serves one thread at a time.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "StandinObjects.h"
#include "ZorbaseControl.h"
#include "pellan3/BaseLibraryObjects.h"
#include "winsim/format.h"
#include "winsim/resource.h"

namespace zorbase {
namespace {

using namespace pellan3;

constexpr DWORD kMakerSignedWord = 0x2000;

// Owns a copy of the version resource, so it stays usable after the FileInfo that made it is
// closed. An empty block means the file had none, and both queries then answer FALSE.
class VersionInfo final : public Object<IBaseVersionInfo> {
 public:
  explicit VersionInfo(std::vector<unsigned char> block)
      : Object<IBaseVersionInfo>(IID_IUnknown), block_(std::move(block)) {}

  BOOL GetFixedVersion(BaseFixedFileInfo* out) override {
    if (out == nullptr || block_.empty()) return FALSE;
    void* value = nullptr;
    UINT length = 0;
    // The returned pointer leads into block_. The length is checked first so that the copy below
    // cannot read past a shortened record.
    if (!VerQueryValueW(block_.data(), u"\\", &value, &length) || length < sizeof(BaseFixedFileInfo)) return FALSE;
    std::memcpy(out, value, sizeof(BaseFixedFileInfo));
    return TRUE;
  }

  BOOL GetText(DWORD id, char16_t* buffer, DWORD capacity) override {
    // The index is the caller's text id; ids with a null entry are answered FALSE like those
    // beyond the table.
    static const char16_t* const kNames[] = {nullptr,          u"CompanyName",  u"FileDescription",
                                             u"FileVersion",   u"InternalName", nullptr,
                                             nullptr,          u"OriginalFilename", nullptr,
                                             u"ProductName"};
    if (buffer == nullptr || capacity == 0 || id >= sizeof(kNames) / sizeof(kNames[0]) || kNames[id] == nullptr ||
        block_.empty())
      return FALSE;
    void* translation = nullptr;
    UINT length = 0;
    // Texts are filed under a language and code page. The first pair listed is used, so other
    // translations are not tried.
    if (!VerQueryValueW(block_.data(), u"\\VarFileInfo\\Translation", &translation, &length) || length < 4)
      return FALSE;
    WORD pair[2];
    std::memcpy(pair, translation, sizeof(pair));
    char16_t query[128];
    // The pair 0x0409, 0x04B0 with id 1 gives \StringFileInfo\040904b0\CompanyName. The longest
    // name makes 41 characters, well within the buffer.
    _snwprintf(query, 128, u"\\StringFileInfo\\%04x%04x\\%s", pair[0], pair[1], kNames[id]);
    void* text = nullptr;
    if (!VerQueryValueW(block_.data(), query, &text, &length) || length == 0) return FALSE;
    const auto* units = static_cast<const char16_t*>(text);
    DWORD i = 0;
    for (; i + 1 < capacity && i < length && units[i] != 0; ++i) buffer[i] = units[i];
    buffer[i] = 0;
    return TRUE;
  }

 private:
  std::vector<unsigned char> block_;
};

class Signer final : public Object<IBaseSigner> {
 public:
  explicit Signer(SignerFacts facts) : Object<IBaseSigner>(IID_IUnknown), facts_(std::move(facts)) {}

  DWORD GetState(DWORD) override { return facts_.state; }
  DWORD Reserved4() override { return 0; }
  HRESULT GetTime(DWORD selector, ULONGLONG* time) override {
    if (time == nullptr) return E_POINTER;
    if (selector > 2) return E_INVALIDARG;
    // A time the test did not describe is reported as 0 with S_OK, so the status alone does not
    // tell whether one exists.
    auto it = facts_.times.find(selector);
    *time = it == facts_.times.end() ? 0 : it->second;
    return S_OK;
  }
  BOOL GetText(DWORD selector, char16_t* buffer, DWORD capacity) override {
    if (buffer == nullptr || capacity == 0) return FALSE;
    auto it = facts_.texts.find(selector);
    if (it == facts_.texts.end()) return FALSE;
    // The capacity is at least 1 here, so the subtraction cannot wrap; longer texts are cut to
    // leave room for the terminator.
    const std::size_t n = it->second.size() < capacity - 1 ? it->second.size() : capacity - 1;
    it->second.copy(buffer, n);
    buffer[n] = 0;
    return TRUE;
  }

 private:
  SignerFacts facts_;
};

// Open loads the whole file, and the image checks work on that copy. Version and trust queries go
// back to the file by its path.
class FileInfo final : public Object<IBaseFileInfo> {
 public:
  FileInfo() : Object<IBaseFileInfo>(IID_BaseFileInfo) {}

  BOOL Open(const char16_t* path, DWORD) override {
    CountCall("FileOpen");
    // Closing first means that a failed Open leaves the object closed instead of still showing the
    // previous file.
    Close();
    if (path == nullptr) return FALSE;
    std::vector<unsigned char> bytes;
    DWORD error = 0;
    if (!ReadMachineFile(path, &bytes, &error)) return FALSE;
    path_ = path;
    bytes_ = std::move(bytes);
    open_ = true;
    return TRUE;
  }
  DWORD GetImageFlags() override {
    // 0x40 bytes are needed to read the PE header offset stored at 0x3C.
    if (!open_ || bytes_.size() < 0x40 || bytes_[0] != 'M' || bytes_[1] != 'Z') return 0;
    DWORD pe = 0;
    std::memcpy(&pe, &bytes_[0x3C], 4);
    // The first test keeps the unsigned subtraction from wrapping. 26 bytes cover the signature
    // (4), the file header (20) and the magic (2): with 200 bytes, an offset of 128 leaves 72 and
    // passes, while 180 leaves 20 and fails.
    if (pe > bytes_.size() || bytes_.size() - pe < 26) return 0;
    if (std::memcmp(&bytes_[pe], "PE\0\0", 4) != 0) return 0;
    WORD magic = 0;
    std::memcpy(&magic, &bytes_[pe + 24], 2);
    // A 32-bit image answers 0, just like a file that is not an image, so 0 does not prove the
    // file is not executable.
    return magic == 0x20B ? kFileImage64 : 0;
  }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  void Close() override {
    open_ = false;
    path_.clear();
    bytes_.clear();
  }
  // An executable image ("MZ") is worth scanning even where stored files are passed over.
  DWORD CheckFile() override { return open_ && bytes_.size() >= 2 && bytes_[0] == 'M' && bytes_[1] == 'Z' ? 1 : 0; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT GetVersionInfo(IBaseVersionInfo** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!open_) return E_UNEXPECTED;
    std::vector<unsigned char> block;
    // A file without version data still yields an object and S_OK; its queries then answer FALSE.
    const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), nullptr);
    if (size != 0) {
      block.resize(size);
      // Clearing the block keeps VersionInfo from parsing a buffer that was never properly filled.
      if (!GetFileVersionInfoW(path_.c_str(), 0, size, block.data())) block.clear();
    }
    *out = new VersionInfo(std::move(block));
    return S_OK;
  }
  HRESULT Reserved16() override { return E_NOTIMPL; }
  HRESULT Reserved17() override { return E_NOTIMPL; }
  HRESULT Reserved18() override { return E_NOTIMPL; }
  HRESULT Reserved19() override { return E_NOTIMPL; }
  HRESULT Reserved20() override { return E_NOTIMPL; }
  BOOL GetSignatureStatus(DWORD kind, DWORD* word) override {
    CountCall("FileSignatureStatus");
    // The fault is raised ahead of the argument checks, so it reaches the caller even when no file
    // is open.
    if ((SignatureFaults() & kSignatureFaultStatus) != 0) throw std::runtime_error("damaged signature");
    if (!open_ || word == nullptr) return FALSE;
    // A word set by a test takes precedence over the trust rule, for the maker kind as well.
    if (StatusWordFor(kind, word)) return TRUE;
    *word = kind == kFileStatusKindMaker && RateFileTrust(path_.c_str(), nullptr) != 0 ? kMakerSignedWord : 0;
    return TRUE;
  }
  HRESULT GetSigner(IBaseSigner** out, DWORD index) override {
    CountCall("FileSigner");
    if ((SignatureFaults() & kSignatureFaultSigner) != 0) throw std::runtime_error("damaged certificate");
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!open_) return E_UNEXPECTED;
    SignerFacts facts;
    // An index without described facts answers E_FAIL and leaves the output null.
    if (!SignerFactsFor(index, &facts)) return E_FAIL;
    *out = new Signer(std::move(facts));
    return S_OK;
  }

 private:
  // Kept apart from bytes_ because an opened file may be empty, which must not look like a closed
  // one.
  bool open_ = false;
  std::u16string path_;
  std::vector<unsigned char> bytes_;
};

}  // namespace

IUnknown* NewFileInfo() { return new FileInfo; }

}  // namespace zorbase
