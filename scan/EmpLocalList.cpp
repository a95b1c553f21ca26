/*
 * Answers whether an MD5 and SHA-1 pair stands in a list read from a packed data file. A question
 * goes through Load, which opens and verifies the package and hands its content to ReadContent;
 * that turns the scrambled bytes into records, which the question then searches one after another.
 * The loaded flag is stored only after the records are filled, so a thread that sees it set also
 * sees the finished list.
 */
#include "scan/EmpLocalList.h"

#include <algorithm>
#include <cstring>

#include "core/DataFileKeys.h"
#include "core/DataPackage.h"
#include "core/SelfModule.h"

namespace pellan3 {

void CEmpLocalList::ReadContent(const BYTE* data, std::size_t size) {
  records_.clear();
  nonEmpty_ = 0;
  if (data == nullptr || size < 1) return;
  format_ = data[0];
  if (format_ != kEmpListFormat) return;
  // Content of 80 bytes gives records at offsets 1 and 37; the last 7 bytes stay unread.
  for (std::size_t offset = 1; offset + kEmpLocalRecordSize <= size; offset += kEmpLocalRecordSize) {
    BYTE bytes[kEmpLocalRecordSize];
    std::memcpy(bytes, data + offset, sizeof bytes);
    ScrambleEmpListRecord(bytes);
    EmpLocalRecord record;
    std::memcpy(record.md5.data(), bytes, 16);
    std::memcpy(record.sha1.data(), bytes + 16, 20);
    records_.push_back(record);
    nonEmpty_ = 1;
  }
}

void CEmpLocalList::Load() {
  if (loaded_.load()) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (loaded_.load()) return;
  const std::u16string path = SelfModuleRelativePath(kEmpListRelative);
  if (path.empty()) return;
  DataPackage package;
  package.Open(path.c_str(), kEmpListInnerName);
  if (package.VerifySafe() == 0) return;  // not loaded: the next question tries again
  DWORD size = 0;
  const BYTE* content = package.ExtractSafe(&size);
  if (content != nullptr) ReadContent(content, size);
  // Set even when the package yields no content, so a verified package is not opened again.
  loaded_.store(true);
}

DWORD CEmpLocalList::Contains(const BYTE* md5, const BYTE* sha1) {
  if (md5 == nullptr || sha1 == nullptr) return 0;
  Load();
  if (!loaded_.load()) return 0;
  for (const EmpLocalRecord& record : records_) {
    if (std::equal(record.md5.begin(), record.md5.end(), md5) && std::equal(record.sha1.begin(), record.sha1.end(), sha1))
      return 1;
  }
  return 0;
}

void CEmpLocalList::ResetForTesting() {
  std::lock_guard<std::mutex> hold(lock_);
  records_.clear();
  format_ = 0;
  nonEmpty_ = 0;
  loaded_.store(false);
}

CEmpLocalList& GetEmpLocalList() {
  static CEmpLocalList list;
  return list;
}

}  // namespace pellan3
