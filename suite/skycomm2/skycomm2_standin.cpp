// The cloud communication library stand-in: smart-cache and mis-kill handles, judgements read
// from machine settings, and a record of calls.
#include "skycomm2_control.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "common/StandinRecord.h"
#include "winsim/file.h"
#include "winsim/format.h"
#include "winsim/handle.h"
#include "winsim/oleaut.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/strings.h"
#include "winsim/time.h"
#include "winsim/utf.h"

namespace {

using pellan3::FileRecord;
using pellan3::MisKillHandle;
using pellan3::MisKillInfoBlock;
using pellan3::SmartCacheCreateBlock;
using pellan3::SmartCacheHandle;
using pellan3::StreamTrustRequest;

// One row of the verdict table.
struct Verdict {
  signed char level = -1;
  SHORT result = 0;
  std::u16string text;
  DWORD uploadFlag = 0;  // non-zero: the cloud asks for the file
};

// The verdict table: the rows for every net query of a file, and the rows that answer a file
// from its n-th net query on (with that n).
struct VerdictTable {
  std::map<std::u16string, Verdict> rows;
  std::map<std::u16string, std::pair<unsigned, Verdict>> later;
};

struct CallRecord : standin::CallCounts {
  std::set<ULONG_PTR> caches;
  std::set<ULONG_PTR> misKills;
  ULONG_PTR nextHandle = 0x5C00;
  // By entry name; looked up without making a key text (an entry is logged once per scanned file).
  std::map<std::string, std::u16string, std::less<>> lastPaths;
  std::map<std::string, Skycomm2StandinValues, std::less<>> lastValues;
  std::optional<SmartCacheCreateBlock> lastBlock;
  DWORD lastInValue = 0;
  std::optional<Skycomm2StandinStreamTrust> lastTrust;
  std::set<ULONG_PTR> uploads;
  std::vector<Skycomm2StandinUpload> sent;
  std::optional<pellan3::UploadSessionBlock> lastSession;
  DWORD lastUploadError = 0;
  std::set<ULONG_PTR> recordStores;
  std::optional<Skycomm2StandinNetQuery> lastNetQuery;
  std::optional<Skycomm2StandinAddrQuery> lastAddrQuery;
  std::optional<Skycomm2StandinHijackQuery> lastHijackQuery;
  // The smart cache's database: verdicts learned from answered net queries, by MD5 (hex).
  std::map<std::u16string, Verdict> cache;
  // How often each MD5 (hex) with a row for a later query was asked in net queries. Only those
  // are counted: a scan asks for every file it meets, and no other count is ever read.
  std::map<std::u16string, unsigned> netQueries;
  // The record store: digests (hex) and texts (upper case) added.
  std::set<std::u16string> storedDigests;
  std::set<std::u16string> storedTexts;
  // Cancels per smart-cache handle; a delayed query ends when the count moves.
  std::map<ULONG_PTR, unsigned> cancels;
  std::condition_variable cancelled;

  void Forget() {
    std::lock_guard<std::mutex> guard(lock);
    lastPaths.clear();
    lastValues.clear();
    lastBlock.reset();
    lastTrust.reset();
    lastNetQuery.reset();
    lastAddrQuery.reset();
    lastHijackQuery.reset();
    sent.clear();
    lastSession.reset();
    lastUploadError = 0;
    cache.clear();
    netQueries.clear();
    storedDigests.clear();
    storedTexts.clear();
  }
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

// The entry of `key` in `map`, made empty when missing.
template <class Map>
typename Map::mapped_type& EntryOf(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.try_emplace(std::string(key)).first;
  return it->second;
}

// Counts a call of `name` and keeps its path (when it took one) and number arguments.
void Log(const char* name, LPCWSTR path = nullptr, std::initializer_list<ULONG_PTR> values = {}) {
  CallRecord& r = Record();
  r.Log(name);
  std::lock_guard<std::mutex> guard(r.lock);
  const std::string_view key = name != nullptr ? name : "";
  if (path != nullptr) EntryOf(r.lastPaths, key) = path;
  if (values.size() != 0) {
    Skycomm2StandinValues& v = EntryOf(r.lastValues, key);
    v = {};
    v.count = static_cast<DWORD>(std::min<std::size_t>(values.size(), std::size(v.values)));
    std::copy_n(values.begin(), v.count, v.values);
  }
}

ULONG_PTR NewHandle(std::set<ULONG_PTR> CallRecord::*kind) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  const ULONG_PTR handle = ++r.nextHandle;
  (r.*kind).insert(handle);
  return handle;
}
bool IsOpen(std::set<ULONG_PTR> CallRecord::*kind, ULONG_PTR handle) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return (r.*kind).count(handle) != 0;
}
void Close(std::set<ULONG_PTR> CallRecord::*kind, ULONG_PTR handle) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  (r.*kind).erase(handle);
}
bool CacheOpen(SmartCacheHandle cache) { return IsOpen(&CallRecord::caches, cache); }
bool MisKillOpen(MisKillHandle handle) { return IsOpen(&CallRecord::misKills, handle); }

bool Switch(const char* key) { return winsim::MachineSettingInt("skycomm2", key, 1) != 0; }

// Calls `visit` with each entry of the list setting `key` (empty entries skipped) until it
// answers true; answers whether one did.
template <class Visit>
bool AnyListed(const char* key, Visit visit) {
  const std::string list = winsim::MachineSettingOr("skycomm2", key, "");
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t cut = std::min(rest.find(';'), rest.size());
    const std::string_view entry = rest.substr(0, cut);
    rest.remove_prefix(std::min(cut + 1, rest.size()));
    if (!entry.empty() && visit(entry)) return true;
  }
  return false;
}

// The out value of `text`'s entry in the list `key` ("text|N", N = 1 when not given), compared
// without regard to case; nothing when the text is not listed.
std::optional<DWORD> ListedValue(const char* key, LPCWSTR text) {
  if (text == nullptr) return std::nullopt;
  std::optional<DWORD> found;
  AnyListed(key, [&](std::string_view entry) {
    const std::size_t bar = entry.find('|');
    const std::u16string name = winsim::Utf8ToUtf16(entry.substr(0, bar));
    if (_wcsicmp(name.c_str(), text) != 0) return false;
    found = bar == std::string_view::npos
                ? 1u
                : static_cast<DWORD>(std::strtoul(std::string(entry.substr(bar + 1)).c_str(), nullptr, 0));
    return true;
  });
  return found;
}
bool Listed(const char* key, LPCWSTR text) { return ListedValue(key, text).has_value(); }

// `text` exactly as listed in `key`.
bool ListedExactly(const char* key, LPCWSTR text) {
  if (text == nullptr) return false;
  const std::string wanted = winsim::Utf16ToUtf8(text);
  return AnyListed(key, [&](std::string_view entry) { return entry == wanted; });
}

// The bytes as upper-case hexadecimal, "%02X" per byte.
std::u16string Hex(const BYTE* bytes, std::size_t length) {
  std::u16string text;
  WCHAR pair[3];
  for (std::size_t i = 0; i < length; ++i) {
    wsprintfW(pair, u"%02X", bytes[i]);
    text += pair;
  }
  return text;
}

void CopyText(LPCWSTR text, WCHAR* out, std::size_t capacity) {
  const std::size_t n = text == nullptr ? 0 : std::min(winsim::WideLength(text), capacity - 1);
  if (n != 0) std::copy_n(text, n, out);
  out[n] = 0;
}

void KeepStreamTrust(const StreamTrustRequest& request, BOOL highLevel, bool hadStream) {
  Skycomm2StandinStreamTrust seen{};
  seen.size = request.size;
  seen.kind = request.kind;
  seen.algorithm = request.digest.algorithm;
  seen.digestLength = request.digest.length;
  if (request.digest.bytes != nullptr)
    std::copy_n(request.digest.bytes, std::min<std::size_t>(request.digest.length, sizeof seen.digest), seen.digest);
  CopyText(request.catalogPath, seen.catalogPath, std::size(seen.catalogPath));
  CopyText(request.memberTag, seen.memberTag, std::size(seen.memberTag));
  seen.highLevel = highLevel;
  seen.hadStream = hadStream ? TRUE : FALSE;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.lastTrust = seen;
}


// ---- The cloud: a verdict table keyed by MD5 -----------------------------------------------------

// The whole file at the Windows path `path`, read through the machine's file calls; nothing when
// it cannot be opened or read (or is larger than the stand-in reads, 64 MiB).
std::optional<std::string> ReadMachineFile(LPCWSTR path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  std::optional<std::string> bytes;
  if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart <= (64ll << 20)) {
    std::string data(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (data.empty() || (ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr) &&
                         read == data.size())) {
      bytes = std::move(data);
    }
  }
  CloseHandle(file);
  return bytes;
}

// The verdict table (setting "verdicts", a Windows path, default C:\skycomm2_verdicts.txt): one
// row a line, "<md5 hex> <level> [<result> [<answer text>]]", '#' starts a comment line; a digest
// followed by "@n" (n at least 2) gives the row that answers from the file's n-th net query on
// (the queries counted while the table holds that row).
VerdictTable ReadVerdictTable(const std::u16string& path) {
  VerdictTable table;
  const std::optional<std::string> text = ReadMachineFile(path.c_str());
  if (!text) return table;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t cut = std::min(rest.find('\n'), rest.size());
    std::string line(rest.substr(0, cut));
    rest.remove_prefix(std::min(cut + 1, rest.size()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    char digest[64] = {};
    char levelField[32] = {};
    int result = 0, used = 0;
    const int fields = std::sscanf(line.c_str(), "%63s %31s %d %n", digest, levelField, &result, &used);
    if (fields < 2) continue;
    Verdict verdict;
    // "<level>[/<upload flag>]"
    char* rest = nullptr;
    verdict.level = static_cast<signed char>(std::strtol(levelField, &rest, 10));
    if (rest != nullptr && *rest == '/') verdict.uploadFlag = static_cast<DWORD>(std::strtoul(rest + 1, nullptr, 0));
    if (fields >= 3) {
      verdict.result = static_cast<SHORT>(result);
      if (used > 0 && static_cast<std::size_t>(used) < line.size()) verdict.text = winsim::Utf8ToUtf16(line.substr(used));
    }
    std::u16string key = winsim::Utf8ToUtf16(digest);
    for (char16_t& c : key) c = static_cast<char16_t>(c >= u'a' && c <= u'z' ? c - 32 : c);
    const std::size_t at = key.find(u'@');
    if (at == std::u16string::npos) {
      table.rows[key] = verdict;
      continue;
    }
    const unsigned from = static_cast<unsigned>(std::atoi(winsim::Utf16ToUtf8(key.substr(at + 1)).c_str()));
    if (from >= 2) table.later[key.substr(0, at)] = {from, verdict};
  }
  return table;
}

// The verdict table as last read, kept while its file stays as it was then: the same machine and
// path, size,
// attributes and last-write time. A file written shortly before it was read may be written again
// within the same tick of the file system's clock, leaving its time where it was; such a table is
// read again on every batch until the file is older than that.
class VerdictTableCache {
 public:
  std::shared_ptr<const VerdictTable> Current() {
    const std::u16string path =
        winsim::Utf8ToUtf16(winsim::MachineSettingOr("skycomm2", "verdicts", "C:\\skycomm2_verdicts.txt"));
    const FileFacts facts = FactsOf(path);
    const std::string machine = winsim::MachineRoot();
    std::lock_guard<std::mutex> guard(lock_);
    if (table_ != nullptr && settled_ && machine == machine_ && path == path_ && facts == facts_) return table_;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    table_ = std::make_shared<const VerdictTable>(ReadVerdictTable(path));
    machine_ = machine;
    path_ = path;
    facts_ = facts;
    settled_ = facts.lastWrite + kSettledAge < winsim::FileTimeToU64(now);
    return table_;
  }

 private:
  static constexpr ULONGLONG kSettledAge = 2 * 10'000'000ull;  // two seconds in file-time units

  struct FileFacts {
    bool present = false;
    DWORD attributes = 0;
    ULONGLONG size = 0;
    ULONGLONG lastWrite = 0;
    bool operator==(const FileFacts&) const = default;
  };
  static FileFacts FactsOf(const std::u16string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    FileFacts facts;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return facts;
    facts.present = true;
    facts.attributes = data.dwFileAttributes;
    facts.size = (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    facts.lastWrite = winsim::FileTimeToU64(data.ftLastWriteTime);
    return facts;
  }

  std::mutex lock_;
  std::string machine_;
  std::u16string path_;
  FileFacts facts_;
  bool settled_ = false;
  std::shared_ptr<const VerdictTable> table_;
};
standin::LazyRecord<VerdictTableCache> g_verdicts;

// The MD5 of the file at `path`, read through the machine's file calls in blocks of up to 1 MiB
// (so digesting does not hold a copy of the file; a small file gets a block of its size).
bool FileMd5(LPCWSTR path, BYTE* out) {
  if (path == nullptr || path[0] == 0) return false;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
  constexpr LONGLONG kLargestBlock = 1 << 20;
  LARGE_INTEGER size{};
  const LONGLONG expected = GetFileSizeEx(file, &size) ? size.QuadPart : kLargestBlock;
  std::vector<char> block(static_cast<std::size_t>(std::clamp<LONGLONG>(expected, 1, kLargestBlock)));
  for (DWORD read = 0; ok;) {
    ok = ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &read, nullptr) != FALSE;
    if (!ok || read == 0) break;
    ok = EVP_DigestUpdate(context, block.data(), read) == 1;
  }
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, out, &length) == 1 && length == 16;
  EVP_MD_CTX_free(context);
  CloseHandle(file);
  return ok;
}

// Files this large are known to the cloud by the MD5 of their key text, not of their content.
constexpr ULONGLONG kKeyTextSizeLimit = 104857600;

// The MD5 of the key text of the file at `path` when it is at least kKeyTextSizeLimit bytes: the
// path, the size in decimal and the low and high halves of the last-write time ("%s%llu%u%u", at
// most 260 characters), digested as UTF-16, from the file's attribute data `data`. False for
// smaller files.
bool LargeFileKeyMd5(LPCWSTR path, const WIN32_FILE_ATTRIBUTE_DATA& data, BYTE* out) {
  if (path == nullptr || path[0] == 0) return false;
  const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size < kKeyTextSizeLimit) return false;
  char16_t numbers[3 * 24];
  swprintf(numbers, std::size(numbers), u"%llu%u%u", size, data.ftLastWriteTime.dwLowDateTime,
           data.ftLastWriteTime.dwHighDateTime);
  std::u16string text = std::u16string(path) + numbers;
  if (text.size() > MAX_PATH) text.resize(MAX_PATH);
  unsigned int length = 0;
  return EVP_Digest(text.data(), text.size() * sizeof(char16_t), out, &length, EVP_md5(), nullptr) == 1 &&
         length == 16;
}

// Files larger than this are not digested by the stand-in (ReadMachineFile's limit).
constexpr ULONGLONG kDigestSizeLimit = 64ull << 20;
// The file kind of a large file the cloud did not digest.
constexpr DWORD kFileKindLargeFile = 9;

// The digest a record is known by: the MD5 the record carries when it is not zero (the
// large-file pass hashed the file); else for a file of 104,857,600 bytes or more the MD5 of its
// key text; else its file's own MD5 (written into the record); empty when it has none of them.
// A file too large to digest is marked as a large file (file kind 9, a non-zero 0x30 mark), so
// that the dispatch rule can set it aside for the large-file pass.
std::u16string RecordDigest(FileRecord& record) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const bool known = record.path != nullptr && GetFileAttributesExW(record.path, GetFileExInfoStandard, &data);
  const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (known && size > kDigestSizeLimit) {
    record.fileKind = kFileKindLargeFile;
    record.value30 = 1;
  }
  if (!std::all_of(std::begin(record.md5), std::end(record.md5), [](BYTE b) { return b == 0; }))
    return Hex(record.md5, 16);
  if (!known) return {};
  BYTE md5[16] = {};
  if (LargeFileKeyMd5(record.path, data, md5)) return Hex(md5, 16);
  if (size <= kDigestSizeLimit && FileMd5(record.path, md5)) {
    std::copy_n(md5, 16, record.md5);
    return Hex(md5, 16);
  }
  return {};
}

// The answer goes into the record's answer fields; the query fields the caller sent (and any
// extra-information text) stay as they are.
void Answer(FileRecord& record, const Verdict& verdict) {
  record.answer = 1;
  record.securityLevel = verdict.level;
  record.result = verdict.result;
  if (verdict.uploadFlag != 0) record.uploadFlag = verdict.uploadFlag;
  SysFreeString(record.answerText);
  record.answerText = verdict.text.empty() ? nullptr : SysAllocString(verdict.text.c_str());
}

// Waits the configured delay ("netdelay", milliseconds) unless the handle's net query is
// cancelled meanwhile: false when it was.
bool WaitNetDelay(SmartCacheHandle cache) {
  const long long delay = winsim::MachineSettingInt("skycomm2", "netdelay", 0);
  CallRecord& r = Record();
  std::unique_lock<std::mutex> guard(r.lock);
  const unsigned start = r.cancels[cache];
  if (delay <= 0) return true;
  return !r.cancelled.wait_for(guard, std::chrono::milliseconds(delay), [&] { return r.cancels[cache] != start; });
}

void KeepNetQuery(const char* name, SmartCacheHandle cache, DWORD count, LPCWSTR ruleLog, LPCWSTR extension) {
  Skycomm2StandinNetQuery seen{};
  seen.cache = cache;
  seen.count = count;
  seen.hadRuleLog = ruleLog != nullptr ? TRUE : FALSE;
  CopyText(ruleLog, seen.ruleLog, std::size(seen.ruleLog));
  seen.hadExtension = extension != nullptr ? TRUE : FALSE;
  CopyText(extension, seen.extension, std::size(seen.extension));
  CopyText(name == nullptr ? nullptr : winsim::Utf8ToUtf16(name).c_str(), seen.exportName, std::size(seen.exportName));
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.lastNetQuery = seen;
}

// The net query of both exports: every record whose digest the table lists is answered and the
// smart cache learns it. 0 for a handle that is not open, null records, the switch "netquery" 0,
// or a cancel during the delay.
std::u16string Upper(LPCWSTR text);

// The strong-mode check asks about loaded drivers, not files: no path, an all-zero MD5, and its
// query text in the answer text field.
bool IsStrongModeRecord(const FileRecord& record) {
  return record.path == nullptr && record.answerText != nullptr &&
         std::all_of(std::begin(record.md5), std::end(record.md5), [](BYTE b) { return b == 0; });
}

// A strong-mode record is answered by the first row whose key is "~" followed by a text its query
// text holds (without regard to case).
void AnswerStrongModeRecord(const VerdictTable& table, FileRecord& record) {
  const std::u16string query = Upper(record.answerText);
  for (const auto& [key, verdict] : table.rows) {
    if (key.size() < 2 || key[0] != u'~' || query.find(key.substr(1)) == std::u16string::npos) continue;
    Answer(record, verdict);
    return;
  }
}

DWORD NetQuery(SmartCacheHandle cache, FileRecord** records, DWORD count) {
  if (!CacheOpen(cache) || records == nullptr || count == 0) return 0;
  if (!WaitNetDelay(cache) || !Switch("netquery")) return 0;
  const std::shared_ptr<const VerdictTable> current = g_verdicts.Get().Current();
  const VerdictTable& table = *current;
  for (DWORD i = 0; i < count; ++i) {
    if (records[i] == nullptr) continue;
    if (IsStrongModeRecord(*records[i])) {
      AnswerStrongModeRecord(table, *records[i]);
      continue;
    }
    const std::u16string digest = RecordDigest(*records[i]);
    if (digest.empty()) continue;
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    const Verdict* verdict = nullptr;
    if (auto later = table.later.find(digest); later != table.later.end() && ++r.netQueries[digest] >= later->second.first) {
      verdict = &later->second.second;
    } else if (auto row = table.rows.find(digest); row != table.rows.end()) {
      verdict = &row->second;
    }
    if (verdict == nullptr) continue;
    Answer(*records[i], *verdict);
    r.cache[digest] = *verdict;
  }
  return 1;
}

std::u16string Upper(LPCWSTR text) {
  std::u16string upper = text == nullptr ? std::u16string() : std::u16string(text);
  for (char16_t& c : upper) c = static_cast<char16_t>(c >= u'a' && c <= u'z' ? c - 32 : c);
  return upper;
}

bool RecordStoreOpen(pellan3::RecordStoreHandle store) { return IsOpen(&CallRecord::recordStores, store); }

// Adds one record-store record: 0 added, 1 already there, 2 refused (bad record, switch "xdadd").
DWORD StoreRecord(const pellan3::RecordStoreRecord& record) {
  if (record.size != sizeof(pellan3::RecordStoreRecord) || !Switch("xdadd")) return 2;
  const bool hasDigest = std::any_of(std::begin(record.digest), std::end(record.digest), [](BYTE b) { return b != 0; });
  if (!hasDigest && record.text == nullptr) return 2;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  bool fresh = false;
  if (hasDigest) fresh = r.storedDigests.insert(Hex(record.digest, 16)).second || fresh;
  if (record.text != nullptr) fresh = r.storedTexts.insert(Upper(record.text)).second || fresh;
  return fresh ? 0 : 1;
}

// Whether the record store holds the MD5: added to it, or listed in the setting "xdmd5".
bool DigestInStore(const BYTE* md5) {
  const std::u16string hex = Hex(md5, 16);
  bool stored = false;
  {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    stored = r.storedDigests.count(hex) != 0;
  }
  return stored || Listed("xdmd5", hex.c_str());
}

// The progress events of the setting "uploadevents" ("event,value1,value2" entries), in order.
void ReportUploadEvents(pellan3::SmartUploadProgressCallback progress, void* context) {
  if (progress == nullptr) return;
  AnyListed("uploadevents", [&](std::string_view entry) {
    unsigned event = 0, first = 0, second = 0;
    if (std::sscanf(std::string(entry).c_str(), "%u,%u,%u", &event, &first, &second) >= 1) progress(event, first, second, context);
    return false;
  });
}

}  // namespace

void Skycomm2FreeCommRecord();  // the communication client's record (skycomm2_commx.cpp)

extern "C" {

// ---- Smart cache -------------------------------------------------------------------------------

SmartCacheHandle SmartCacheCreate(const SmartCacheCreateBlock* block, DWORD* inOut) {
  Log(pellan3::kSmartCacheCreateExport, block != nullptr ? block->cachePath : nullptr);
  if (block != nullptr) {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.lastBlock = *block;
    r.lastInValue = inOut != nullptr ? *inOut : 0;
  }
  const bool ok = block != nullptr && block->size == pellan3::kSmartCacheCreateBlockSize && Switch("create");
  if (inOut != nullptr) *inOut = ok ? 0 : 1;
  return ok ? NewHandle(&CallRecord::caches) : 0;
}

void SmartCacheClose(SmartCacheHandle cache) {
  Log(pellan3::kSmartCacheCloseExport);
  Close(&CallRecord::caches, cache);
}

DWORD SmartIsFileInXD(SmartCacheHandle cache, LPCWSTR path, DWORD* found) {
  Log(pellan3::kSmartIsFileInXDExport, path);
  if (!CacheOpen(cache) || path == nullptr || found == nullptr) return 0;
  bool stored = false;
  {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    stored = r.storedTexts.count(Upper(path)) != 0;
  }
  *found = stored || Listed("xdfiles", path) ? 1 : 0;
  return 1;
}

DWORD SmartIsMD5FileInXD(SmartCacheHandle cache, const BYTE* md5, DWORD* found, void* context) {
  Log(pellan3::kSmartIsMD5FileInXDExport, nullptr, {cache, reinterpret_cast<ULONG_PTR>(context)});
  if (!CacheOpen(cache) || md5 == nullptr || found == nullptr) return 0;
  *found = DigestInStore(md5) ? 1 : 0;
  return 1;
}

void SmartSetOption(SmartCacheHandle cache, DWORD id, const void* value) {
  Log(pellan3::kSmartSetOptionExport, nullptr, {cache, id, reinterpret_cast<ULONG_PTR>(value)});
}

DWORD SmartCacheDelFiles(SmartCacheHandle cache, pellan3::SmartCacheFileCallback callback, void* context) {
  Log(pellan3::kSmartCacheDelFilesExport);
  if (!CacheOpen(cache) || callback == nullptr) return 0;
  AnyListed("cachedfiles", [&](std::string_view path) {
    callback(context, winsim::Utf8ToUtf16(path).c_str());
    return false;
  });
  return 1;
}

// ---- Mis-kill judgements -----------------------------------------------------------------------

MisKillHandle MisKillCreate(DWORD reserved) {
  Log(pellan3::kMisKillCreateExport, nullptr, {reserved});
  return Switch("miskill") ? NewHandle(&CallRecord::misKills) : 0;
}

void MisKillClose(MisKillHandle handle) {
  Log(pellan3::kMisKillCloseExport);
  Close(&CallRecord::misKills, handle);
}

DWORD MisKillJudgeWhiteEx(MisKillHandle handle, LPCWSTR path, DWORD* value, MisKillInfoBlock* info) {
  Log(pellan3::kMisKillJudgeWhiteExExport, path);
  if (value != nullptr) *value = 0;
  if (info != nullptr) {
    std::memset(info, 0, sizeof *info);
    info->size = pellan3::kMisKillInfoBlockSize;
    info->value788 = pellan3::kMisKillInfoBlockTail;
  }
  if (!MisKillOpen(handle)) return 0;
  const std::optional<DWORD> white = ListedValue("white", path);
  if (!white) return 0;
  if (value != nullptr) *value = *white;
  return 1;
}

DWORD GetFileTrustState(LPCWSTR path) {
  Log(pellan3::kGetFileTrustStateExport, path);
  return ListedValue("trust", path).value_or(0);
}

DWORD MisKillGetIsSystemFileName(MisKillHandle handle, DWORD* verdict, LPCWSTR path, DWORD a, DWORD b) {
  Log(pellan3::kMisKillGetIsSystemFileNameExport, path, {handle, a, b});
  if (!MisKillOpen(handle) || verdict == nullptr || path == nullptr || !Switch("systemanswer")) return 0;
  *verdict = Listed("systemfiles", path) ? 1 : 0;
  return 1;
}

DWORD MisKillCheckDangerFileSignWhitList(MisKillHandle handle, DWORD* value, LPCWSTR path) {
  Log(pellan3::kMisKillCheckDangerFileSignWhitListExport, path);
  if (value != nullptr) *value = 0;
  if (!MisKillOpen(handle)) return 0;
  const std::optional<DWORD> listed = ListedValue("signwhite", path);
  if (!listed) return 0;
  if (value != nullptr) *value = *listed;
  return 1;
}

// ---- Signatures and content trust --------------------------------------------------------------

DWORD SigMatch(LPCWSTR text, DWORD kind) {
  Log(pellan3::kSigMatchExport, text, {kind});
  switch (kind) {
    case pellan3::kSigMatchSignerName: return Listed("signers", text) ? 1 : 0;
    case pellan3::kSigMatchThumbprint: return Listed("thumbprints", text) ? 1 : 0;
    default: return 0;
  }
}

DWORD CheckStreamTrust(IUnknown* stream, const StreamTrustRequest* request, BOOL highLevel) {
  Log(pellan3::kCheckStreamTrustExport, request != nullptr ? request->catalogPath : nullptr);
  if (request == nullptr) return 0;
  KeepStreamTrust(*request, highLevel, stream != nullptr);
  if (request->size != pellan3::kStreamTrustRequestSize) return 0;
  switch (request->kind) {
    case pellan3::kStreamTrustKindStream:
      if (stream == nullptr || request->digest.bytes == nullptr || request->digest.length == 0) return 0;
      return ListedValue("streamtrust", Hex(request->digest.bytes, request->digest.length).c_str()).value_or(0);
    case pellan3::kStreamTrustKindCatalog:
      if (request->catalogPath == nullptr || request->catalogPath[0] == 0) return 0;
      return ListedExactly("catalogtrust", request->memberTag) ? 1 : 0;
    default: return 0;
  }
}

// ---- Smart cache and net queries ---------------------------------------------------------------

DWORD SmartCacheQuery(SmartCacheHandle cache, FileRecord* record) {
  Log(pellan3::kSmartCacheQueryExport, record != nullptr ? record->path : nullptr, {cache});
  if (!CacheOpen(cache) || record == nullptr || !Switch("cachequery")) return 0;
  const std::u16string digest = RecordDigest(*record);
  if (digest.empty()) return 1;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.cache.find(digest);
  if (it != r.cache.end()) Answer(*record, it->second);
  return 1;
}

DWORD SmartNetQueryEx2(SmartCacheHandle cache, FileRecord** records, DWORD count, LPCWSTR ruleLog, DWORD reserved,
                       LPCWSTR extension) {
  Log(pellan3::kSmartNetQueryEx2Export, nullptr, {cache, count, reserved});
  KeepNetQuery(pellan3::kSmartNetQueryEx2Export, cache, count, ruleLog, extension);
  return NetQuery(cache, records, count);
}

DWORD SmartNetQueryEx(SmartCacheHandle cache, FileRecord** records, DWORD count, ULONG_PTR argument,
                      ULONG_PTR reserved) {
  Log(pellan3::kSmartNetQueryExExport, nullptr, {cache, count, argument, reserved});
  KeepNetQuery(pellan3::kSmartNetQueryExExport, cache, count, nullptr, nullptr);
  return NetQuery(cache, records, count);
}

DWORD SmartNetQueryCancel(SmartCacheHandle cache) {
  Log(pellan3::kSmartNetQueryCancelExport, nullptr, {cache});
  if (!CacheOpen(cache)) return 0;
  CallRecord& r = Record();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.cancels[cache];
  }
  r.cancelled.notify_all();
  return 1;
}

DWORD SmartCacheClearFileCache(SmartCacheHandle cache) {
  Log(pellan3::kSmartCacheClearFileCacheExport, nullptr, {cache});
  if (!CacheOpen(cache)) return 0;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.cache.clear();
  return 1;
}

DWORD SmartCachePETime(SmartCacheHandle cache, ULONG_PTR value) {
  Log(pellan3::kSmartCachePETimeExport, nullptr, {cache, value});
  return CacheOpen(cache) ? 1 : 0;
}

DWORD SmartGetOption(SmartCacheHandle cache, DWORD id, ULONG_PTR a, ULONG_PTR b) {
  Log(pellan3::kSmartGetOptionExport, nullptr, {cache, id, a, b});
  return CacheOpen(cache) ? static_cast<DWORD>(winsim::MachineSettingInt("skycomm2", "getoption", 0)) : 0;
}

// The large-file request (pellan3::LargeFileQueryBlock, whose answer layout this project fixes):
// a request on an open cache with size 192 and kind 256 is answered (1); a path the setting
// "largefiles" lists ("name|md5 hex|ratio" rows, the name matching the path's end without regard
// to case) gets flags 0x100, that digest and that ratio, any other path flags 0.
DWORD SmartCacheQueryHips(ULONG_PTR a, ULONG_PTR b) {
  auto* block = reinterpret_cast<pellan3::LargeFileQueryBlock*>(b);
  Log(pellan3::kSmartCacheQueryHipsExport, block != nullptr ? block->path : nullptr, {a, b});
  if (!CacheOpen(a) || block == nullptr || block->size != pellan3::kLargeFileQueryBlockSize ||
      block->kind != pellan3::kLargeFileQueryKind || block->path == nullptr)
    return 0;
  block->flags = 0;
  const std::u16string path = block->path;
  AnyListed("largefiles", [&](std::string_view entry) {
    const std::string row(entry);
    const std::size_t bar1 = row.find('|'), bar2 = row.rfind('|');
    if (bar1 == std::string::npos || bar2 == bar1 || bar2 - bar1 - 1 != 32) return false;
    if (!winsim::EndsWithNoCase(path, winsim::Utf8ToUtf16(row.substr(0, bar1)))) return false;
    for (int i = 0; i < 16; ++i)
      block->digest[i] = static_cast<BYTE>(std::strtoul(row.substr(bar1 + 1 + 2 * i, 2).c_str(), nullptr, 16));
    block->ratio = static_cast<LONG>(std::strtol(row.substr(bar2 + 1).c_str(), nullptr, 10));
    block->flags = pellan3::kLargeFileAnswerDigest;
    return true;
  });
  return 1;
}

// ---- Communication options and network services -------------------------------------------------

void SetComOption(DWORD id, const void* value) {
  Log(pellan3::kSetComOptionExport, nullptr,
      {id, reinterpret_cast<ULONG_PTR>(value), value != nullptr ? *static_cast<const DWORD*>(value) : 0u});
}

void SetVerifyFilePath(LPCWSTR path) { Log(pellan3::kSetVerifyFilePathExport, path); }

DWORD SmartNetAddrQuery(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, DWORD kind, ULONG_PTR d) {
  Log(pellan3::kSmartNetAddrQueryExport, nullptr, {a, b, c, kind, d});
  // The records are read only on an open handle: a closed one answers before touching them.
  if (!CacheOpen(a)) return 0;
  auto* records = reinterpret_cast<pellan3::NetAddrQueryRecord*>(b);
  const DWORD count = static_cast<DWORD>(c);
  Skycomm2StandinAddrQuery seen{};
  seen.count = count;
  CopyText(reinterpret_cast<LPCWSTR>(d), seen.option, std::size(seen.option));
  std::u16string asked;
  if (records != nullptr) {
    for (DWORD i = 0; i < count; ++i) {
      if (!asked.empty()) asked += u',';
      if (records[i].address != nullptr) asked += records[i].address;
    }
  }
  CopyText(asked.c_str(), seen.addresses, std::size(seen.addresses));
  {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.lastAddrQuery = seen;
  }
  if (records == nullptr || count == 0 || !Switch("addrquery")) return 0;
  for (DWORD i = 0; i < count; ++i) {
    if (records[i].size != sizeof(pellan3::NetAddrQueryRecord)) continue;
    if (const std::optional<DWORD> verdict = ListedValue("addrverdicts", records[i].address))
      records[i].verdict = static_cast<SHORT>(*verdict);
  }
  return 1;
}

DWORD SmartDomainHijackQuery(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e, ULONG_PTR f) {
  Log(pellan3::kSmartDomainHijackQueryExport, nullptr, {a, b, c, d, e | f});
  if (!CacheOpen(a)) return 0;
  auto* records = reinterpret_cast<const pellan3::DomainHijackRecord*>(b);
  Skycomm2StandinHijackQuery seen{};
  seen.count = static_cast<DWORD>(c);
  std::u16string hosts;
  for (DWORD i = 0; records != nullptr && i < seen.count; ++i) {
    if (!hosts.empty()) hosts += u';';
    if (records[i].hostName != nullptr) hosts += records[i].hostName;
    hosts += u'=';
    if (records[i].addresses != nullptr) hosts += records[i].addresses;
  }
  CopyText(hosts.c_str(), seen.hosts, std::size(seen.hosts));
  CopyText(reinterpret_cast<LPCWSTR>(d), seen.servers, std::size(seen.servers));
  {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.lastHijackQuery = seen;
  }
  return 1;
}

DWORD GetBestZorDns(LPWSTR buffer, DWORD* size) {
  Log(pellan3::kGetBestZorDnsExport);
  const std::u16string text = winsim::Utf8ToUtf16(winsim::MachineSettingOr("skycomm2", "bestdns", ""));
  if (text.empty() || buffer == nullptr || size == nullptr || *size == 0) return 0;
  CopyText(text.c_str(), buffer, *size);
  return 1;
}

DWORD GetIspDns(LPWSTR buffer, DWORD size) {
  Log(pellan3::kGetIspDnsExport, nullptr, {size});
  const std::u16string text = winsim::Utf8ToUtf16(winsim::MachineSettingOr("skycomm2", "ispdns", ""));
  if (text.empty() || buffer == nullptr || size == 0) return 0;
  CopyText(text.c_str(), buffer, size);
  return 1;
}

DWORD CheckCloudServerState() {
  Log(pellan3::kCheckCloudServerStateExport);
  return static_cast<DWORD>(winsim::MachineSettingInt("skycomm2", "serverstate", 1));
}

// ---- Sample upload ----------------------------------------------------------------------------

pellan3::SmartUploadHandle SmartUploadCreate(const pellan3::UploadSessionBlock* settings) {
  Log(pellan3::kSmartUploadCreateExport, nullptr, {reinterpret_cast<ULONG_PTR>(settings)});
  if (settings == nullptr || settings->size != pellan3::kUploadSessionBlockSize) return 0;
  {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.lastSession = *settings;
  }
  return Switch("upload") ? NewHandle(&CallRecord::uploads) : 0;
}

DWORD SmartUploadWithExtInfo(pellan3::SmartUploadHandle upload, const pellan3::UploadFileBlock* file, DWORD one,
                             LPCWSTR kind, LPCWSTR extension, pellan3::SmartUploadProgressCallback progress,
                             void* context) {
  Log(pellan3::kSmartUploadWithExtInfoExport, file != nullptr ? file->path : nullptr,
      {upload, one, reinterpret_cast<ULONG_PTR>(progress), reinterpret_cast<ULONG_PTR>(context)});
  if (!IsOpen(&CallRecord::uploads, upload) || file == nullptr) return 0;
  Skycomm2StandinUpload seen{};
  seen.session = upload;
  seen.one = one;
  std::memcpy(&seen.block, file, sizeof seen.block);
  CopyText(kind, seen.kind, std::size(seen.kind));
  CopyText(extension, seen.extension, std::size(seen.extension));
  seen.extensionLength = extension != nullptr ? static_cast<DWORD>(winsim::WideLength(extension)) : 0;
  ReportUploadEvents(progress, context);
  WCHAR path[MAX_PATH] = {};
  CopyText(file->path, path, std::size(path));
  seen.succeeded = Switch("uploadsend") && !Listed("uploadfail", path) ? TRUE : FALSE;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!seen.succeeded) r.lastUploadError = static_cast<DWORD>(winsim::MachineSettingInt("skycomm2", "uploaderror", 1));
  r.sent.push_back(seen);
  return seen.succeeded ? 1 : 0;
}

DWORD SmartUploadCancel(pellan3::SmartUploadHandle upload) {
  Log(pellan3::kSmartUploadCancelExport, nullptr, {upload});
  return IsOpen(&CallRecord::uploads, upload) ? 1 : 0;
}

void SmartUploadClose(pellan3::SmartUploadHandle upload) {
  Log(pellan3::kSmartUploadCloseExport, nullptr, {upload});
  Close(&CallRecord::uploads, upload);
}

void SmartUploadSetNetTimeout(pellan3::SmartUploadHandle upload, DWORD milliseconds) {
  Log(pellan3::kSmartUploadSetNetTimeoutExport, nullptr, {upload, milliseconds});
}

void SmartUploadSetOption(pellan3::SmartUploadHandle upload, DWORD id, const void* value) {
  Log(pellan3::kSmartUploadSetOptionExport, nullptr, {upload, id, reinterpret_cast<ULONG_PTR>(value)});
}

void SmartUploadGetError(pellan3::SmartUploadHandle upload, void* a, void* b) {
  Log(pellan3::kSmartUploadGetErrorExport, nullptr,
      {upload, reinterpret_cast<ULONG_PTR>(a), reinterpret_cast<ULONG_PTR>(b)});
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (a != nullptr) *static_cast<DWORD*>(a) = r.lastUploadError;
  if (b != nullptr) *static_cast<DWORD*>(b) = 0;
}

// ---- Record store ------------------------------------------------------------------------------

DWORD SmartIsMD5InXD(SmartCacheHandle cache, const BYTE* md5, DWORD* found) {
  Log(pellan3::kSmartIsMD5InXDExport, nullptr, {cache});
  if (!CacheOpen(cache) || md5 == nullptr || found == nullptr) return 0;
  *found = DigestInStore(md5) ? 1 : 0;
  return 1;
}

pellan3::RecordStoreHandle XDOpen(LPCWSTR product, LPCWSTR component, LPCWSTR path) {
  Log(pellan3::kXDOpenExport, path,
      {reinterpret_cast<ULONG_PTR>(product), reinterpret_cast<ULONG_PTR>(component)});
  return Switch("xdopen") ? NewHandle(&CallRecord::recordStores) : 0;
}

void XDClose(pellan3::RecordStoreHandle store) {
  Log(pellan3::kXDCloseExport, nullptr, {store});
  Close(&CallRecord::recordStores, store);
}

DWORD XDAddRecordsEx(pellan3::RecordStoreHandle store, pellan3::RecordStoreRecord* record,
                     pellan3::RecordStoreRecord* answer) {
  Log(pellan3::kXDAddRecordsExExport, record != nullptr ? record->text : nullptr, {store});
  if (!RecordStoreOpen(store) || record == nullptr || answer == nullptr) return 2;
  const DWORD result = StoreRecord(*record);
  // A record added by file is known by the file's own MD5 as well.
  BYTE md5[16] = {};
  if (result != 2 && FileMd5(record->text, md5)) {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.storedDigests.insert(Hex(md5, 16));
  }
  return result;
}

DWORD XDAddRecords(pellan3::RecordStoreHandle store, pellan3::RecordStoreRecord* records, DWORD count,
                   pellan3::RecordStoreRecord* answer) {
  Log(pellan3::kXDAddRecordsExport, records != nullptr && count != 0 ? records[0].text : nullptr, {store, count});
  if (!RecordStoreOpen(store) || records == nullptr || count == 0 || answer == nullptr) return 2;
  DWORD result = 1;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD one = StoreRecord(records[i]);
    if (one == 2) return 2;
    if (one == 0) result = 0;
  }
  return result;
}

DWORD XDDeleteRecords(pellan3::RecordStoreHandle store, pellan3::RecordStoreRecord* records, DWORD count) {
  Log(pellan3::kXDDeleteRecordsExport, nullptr, {store, count});
  if (!RecordStoreOpen(store) || records == nullptr) return 2;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  bool removed = false;
  for (DWORD i = 0; i < count; ++i) {
    removed = r.storedDigests.erase(Hex(records[i].digest, 16)) != 0 || removed;
    if (records[i].text != nullptr) removed = r.storedTexts.erase(Upper(records[i].text)) != 0 || removed;
  }
  return removed ? 0 : 1;
}

// The store's enumeration: present for binders that require it; it lists nothing.
DWORD XDGetFirst(pellan3::RecordStoreHandle store, pellan3::RecordStoreRecord*) {
  Log(pellan3::kXDGetFirstExport, nullptr, {store});
  return 0;
}
DWORD XDGetNext(pellan3::RecordStoreHandle store, pellan3::RecordStoreRecord*) {
  Log(pellan3::kXDGetNextExport, nullptr, {store});
  return 0;
}
DWORD XDGetCounts(pellan3::RecordStoreHandle store, pellan3::RecordStoreRecord*) {
  Log(pellan3::kXDGetCountsExport, nullptr, {store});
  return 0;
}
DWORD XDGetLastFlag(pellan3::RecordStoreHandle store, pellan3::RecordStoreRecord*) {
  Log(pellan3::kXDGetLastFlagExport, nullptr, {store});
  return 0;
}

DWORD Skycomm2StandinUploadCount() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<DWORD>(r.sent.size());
}

BOOL Skycomm2StandinUploadAt(DWORD index, Skycomm2StandinUpload* seen) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (index >= r.sent.size()) return FALSE;
  if (seen != nullptr) *seen = r.sent[index];
  return TRUE;
}

BOOL Skycomm2StandinLastSession(pellan3::UploadSessionBlock* block) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.lastSession) return FALSE;
  if (block != nullptr) *block = *r.lastSession;
  return TRUE;
}

BOOL Skycomm2StandinLastNetQuery(Skycomm2StandinNetQuery* seen) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.lastNetQuery) return FALSE;
  if (seen != nullptr) *seen = *r.lastNetQuery;
  return TRUE;
}

BOOL Skycomm2StandinLastAddrQuery(Skycomm2StandinAddrQuery* seen) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.lastAddrQuery) return FALSE;
  if (seen != nullptr) *seen = *r.lastAddrQuery;
  return TRUE;
}

BOOL Skycomm2StandinLastHijackQuery(Skycomm2StandinHijackQuery* seen) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.lastHijackQuery) return FALSE;
  if (seen != nullptr) *seen = *r.lastHijackQuery;
  return TRUE;
}

// ---- Record of calls ---------------------------------------------------------------------------

unsigned Skycomm2StandinCallCount(const char* name) { return Record().Count(name); }

void Skycomm2StandinResetCalls() {
  Record().ResetCounts();
  Record().Forget();
}

unsigned Skycomm2StandinOpenHandles(DWORD kind) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  switch (kind) {
    case kSkycomm2HandleSmartCache: return static_cast<unsigned>(r.caches.size());
    case kSkycomm2HandleMisKill: return static_cast<unsigned>(r.misKills.size());
    case kSkycomm2HandleUpload: return static_cast<unsigned>(r.uploads.size());
    case kSkycomm2HandleRecordStore: return static_cast<unsigned>(r.recordStores.size());
    default: return 0;
  }
}

DWORD Skycomm2StandinLastPath(const char* name, LPWSTR buffer, DWORD size) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.lastPaths.find(name == nullptr ? "" : name);
  const std::u16string path = it == r.lastPaths.end() ? std::u16string() : it->second;
  if (buffer != nullptr && size > 0) CopyText(path.c_str(), buffer, size);
  return static_cast<DWORD>(path.size());
}

BOOL Skycomm2StandinLastCreate(SmartCacheCreateBlock* block, DWORD* inValue) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.lastBlock) return FALSE;
  if (block != nullptr) *block = *r.lastBlock;
  if (inValue != nullptr) *inValue = r.lastInValue;
  return TRUE;
}

BOOL Skycomm2StandinLastValues(const char* name, Skycomm2StandinValues* values) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.lastValues.find(name == nullptr ? "" : name);
  if (it == r.lastValues.end()) return FALSE;
  if (values != nullptr) *values = it->second;
  return TRUE;
}

BOOL Skycomm2StandinLastStreamTrust(Skycomm2StandinStreamTrust* seen) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.lastTrust) return FALSE;
  if (seen != nullptr) *seen = *r.lastTrust;
  return TRUE;
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    g_record.Free();
    g_verdicts.Free();
    Skycomm2FreeCommRecord();
  }
  return TRUE;
}

}  // extern "C"
