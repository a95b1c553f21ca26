// The file-information XML report.
#include "report/FileInfoXml.h"

#include <algorithm>
#include <iterator>

#include "core/BaseLibrary.h"
#include "core/FileFacts.h"
#include "core/Fsapi.h"
#include "core/FsRedirection.h"
#include "core/HexText.h"
#include "core/ItemQueries.h"
#include "core/SystemPaths.h"
#include "core/XmlText.h"
#include "pellan3/BaseLibraryObjects.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ScanResultItem.h"
#include "report/HostReportTexts.h"
#include "winsim/file.h"

namespace pellan3 {
namespace {

constexpr DWORD kOpenMode = 1;
constexpr DWORD kVersionCompany = 1;
constexpr DWORD kVersionDescription = 2;
constexpr DWORD kVersionNumber = 3;
constexpr DWORD kSignerNameKind = 3;
constexpr DWORD kSignedNibble = 1;
constexpr std::size_t kMd5Bytes = 16;

// A file object of the base library with a file open; closed and released when it goes.
class OpenedFile {
 public:
  // Two separate facts come out of this: made() says the base library supplied the object, open()
  // that the path also opened. A null path gives an object that is made but not open.
  explicit OpenedFile(LPCWSTR path) {
    if (FAILED(BaseLibraryCreateObject(IID_BaseFileInfo, file_.ReceiveVoid()))) file_.Reset();
    if (file_ && path != nullptr) open_ = file_->Open(path, kOpenMode) != 0;
  }
  // Close runs only after a successful Open. The pointer member is destroyed after this body, so
  // the object is still alive for the call.
  ~OpenedFile() {
    if (open_) file_->Close();
  }
  // A copy would close the same file a second time.
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  bool made() const { return static_cast<bool>(file_); }
  bool open() const { return open_; }
  IBaseFileInfo* get() const { return file_.Get(); }

 private:
  ComPtr<IBaseFileInfo> file_;
  bool open_ = false;
};

// Nothing is escaped here, so callers must pass values that are already fit for markup. The hex
// digest and the "0" or "1" flag contain no markup characters and go in as they are.
void AppendElement(std::u16string& out, std::u16string_view name, std::u16string_view escapedValue) {
  out += u"<";
  out += name;
  out += u">";
  out += escapedValue;
  out += u"</";
  out += name;
  out += u">\r\n";
}

// The capacity counts the terminator. The text is cut at the first null character, and a buffer
// without one is kept whole.
std::u16string VersionText(IBaseVersionInfo* version, DWORD id, std::size_t capacity) {
  if (version == nullptr) return {};
  std::u16string buffer(capacity, u'\0');
  if (!version->GetText(id, buffer.data(), static_cast<DWORD>(capacity))) return {};
  buffer.resize(std::find(buffer.begin(), buffer.end(), u'\0') - buffer.begin());
  return buffer;
}

// The version lines of an open file (the three lines also when the file has no version texts).
void AppendVersionLines(IBaseFileInfo* file, std::u16string& out) {
  ComPtr<IBaseVersionInfo> version;
  // With the pointer reset, VersionText answers empty texts and the three lines are still written.
  if (FAILED(file->GetVersionInfo(version.Receive()))) version.Reset();
  const std::u16string company = VersionText(version.Get(), kVersionCompany, kVersionTextChars);
  const std::u16string description = VersionText(version.Get(), kVersionDescription, kVersionTextChars);
  const std::u16string number = VersionText(version.Get(), kVersionNumber, kVersionNumberChars);
  AppendElement(out, u"file_ver", EscapeXmlText(number));
  AppendElement(out, u"file_company", EscapeXmlText(company));
  AppendElement(out, u"file_desc", EscapeXmlText(description));
}

bool AllZero(const BYTE* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](BYTE b) { return b == 0; });
}

}  // namespace

bool GetSignerInfo(LPCWSTR path, DWORD* verified, DWORD* isSigned, std::u16string* company) {
  if (path == nullptr || verified == nullptr || isSigned == nullptr || company == nullptr) return false;
  *verified = 0;
  *isSigned = 0;
  company->clear();
  OpenedFile file(path);
  if (!file.open()) return false;
  DWORD status = 0;
  // A status that cannot be read says nothing about a signature: the file counts as unsigned.
  if (!TryGetSignatureStatus(file.get(), kSignatureStatusAll, &status)) return true;
  // Either nibble is enough: 0x21 matches in the lowest one and 0x12 in the next, while 0x100 has
  // 0 in both and leaves the file unsigned.
  if ((status & 0xF) != kSignedNibble && ((status >> 4) & 0xF) != kSignedNibble) return true;
  // A signed nibble says the file carries a signature, not that it was checked: verified stays 0.
  *isSigned = 1;
  ComPtr<IBaseSigner> signer;
  // A signer or name that cannot be read leaves the company empty while isSigned stays 1, so the
  // report then carries an empty sign_corp line.
  if (TryGetSignerCertificate(file.get(), 0, signer.Receive()) && signer) {
    std::u16string name(kSignerCompanyChars, u'\0');
    if (signer->GetText(kSignerNameKind, name.data(), static_cast<DWORD>(kSignerCompanyChars))) {
      name.resize(std::find(name.begin(), name.end(), u'\0') - name.begin());
      *company = std::move(name);
    }
  }
  return true;
}

void BuildFileInfoXml(LPCWSTR path, const BYTE* md5, std::u16string& out) {
  if (path == nullptr) return;
  ULONGLONG size = 0;
  {
    // The block closes this file object before GetSignerInfo opens the same path through an object
    // of its own.
    OpenedFile file(path);
    // Only a missing object ends the report. A file that does not open can still get its size and
    // digest lines.
    if (!file.made()) return;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (FsapiGetFileAttributesEx(path, &data)) {
      // The high half is widened before the shift, because shifting a 32-bit value by 32 is
      // undefined. A high part of 1 and a low part of 0 give 4294967296.
      size = static_cast<ULONGLONG>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
      AppendElement(out, u"file_size", FormatFileSize(size) + u" " + EscapeXmlText(FormatByteCount(size)));
    }
    if (file.open()) AppendVersionLines(file.get(), out);
  }
  if (md5 != nullptr && !AllZero(md5, kMd5Bytes)) {
    // Two digits for each of the 16 bytes and a terminator make 33 characters.
    char16_t hex[kMd5Bytes * 2 + 1] = {};
    BytesToHexW(hex, md5, kMd5Bytes);
    AppendElement(out, u"file_md5", hex);
  }
  // The size is still 0 when the attributes could not be read, so the signer lines are tried in
  // that case too.
  if (size < kSignerCheckSizeLimit) {
    DWORD verified = 0;
    DWORD isSigned = 0;
    std::u16string company;
    if (GetSignerInfo(path, &verified, &isSigned, &company) && isSigned != 0) {
      AppendElement(out, u"sign_corp", EscapeXmlText(company));
      AppendElement(out, u"sign_verify", verified != 0 ? u"1" : u"0");
    }
  }
}

bool BuildFileDetailsXml(IDSScanResultItem* item, BSTR* out) {
  if (item == nullptr || out == nullptr) return false;
  IZorEnumItem* enumItem = item->GetEnumItem();
  if (enumItem == nullptr) return false;

  VARIANT details;
  VariantInit(&details);
  // A ready text from the enumeration item replaces the whole report, and nothing is read from
  // disk. A null string in the variant counts as an empty text.
  if (SUCCEEDED(enumItem->GetProperty(kEnumPropDetailsXml, &details)) && details.vt == VT_BSTR) {
    *out = SysAllocString(details.bstrVal != nullptr ? details.bstrVal : u"");
    // Clearing frees the string inside the variant, so it has to follow the copy.
    VariantClear(&details);
    return *out != nullptr;
  }
  VariantClear(&details);

  LPCWSTR itemPath = item->GetPath() != nullptr ? item->GetPath() : u"";
  std::u16string path;
  SysnativeToSystem32(itemPath, path);
  // The same choice drives the existence test and the later file reads, so both look at the same
  // view of the system folder.
  const bool pastRedirection = WantsRedirectionOff(item);
  const bool exists = pastRedirection ? PathFileExistsNoRedirect(path.c_str()) : PathFileExistsRedirected(path.c_str());

  std::u16string body;
  std::u16string location;
  if (exists) {
    AppendElement(body, u"file_path", EscapeXmlText(path));
  } else {
    location = u"<autoruns_info>\r\n";
    // The location shows the path as the item gives it, whereas file_path shows the form converted
    // by SysnativeToSystem32.
    AppendElement(location, u"location", EscapeXmlText(itemPath));
    location += u"</autoruns_info>\r\n";
  }

  BYTE md5[kMd5Bytes] = {};
  const BYTE* digest = nullptr;
  if (IFileInfo* info = item->GetFileInfo(); info != nullptr) {
    DWORD size = sizeof md5;
    // Anything but a full 16-byte digest leaves the pointer null, and BuildFileInfoXml then writes
    // no file_md5 line.
    if (info->GetDigest(kDigestMd5, md5, &size) == S_OK && size == kMd5Bytes) digest = md5;
  }
  {
    // The block ends the scope object's life as soon as the file lines are read.
    RedirectionOffScope redirection(pastRedirection);
    BuildFileInfoXml(path.c_str(), digest, body);
  }

  // The location block stands after the closing file_info tag, which is why it was collected in a
  // string of its own.
  const std::u16string answer = u"<file_info>\r\n" + body + u"</file_info>\r\n" + location;
  *out = SysAllocStringLen(answer.data(), static_cast<UINT>(answer.size()));
  return *out != nullptr;
}

}  // namespace pellan3
