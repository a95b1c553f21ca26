/*
 * Describes the folder around a given file as one line of counts, names, sizes and creation times.
 * Build takes its limits from the configuration, refuses system folders, walks the directory,
 * ranks what it collected and writes the result in one of two text styles. Its entries and counts
 * belong to the snapshot object and are replaced once a call gets as far as reading a folder. The
 * list of system folders is shared by the whole process: the first use fills it under a lock, and
 * an atomic flag tells later readers that it is complete.
 */
#include "report/FolderSnapshot.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "config/BlackWhiteRuleTypes.h"
#include "core/Fsapi.h"
#include "core/FsapiBinding.h"
#include "core/Locks.h"
#include "core/PathTests.h"
#include "core/SystemFolders.h"
#include "core/SystemPaths.h"
#include "core/Wow64Helper.h"
#include "report/FieldList.h"
#include "report/TaggedRecord.h"
#include "winsim/file.h"
#include "winsim/format.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"
#include "winsim/time.h"

namespace pellan3 {
namespace {

constexpr std::size_t kPathChars = 260;
// The kept 62 characters and "~1" make a shortened folder name 64 characters long.
constexpr std::size_t kShortKeep = 62;
constexpr std::size_t kFolderNameShortenAt = 64;
constexpr std::size_t kFileNameShortenAt = 68;

// Shell folders of the list, by their documented CSIDL numbers (some are unknown to a machine,
// which then skips them).
constexpr int kCsidlFavorites = 0x0006;
constexpr int kCsidlStartup = 0x0007;
constexpr int kCsidlCommonStartup = 0x0018;
constexpr int kCsidlCommonDesktop = 0x0019;
constexpr int kCsidlCookies = 0x0021;

// Build sorts higher orders to the front, and an extension found nowhere has order 0 and comes
// after those with a positive order.
struct BuiltInOrder {
  const char16_t* extension;
  LONG order;
};
// Likely executables first.
constexpr BuiltInOrder kBuiltInOrders[] = {{u".exe", 100}, {u".dll", 99}, {u".bat", 98}, {u".com", 97},
                                           {u".js", 96},   {u".vbs", 95}, {u".jse", 94}, {u".vbe", 93}};

// The process-wide system folder list: built once under `lock`, read freely after `built`.
struct SystemFolderList {
  _BaseModule::CCriticalSection lock;
  std::atomic<bool> built{false};
  std::vector<std::u16string> folders;
};

// A function-local static is constructed on first use, so code that runs during static
// initialisation can ask for the list too.
SystemFolderList& List() {
  static SystemFolderList list;
  return list;
}
// Makes the list object, still empty, while the module's globals are initialised. The folders
// themselves are collected later, by BuildSystemFolderList.
[[maybe_unused]] const bool g_listMadeAtLoad = (List(), true);

// Lower case, "/" as "\", no doubled "\", and a final "\" when `withTrailing`.
std::u16string NormalizeFolder(std::u16string text, bool withTrailing) {
  NormalizePathSeparators(text);
  text = winsim::ToLower(text);
  // An empty text would turn into a lone backslash, so the code that fills the list leaves out
  // empty folders before it gets here.
  if (withTrailing && (text.empty() || text.back() != u'\\')) text += u'\\';
  return text;
}

// The long form of a folder holding "~" when it can be expanded, else the text unchanged.
std::u16string LongFormOf(const std::u16string& folder) {
  char16_t expanded[kPathChars] = {};
  // The disk is asked only when a "~" hints at a short name. A failed expansion falls back to the
  // given text.
  if (folder.find(u'~') != std::u16string::npos && ExpandShortPathName(folder.c_str(), expanded, kPathChars)) {
    return expanded;
  }
  return folder;
}

std::u16string ShellFolder(int csidl) {
  char16_t buffer[kPathChars] = {};
  // A folder the machine does not know gives an empty text, which the callers skip.
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer)) || buffer[0] == 0) return {};
  return buffer;
}

void AddIfKnown(std::vector<std::u16string>& list, const std::u16string& folder) {
  if (!folder.empty()) list.push_back(folder);
}

std::vector<std::u16string> CollectSystemFolders() {
  std::vector<std::u16string> list;
  std::u16string windows;
  GetSystemWindowsDirText(windows);
  std::u16string system;
  GetSystem32DirPath(system);
  const bool is64 = CWow64Helper::Instance().isWow64 != FALSE;
  // With an unknown base folder the result is empty rather than a path without a root such as
  // "\fonts", and AddIfKnown drops it.
  auto under = [&windows](const char16_t* name) { return windows.empty() ? std::u16string() : windows + u"\\" + name; };
  auto underSystem = [&system](const char16_t* name) {
    return system.empty() ? std::u16string() : system + u"\\" + name;
  };
  // The order of the entries has no effect on IsSystemFolder, and a folder listed twice only costs
  // one more comparison.
  AddIfKnown(list, windows);
  if (is64) {
    AddIfKnown(list, under(u"syswow64"));
  }
  AddIfKnown(list, system);
  AddIfKnown(list, under(u"system"));
  AddIfKnown(list, under(u"fonts"));
  if (is64) {
    AddIfKnown(list, underSystem(u"drivers"));
    AddIfKnown(list, under(u"syswow64\\drivers"));
  } else {
    AddIfKnown(list, under(u"system32\\drivers"));
  }
  AddIfKnown(list, under(u"temp"));
  AddIfKnown(list, under(u"tasks"));
  if (is64) {
    AddIfKnown(list, underSystem(u"dllcache"));
    AddIfKnown(list, under(u"syswow64\\dllcache"));
  } else {
    AddIfKnown(list, under(u"system32\\dllcache"));
  }
  AddIfKnown(list, under(u"inf"));
  char16_t temp[kPathChars] = {};
  const DWORD tempLength = GetTempPathW(kPathChars, temp);
  // GetTempPathW answers 0 on failure and the needed size when the buffer is too small, so both
  // ends are checked before the buffer is used.
  if (tempLength > 0 && tempLength < kPathChars) list.push_back(LongFormOf(temp));
  for (int csidl : {CSIDL_DESKTOPDIRECTORY, kCsidlCommonDesktop}) {
    const std::u16string folder = ShellFolder(csidl);
    if (!folder.empty()) list.push_back(LongFormOf(folder));
  }
  std::u16string profile = ShellFolder(CSIDL_PROFILE);
  const std::size_t lastSlash = profile.find_last_of(u"\\/");
  if (lastSlash != std::u16string::npos && lastSlash > 0) list.push_back(LongFormOf(profile.substr(0, lastSlash)));
  for (int csidl : {kCsidlCookies, kCsidlFavorites, kCsidlStartup, kCsidlCommonStartup}) {
    const std::u16string folder = ShellFolder(csidl);
    if (!folder.empty()) list.push_back(LongFormOf(folder));
  }
  // Done last, so that every entry has the lower-case form with a final backslash that
  // IsSystemFolder compares against.
  for (std::u16string& folder : list) folder = NormalizeFolder(std::move(folder), true);
  return list;
}

// Walks the directory through the access layer; the library's own search handle needs its own
// next-entry call.
BOOL FindNextEntry(HANDLE find, WIN32_FIND_DATAW* data) {
  using FindNextFunction = BOOL (*)(HANDLE, WIN32_FIND_DATAW*);
  if (auto next = reinterpret_cast<FindNextFunction>(FsapiGetFunction(FsapiEntryIndex("FSFindNextFileW")))) {
    return next(find, data);
  }
  return FindNextFileW(find, data);
}

bool IsDotEntry(const WIN32_FIND_DATAW& data) {
  // Only directories can be the "." and ".." entries. Counting them would add the folder itself
  // and its parent to the snapshot.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  const std::u16string_view name(data.cFileName);
  return name == u"." || name == u"..";
}

bool NewerFirst(const FILETIME& a, const FILETIME& b) {
  const ULONGLONG left = (ULONGLONG{a.dwHighDateTime} << 32) | a.dwLowDateTime;
  const ULONGLONG right = (ULONGLONG{b.dwHighDateTime} << 32) | b.dwLowDateTime;
  // The strict comparison is required by the sort: equal times must answer false both ways. Such
  // entries then keep the order in which the directory listed them.
  return left > right;
}

// Zero and negative settings both become 0. For the entry limit this makes Build refuse, while for
// a list limit it only drops the names and keeps the counts.
DWORD LimitFrom(int configured) { return configured > 0 ? static_cast<DWORD>(configured) : 0; }

std::u16string Piece(std::u16string_view key, const std::u16string& content, DWORD style) {
  // Empty content leaves out the key as well, so the text holds no tags without a value.
  if (content.empty()) return {};
  return style == kSnapshotFields ? FieldList::MakeField(key, content) : TaggedRecord::MakeTag(key, content);
}

// Entry names are free text inside a tag or field value; "#" ends an entry of the list.
std::u16string EntryName(const std::u16string& name, bool isFile) {
  std::u16string shortName = FolderSnapshot::ShortenName(name, isFile);
  SanitizeLogField(shortName);
  return shortName;
}

}  // namespace

std::u16string FormatFileTimeCompact(const FILETIME& time) {
  FILETIME local{};
  SYSTEMTIME parts{};
  if (!FileTimeToLocalFileTime(&time, &local) || !FileTimeToSystemTime(&local, &parts)) return {};
  char16_t text[32] = {};
  // Every part is padded with zeros, so a four-digit year gives 14 digits and such texts sort in
  // time order.
  swprintf(text, 32, u"%04d%02d%02d%02d%02d%02d", parts.wYear, parts.wMonth, parts.wDay, parts.wHour, parts.wMinute,
           parts.wSecond);
  return text;
}

FolderSnapshot::FolderSnapshot() = default;
FolderSnapshot::~FolderSnapshot() = default;

bool FolderSnapshot::Build(LPCWSTR filePath, std::u16string* out, DWORD style) {
  if (filePath == nullptr || out == nullptr) return false;
  const CBlackWhiteRuleTypes& config = CBlackWhiteRuleTypes::Instance();
  // The limits are read anew on each call, so the member defaults do not survive into a Build.
  entryLimit_ = LimitFrom(config.sdmfind);
  fileListLimit_ = LimitFrom(config.sdmfiles);
  folderListLimit_ = LimitFrom(config.sdmfolders);
  if (entryLimit_ == 0) return false;

  const std::u16string_view path(filePath);
  // A "/" is looked for only when the path has no backslash at all.
  std::size_t separator = path.rfind(u'\\');
  if (separator == std::u16string_view::npos) separator = path.rfind(u'/');
  if (separator == std::u16string_view::npos) return false;
  // The separator stays on the folder, because the entries of the system folder list end in one
  // and the search pattern is appended directly.
  const std::u16string folder(path.substr(0, separator + 1));
  const std::u16string_view ownName = path.substr(separator + 1);
  if (IsSystemFolder(folder.c_str())) return false;

  // Cleared only after the checks above, so a refused call leaves the results of the previous one
  // in place.
  files_.clear();
  folders_.clear();
  fileCount_ = 0;
  folderCount_ = 0;
  WIN32_FIND_DATAW data{};
  const std::u16string pattern = folder + u"*.*";
  HANDLE find = FsapiFindFirstFile(pattern.c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    DWORD kept = 0;
    do {
      // In this loop continue still runs the FindNextEntry condition, so the walk moves on.
      // Skipped entries do not use up the entry limit.
      if (IsDotEntry(data) || winsim::EqualsNoCase(data.cFileName, ownName)) continue;
      FolderEntry entry;
      entry.name = data.cFileName;
      entry.created = data.ftCreationTime;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        folders_.push_back(std::move(entry));
        ++folderCount_;
      } else {
        entry.size = (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
        // The extension is taken from the entry's name, so this must follow the name assignment
        // and precede the move into the list.
        ClassifyByExtension(&entry);
        files_.push_back(std::move(entry));
        ++fileCount_;
      }
      // One limit covers files and folders together, in directory order. With a limit of 20, a
      // folder of 300 usable entries gives counts that add up to 20, and the sorting below ranks
      // only those 20.
      if (++kept >= entryLimit_) break;
    } while (FindNextEntry(find, &data));
    FsapiFindClose(find);
  }

  std::stable_sort(files_.begin(), files_.end(), [](const FolderEntry& a, const FolderEntry& b) {
    // The order outranks the time: with the built-in values an old ".exe" (100) stands before a
    // new ".dll" (99), and time decides only between equal orders.
    if (a.order != b.order) return a.order > b.order;
    return NewerFirst(a.created, b.created);
  });
  std::stable_sort(folders_.begin(), folders_.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return NewerFirst(a.created, b.created); });

  std::u16string fileNames;
  for (std::size_t i = 0; i < files_.size() && i < fileListLimit_; ++i) {
    const FolderEntry& file = files_[i];
    // A file of 1024 bytes reads "setup.exe,1024,time#". If the time cannot be converted its place
    // stays empty, but the comma remains, so the positions do not shift.
    fileNames += EntryName(file.name, true) + u"," + UnsignedDecimalText(file.size) + u"," +
                 FormatFileTimeCompact(file.created) + u"#";
  }
  std::u16string folderNames;
  for (std::size_t i = 0; i < folders_.size() && i < folderListLimit_; ++i) {
    const FolderEntry& sub = folders_[i];
    folderNames += EntryName(sub.name, false) + u"," + FormatFileTimeCompact(sub.created) + u"#";
  }
  std::u16string folderTime;
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (FsapiGetFileAttributesEx(folder.c_str(), &attributes))
    folderTime = FormatFileTimeCompact(attributes.ftCreationTime);

  // These are the counts of collected entries. They can exceed the number of names written, which
  // the list limits cut further.
  const LONG files = static_cast<LONG>(fileCount_);
  const LONG subFolders = static_cast<LONG>(folderCount_);
  std::u16string text;
  if (style == kSnapshotFields) {
    text = FieldList().Field(u"dsfc", files).Field(u"dsdc", subFolders).Text();
  } else {
    text = TaggedRecord().Tag(u"dsfc", files).Tag(u"dsdc", subFolders).Text();
  }
  text += Piece(u"dsfn", fileNames, style);
  text += Piece(u"dsdn", folderNames, style);
  text += Piece(u"dct", folderTime, style);
  *out = std::move(text);
  return true;
}

int FolderSnapshot::IsSystemFolder(LPCWSTR folderPath) {
  if (folderPath == nullptr) return 1;
  BuildSystemFolderList();
  // No separator is added here, so "c:\windows\" matches its entry while "c:\windows" does not.
  const std::u16string folder = NormalizeFolder(LongFormOf(folderPath), false);
  // Reading without the lock is possible because BuildSystemFolderList returns only once the list
  // is complete.
  const SystemFolderList& list = List();
  return std::find(list.folders.begin(), list.folders.end(), folder) != list.folders.end() ? 1 : 0;
}

void FolderSnapshot::BuildSystemFolderList() {
  SystemFolderList& list = List();
  // The acquire load pairs with the release store below: a thread that sees true also sees the
  // filled vector and needs no lock.
  if (list.built.load(std::memory_order_acquire)) return;
  _BaseModule::CAutoLocker hold(&list.lock);
  // Another thread may have built the list while this one waited. The lock already orders the
  // memory, so a relaxed load is enough.
  if (list.built.load(std::memory_order_relaxed)) return;
  list.folders = CollectSystemFolders();
  // The flag is set last, because setting it earlier would let other threads search a vector that
  // is still being assigned.
  list.built.store(true, std::memory_order_release);
}

std::vector<std::u16string> FolderSnapshot::SystemFolders() {
  BuildSystemFolderList();
  return List().folders;
}

void FolderSnapshot::ResetSystemFolderListForTesting() {
  SystemFolderList& list = List();
  _BaseModule::CAutoLocker hold(&list.lock);
  list.built.store(false, std::memory_order_release);
  list.folders.clear();
}

int FolderSnapshot::ClassifyByExtension(FolderEntry* entry) {
  if (entry == nullptr) return 0;
  entry->order = 0;
  // The last dot decides: "a.tar.gz" is classified as ".gz", and a name such as ".js" is all
  // extension.
  const std::size_t dot = entry->name.rfind(u'.');
  if (dot == std::u16string::npos) return 0;
  const std::u16string_view extension = std::u16string_view(entry->name).substr(dot);
  // A configured order wins over the built-in one, also for extensions the table knows.
  for (const auto& [configured, order] : CBlackWhiteRuleTypes::Instance().extOrders) {
    // The first configured entry that matches wins, with case ignored.
    if (winsim::EqualsNoCase(configured, extension)) {
      entry->order = order;
      return 1;
    }
  }
  for (const BuiltInOrder& known : kBuiltInOrders) {
    if (winsim::EqualsNoCase(known.extension, extension)) {
      entry->order = known.order;
      return 1;
    }
  }
  return 0;
}

std::u16string FolderSnapshot::ShortenName(std::u16string_view name, bool isFile) {
  std::u16string text(name);
  std::replace(text.begin(), text.end(), u'#', u' ');
  if (!isFile) {
    if (text.size() >= kFolderNameShortenAt) text = text.substr(0, kShortKeep) + u"~1";
    return text;
  }
  if (text.size() < kFileNameShortenAt) return text;
  const std::size_t dot = text.rfind(u'.');
  if (dot == std::u16string::npos) return text.substr(0, kShortKeep) + u"~1";
  // An 80-character name with its dot at index 76 becomes 62 characters, "~1" and the 4-character
  // extension, 68 in all. When the dot lies at index 62 or before, the length is in the extension
  // and the name stays whole.
  if (dot > kShortKeep) return text.substr(0, kShortKeep) + u"~1" + text.substr(dot);
  return text;
}

}  // namespace pellan3
