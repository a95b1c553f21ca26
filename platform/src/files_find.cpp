// Folder listings: FindFirstFileW / FindNextFileW / FindClose. A listing's names are taken whole
// when it starts, in the order NTFS gives (names compared upper-cased), "." and ".." first; the
// entries' facts are read a block at a time, spread over helper threads when the block is large,
// and read again for an entry when the process itself has changed files since its block was read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "fault.h"
#include "files_internal.h"
#include "files_text.h"
#include "open_folders.h"
#include "own_changes.h"
#include "spread_work.h"
#include "winsim/hostnames.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/utf.h"

namespace {

using namespace winsim::internal;

// The facts of one entry of a listing, as the find data shows them.
struct EntryFacts {
  bool present = false;  // false: the host entry vanished before its facts were read
  DWORD attributes = 0;
  DWORD reparseTag = 0;  // for a reparse point
  ULONGLONG size = 0;
  FILETIME creation{}, lastAccess{}, lastWrite{};
};

EntryFacts ReadEntryFacts(const std::string& host);
void FillEntry(const EntryFacts& facts, std::u16string_view shownName, std::u16string_view shortName,
               WIN32_FIND_DATAW* out);

// A listing: the names are taken whole when it starts, and the facts of its entries are read a
// block of entries at a time, as a directory query fills its buffer: the first block when it
// starts, and while one block is delivered the helper threads read the next. So a listing holds
// names and two blocks of facts, not a find record for each of its entries. The names are the
// Windows names back to back (the host name of each is given back by the lossless mapping when its
// facts are read) and each short name is kept as its number, so a folder of a few hundred
// thousand files stays small. An entry whose host file had vanished when its block was read is
// left out. Other programs' changes show as of when a block was read; the process's own show at
// once: an entry of a block read before the process last changed a file has its facts read again
// when it is delivered (and is left out when it has gone).
class FindObject : public KernelObject {
 public:
  FindObject(std::string folder, std::string parent, FolderNames names, std::vector<std::uint32_t> shortNumbers,
             std::vector<std::uint32_t> order)
      : folder_(std::move(folder)), parent_(std::move(parent)), names_(std::move(names)),
        shortNumbers_(std::move(shortNumbers)), order_(std::move(order)) {}
  // Fills the next entry that existed when its block was read, or, once the process itself has
  // changed files since, that exists now; false at the end.
  bool Next(WIN32_FIND_DATAW* out) {
    std::lock_guard<std::mutex> guard(lock_);
    while (next_ < order_.size()) {
      if (next_ >= current_.End()) NextBlock();
      const std::size_t place = next_++;
      const EntryFacts facts =
          current_.ownChanges == OwnChanges::Now() ? current_.facts[place - current_.start] : ReadFacts(place);
      const std::uint32_t at = order_[place];
      if (!facts.present) continue;
      if (at == kDot || at == kDotDot) {
        FillEntry(facts, at == kDot ? u"." : u"..", u"", out);
      } else {
        FillEntry(facts, names_[at], ShortNameFor(names_[at], shortNumbers_[at]), out);
      }
      return true;
    }
    return false;
  }

  // Places of the folder's own entries in the order.
  static constexpr std::uint32_t kDot = 0xFFFFFFFEu;
  static constexpr std::uint32_t kDotDot = 0xFFFFFFFFu;

 private:
  // Entries whose facts are read at once: enough to spread over the helper threads, little
  // memory for a listing kept open in each folder of a deep walk. The first block is small: it
  // is read at once on the calling thread, and its entries are delivered while the helpers read
  // the next block.
  static constexpr std::size_t kBlockEntries = 512;
  static constexpr std::size_t kFirstBlockEntries = 16;

  // The facts of the entries at places [start, start + facts.size()) of the order.
  struct Block {
    const FindObject* listing = nullptr;
    std::size_t start = 0;
    std::uint64_t ownChanges = 0;  // the process's own changes counted before the facts were read
    std::vector<EntryFacts> facts;
    std::size_t End() const { return start + facts.size(); }
    static void ReadOne(void* block, std::size_t i) {
      auto& self = *static_cast<Block*>(block);
      self.facts[i] = self.listing->ReadFacts(self.start + i);
    }
  };

  EntryFacts ReadFacts(std::size_t place) const {
    const std::uint32_t at = order_[place];
    if (at == kDot) return ReadEntryFacts(folder_);
    if (at == kDotDot) return ReadEntryFacts(parent_);
    return ReadEntryFacts(JoinHost(folder_, winsim::WindowsNameToHost(names_[at])));
  }

  // Makes the block of the next entry current (under lock_) and starts reading the one after it.
  void NextBlock() {
    if (aheadRead_.Started() && ahead_.start == next_) {
      aheadRead_.Finish();
      std::swap(current_, ahead_);
    } else {
      Fill(current_, next_, next_ == 0 ? kFirstBlockEntries : kBlockEntries);
      SpreadWork(current_.facts.size(), &Block::ReadOne, &current_);
    }
    if (current_.End() < order_.size()) {
      Fill(ahead_, current_.End(), kBlockEntries);
      aheadRead_.Start(ahead_.facts.size(), &Block::ReadOne, &ahead_);
    }
  }

  // Makes `block` the unread block of at most `entries` entries from `start` on.
  void Fill(Block& block, std::size_t start, std::size_t entries) const {
    block.listing = this;
    block.start = start;
    block.ownChanges = OwnChanges::Now();
    block.facts.assign(std::min(entries, order_.size() - start), EntryFacts{});
  }

  std::mutex lock_;
  const std::string folder_;
  const std::string parent_;
  const FolderNames names_;                       // the entries' Windows names
  const std::vector<std::uint32_t> shortNumbers_;  // the number of each one's short name (0: none)
  const std::vector<std::uint32_t> order_;         // what is delivered: places in the lists, or kDot/kDotDot
  std::size_t next_ = 0;                           // the next place in order_ to deliver
  Block current_;                                  // holds the facts of the next entry once read
  Block ahead_;                                    // the block after it, read by aheadRead_
  SpreadBatch aheadRead_;  // declared last: destroyed first, it finishes reading ahead_
};

// Adds the Windows name of every entry of host folder `host` to `names`; 0, or why the folder
// cannot be listed (ERROR_NOT_ENOUGH_MEMORY when its names do not fit a listing). The folder is
// read once, its host names kept back to back meanwhile, so that the Windows names get the room
// they need at once (a host name's bytes are at least its Windows name's characters) and a large
// folder's names are never copied to a larger text.
DWORD ListWindowsNames(const std::string& host, FolderNames& names) {
  const int fd = OpenFolderForListing(host);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const DWORD error = ErrnoToWin32(errno);
    if (fd >= 0) ::close(fd);
    return error;
  }
  std::string hostNames;
  std::vector<std::uint32_t> ends;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (ends.size() + 1 >= FindObject::kDot || hostNames.size() + name.size() > UINT32_MAX) {
      ::closedir(dir);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    hostNames.append(name);
    ends.push_back(static_cast<std::uint32_t>(hostNames.size()));
  }
  ::closedir(dir);
  names.Reserve(ends.size(), hostNames.size());
  std::size_t start = 0;
  for (const std::uint32_t end : ends) {
    if (!names.Add(winsim::HostNameToWindows(std::string_view(hostNames).substr(start, end - start))))
      return ERROR_NOT_ENOUGH_MEMORY;
    start = end;
  }
  return 0;
}

void CopyName(std::u16string_view name, char16_t* out, std::size_t capacity) {
  const std::size_t n = std::min(name.size(), capacity - 1);
  std::copy_n(name.begin(), n, out);
  out[n] = 0;
}

EntryFacts ReadEntryFacts(const std::string& host) {
  EntryFacts entry;
  const auto facts = QueryHost(host, false, nullptr);
  if (!facts) return entry;
  entry.present = true;
  entry.attributes = facts->attributes;
  if (facts->attributes & FILE_ATTRIBUTE_REPARSE_POINT) entry.reparseTag = facts->reparseTag;
  entry.size = facts->size;
  entry.creation = facts->creation;
  entry.lastAccess = facts->lastAccess;
  entry.lastWrite = facts->lastWrite;
  return entry;
}

void FillEntry(const EntryFacts& facts, std::u16string_view shownName, std::u16string_view shortName,
               WIN32_FIND_DATAW* out) {
  *out = WIN32_FIND_DATAW{};
  out->dwFileAttributes = facts.attributes;
  out->ftCreationTime = facts.creation;
  out->ftLastAccessTime = facts.lastAccess;
  out->ftLastWriteTime = facts.lastWrite;
  out->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(facts.size);
  out->dwReserved0 = facts.reparseTag;
  CopyName(shownName, out->cFileName, MAX_PATH);
  CopyName(shortName, out->cAlternateFileName, 14);
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData) {
  if (auto e = TakeFault("FindFirstFileW")) return Fail(*e);
  if (fileName == nullptr || fileName[0] == 0 || findData == nullptr) return Fail(ERROR_FILE_NOT_FOUND);
  std::u16string text(fileName);
  std::replace(text.begin(), text.end(), u'/', u'\\');
  if (text.back() == u'\\') return Fail(ERROR_FILE_NOT_FOUND);

  std::u16string folderText, pattern;
  const std::size_t sep = text.rfind(u'\\');
  if (sep != std::u16string::npos) {
    folderText = text.substr(0, sep + 1);
    pattern = text.substr(sep + 1);
  } else if (HasDrivePrefix(text)) {
    folderText = text.substr(0, 2);
    pattern = text.substr(2);
  } else {
    folderText = u".";
    pattern = text;
  }
  if (pattern.empty()) return Fail(ERROR_FILE_NOT_FOUND);

  Resolved folder;
  if (DWORD error = ResolveForCall(folderText.c_str(), &folder, true))
    return Fail(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
  struct stat st{};
  const NearHostPath near(folder.host);
  if (::fstatat(near.dir(), near.name(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);

  FolderNames names;
  std::vector<std::uint32_t> shortNumbers;
  std::vector<std::uint32_t> order;
  if (!HasWildcards(pattern) && pattern != u"." && pattern != u"..") {
    if (!IsValidComponent(pattern)) return Fail(ERROR_INVALID_NAME);
    if (auto name = FindEntry(folder.host, pattern)) {
      names.Add(winsim::HostNameToWindows(*name));
      shortNumbers.push_back(ShortNameNumberOf(folder.host, *name));
      order.push_back(0);
    }
  } else {
    if (!folder.isRoot) {
      if (WildcardMatch(pattern, u".")) order.push_back(FindObject::kDot);
      if (WildcardMatch(pattern, u"..")) order.push_back(FindObject::kDotDot);
    }
    if (DWORD listError = ListWindowsNames(folder.host, names)) return Fail(listError);
    const std::vector<std::uint32_t> byName = NameOrder(names);
    shortNumbers = NumberShortNames(names, byName);
    order.reserve(order.size() + names.size());
    for (const std::uint32_t i : byName) {
      if (WildcardMatch(pattern, names[i]) ||
          (shortNumbers[i] != 0 && WildcardMatch(pattern, ShortNameFor(names[i], shortNumbers[i]))))
        order.push_back(i);
    }
    order.shrink_to_fit();
  }
  auto object = std::make_shared<FindObject>(folder.host, folder.ParentHost(), std::move(names), std::move(shortNumbers),
                                             std::move(order));
  if (!object->Next(findData)) return Fail(ERROR_FILE_NOT_FOUND);
  HANDLE handle = InsertHandle(std::move(object));
  SetLastError(0);
  return handle;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* findData) {
  if (auto e = TakeFault("FindNextFileW")) {
    SetLastError(*e);
    return FALSE;
  }
  auto object = LookupHandleAs<FindObject>(find);
  if (!object || findData == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!object->Next(findData)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (auto e = TakeFault("FindClose")) {
    SetLastError(*e);
    return FALSE;
  }
  if (!LookupHandleAs<FindObject>(find) || !RemoveHandle(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
