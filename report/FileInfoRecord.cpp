/*
 * Turns a file-information object into a tagged "fi" text for reports. BuildFileInfoRecord reads
 * the version texts from the file on disk through the base library, then FormatFileInfoRecord
 * joins them with the cleaned path, the digest and the numbers. A failed version read or digest
 * still gives a record, with empty or zero fields in the same places.
 */
#include "report/FileInfoRecord.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/BaseLibrary.h"
#include "core/HexText.h"
#include "pellan3/BaseLibraryObjects.h"
#include "pellan3/ComPtr.h"
#include "report/PathAnonymiser.h"
#include "report/TaggedRecord.h"

namespace pellan3 {
namespace {

constexpr DWORD kOpenMode = 1;
constexpr std::size_t kMd5Size = 16;

// The base library's file-information object with `path` open; closed before it is released.
class OpenedBaseFile {
 public:
  explicit OpenedBaseFile(LPCWSTR path) {
    if (path == nullptr) return;
    if (FAILED(BaseLibraryCreateObject(IID_BaseFileInfo, info_.ReceiveVoid())) || !info_) return;
    open_ = info_->Open(path, kOpenMode) != FALSE;
  }
  // Close is called only after a successful Open. The destructor body runs before info_ is
  // destroyed, so the object still exists here.
  ~OpenedBaseFile() {
    if (open_) info_->Close();
  }
  OpenedBaseFile(const OpenedBaseFile&) = delete;
  OpenedBaseFile& operator=(const OpenedBaseFile&) = delete;

  bool open() const { return open_; }
  IBaseFileInfo* get() const { return info_.Get(); }

 private:
  ComPtr<IBaseFileInfo> info_;
  bool open_ = false;
};

}  // namespace

bool ReadVersionTexts(LPCWSTR path, DWORD capacity, VersionTexts* out) {
  if (out == nullptr) return false;
  for (std::u16string& text : out->texts) text.clear();
  if (capacity == 0) return false;
  OpenedBaseFile file(path);
  if (!file.open()) return false;
  // Declared after file, so it is released before the file is closed.
  ComPtr<IBaseVersionInfo> version;
  if (file.get()->GetVersionInfo(version.Receive()) != S_OK || !version) return false;
  std::vector<char16_t> buffer(capacity + 1);
  for (std::size_t i = 0; i < out->texts.size(); ++i) {
    // Cleared for each text so that nothing of the previous one remains.
    std::fill(buffer.begin(), buffer.end(), u'\0');
    if (version->GetText(VersionTexts::kTextIds[i], buffer.data(), capacity)) {
      out->texts[i] = buffer.data();  // the reader terminates within the capacity
    }
  }
  return true;
}

bool IsImage64(LPCWSTR path) {
  OpenedBaseFile file(path);
  return file.open() && (file.get()->GetImageFlags() & kFileImage64) != 0;
}

std::u16string Md5HexOf(IFileInfo* info) {
  BYTE md5[kMd5Size] = {};
  DWORD size = kMd5Size;
  // A failed call may have written part of the buffer, so it is zeroed again.
  if (info == nullptr || info->GetDigest(kDigestMd5, md5, &size) != S_OK) std::fill(std::begin(md5), std::end(md5), 0);
  char16_t hex[kMd5Size * 2 + 1] = {};
  BytesToHexW(hex, md5, kMd5Size);
  return hex;
}

std::u16string FormatFileInfoRecord(IFileInfo* info, const VersionTexts* versions) {
  if (info == nullptr) return {};
  std::u16string path = info->GetPath() != nullptr ? info->GetPath() : u"";
  SanitizeLogPath(path);
  // Stands for six empty texts, each with its closing "|", so the field count matches a record
  // with versions.
  std::u16string versionPart = u"||||||";
  if (versions != nullptr) {
    versionPart.clear();
    for (const std::u16string& text : versions->texts) versionPart += SanitizedLogField(text) + u"|";
  }
  // The path was cleaned first, so a "|" in it cannot pass for a separator.
  std::u16string value = PathAnonymizer::Anonymize(path.c_str());
  value += u"|" + Md5HexOf(info);
  value += u"|" + UnsignedDecimalText(info->GetFileSize());
  value += u"|" + DecimalText(info->GetSecLevel());
  value += u"|" + DecimalText(static_cast<LONG>(GetExecutableMark(info)));
  value += u"|" + DecimalText(static_cast<LONG>(GetExtraValue(info)));
  value += u"|" + versionPart;
  return TaggedRecord::MakeTag(u"fi", value);
}

void BuildFileInfoRecord(IFileInfo* info, std::u16string* out) {
  if (info == nullptr || out == nullptr) return;
  // The version resource is read from the file itself, whose name may hold what the record cleans.
  VersionTexts versions;
  // A null path fails to open, so the record then gets the six bars.
  const bool read = ReadVersionTexts(info->GetPath(), kFileInfoVersionChars, &versions);
  *out = FormatFileInfoRecord(info, read ? &versions : nullptr);
}

}  // namespace pellan3
