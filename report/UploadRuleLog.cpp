/*
 * Collects text lines and file records for noteworthy start-up entries and hands them out in
 * portions for cloud queries. AddItem queues a line and, where there is one, a copy of the file's
 * record. DrainToQuery removes lines from the front, and Flush combines such a drain with a window
 * of record pointers. Drained lines are gone, while records stay until they are cleared, so a
 * caller pages through them with startIndex. The two queues fill and empty separately, so equal
 * positions need not belong to the same entry.
 */
#include "report/UploadRuleLog.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "config/BlackWhiteRuleTypes.h"
#include "core/ItemQueries.h"
#include "pellan3/ComPtr.h"
#include "report/FileInfoRecord.h"
#include "report/FolderSnapshot.h"
#include "report/QueryExtension.h"
#include "report/TaggedRecord.h"
#include "report/UnusualServiceImage.h"
#include "winsim/oleaut.h"

namespace pellan3 {
namespace {

// The "<tp=st>" line of a qualifying entry, or nothing when the item gets none.
bool BuildRuleLine(IDSScanResultItem* item, IAutorunItem* entry, std::u16string* line) {
  const CBlackWhiteRuleTypes& config = CBlackWhiteRuleTypes::Instance();
  // Either test is enough; the service image is examined only when the entry's position is not in
  // the configured list.
  const bool qualifies =
      config.MatchListA(static_cast<int>(entry->GetPosition())) != 0 || IsUnusualServiceImage(entry, true);
  if (!qualifies) return false;
  std::u16string entryText;
  if (!ReadEntryText(entry, kAutorunPropLogText, &entryText)) return false;
  IFileInfo* info = item->GetFileInfo();
  std::u16string fileRecord;
  BuildFileInfoRecord(info, &fileRecord);
  std::u16string snapshot;
  // The folder is listed only for files with a non-zero executable mark; for others an empty
  // snapshot is appended.
  if (GetExecutableMark(info) != 0) FolderSnapshot().Build(info->GetPath(), &snapshot, kSnapshotTagged);
  *line = TaggedRecord(u"st").Append(entryText).Append(fileRecord).Append(snapshot).Line();
  return true;
}

FileRecord* RecordOf(IDSScanResultItem* item) {
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return nullptr;
  ComPtr<IDeepFileInfo> deep;
  if (FAILED(info->QueryInterface(IID_IDeepFileInfo, deep.ReceiveVoid())) || !deep) return nullptr;
  return deep->GetRecord();  // owned by the file information, which the item keeps alive
}

}  // namespace

CUploadRuleLog::CUploadRuleLog() = default;

CUploadRuleLog::~CUploadRuleLog() {
  _BaseModule::CAutoLocker hold(&lock_);
  lines_.clear();
  records_.clear();
}

DWORD CUploadRuleLog::Init(LPCWSTR libraryPath, LPCWSTR verifyFilePath) {
  _BaseModule::CAutoLocker hold(&lock_);
  if (libraryPath != nullptr) libraryPath_ = libraryPath;
  if (verifyFilePath != nullptr) verifyFilePath_ = verifyFilePath;
  // Binding happens once. A different library path given later is remembered, but the library
  // already loaded stays in use.
  if (!bound_ && !libraryPath_.empty()) bound_ = library_.Load(libraryPath_.c_str()) != 0 ? 1 : 0;
  // Handed over on every initialisation, so a changed option reaches the library before the scan.
  if (bound_ && !verifyFilePath_.empty()) library_.SetVerifyFilePath(verifyFilePath_.c_str());
  return bound_ ? 1 : 0;
}

void CUploadRuleLog::SetEnabled(bool enabled) {
  _BaseModule::CAutoLocker hold(&lock_);
  enabled_ = enabled ? 1 : 0;
}

bool CUploadRuleLog::IsEnabled() const {
  _BaseModule::CAutoLocker hold(&lock_);
  return enabled_ != 0;
}

int CUploadRuleLog::AddItem(IDSScanResultItem* item) {
  if (!IsEnabled()) return 1;
  ComPtr<IAutorunItem> entry;
  if (!QueryItemInterfaceAndGet(item, entry)) return 0;
  // The line reads files (version resource, folder listing): built before the lock is taken, so
  // other scan threads are not held up by this item's disk work.
  std::u16string line;
  if (!BuildRuleLine(item, entry.Get(), &line)) return 0;
  _BaseModule::CAutoLocker hold(&lock_);
  lines_.push_back(std::move(line));
  // AddPending takes the lock again, which works because it is re-entrant. The line stays queued
  // even when the item has no record or AddPending drops it.
  if (const FileRecord* record = RecordOf(item)) AddPending(*record);
  return 1;
}

DWORD CUploadRuleLog::DrainToQuery(std::u16string* text) {
  if (text == nullptr) return 0;
  _BaseModule::CAutoLocker hold(&lock_);
  if (!enabled_ || lines_.empty()) return 0;
  text->clear();
  const int configured = CBlackWhiteRuleTypes::Instance().Umxr;
  // A negative setting counts as 0, which also keeps the cast from turning it into a huge limit.
  // With a limit of 20 and 35 lines, this call takes 20 and the next takes 15.
  const std::size_t limit = configured > 0 ? static_cast<std::size_t>(configured) : 0;
  const std::size_t count = std::min(limit, lines_.size());
  for (std::size_t i = 0; i < count; ++i) {
    // The prefix opens the block once, not each line. When count is 0 it is not written either, so
    // the length answered is 0 and Flush sees nothing drained.
    if (i == 0) *text += kRuleLogBlockPrefix;
    *text += lines_[i];
  }
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(count));
  return static_cast<DWORD>(text->size());
}

int CUploadRuleLog::Flush(std::u16string* text, std::vector<FileRecord*>* records, std::size_t startIndex) {
  if (text == nullptr || records == nullptr) return 0;
  _BaseModule::CAutoLocker hold(&lock_);
  // Records are lent only along with drained lines; the lock is held throughout, so both come from
  // the same state of the log.
  if (!enabled_ || DrainToQuery(text) == 0) return 0;
  // With 25 records, a startIndex of 20 lends the last 5. A startIndex of 30 leaves end at 25, so
  // the loop does not run.
  const std::size_t end = std::min(startIndex + kRuleLogRecordsPerFlush, records_.size());
  // Each record has its own allocation, so lent pointers survive later growth of the vector.
  for (std::size_t i = startIndex; i < end; ++i) records->push_back(records_[i].get());
  return records->empty() ? 0 : 1;
}

void CUploadRuleLog::AddPending(const FileRecord& record) {
  _BaseModule::CAutoLocker hold(&lock_);
  if (records_.size() >= kRuleLogMaxPendingRecords) return;
  // A copy is needed because the source record belongs to the item's file information, which may
  // be gone by the end of the scan.
  std::unique_ptr<FileRecord> copy(new (std::nothrow) FileRecord());
  if (!copy) return;
  // An absent path becomes an empty string, so a null result here can only mean that memory ran
  // out; the half-filled copy is then freed on return.
  copy->path = SysAllocString(record.path != nullptr ? record.path : u"");
  if (copy->path == nullptr) return;
  copy->size = record.size;
  copy->unused04 = kRuleLogRequestKind;
  copy->executableMark = record.executableMark;  // the executable mark
  copy->fileSize = record.fileSize;
  std::memcpy(copy->md5, record.md5, sizeof(copy->md5));
  copy->securityLevel = -1;
  records_.push_back(std::move(copy));
}

void CUploadRuleLog::ClearPending() {
  _BaseModule::CAutoLocker hold(&lock_);
  // Only the records go; lines not yet drained stay queued.
  records_.clear();
}

std::size_t CUploadRuleLog::PendingLineCount() const {
  _BaseModule::CAutoLocker hold(&lock_);
  return lines_.size();
}

std::size_t CUploadRuleLog::PendingRecordCount() const {
  _BaseModule::CAutoLocker hold(&lock_);
  return records_.size();
}

bool CUploadRuleLog::IsBound() const {
  _BaseModule::CAutoLocker hold(&lock_);
  return bound_ != 0;
}

}  // namespace pellan3
