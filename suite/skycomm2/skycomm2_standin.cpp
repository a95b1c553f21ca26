// The cloud communication library stand-in: smart-cache and mis-kill handles, judgements read
// from machine settings, and a record of calls.
#include "skycomm2_control.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/StandinRecord.h"
#include "winsim/format.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

using pellan3::FileRecord;
using pellan3::MisKillHandle;
using pellan3::MisKillInfoBlock;
using pellan3::SmartCacheCreateBlock;
using pellan3::SmartCacheHandle;
using pellan3::StreamTrustRequest;

struct CallRecord : standin::CallCounts {
  std::set<ULONG_PTR> caches;
  std::set<ULONG_PTR> misKills;
  ULONG_PTR nextHandle = 0x5C00;
  std::map<std::string, std::u16string> lastPaths;
  std::map<std::string, Skycomm2StandinValues> lastValues;
  std::optional<SmartCacheCreateBlock> lastBlock;
  DWORD lastInValue = 0;
  std::optional<Skycomm2StandinStreamTrust> lastTrust;

  void Forget() {
    std::lock_guard<std::mutex> guard(lock);
    lastPaths.clear();
    lastValues.clear();
    lastBlock.reset();
    lastTrust.reset();
  }
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

// Counts a call of `name` and keeps its path (when it took one) and number arguments.
void Log(const char* name, LPCWSTR path = nullptr, std::initializer_list<ULONG_PTR> values = {}) {
  CallRecord& r = Record();
  r.Log(name);
  std::lock_guard<std::mutex> guard(r.lock);
  if (path != nullptr) r.lastPaths[name] = path;
  if (values.size() != 0) {
    Skycomm2StandinValues& v = r.lastValues[name];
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

}  // namespace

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
  *found = Listed("xdfiles", path) ? 1 : 0;
  return 1;
}

DWORD SmartIsMD5FileInXD(SmartCacheHandle cache, const BYTE* md5, DWORD* found, void* context) {
  Log(pellan3::kSmartIsMD5FileInXDExport, nullptr, {cache, reinterpret_cast<ULONG_PTR>(context)});
  if (!CacheOpen(cache) || md5 == nullptr || found == nullptr) return 0;
  *found = Listed("xdmd5", Hex(md5, 16).c_str()) ? 1 : 0;
  return 1;
}

void SmartSetOption(SmartCacheHandle cache, DWORD id, const void* value) {
  Log(pellan3::kSmartSetOptionExport, nullptr, {cache, id, reinterpret_cast<ULONG_PTR>(value)});
}

DWORD SmartCacheQuery(SmartCacheHandle, FileRecord* record) {
  Log(pellan3::kSmartCacheQueryExport, record != nullptr ? record->path : nullptr);
  return 0;
}

DWORD SmartNetQueryEx2(SmartCacheHandle, FileRecord**, DWORD, LPCWSTR, DWORD, LPCWSTR) {
  Log(pellan3::kSmartNetQueryEx2Export);
  return 0;
}

DWORD SmartNetQueryCancel(SmartCacheHandle cache) {
  Log(pellan3::kSmartNetQueryCancelExport);
  return CacheOpen(cache) ? 1 : 0;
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
      return Listed("streamtrust", Hex(request->digest.bytes, request->digest.length).c_str()) ? 1 : 0;
    case pellan3::kStreamTrustKindCatalog:
      if (request->catalogPath == nullptr || request->catalogPath[0] == 0) return 0;
      return ListedExactly("catalogtrust", request->memberTag) ? 1 : 0;
    default: return 0;
  }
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
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
