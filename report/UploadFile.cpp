/*
 * Queues files for upload and sends them one by one on a background thread. StartUpload runs on
 * the caller's thread, filters out recent, duplicate and surplus files, appends a task and starts
 * the worker when none runs; UploadWorker walks the list and SendTask calls the library, notifies
 * the host and writes the log. lock_ guards the lists, counters and session number, while the stop
 * and cancel flags are read without it. Reset prepares a run, and StopAndWait ends it after the
 * queue is drained.
 */
#include "report/UploadFile.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/FileFacts.h"
#include "core/FsRedirection.h"
#include "core/HexText.h"
#include "core/ItemQueries.h"
#include "core/Locks.h"
#include "core/RegistryText.h"
#include "core/SelfModule.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "report/FileInfoRecord.h"
#include "winsim/format.h"
#include "winsim/handle.h"
#include "winsim/oleaut.h"
#include "winsim/profile.h"
#include "winsim/registry.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"
#include "winsim/thread.h"
#include "winsim/time.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

constexpr DWORD kItemTypeStartupEntry = 1;
constexpr DWORD kPollMs = 500;
constexpr DWORD kStopPollMs = 200;

// Levels 40 to 49 inclusive: StartUpload keeps the items of such files in held_, and a successful
// send stamps lastLevel40Tick_.
bool Uncertain(LONG level) { return level >= 40 && level <= 49; }

template <std::size_t N>
void CopyField(WCHAR (&field)[N], const std::u16string& text) {
  // Text too long for the field is cut to leave room for the terminator: 300 units in a field of
  // 260 keep the first 259.
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field);
  field[n] = 0;
}

std::u16string TextOf(LPCWSTR text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// The shell folder `csidl` joined with `tail` and ending in "\"; empty when the shell gives none.
std::u16string ShellFolderWith(int csidl, const std::u16string& tail) {
  WCHAR base[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, csidl, nullptr, 0, base) != S_OK || base[0] == 0) return std::u16string();
  std::u16string path = base;
  if (path.back() != u'\\') path += u'\\';
  // IsOwnFolderPath compares prefixes, so the closing backslash matters: without it a sibling
  // folder whose name merely begins with the same letters would match.
  return path + tail + u'\\';
}

// The file version of this library's own module as "a.b.c.d"; empty when it cannot be read.
std::u16string OwnVersionText() {
  const std::u16string self = SelfModuleFileName();
  WCHAR text[64] = {};
  if (self.empty() || !FormatFileVersionW(self.c_str(), text, std::size(text))) return std::u16string();
  return text;
}

}  // namespace

// ---- Small services -------------------------------------------------------------------------

std::u16string CdataSafe(const std::u16string& text) {
  static constexpr char16_t kEnd[] = u"]]>";
  std::u16string out;
  std::size_t from = 0;
  // For "a]]>b" the match is at 1: "a]]" is copied, from becomes 3, and ">b" goes into the next
  // section. An XML parser joins the two sections back into the original text.
  for (std::size_t at = text.find(kEnd); at != std::u16string::npos; at = text.find(kEnd, from)) {
    // "]]" closes this section, ">" opens the next one.
    out.append(text, from, at + 2 - from);
    out += u"]]><![CDATA[";
    from = at + 2;
  }
  out.append(text, from, std::u16string::npos);
  return out;
}

bool BuildUploadExtXml(std::u16string* out, const std::u16string& registryPath, const std::u16string& registryValue,
                       DWORD uploadFlag) {
  // The longest %d text, "-2147483648", takes 11 units and a terminator, so 16 are enough.
  WCHAR numbers[16] = {};
  swprintf(numbers, std::size(numbers), u"%d", static_cast<int>(GetUserId()));
  WCHAR flag[16] = {};
  swprintf(flag, std::size(flag), u"%u", uploadFlag);
  *out = u"<ext><deepscan><pid><![CDATA[" + CdataSafe(GetPartnerName()) + u"]]></pid><uid>" + numbers +
         u"</uid><regpath><![CDATA[" + CdataSafe(registryPath) + u"]]></regpath><regvalue><![CDATA[" +
         CdataSafe(registryValue) + u"]]></regvalue></deepscan><upflag>" + flag + u"</upflag></ext>";
  return !out->empty();
}

std::u16string GetPartnerName() {
  static std::mutex lock;
  static std::u16string partner;
  std::lock_guard<std::mutex> hold(lock);
  // Only a name that was found is cached; while the value is missing or empty, each call reads the
  // registry again.
  if (!partner.empty()) return partner;
  WCHAR buffer[128] = {};
  // RegGetValueW counts in bytes, so this is 256 for the 128 units.
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kPartnerKey, u"PartnerName", RRF_RT_REG_SZ, nullptr, buffer, &size) ==
      ERROR_SUCCESS) {
    buffer[127] = 0;
    partner = buffer;
  }
  return partner;
}

DWORD GetUserId() {
  DWORD value = 0;
  DWORD size = sizeof value;
  // A missing value, one of another type and a stored 0 all give user id 1.
  if (RegGetValueW(HKEY_CURRENT_USER, kUserIdKey, u"userid", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
          ERROR_SUCCESS ||
      value == 0) {
    return 1;
  }
  return value;
}

void IncrementUploadCount() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUploadCountKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD count = 0;
  DWORD type = 0;
  DWORD size = sizeof count;
  // A missing value or one that is not a DWORD counts as 0, so the first upload stores 1.
  if (RegQueryValueExW(key, u"UploadCount", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    count = 0;
  }
  ++count;
  RegSetValueExW(key, u"UploadCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count);
  RegCloseKey(key);
}

std::u16string GetSuiteFolderName() {
  constexpr char16_t kOffset = 0x2F31;
  constexpr char16_t kStored[7] = {u'Z' + kOffset, u'o' + kOffset, u'r' + kOffset, u'S' + kOffset,
                                   u'a' + kOffset, u'f' + kOffset, u'e' + kOffset};
  std::u16string name;
  // Takes off the offset that was added to each stored unit.
  for (char16_t code : kStored) name += static_cast<char16_t>(code - kOffset);
  return name;
}

std::u16string GetItemNtTag(IDSScanResultItem* item) {
  winsim::Variant value;
  // A source kind of 3 gives "NT_3"; a null item, a failed query, another variant type or 0 gives
  // an empty tag.
  if (item == nullptr || item->GetProperty(kItemPropSourceKind, value.get()) != S_OK || value.type() != VT_UI4 ||
      value->ulVal == 0) {
    return std::u16string();
  }
  WCHAR tag[32] = {};
  swprintf(tag, std::size(tag), u"NT_%u", static_cast<unsigned>(value->ulVal));
  return tag;
}

DWORD UploadProgressCallback(DWORD event, DWORD value1, DWORD value2, void* context) {
  // The context is the uploader that SendTask passes as the last argument of the upload call.
  if (context != nullptr) static_cast<CUploadFile*>(context)->OnLibraryEvent(event, value1, value2);
  return 0;
}

// ---- The uploader ---------------------------------------------------------------------------

CUploadFile::CUploadFile(std::u16string logPath)
    : log_(logPath.empty() ? UploadLogDefaultPath() : logPath), logPath_(log_.Path()) {
  InitializeCriticalSection(&lock_);
  const std::u16string suite = GetSuiteFolderName();
  ownFolder1_ = ShellFolderWith(CSIDL_APPDATA, suite);
  ownFolder2_ = ShellFolderWith(CSIDL_PROGRAM_FILES, u"Common Files\\" + suite);
}

// The worker uses this lock until it ends, so StopAndWait has to return before the object is
// destroyed.
CUploadFile::~CUploadFile() { DeleteCriticalSection(&lock_); }

DWORD CUploadFile::Reset(UploadNotifyFunction notify, void* context, bool uploadsEnabled) {
  notify_.store(notify);
  notifyContext_.store(context);
  {
    ScopedCriticalSectionEnter hold(&lock_);
    held_.clear();
    tasks_.clear();
    failedPaths_.clear();
    queuedCount_ = 0;
    // The index is cleared together with tasks_; a leftover index would make the worker skip the
    // first new tasks.
    taskIndex_ = 0;
  }
  finish_.store(0);
  cancel_.store(0);
  lastLevel40Tick_.store(0);
  // The worker hands this copy to its session, so a later change of settings_.afdMode has no
  // effect before the next Reset.
  uploadOption_ = settings_.afdMode;
  if (uploadsEnabled) log_.Load(nullptr);
  return 1;
}

// The result equals *held: 1 when the item was put into held_, and 0 for a certain, refused or
// already handled file.
DWORD CUploadFile::StartUpload(IDSScanResultItem* item, DWORD* held) {
  if (held != nullptr) *held = 0;
  IFileInfo* info = item != nullptr ? item->GetFileInfo() : nullptr;
  if (info == nullptr || held == nullptr) return 0;
  // 1.
  const DWORD mark = info->GetUploadFlag();
  if (mark == 0) return 0;
  // The mark is cleared before any further test, so a file is considered once: even after a
  // refusal below, a second call with the same mark state ends at step 1.
  info->SetUploadFlag(0);
  // 2.
  if (cancel_.load() != 0) return 0;
  // 3.
  UploadTask task;
  BYTE md5[16] = {};
  DWORD size = sizeof md5;
  info->GetDigest(kDigestMd5, md5, &size);
  size = sizeof task.sha1;
  info->GetDigest(kDigestSha1, task.sha1, &size);
  WCHAR md5Text[33] = {};
  BytesToHexW(md5Text, md5, sizeof md5);
  task.md5 = md5Text;
  // Checked before the lock is taken and before the item's remaining facts are gathered.
  if (log_.WasUploadedRecently(task.md5.c_str(), task.sha1)) return 0;
  // 4-5.
  task.securityLevel = info->GetSecLevel();
  const bool uncertain = Uncertain(task.securityLevel);
  task.size = static_cast<DWORD>(info->GetFileSize());
  task.path = TextOf(item->GetPath());
  task.kind = GetExecutableMark(info);
  task.uploadMark = mark;
  const auto keep = [&] {
    *held = 1;
    held_.push_back(item);
  };
  // Held from the duplicate test to the push, so two threads offering the same file cannot both
  // queue it.
  ScopedCriticalSectionEnter hold(&lock_);
  // 6.
  for (const UploadTask& queued : tasks_) {
    // Both digests must agree. Sent tasks stay in tasks_ until Reset, so a file already sent in
    // this run matches too, and an uncertain duplicate is still held.
    if (queued.md5 == task.md5 && std::memcmp(queued.sha1, task.sha1, sizeof task.sha1) == 0) {
      if (!uncertain) return 0;
      keep();
      return 1;
    }
  }
  // 7.
  if (queuedCount_ >= GetUploadLimits() && IsOwnFolderPath(task.path.c_str()) == 0) return 0;
  // 8.
  if (uncertain) keep();
  // 9.
  ComPtr<IAutorunItem> entry;
  if (item->GetItemType() == kItemTypeStartupEntry && QueryEnumItemInterface(item, IID_IAutorunItem, entry) &&
      entry->GetRootKey() != nullptr) {
    // Key path "a\b" and value name "v" give the root name followed by "\a\b\[v]".
    task.registryPath = TextOf(RegistryRootName(entry->GetRootKey())) + u"\\" + TextOf(entry->GetKeyPath()) +
                        u"\\[" + TextOf(entry->GetValueName()) + u"]";
    task.registryValue = TextOf(entry->GetValueData());
  }
  // 10.
  ++queuedCount_;
  task.engineTag = GetItemNtTag(item);
  task.nativePath = WantsRedirectionOff(item) ? 1 : 0;
  tasks_.push_back(std::move(task));
  // 11.
  if (thread_.load() == nullptr) StartWorkerThread();
  // 12.
  return uncertain ? 1 : 0;
}

bool CUploadFile::StartWorkerThread() {
  // Created suspended so that thread_ holds the handle before ThreadProc runs. A quick worker
  // could otherwise clear thread_ first, and the late store would leave StopAndWait waiting for a
  // thread that has ended.
  HANDLE thread = CreateThread(nullptr, 0, &CUploadFile::ThreadProc, this, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) return false;
  thread_.store(thread);
  ResumeThread(thread);
  return true;
}

DWORD CUploadFile::ThreadProc(void* self) {
  auto* uploader = static_cast<CUploadFile*>(self);
  uploader->UploadWorker();
  // The last access to the object: once thread_ is null StopAndWait returns and the owner may
  // destroy the uploader, so the handle is closed through the local copy.
  HANDLE thread = uploader->thread_.exchange(nullptr);
  if (thread != nullptr) CloseHandle(thread);
  return 0;
}

DWORD CUploadFile::StopAndWait() {
  // The worker looks at this flag when no task is left, so queued files are still sent. Do not
  // call this while holding lock_, which the worker needs to finish.
  finish_.store(1);
  while (thread_.load() != nullptr) Sleep(kStopPollMs);
  return 1;
}

DWORD CUploadFile::CancelUpload() {
  // The worker closes the session and zeroes session_ under the same lock, so a closed session is
  // never cancelled here. cancel_ also makes StartUpload refuse files until Reset.
  ScopedCriticalSectionEnter hold(&lock_);
  cancel_.store(1);
  return session_ != 0 ? spy_.SmartUploadCancel(session_) : 0;
}

DWORD CUploadFile::GetUploadLimits() {
  // 0 stands for not read yet, so a configured 0 is read from the file again on each call.
  if (countLimit_.load() == 0) {
    const std::u16string netconf = SelfModuleRelativePath(u"..\\netconf.dat");
    const UINT limit = GetPrivateProfileIntW(u"MAIN", u"upload_max_filecount", kDefaultUploadMaxFileCount,
                                             netconf.c_str());
    countLimit_.store(limit);
  }
  return countLimit_.load();
}

DWORD CUploadFile::IsOwnFolderPath(LPCWSTR path) const {
  // Both folders must be known; if the shell failed to give either one, no path counts as own.
  if (path == nullptr || ownFolder1_.empty() || ownFolder2_.empty()) return 0;
  const std::u16string_view text(path);
  return text.starts_with(ownFolder1_) || text.starts_with(ownFolder2_) ? 1 : 0;
}

void CUploadFile::HoldItem(IDSScanResultItem* item, DWORD tick) {
  if (item == nullptr) return;
  ScopedCriticalSectionEnter hold(&lock_);
  held_.push_back(item);
  lastLevel40Tick_.store(tick);
}

std::vector<UploadTask> CUploadFile::Tasks() const {
  ScopedCriticalSectionEnter hold(&lock_);
  // Returns a copy made under the lock, so the caller can walk it while the worker goes on.
  return tasks_;
}

EngLibUploadNotifyBlock CUploadFile::BlockFor(const std::u16string& path) {
  EngLibUploadNotifyBlock block{};
  ScopedCriticalSectionEnter hold(&lock_);
  block.taskCount = static_cast<uint32_t>(tasks_.size());
  // The worker has already advanced the index when it sends, so the host sees a position counted
  // from 1: the first of three tasks reports 1 of 3.
  block.taskIndex = taskIndex_;
  CopyField(block.path, path);
  return block;
}

void CUploadFile::Notify(DWORD message, const EngLibUploadNotifyBlock* block) {
  // Loaded once, so the null test and the call use the same pointer. The callers here have
  // released lock_, and the block lives on their stack, valid for the duration of the call.
  const UploadNotifyFunction notify = notify_.load();
  if (notify != nullptr) notify(message, reinterpret_cast<LONG_PTR>(block), notifyContext_.load());
}

void CUploadFile::OnLibraryEvent(DWORD event, DWORD value1, DWORD value2) {
  if (event == kUploadEventProgress) {
    EngLibUploadNotifyBlock block = BlockFor(std::u16string());
    block.value1 = value1;
    block.value2 = value2;
    Notify(ENGLIB_UPLOAD_PROGRESS, &block);
  } else if (event >= 1 && event <= 4) {
    // Library events 1 to 4 map onto consecutive messages: event 3 becomes ENGLIB_UPLOAD_EVENT_1 +
    // 2. Other numbers are dropped.
    Notify(ENGLIB_UPLOAD_EVENT_1 + event - 1, nullptr);
  }
}

bool CUploadFile::SendTask(SmartUploadHandle session, const UploadTask& task) {
  UploadFileBlock block{};
  block.size = kUploadFileBlockSize;
  CopyField(block.path, task.path);
  CopyField(block.engineTag, task.engineTag);
  std::u16string extension;
  // The upper 16 bits of the mark become the flag in the XML: 0x00030001 gives 3.
  BuildUploadExtXml(&extension, task.registryPath, task.registryValue, task.uploadMark >> 16);
  const EngLibUploadNotifyBlock starts = BlockFor(task.path);
  Notify(ENGLIB_UPLOAD_STARTS, &starts);
  const LPCWSTR kind = task.kind != 0 ? kUploadKindSpecimen : kUploadKindScript;
  DWORD redirection = 0;
  // No return lies between this and the revert at the end, so the worker does not carry the
  // changed state into the next task.
  if (task.nativePath != 0) FsRedirectionDisable(&redirection);
  const bool sent = spy_.SmartUploadWithExtInfo(session, &block, kind, extension.c_str(), this) != 0;
  if (sent) {
    // A fresh log with just this record, saved at once, so that a crash loses nothing sent.
    CUploadLog record(logPath_);
    record.AddRecord(MakeUploadLogRecord(task.path.c_str(), task.size, task.md5.c_str(), task.nativePath != 0,
                                         task.sha1));
    record.Save();
    if (Uncertain(task.securityLevel)) lastLevel40Tick_.store(GetTickCount());
    IncrementUploadCount();
  } else {
    DWORD error = 0;
    DWORD detail = 0;
    spy_.SmartUploadGetError(session, &error, &detail);
    ScopedCriticalSectionEnter hold(&lock_);
    failedPaths_.push_back(task.path);
  }
  // Built anew because other threads may have queued tasks during the send, which changes the
  // count.
  EngLibUploadNotifyBlock ended = BlockFor(task.path);
  ended.succeeded = sent ? 1 : 0;
  Notify(ENGLIB_UPLOAD_ENDED, &ended);
  FsRedirectionRevert(&redirection);
  return sent;
}

void CUploadFile::UploadWorker() {
  // 1. The stop flag stays as it is: a stop that came before the thread bound still holds.
  if (!bound_) {
    // Done by the first worker alone; later workers of this object find bound_ set and go on with
    // the loaded library.
    spy_.Load(settings_.libraryPath.c_str());
    spy_.SetVerifyFilePath(settings_.verify.c_str());
    bound_ = true;
  }
  // 2.
  UploadSessionBlock settings{};
  settings.size = kUploadSessionBlockSize;
  CopyField(settings.product, settings_.product);
  CopyField(settings.combination, settings_.combo);
  CopyField(settings.version, OwnVersionText());
  const SmartUploadHandle session = spy_.SmartUploadCreate(&settings);
  // Tasks stay queued when no session can be made; thread_ becomes null again, so the next file
  // queued starts another worker.
  if (session == 0) return;
  {
    ScopedCriticalSectionEnter hold(&lock_);
    session_ = session;
    // A worker walks the list from its start, so tasks left by a failed session are picked up.
    taskIndex_ = 0;
  }
  // 3.
  spy_.SmartUploadSetOption(session, &uploadOption_);
  GetUploadLimits();
  // 4.
  while (cancel_.load() == 0) {
    UploadTask task;
    bool taken = false;
    {
      ScopedCriticalSectionEnter hold(&lock_);
      if (taskIndex_ < tasks_.size()) {
        // Copied rather than referenced, since a push_back during the upload may move the vector's
        // storage. Advancing the index under the lock keeps it in step with the list.
        task = tasks_[taskIndex_++];
        taken = true;
      }
    }
    if (!taken) {
      // Reached only with an empty queue, which is why a stop drains it, while cancel_ ends the
      // loop after the current task.
      if (finish_.load() != 0) break;
      Sleep(kPollMs);
      continue;
    }
    SendTask(session, task);
  }
  // 5.
  ScopedCriticalSectionEnter hold(&lock_);
  spy_.SmartUploadClose(session);
  session_ = 0;
}

}  // namespace pellan3
