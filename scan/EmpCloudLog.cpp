/*
 * Keeps a text log of scanned files between scans and reports the logged files that a later scan
 * did not meet. Write stores one line per file, "md5|sha1|path|kernel path|level" in UTF-16, and
 * Open loads the log into records_. Item then marks the records whose two digests match a scanned
 * file, and GrayRecords sends a statistics line for each unmarked one. The calls must come in that
 * order, with Clear after GrayRecords. lock_ guards the records and their fingerprint, while a
 * process-wide fingerprint stops the same log from being reported twice.
 */
#include "scan/EmpCloudLog.h"

#include <algorithm>
#include <atomic>

#include "config/SettingsXml.h"
#include "core/CheckerLibrary.h"
#include "core/FormatBounded.h"
#include "core/HexText.h"
#include "core/StatReporter.h"
#include "core/TextSplit.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

// CSIDL_APPDATA, the user's roaming application-data folder.
constexpr int kCsidlAppData = 26;
// The one stage at which Open reads the log without being forced.
constexpr DWORD kEmpStageLoadsLog = 3;

// The content of the log last reported at a scan's end in this process (0: none).
std::atomic<ULONGLONG> g_reportedFingerprint{0};

// FNV-1a over the bytes; never 0 for a non-empty input.
ULONGLONG Fingerprint(const BYTE* data, std::size_t size) {
  ULONGLONG hash = 0xCBF29CE484222325ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
  // 0 stands for "no log" in both fingerprint variables, so a hash that comes out as 0 is moved to
  // 1.
  return hash == 0 ? 1 : hash;
}

// The exact length matters: the parser converts 32 and 40 digits into arrays of 16 and 20 bytes.
bool IsHexDigits(std::u16string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char16_t c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

// A path text from the log: no characters that would open or close a tag of a record, no
// control characters, at most kEmpCloudLogMaxText units.
std::u16string Cleaned(std::u16string_view text) {
  // Cutting comes first; the clean-up then replaces unit for unit, so "<a>" becomes "_a_" and the
  // length stays.
  std::u16string out(text.substr(0, kEmpCloudLogMaxText));
  for (char16_t& c : out) {
    if (c == u'<' || c == u'>' || c < 0x20 || c == 0x7F) c = u'_';
  }
  return out;
}

}  // namespace

// The result is a view into the argument, which must outlive it. "<sha1>ab</sha1>" gives "ab"; a
// missing opening or closing tag gives an empty view.
std::u16string_view TaggedSha1Text(std::u16string_view tagged) {
  const std::size_t open = tagged.find(u"<sha1>");
  if (open == std::u16string_view::npos) return {};
  const std::size_t start = open + 6;
  const std::size_t close = tagged.find(u"</sha1>", start);
  if (close == std::u16string_view::npos) return {};
  return tagged.substr(start, close - start);
}

std::u16string HexText(const BYTE* bytes, std::size_t count) {
  // One unit more than the digits leaves room for a terminator, which is cut off again: 16 bytes
  // use 33 units and give 32.
  std::u16string text(2 * count + 1, u'\0');
  BytesToHexW(text.data(), bytes, count);
  text.resize(2 * count);
  return text;
}

std::vector<EmpLogRecord> ParseEmpCloudLog(const BYTE* data, std::size_t size) {
  std::vector<EmpLogRecord> records;
  if (data == nullptr) return records;
  size = std::min(size, kEmpCloudLogMaxBytes);
  std::u16string text(size / 2, u'\0');
  // Low byte first, as Write stores it: the bytes 41 00 give "A". An odd last byte is dropped.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  // A zero unit ends the text, as in a zero-filled buffer.
  text.resize(std::min(text.size(), text.find(u'\0')));
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::vector<std::u16string> pieces;
    SplitString(std::u16string_view(text).substr(start, end - start), pieces, u'|');
    // Moves on before the checks, so that a skipped line cannot be read again without end.
    start = end + 1;
    // A line with too few pieces or a malformed digest is skipped alone; the lines after it still
    // count.
    if (pieces.size() < 5 || !IsHexDigits(pieces[0], 32) || !IsHexDigits(pieces[1], 40)) continue;
    EmpLogRecord record;
    HexToBytesW(record.md5, pieces[0].c_str(), 32);
    HexToBytesW(record.sha1, pieces[1].c_str(), 40);
    record.path = Cleaned(pieces[2]);
    record.kernelPath = Cleaned(pieces[3]);
    record.level = SettingsTextToInt(pieces[4].c_str());
    records.push_back(std::move(record));
  }
  return records;
}

std::u16string EmpCloudLogPath(bool create) {
  char16_t folder[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, folder, kCsidlAppData, FALSE) || folder[0] == 0) return {};
  std::u16string path(folder);
  if (path.back() != u'\\') path += u'\\';
  for (const char16_t* part : {u"zorsafe", u"ZorScanLog"}) {
    path += part;
    // The result is ignored because the folder usually exists already; a real failure shows when
    // the file is opened.
    if (create) CreateDirectoryW(path.c_str(), nullptr);
    path += u'\\';
  }
  return path + kEmpCloudLogName;
}

void CEmpCloudLog::Write(const std::vector<FileRecord*>& files, const std::vector<const EmpRecord*>& emps) {
  // The two lists run side by side, emps[i] belonging to files[i], so unequal lengths are refused.
  if (files.empty() || files.size() != emps.size()) return;
  const std::u16string path = EmpCloudLogPath(true);
  if (path.empty()) return;
  // Replaces the previous log; nobody else can open the file until it is closed.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileRecord* record = files[i];
    if (record == nullptr) continue;
    const std::u16string md5 = HexText(record->md5, sizeof record->md5);
    const std::u16string sha1 =
        winsim::ToLower(TaggedSha1Text(record->taggedDigests != nullptr ? record->taggedDigests : u""));
    const std::u16string filePath = record->path != nullptr ? record->path : u"";
    const std::u16string kernelPath = emps[i] != nullptr ? emps[i]->kernelPath : u"";
    // A record without its SHA-1 or either path gets no line.
    if (sha1.empty() || filePath.empty() || kernelPath.empty()) continue;
    const std::u16string line = md5 + u"|" + sha1 + u"|" + filePath + u"|" + kernelPath + u"|" +
                                winsim::Utf8ToUtf16(std::to_string(static_cast<int>(record->securityLevel))) + u"\r\n";
    // Low byte first and no byte order mark: a mark would become part of the first line's MD5 and
    // make the parser skip that line.
    std::string bytes(line.size() * 2, '\0');
    for (std::size_t k = 0; k < line.size(); ++k) {
      bytes[2 * k] = static_cast<char>(line[k] & 0xFF);
      bytes[2 * k + 1] = static_cast<char>(line[k] >> 8);
    }
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  CloseHandle(file);
}

DWORD CEmpCloudLog::Open(bool force) {
  if (!force && CallCheckerGetEmpStage() != kEmpStageLoadsLog) return 0;
  const std::u16string path = EmpCloudLogPath(false);
  if (path.empty()) return 0;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size{};
  std::vector<BYTE> bytes;
  // An empty or oversized log is not read at all; its fingerprint stays 0 and no records are
  // loaded.
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && static_cast<ULONGLONG>(size.QuadPart) <= kEmpCloudLogMaxBytes) {
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) read = 0;
    bytes.resize(read);
  }
  CloseHandle(file);
  const ULONGLONG fingerprint = bytes.empty() ? 0 : Fingerprint(bytes.data(), bytes.size());
  std::vector<EmpLogRecord> records;
  // A log whose gray files were reported already is not reported again.
  if (fingerprint != 0 && fingerprint != g_reportedFingerprint.load()) records = ParseEmpCloudLog(bytes.data(), bytes.size());
  // The file work is done before the lock is taken. The old records are replaced even by an empty
  // list, whereas the early returns above leave them as they were.
  std::lock_guard<std::mutex> hold(lock_);
  records_ = std::move(records);
  // A log that gave no records leaves 0 here, so GrayRecords will not note it as reported.
  loadedFingerprint_ = records_.empty() ? 0 : fingerprint;
  return records_.empty() ? 0 : 1;
}

void CEmpCloudLog::Item(IFileInfo* info) {
  if (info == nullptr) return;
  BYTE md5[16] = {};
  BYTE sha1[20] = {};
  DWORD size = sizeof md5;
  if (info->GetDigest(kDigestMd5, md5, &size) != S_OK) return;
  // GetDigest takes the size by pointer, so it is set afresh for the second digest.
  size = sizeof sha1;
  if (info->GetDigest(kDigestSha1, sha1, &size) != S_OK) return;
  // Taken only after both digests are there, so other threads do not wait while they are fetched.
  std::lock_guard<std::mutex> hold(lock_);
  for (EmpLogRecord& record : records_) {
    // The loop goes on after a match, so several lines for the same content are all marked.
    if (record.seen == 0 && std::equal(md5, md5 + 16, record.md5) && std::equal(sha1, sha1 + 20, record.sha1))
      record.seen = 1;
  }
}

void CEmpCloudLog::GrayRecords() {
  std::lock_guard<std::mutex> hold(lock_);
  for (const EmpLogRecord& record : records_) {
    if (record.seen != 0) continue;
    StatReporterSend(u"<tp=emp_gray><md5=%s><sha1=%s><path=%s><krnpath=%s><level=%d>",
                     HexText(record.md5, 16).c_str(), HexText(record.sha1, 20).c_str(), record.path.c_str(),
                     record.kernelPath.c_str(), static_cast<int>(record.level));
  }
  // The log counts as reported even if every record was seen. The test keeps a call with nothing
  // loaded from wiping the fingerprint of the last report.
  if (loadedFingerprint_ != 0) g_reportedFingerprint.store(loadedFingerprint_);
}

void CEmpCloudLog::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  records_.clear();
  // The process-wide fingerprint stays, so Open still skips a log that was already reported.
  loadedFingerprint_ = 0;
}

std::vector<EmpLogRecord> CEmpCloudLog::Snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  // A copy made under the lock; marks set later do not show in it.
  return records_;
}

// After this, Open loads the same log content again and it can be reported once more.
void CEmpCloudLog::ForgetReported() { g_reportedFingerprint.store(0); }

}  // namespace pellan3
