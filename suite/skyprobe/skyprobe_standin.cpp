// The skyprobe.dll stand-in: real query objects, answers from the machine's settings.
#include "skyprobe_control.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/StandinRecord.h"
#include "pellan3/CloudScanLibrary.h"
#include "winsim/file.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/strings.h"
#include "winsim/thread.h"
#include "winsim/utf.h"

namespace {

using pellan3::CloudQueryHandle;

// Answers cloud scan queries from machine settings and records what was asked. A caller fills a
// query item, appends it to an item array and runs the net query on that array with a live
// context. Answers land on the array's copies, so results are read through handles taken from the
// array, not from the item first filled. Handles are object addresses; the shared record lists
// those handed out, which lets the destroy, append and net query entries turn away unknown ones.
// One mutex in that record guards the list, the queried items and the recorded texts.
struct Item {
  SkyprobeStandinItem seen{};
  bool answered = false;
  DWORD level = 0, second = 0, upload = 0, score = 0;
  std::u16string softClass, description;
};
// Holds its items by pointer so that an item's address, which serves as its handle, stays the same
// when a later append makes the vector grow.
struct ItemArray {
  std::vector<std::unique_ptr<Item>> items;
};

// `queried` holds copies, so the record of a query outlives the array it ran on. `live` holds bare
// addresses without their types.
struct CallRecord : standin::CallCounts {
  std::set<const void*> live;
  std::vector<SkyprobeStandinItem> queried;
  std::u16string initPath, header;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }

long long Setting(const char* key, long long fallback) { return winsim::MachineSettingInt("skyprobe", key, fallback); }

template <class T>
CloudQueryHandle Track(T* object) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.live.insert(object);
  return reinterpret_cast<CloudQueryHandle>(object);
}
// The live object behind `handle`, null for a handle not handed out (or already destroyed).
template <class T>
T* Find(CloudQueryHandle handle) {
  // Takes the record's lock itself, so it must not be called with that lock held. The set knows no
  // types: T has to be the type that was tracked under this handle.
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.live.count(reinterpret_cast<const void*>(handle)) != 0 ? reinterpret_cast<T*>(handle) : nullptr;
}
template <class T>
void Forget(CloudQueryHandle handle) {
  T* object = Find<T>(handle);
  if (object == nullptr) return;
  {
    // The address leaves the set before the object is deleted, so a second destroy of the same
    // handle finds nothing and returns early.
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.live.erase(object);
  }
  delete object;
}

void CopyText(std::u16string_view text, char16_t* out, std::size_t capacity) {
  // `capacity` must be at least 1, since 0 - 1 would wrap to a huge count; callers with a capacity
  // from outside check for 0 first. "abcdef" with capacity 4 gives "abc" and the terminator.
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty parts are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part.
  // Answer relies on this to count the fields of a row whose class or description is empty.
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// The first row that fits wins. The name is a plain suffix, not a whole file name: "a.apk" also
// fits "C:\data.apk". With no fitting row the item is left as it was.
void Answer(Item* item) {
  const std::u16string path = item->seen.path;
  for (const std::string& row : SplitOn(winsim::MachineSettingOr("skyprobe", "answers", ""), ';')) {
    const std::vector<std::string> fields = SplitOn(row, '|');
    // Seven fields mean exactly six bars, so a '|' inside the description makes the row eight
    // fields long and it is skipped. An unset "answers" gives one empty row, which is skipped here
    // too.
    if (fields.size() != 7 || fields[0].empty() || !winsim::EndsWithNoCase(path, winsim::Utf8ToUtf16(fields[0])))
      continue;
    item->answered = true;
    // strtoul gives 0 for a field that does not start with a number, so such a row still counts as
    // an answer.
    item->level = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    item->second = static_cast<DWORD>(std::strtoul(fields[2].c_str(), nullptr, 10));
    item->upload = static_cast<DWORD>(std::strtoul(fields[3].c_str(), nullptr, 10));
    item->score = static_cast<DWORD>(std::strtoul(fields[4].c_str(), nullptr, 10));
    item->softClass = winsim::Utf8ToUtf16(fields[5]);
    item->description = winsim::Utf8ToUtf16(fields[6]);
    return;
  }
}

// With the setting "textsunterminated" on, the text fills the whole capacity without a terminator
// and its full length is claimed, as a library that counts the capacity without one.
DWORD GiveText(const std::u16string& text, LPWSTR buffer, DWORD capacity, DWORD* length) {
  if (buffer == nullptr || capacity == 0) return 0;
  if (winsim::MachineSettingInt("skyprobe", "textsunterminated", 0) != 0) {
    // The claimed length may exceed what was copied: five characters into a capacity of 3 copy
    // three units and claim 5.
    std::copy_n(text.data(), std::min<std::size_t>(text.size(), capacity), buffer);
    if (length != nullptr) *length = static_cast<DWORD>(text.size());
    return 1;
  }
  CopyText(text, buffer, capacity);
  // The length excludes the terminator and tells what was really copied: five characters into a
  // capacity of 3 give two units and length 2. An empty text is still a success, with length 0.
  if (length != nullptr) *length = static_cast<DWORD>(std::min<std::size_t>(text.size(), capacity - 1));
  return 1;
}

struct Context {
  int unused = 0;
};

}  // namespace

extern "C" {

DWORD InitZorNetBaseDll(LPCWSTR path) {
  Record().Log("InitZorNetBaseDll");
  {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    // Recorded before the file check, so a refused path can be read back as well.
    r.initPath = path != nullptr ? path : u"";
  }
  // The net-base library must be where the caller says it is.
  const DWORD attributes = path != nullptr ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
  // A directory at that path counts as no library, and the "init" setting is not consulted.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
  return static_cast<DWORD>(Setting("init", 1));
}

CloudQueryHandle CloudQueryCreate() {
  Record().Log("CloudQueryCreate");
  return Track(new Context());
}
void CloudQueryDestroy(CloudQueryHandle context) {
  Record().Log("CloudQueryDestroy");
  Forget<Context>(context);
}
DWORD CloudQueryCancel(CloudQueryHandle) { return 1; }
DWORD CloudQuerySetCloudServer(CloudQueryHandle, LPCWSTR) { return 1; }

CloudQueryHandle CloudQueryCreateItemArray() {
  Record().Log("CloudQueryCreateItemArray");
  return Track(new ItemArray());
}
void CloudQueryDestroyItemArray(CloudQueryHandle array) {
  Record().Log("CloudQueryDestroyItemArray");
  Forget<ItemArray>(array);
}
DWORD CloudQueryAppendItemArray(CloudQueryHandle array, CloudQueryHandle item) {
  ItemArray* target = Find<ItemArray>(array);
  Item* source = Find<Item>(item);
  if (target == nullptr || source == nullptr) return 0;
  // The array gets its own copy: later changes to the caller's item do not reach it, and the
  // caller still has to destroy that item. The copy is not put in the live set; it goes away with
  // the array.
  target->items.push_back(std::make_unique<Item>(*source));
  return 1;
}

LONG CloudQueryNetQuery(CloudQueryHandle context, CloudQueryHandle array, DWORD) {
  Record().Log("CloudQueryNetQuery");
  ItemArray* target = Find<ItemArray>(array);
  if (Find<Context>(context) == nullptr || target == nullptr) return -1;
  // Sleeps without holding the record's lock, so other threads can go on using the record
  // meanwhile.
  if (const long long delay = Setting("netdelay", 0); delay > 0) Sleep(static_cast<DWORD>(delay));
  // The lock is taken per item, after Answer has run, and just for the append to the record. An
  // array queried twice is recorded twice.
  for (auto& item : target->items) {
    Answer(item.get());
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.queried.push_back(item->seen);
  }
  // With three items and countshift = -1 the answer is 2, though three items were answered and
  // recorded.
  return static_cast<LONG>(target->items.size() + Setting("countshift", 0));
}

DWORD CloudQuerySetRequestHeaderOption(CloudQueryHandle context, DWORD option, LPCWSTR text) {
  // Find comes before the guard below because it takes the same mutex, which one thread must not
  // lock twice.
  if (Find<Context>(context) == nullptr || option != pellan3::kCloudQueryHeaderOptionProduct) return 0;
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  // Kept in the shared record rather than in the context, so the last text set through whichever
  // context replaces the one before.
  r.header = text != nullptr ? text : u"";
  return 1;
}

CloudQueryHandle CloudQueryGetItemHandleFromItemArray(CloudQueryHandle array, DWORD index) {
  ItemArray* target = Find<ItemArray>(array);
  if (target == nullptr || index >= target->items.size()) return 0;
  // This handle is not in the live set: the destroy and append entries for items do not accept it.
  // It is good until the array is destroyed.
  return reinterpret_cast<CloudQueryHandle>(target->items[index].get());
}
DWORD CloudQueryGetItemArraySize(CloudQueryHandle array) {
  ItemArray* target = Find<ItemArray>(array);
  return target != nullptr ? static_cast<DWORD>(target->items.size()) : 0;
}

CloudQueryHandle CloudQueryCreateQueryItem() {
  Record().Log("CloudQueryCreateQueryItem");
  return Track(new Item());
}
void CloudQueryDestroyQueryItem(CloudQueryHandle item) {
  Record().Log("CloudQueryDestroyQueryItem");
  Forget<Item>(item);
}

// Items inside an array are the array's own: their handles are the objects themselves.
static Item* AsItem(CloudQueryHandle item) { return reinterpret_cast<Item*>(item); }

DWORD CloudQuerySetItemQueryType(CloudQueryHandle item, DWORD type) {
  // Just a zero handle is refused. The live set cannot be asked, since it does not list items
  // inside arrays, so the caller must pass the handle of an item that still exists.
  if (item == 0) return 0;
  AsItem(item)->seen.queryType = type;
  return 1;
}
DWORD CloudQuerySetItemQueryFlag(CloudQueryHandle item, DWORD flag) {
  if (item == 0) return 0;
  AsItem(item)->seen.queryFlag = flag;
  return 1;
}
DWORD CloudQuerySetItemFileInfoFilePathAndSize(CloudQueryHandle item, LPCWSTR path, DWORD low, DWORD high) {
  if (item == 0) return 0;
  // A path longer than 259 units is cut, and Answer then compares the cut path's end.
  CopyText(path != nullptr ? path : u"", AsItem(item)->seen.path, std::size(AsItem(item)->seen.path));
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined. high = 1 and low = 2
  // give 4294967298.
  AsItem(item)->seen.size = (static_cast<uint64_t>(high) << 32) | low;
  return 1;
}
DWORD CloudQuerySetItemFileInfoScanType(CloudQueryHandle, DWORD) { return 1; }
DWORD CloudQuerySetItemFileInfoQueryFlags(CloudQueryHandle item, DWORD, DWORD) { return item != 0 ? 1 : 0; }
DWORD CloudQueryGetItemFileInfoCanDelete(CloudQueryHandle) { return 0; }
DWORD CloudQueryGetItemFileInfoCanReplace(CloudQueryHandle) { return 0; }
DWORD CloudQueryGetItemFileInfoNetLevel(CloudQueryHandle item, DWORD* level, DWORD* second) {
  // Without an answer the caller's `level` and `second` stay untouched, so the return value must
  // be checked first.
  if (item == 0 || !AsItem(item)->answered) return 0;
  if (level != nullptr) *level = AsItem(item)->level;
  if (second != nullptr) *second = AsItem(item)->second;
  return 1;
}
DWORD CloudQueryGetItemFileInfoTrojanName(CloudQueryHandle, LPWSTR, DWORD, DWORD*) { return 0; }
DWORD CloudQueryGetItemFileInfoSoftClass(CloudQueryHandle item, LPWSTR buffer, DWORD capacity, DWORD* length) {
  return item != 0 ? GiveText(AsItem(item)->softClass, buffer, capacity, length) : 0;
}
DWORD CloudQueryGetItemFileInfoExtInfo(CloudQueryHandle, LPWSTR, DWORD, DWORD*) { return 0; }
DWORD CloudQueryGetItemFileInfoDesc(CloudQueryHandle item, LPWSTR buffer, DWORD capacity, DWORD* length) {
  return item != 0 ? GiveText(AsItem(item)->description, buffer, capacity, length) : 0;
}
DWORD CloudQuerySetItemUseFileOrMem(CloudQueryHandle, DWORD) { return 1; }
DWORD CloudQuerySetItemCustomSha1WhenUseMemFile(CloudQueryHandle, const BYTE*) { return 1; }
DWORD CloudQuerySetItemCustomSha1AndCustomFingerPrint(CloudQueryHandle item, const BYTE* sha1, const BYTE*, DWORD) {
  if (item == 0 || sha1 == nullptr) return 0;
  // Notes that a digest was given; its bytes are not kept.
  AsItem(item)->seen.hasCustomDigest = 1;
  return 1;
}
DWORD CloudQueryCalcBufferMfSha1AndFingerprint(const BYTE*, DWORD, BYTE*, DWORD, BYTE**, DWORD*) { return 0; }
DWORD CloudQueryCalcFileMfSha1AndFingerprintW(LPCWSTR path, BYTE* sha1, DWORD size, BYTE** fingerprint,
                                               DWORD* length) {
  Record().Log("CloudQueryCalcFileMfSha1AndFingerprintW");
  // On refusal no output is written, so there is nothing to free.
  if (path == nullptr || sha1 == nullptr || size != 20 || fingerprint == nullptr || length == nullptr ||
      Setting("fingerprint", 1) == 0)
    return 0;
  // The file is not opened: whatever the path, the digest is twenty bytes of 0x5A and the
  // fingerprint the same four bytes.
  std::memset(sha1, 0x5A, 20);
  auto* data = new BYTE[4]{'f', 'p', 'r', 't'};
  // Tracked, so a fingerprint that was not given back shows in the live object count.
  Track(data);
  *fingerprint = data;
  *length = 4;
  return 1;
}
void ApkFreeData(void* data) {
  Record().Log("ApkFreeData");
  // Null, unknown and already freed pointers end here. Forget would not do for the rest: it uses
  // delete, while the fingerprint came from new[].
  if (Find<BYTE>(reinterpret_cast<CloudQueryHandle>(data)) == nullptr) return;
  {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    r.live.erase(data);
  }
  delete[] static_cast<BYTE*>(data);
}
DWORD CloudQuerySetItemFileInfoApkInfo(CloudQueryHandle, const void*) { return 1; }
DWORD CloudQuerySetItemFileInfoReallocApkInfoOrVyxInfo(CloudQueryHandle) { return 1; }
DWORD CloudQuerySetItemFileInfoApkInfoFileType(CloudQueryHandle item, LPCWSTR type) {
  if (item == 0) return 0;
  // Keeps seven units at most: "installer" is recorded as "install".
  CopyText(type != nullptr ? type : u"", AsItem(item)->seen.fileType, std::size(AsItem(item)->seen.fileType));
  return 1;
}
DWORD CloudQuerySetItemFileInfoApkInfoID(CloudQueryHandle item, DWORD id) {
  if (item == 0) return 0;
  AsItem(item)->seen.apkId = id;
  return 1;
}
DWORD CloudQueryGetItemFileNameAndSize(CloudQueryHandle, LPWSTR, DWORD, ULONGLONG*) { return 0; }
DWORD CloudQueryGetItemFileInfoApkInfoUploadFlag(CloudQueryHandle item) {
  // An unanswered item gives 0, the same as a row whose upload field is 0.
  return item != 0 && AsItem(item)->answered ? AsItem(item)->upload : 0;
}

#ifndef SKYPROBE_WITHOUT_MODEL_ENTRIES
DWORD CloudQuerySetItemFileInfoVyxInfo(CloudQueryHandle item, DWORD, DWORD, DWORD, DWORD, DWORD) {
  if (item == 0) return 0;
  // Records that the entry was called for this item; the numbers passed are not kept.
  AsItem(item)->seen.modelInfoSet = 1;
  return 1;
}
DWORD CloudQuerySetItemFileInfoVyxInfoID(CloudQueryHandle item, DWORD id) {
  if (item == 0) return 0;
  AsItem(item)->seen.modelId = id;
  return 1;
}
DWORD CloudQuerySetItemFileInfoVyxInfoTarnBuf(CloudQueryHandle item, DWORD, const BYTE* buffer, DWORD length, DWORD) {
  if (item == 0 || buffer == nullptr) return 0;
  SkyprobeStandinItem& seen = AsItem(item)->seen;
  // The copy is cut but the full length is kept: 200 bytes leave 127 in `features` and 200 in
  // `featureLength`.
  const std::size_t n = std::min<std::size_t>(length, sizeof seen.features - 1);
  std::memcpy(seen.features, buffer, n);
  seen.features[n] = 0;
  seen.featureLength = length;
  return 1;
}
DWORD CloudQueryGetItemFileInfoVyxInfoScore(CloudQueryHandle item) {
  return item != 0 && AsItem(item)->answered ? AsItem(item)->score : 0;
}
#endif
// Stands outside the conditional block, so both builds of the library export it. The value is the
// same level that the net-level entry gives.
DWORD CloudQueryGetItemFileInfoVyxInfoLevel(CloudQueryHandle item) {
  return item != 0 && AsItem(item)->answered ? AsItem(item)->level : 0;
}

// Sample uploads are bound by the system and never called.
CloudQueryHandle SoUploadCreate() { return 0; }
void SoUploadDestroy(CloudQueryHandle) {}
DWORD SoUploadSetOption(CloudQueryHandle, DWORD, const void*) { return 0; }
DWORD SoUploadCancel(CloudQueryHandle) { return 0; }
DWORD SoUploadSetUsingMemoryBuffer(CloudQueryHandle, const BYTE*, DWORD) { return 0; }
DWORD SoUploadDoUpload(CloudQueryHandle) { return 0; }
DWORD SoUploadSetPath(CloudQueryHandle, LPCWSTR) { return 0; }
DWORD SoUploadSetUsingMemFileAlias(CloudQueryHandle, LPCWSTR) { return 0; }

// ---- Control ----

uint32_t SkyprobeStandinItemCount() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<uint32_t>(r.queried.size());
}
int SkyprobeStandinItemAt(uint32_t index, SkyprobeStandinItem* item) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (item == nullptr || index >= r.queried.size()) return 0;
  *item = r.queried[index];
  return 1;
}
uint32_t SkyprobeStandinCallCount(const char* name) { return Record().Count(name); }
uint32_t SkyprobeStandinLiveObjects() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  // Items copied into arrays are not counted, as they were not tracked.
  return static_cast<uint32_t>(r.live.size());
}
int SkyprobeStandinInitPath(char16_t* buffer, uint32_t capacity) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (buffer == nullptr || capacity == 0) return 0;
  CopyText(r.initPath, buffer, capacity);
  return 1;
}
int SkyprobeStandinHeader(char16_t* buffer, uint32_t capacity) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (buffer == nullptr || capacity == 0) return 0;
  CopyText(r.header, buffer, capacity);
  return 1;
}
void SkyprobeStandinReset() {
  CallRecord& r = Record();
  r.ResetCounts();
  std::lock_guard<std::mutex> guard(r.lock);
  // `live` is kept on purpose of ownership: callers still hold those handles, and forgetting them
  // would turn their destroy calls into no-ops.
  r.queried.clear();
  r.initPath.clear();
  r.header.clear();
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
