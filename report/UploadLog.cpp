/*
 * Remembers which files were sent and answers whether the same content went out within the last
 * day. AddRecord collects new records in memory, and Save merges them behind those already in the
 * file. The one-day test reads a separate list that Load fills from the file, so a record counts
 * only after it was saved and loaded again. Load goes back to the file only when its write stamp
 * differs from the remembered one.
 */
#include "report/UploadLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "core/FileWindow.h"
#include "core/SelfModule.h"
#include "report/ReplaceFile.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/format.h"
#include "winsim/handle.h"
#include "winsim/strings.h"
#include "winsim/sync.h"
#include "winsim/time.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

// File times count 100-nanosecond units, 10,000,000 a second, so a day is 86,400 times that:
// 864,000,000,000.
constexpr LONGLONG kFileTimeUnitsPerDay = 86400LL * 10000000LL;

// The library-wide lock of every upload log of the process.
CRITICAL_SECTION& LogLock() {
  // A function-local static is initialised once even when several threads arrive together. The
  // section is never freed, so a log still in use while the process shuts down finds a valid lock.
  static CRITICAL_SECTION* lock = [] {
    auto* section = new CRITICAL_SECTION;
    InitializeCriticalSection(section);
    return section;
  }();
  return *lock;
}

class LogLockScope {
 public:
  LogLockScope() { EnterCriticalSection(&LogLock()); }
  ~LogLockScope() { LeaveCriticalSection(&LogLock()); }
  LogLockScope(const LogLockScope&) = delete;
  LogLockScope& operator=(const LogLockScope&) = delete;
};

// The machine-wide lock of rewriting the log, held for the scope when it could be taken.
class MachineLockScope {
 public:
  // FALSE asks for no initial ownership: the mutex may already exist in another process, so the
  // wait below is what takes it.
  MachineLockScope() : mutex_(CreateMutexW(nullptr, FALSE, kUploadLogMachineLockName)) {
    if (mutex_ == nullptr) return;
    const DWORD wait = WaitForSingleObject(mutex_, INFINITE);
    // An abandoned mutex also belongs to the waiter: its last owner ended without releasing it. It
    // has to be released like a normally acquired one.
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  }
  ~MachineLockScope() {
    // A mutex can be released only by the thread that owns it, so the scope must end on the thread
    // that began it.
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  MachineLockScope(const MachineLockScope&) = delete;
  MachineLockScope& operator=(const MachineLockScope&) = delete;
  bool Held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

template <std::size_t N>
void CopyField(WCHAR (&field)[N], LPCWSTR text) {
  // Records go to disk as raw bytes, so the whole field is cleared first. Copying at most N - 1
  // characters keeps the last one as terminator: a 300-character path is cut to 259.
  std::fill(std::begin(field), std::end(field), 0);
  if (text == nullptr) return;
  const std::size_t n = std::min(winsim::WideLength(text), N - 1);
  std::copy_n(text, n, field);
}

LONGLONG FileTimeValue(const FILETIME& time) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// The record's upload time as a file time; false unless all six numbers read and make a date.
bool RecordTime(const UploadLogRecord& record, LONGLONG* value) {
  const std::string text = winsim::Utf16ToUtf8(std::u16string(record.time, winsim::WideLength(record.time)));
  int year = 0, month = 0, day = 0, hour = -1, minute = -1, second = -1;
  // All six numbers must be read; text after the seconds is ignored.
  if (std::sscanf(text.c_str(), "%d-%d-%d %2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6) return false;
  if (year <= 0 || month <= 0 || day <= 0 || hour < 0 || minute < 0 || second < 0) return false;
  // These limits match what SYSTEMTIME can express, whose last year is 30827, and keep the casts
  // to WORD below from losing digits.
  if (year > 30827 || month > 12 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  SYSTEMTIME parts{};
  parts.wYear = static_cast<WORD>(year);
  parts.wMonth = static_cast<WORD>(month);
  parts.wDay = static_cast<WORD>(day);
  parts.wHour = static_cast<WORD>(hour);
  parts.wMinute = static_cast<WORD>(minute);
  parts.wSecond = static_cast<WORD>(second);
  FILETIME time{};
  // Catches dates that pass the plain ranges but do not exist, such as 30 February.
  if (!SystemTimeToFileTime(&parts, &time)) return false;
  *value = FileTimeValue(time);
  return true;
}

// The stamp is only the low half of the last-write time. It wraps about every 429 seconds, so it
// can be compared for equality but says nothing about which write is later.
bool LastWriteStamp(const std::u16string& path, DWORD* stamp) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  *stamp = data.ftLastWriteTime.dwLowDateTime;
  return true;
}

}  // namespace

DWORD UploadLogRecordSize(DWORD version) {
  switch (version) {
    case 1: return 588;
    case 2: return 656;
    case 3: return 672;
    case 4: return 692;
    default: return 0;
  }
}

UploadLogRecord UploadLogRecordInit() {
  UploadLogRecord record;
  std::memset(&record, 0, sizeof record);
  return record;
}

bool UploadLogCompareTime(const UploadLogRecord& a, const UploadLogRecord& b) {
  // The zero-padded fields run from year down to second, so text order is time order: "2024-03-10
  // 08:00:00" sorts before "2024-03-09 23:59:59". Equal texts answer false both ways, as the sort
  // requires.
  return _wcsicmp(a.time, b.time) > 0;
}

UploadLogRecord MakeUploadLogRecord(LPCWSTR path, DWORD size, LPCWSTR md5, bool nativePath, const BYTE* sha1) {
  UploadLogRecord record = UploadLogRecordInit();
  CopyField(record.path, path);
  SYSTEMTIME now{};
  // Local time, matching the clock WasUploadedRecently compares against; both places must use the
  // same one.
  GetLocalTime(&now);
  WCHAR time[32] = {};
  swprintf(time, std::size(time), u"%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
           now.wMinute, now.wSecond);
  CopyField(record.time, time);
  record.size = size;
  CopyField(record.md5, md5);
  record.nativePath = nativePath ? 1 : 0;
  if (sha1 != nullptr) std::copy_n(sha1, sizeof record.sha1, record.sha1);
  return record;
}

UploadLogReadResult ReadUploadLogFile(const std::u16string& path, std::vector<UploadLogRecord>* records) {
  records->clear();
  if (path.empty()) return UploadLogReadResult::kMissing;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? UploadLogReadResult::kMissing
                                                                           : UploadLogReadResult::kUnreadable;
  }
  FileWindow reader(file);
  std::uint32_t version = 0;
  UploadLogReadResult result = UploadLogReadResult::kUnreadable;
  if (reader.Open() && reader.ReadU32(0, &version)) {
    const DWORD recordSize = UploadLogRecordSize(version);
    if (recordSize == 0) {
      result = UploadLogReadResult::kBadVersion;
    } else {
      result = UploadLogReadResult::kRead;
      std::deque<UploadLogRecord> newest;
      // Records start after the 4-byte version word. In a version 2 file of 1,400 bytes they lie
      // at 4 and 660; a third would end at 1,972, so the last 84 bytes are ignored.
      for (std::uint64_t offset = 4; offset + recordSize <= reader.FileSize(); offset += recordSize) {
        // Starts from zero each time, because an older, shorter record fills only the front of the
        // structure. A version 1 record thus has an empty MD5.
        UploadLogRecord record = UploadLogRecordInit();
        if (!reader.Read(offset, &record, recordSize)) break;
        // The file's bytes may lack terminators, and the later comparisons and length calls would
        // run past the field without them.
        record.path[259] = 0;
        record.time[31] = 0;
        record.md5[33] = 0;
        newest.push_back(record);
        // The file runs from oldest to newest, so dropping the front keeps the newest records.
        if (newest.size() > kUploadLogMaxRecords) newest.pop_front();
      }
      records->assign(newest.begin(), newest.end());
    }
  }
  CloseHandle(file);
  return result;
}

std::u16string UploadLogDefaultPath() {
  return SelfModuleRelativePath(std::u16string(u"..\\") + kUploadLogFileName);
}

CUploadLog::CUploadLog(std::u16string path) : path_(std::move(path)) {}

void CUploadLog::AddRecord(const UploadLogRecord& record) {
  LogLockScope hold;
  newRecords_.push_back(record);
}

bool CUploadLog::Save() {
  LogLockScope hold;
  if (newRecords_.empty()) return true;
  // Taken before the old file is read, so the read, merge and replacement are one step for other
  // processes that save. The process-wide lock always comes first, then this one.
  MachineLockScope machine;
  if (!machine.Held()) return false;
  std::vector<UploadLogRecord> old;
  // A file of an unknown version is dropped: the new file replaces it.
  ReadUploadLogFile(path_, &old);
  // New records take precedence over old ones. With 1,000 in the file and 30 pending, fresh is 30
  // and kept is 970, so the first loop starts at old[30] and the 30 oldest drop out.
  const std::size_t fresh = std::min(newRecords_.size(), kUploadLogMaxRecords);
  const std::size_t kept = std::min(old.size(), kUploadLogMaxRecords - fresh);
  std::vector<BYTE> bytes;
  bytes.reserve(4 + (kept + fresh) * sizeof(UploadLogRecord));
  AppendBytes(&bytes, kUploadLogWrittenVersion);
  // Old records are written at full size whatever version they came from, which is why the version
  // word above is always the current one.
  for (std::size_t i = old.size() - kept; i < old.size(); ++i) AppendBytes(&bytes, old[i]);
  for (std::size_t i = newRecords_.size() - fresh; i < newRecords_.size(); ++i) AppendBytes(&bytes, newRecords_[i]);
  if (!ReplaceFileContents(path_, bytes)) return false;
  newRecords_.clear();
  return true;
}

void CUploadLog::Load(DWORD* changed) {
  LogLockScope hold;
  if (changed != nullptr) *changed = 0;
  DWORD stamp = 0;
  if (!LastWriteStamp(path_, &stamp)) {
    loaded_.clear();
    return;
  }
  if (stamp == stamp_) return;
  if (changed != nullptr) *changed = 1;
  stamp_ = stamp;
  // Read into a local list, so the early returns below leave loaded_ as it was.
  std::vector<UploadLogRecord> records;
  switch (ReadUploadLogFile(path_, &records)) {
    case UploadLogReadResult::kBadVersion:
      DeleteFileW(path_.c_str());
      return;
    case UploadLogReadResult::kRead:
      break;
    default:
      return;
  }
  // The stable sort leaves records of the same second in file order.
  std::stable_sort(records.begin(), records.end(), UploadLogCompareTime);
  loaded_ = std::move(records);
}

bool CUploadLog::WasUploadedRecently(LPCWSTR md5, const BYTE* sha1) const {
  LogLockScope hold;
  if (md5 == nullptr) return false;
  SYSTEMTIME nowParts{};
  GetLocalTime(&nowParts);
  FILETIME nowTime{};
  if (!SystemTimeToFileTime(&nowParts, &nowTime)) return false;
  const LONGLONG now = FileTimeValue(nowTime);
  static constexpr BYTE kZero[20] = {};
  for (const UploadLogRecord& record : loaded_) {
    if (wcscmp(record.md5, md5) != 0) continue;
    // A record without a SHA-1 matches on the MD5 alone. One that has a SHA-1 needs the caller's
    // to be equal, so a null sha1 cannot match it.
    if (std::memcmp(record.sha1, kZero, sizeof kZero) != 0 &&
        (sha1 == nullptr || std::memcmp(record.sha1, sha1, sizeof record.sha1) != 0)) {
      continue;
    }
    LONGLONG then = 0;
    // An unreadable time skips only this record; another one of the same file may still be recent.
    if (!RecordTime(record, &then)) continue;
    // Integer division cuts toward zero: 23 hours 59 minutes gives 0 and counts as recent, exactly
    // 24 hours gives 1. A record 5 hours ahead, as after a clock change, also gives 0.
    if ((now - then) / kFileTimeUnitsPerDay == 0) return true;
  }
  return false;
}

std::vector<UploadLogRecord> CUploadLog::LoadedRecords() const {
  LogLockScope hold;
  return loaded_;
}

std::size_t CUploadLog::PendingRecordCount() const {
  LogLockScope hold;
  return newRecords_.size();
}

}  // namespace pellan3
