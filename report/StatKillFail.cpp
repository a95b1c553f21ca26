/*
 * Detects start-up entries whose removal fails in this run after failing in an earlier one, and
 * sends a report line for them. BeginItem and EndItem bracket one removal attempt; once an entry
 * is tracked, only that entry is followed until ResetState. Its MD5 digest goes into this run's
 * set on failure and is compared with the set read from a file. Store replaces that file with this
 * run's set alone. One mutex guards the state, so helpers called while it is held must not lock it
 * again.
 */
#include "report/StatKillFail.h"

#include <cstring>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "core/BaseServices.h"
#include "core/FileWindow.h"
#include "core/ItemQueries.h"
#include "core/StatReporter.h"
#include "report/FileInfoRecord.h"
#include "report/ReplaceFile.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/format.h"
#include "winsim/handle.h"
#include "winsim/oleaut.h"
#include "winsim/shlobj.h"
#include "winsim/sysdir.h"
#include "winsim/time.h"

namespace pellan3 {
namespace {

// The entry property whose value marks a start-up entry worth tracking.
constexpr DWORD kTrackedEntryProperty = 4;

LONGLONG NowFileTime() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

std::u16string TextOf(LPCWSTR text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// An integer 0 or an empty but allocated string still counts as a value; a string variant with a
// null pointer does not.
bool HoldsValue(const winsim::Variant& value) {
  if (value.type() == VT_EMPTY || value.type() == VT_NULL) return false;
  return value.type() != VT_BSTR || value->bstrVal != nullptr;
}

}  // namespace

// True means the history is usable, even if empty: a missing file or one past the limit adds
// nothing and still succeeds. Other open errors, a short header, or a wrong magic or version give
// false.
bool ReadKillFailFile(const std::u16string& path, LONGLONG now, LONGLONG limitHours, KillFailDigestSet* digests) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  FileWindow reader(file);
  KillFailHeader header{};
  bool result = false;
  if (reader.Open() && reader.Read(0, &header, sizeof header) &&
      std::memcmp(header.magic, kKillFailMagic, sizeof kKillFailMagic) == 0 && header.version == kKillFailVersion) {
    result = true;
    const LONGLONG saved =
        static_cast<LONGLONG>((static_cast<ULONGLONG>(header.savedHigh) << 32) | header.savedLow);
    // Signed arithmetic as the file time says; a wrapped difference only makes the file look
    // older or newer, never unbounded.
    const LONGLONG age = static_cast<LONGLONG>(static_cast<ULONGLONG>(now) - static_cast<ULONGLONG>(saved)) /
                         kFileTimeUnitsPerHour;
    // The division drops the fraction, so with a limit of 24 a file 24.9 hours old is still used
    // and one 25 hours old is not.
    if (age <= limitHours) {
      // The count comes from the file, so it is capped before it drives the loop. A file that ends
      // early keeps the digests read so far.
      const DWORD count = std::min(header.count, kKillFailMaxRecords);
      for (DWORD i = 0; i < count; ++i) {
        KillFailDigest digest{};
        if (!reader.Read(kKillFailHeaderSize + static_cast<std::uint64_t>(i) * digest.size(), digest.data(),
                         digest.size())) {
          break;
        }
        digests->insert(digest);
      }
    }
  }
  CloseHandle(file);
  return result;
}

CStatKillFail::CStatKillFail(std::u16string path) : path_(std::move(path)) {}

CStatKillFail::~CStatKillFail() { Store(); }

void CStatKillFail::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> hold(lock_);
  enabled_ = enabled;
}

bool CStatKillFail::Enabled() const {
  std::lock_guard<std::mutex> hold(lock_);
  return enabled_;
}

// The key joins position, value name, value data and name: 2, "Upd", "a.exe" and "Tool" give
// "2Upda.exeTool". Saved digests were made from this text, so changing its order or format stops
// them from matching.
bool CStatKillFail::KeyDigest(IDSScanResultItem* item, KillFailDigest* digest) {
  ComPtr<IAutorunItem> entry;
  if (!QueryEnumItemInterface(item, IID_IAutorunItem, entry)) return false;
  winsim::Variant value;
  if (entry->GetProperty(kTrackedEntryProperty, value.get()) != S_OK || !HoldsValue(value)) return false;
  WCHAR position[16] = {};
  swprintf(position, std::size(position), u"%d", static_cast<int>(entry->GetPosition()));
  const std::u16string key = position + TextOf(entry->GetValueName()) + TextOf(entry->GetValueData()) +
                             TextOf(entry->GetName());
  return BaseDigestMd5(key.data(), static_cast<DWORD>(key.size() * sizeof(char16_t)), digest->data()) != 0;
}

void CStatKillFail::BeginItem(IDSScanResultItem* item) {
  std::lock_guard<std::mutex> hold(lock_);
  // An attempt already in progress is not replaced; it lasts until its EndItem or ResetState.
  if (!enabled_ || current_ != nullptr || item == nullptr) return;
  KillFailDigest digest{};
  if (tracked_) {
    // Only the entry tracked since the reset: its next removal attempt is followed again.
    if (KeyDigest(item, &digest) && digest == digest_) current_ = item;
    return;
  }
  // Cleared before the digest is tried, so an entry that cannot be tracked leaves nothing behind
  // from the previous one.
  digest_ = {};
  fileInfoText_.clear();
  secondText_.clear();
  if (!KeyDigest(item, &digest)) return;
  std::u16string record;
  BuildFileInfoRecord(item->GetFileInfo(), &record);
  fileInfoText_ = record;
  digest_ = digest;
  // Kept only to be compared by address in EndItem; it is not dereferenced there.
  current_ = item;
  tracked_ = true;
}

void CStatKillFail::EndItem(IDSScanResultItem* item, bool failed) {
  std::lock_guard<std::mutex> hold(lock_);
  if (item == nullptr || item != current_) return;
  current_ = nullptr;
  if (!failed || !LoadLocked()) return;
  // Only a digest new to this run makes the file out of date, so repeated failures of one entry
  // cause no further write.
  if (run_.insert(digest_).second) saved_ = false;
  if (earlier_.count(digest_) != 0) {
    const std::u16string record = u"<tp=kf>" + secondText_ + fileInfoText_ + u"\n";
    // The record is passed as an argument, not as the format, so percent signs in its text are not
    // interpreted.
    StatReporterSend(u"%s", record.c_str());
  }
}

bool CStatKillFail::Store() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!enabled_ || saved_) return false;
  // Set before writing, so a failed write is not tried again until EndItem adds another digest.
  // False therefore covers nothing to save as well as a failed write.
  saved_ = true;
  if (run_.empty()) return false;
  const LONGLONG now = NowFileTime();
  KillFailHeader header{};
  std::memcpy(header.magic, kKillFailMagic, sizeof header.magic);
  header.version = kKillFailVersion;
  header.count = static_cast<DWORD>(run_.size());
  header.savedLow = static_cast<DWORD>(static_cast<ULONGLONG>(now));
  header.savedHigh = static_cast<DWORD>(static_cast<ULONGLONG>(now) >> 32);
  std::vector<BYTE> bytes;
  bytes.reserve(sizeof header + run_.size() * 16);
  AppendBytes(&bytes, header);
  for (const KillFailDigest& digest : run_) AppendBytes(&bytes, digest);
  if (path_.empty()) path_ = GetFilePath();
  return ReplaceFileContents(path_, bytes);
}

DWORD CStatKillFail::ResetState() {
  std::lock_guard<std::mutex> hold(lock_);
  current_ = nullptr;
  tracked_ = false;
  return 1;
}

bool CStatKillFail::Load() {
  std::lock_guard<std::mutex> hold(lock_);
  return LoadLocked();
}

bool CStatKillFail::LoadLocked() {
  if (!enabled_) return false;
  // Refreshed on each call, but only the value at the first load decides whether the file is too
  // old.
  expiryHours_ = CBlackWhiteRuleTypes::Instance().kfinterval;
  if (loaded_) return true;
  // Set before reading, so the file is read at most once; later calls answer true whatever that
  // read gave.
  loaded_ = true;
  if (path_.empty()) path_ = GetFilePath();
  return ReadKillFailFile(path_, NowFileTime(), expiryHours_, &earlier_);
}

std::u16string CStatKillFail::GetFilePath() {
  WCHAR folder[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, folder) != S_OK &&
      GetWindowsDirectoryW(folder, MAX_PATH) == 0) {
    return std::u16string();
  }
  std::u16string path = folder;
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += u"zorsafe\\";
  // The result is ignored because the folder normally exists already; if it cannot be created,
  // opening or writing the file fails later.
  CreateDirectoryW(path.c_str(), nullptr);
  return path + kKillFailFileName;
}

// Returns a copy made under the lock, so the caller can walk it while items are still being
// processed.
KillFailDigestSet CStatKillFail::EarlierFailures() const {
  std::lock_guard<std::mutex> hold(lock_);
  return earlier_;
}

KillFailDigestSet CStatKillFail::RunFailures() const {
  std::lock_guard<std::mutex> hold(lock_);
  return run_;
}

LONGLONG CStatKillFail::ExpiryHours() const {
  std::lock_guard<std::mutex> hold(lock_);
  return expiryHours_;
}

}  // namespace pellan3
