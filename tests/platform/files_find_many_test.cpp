// Listings of folders with more entries than a listing reads facts for at once: each entry keeps
// its own facts, changes made by another program before an entry's facts are read show, this
// process's own changes show at once, faults still fire per call, and listings on several threads
// do not disturb each other.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "files_test_util.h"
#include "winsim/testctl.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

// What one entry of a listing showed.
struct Shown {
  DWORD attributes = 0;
  ULONGLONG size = 0;
  ULONGLONG creation = 0, lastAccess = 0, lastWrite = 0;
  DWORD reparseTag = 0;
  bool operator==(const Shown&) const = default;
};

ULONGLONG Ticks(const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Windows time of a host time in seconds since 1970: 100 ns ticks since 1601.
ULONGLONG TicksOfHostSeconds(long long seconds) { return static_cast<ULONGLONG>(11644473600LL + seconds) * 10000000ULL; }

Shown ShownBy(const WIN32_FIND_DATAW& data) {
  return {data.dwFileAttributes,
          (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
          Ticks(data.ftCreationTime),
          Ticks(data.ftLastAccessTime),
          Ticks(data.ftLastWriteTime),
          data.dwReserved0};
}

class ManyEntries : public FilesTest {
 protected:
  // A name of the listed folder that sorts by its number.
  static std::string EntryName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%04d.dat", i);
    return name;
  }
  // The number of an entry name; -1 for another name.
  static int EntryNumber(const std::string& name) {
    int n = -1;
    return std::sscanf(name.c_str(), "e%d.dat", &n) == 1 ? n : -1;
  }

  // Every entry a listing of `pattern` gives, by name, with its facts; fails the test on a
  // second entry of one name or an end other than ERROR_NO_MORE_FILES.
  static std::map<std::string, Shown> ListAll(const char16_t* pattern, const std::function<void(int)>& afterEach = {}) {
    std::map<std::string, Shown> shown;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    EXPECT_NE(find, INVALID_HANDLE_VALUE);
    if (find == INVALID_HANDLE_VALUE) return shown;
    int delivered = 0;
    do {
      EXPECT_TRUE(shown.emplace(Narrow(data.cFileName), ShownBy(data)).second) << Narrow(data.cFileName);
      if (afterEach) afterEach(++delivered);
    } while (FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    return shown;
  }

  // Facts of the host entry as another program sees them: times in ticks, from its status.
  Shown HostTimes(const std::string& relative) const {
    struct stat st{};
    EXPECT_EQ(::lstat(HostPath(relative).c_str(), &st), 0) << relative;
    Shown s;
    s.lastAccess = TicksOfHostSeconds(st.st_atim.tv_sec) + static_cast<ULONGLONG>(st.st_atim.tv_nsec) / 100;
    s.lastWrite = TicksOfHostSeconds(st.st_mtim.tv_sec) + static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100;
    return s;
  }

  static void SetHostTimes(const std::string& host, long long accessSeconds, long long writeSeconds) {
    const struct timespec times[2] = {{accessSeconds, 0}, {writeSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << host;
  }
};

// A folder of 1,300 entries of seven kinds in turn: each entry, far past the first ones too,
// shows the facts made for it (expected values from what was made: a file's attributes are
// archive only unless stored otherwise, read-only from the owner's write bit, a host special
// file is a device, a link is a reparse point with the symbolic-link tag).
TEST_F(ManyEntries, EachEntryShowsItsOwnFacts) {
  constexpr int kEntries = 1300;
  constexpr FILETIME kStoredCreation = {0x12345678u, 0x01D00000u};
  std::map<std::string, Shown> expected;
  for (int i = 0; i < kEntries; ++i) {
    const std::string relative = "drive_c/many/" + EntryName(i);
    const std::string host = HostPath(relative);
    const std::u16string windows = u"C:\\many\\" + winsim::Utf8ToUtf16(EntryName(i));
    Shown e;
    switch (i % 7) {
      case 0:  // a plain file of its own size
        WriteHostFile(relative, std::string(static_cast<std::size_t>(i), 'x'));
        e.attributes = FILE_ATTRIBUTE_ARCHIVE;
        e.size = static_cast<ULONGLONG>(i);
        break;
      case 1:  // stored attributes
        WriteHostFile(relative, "ab");
        ASSERT_TRUE(SetFileAttributesW(windows.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
        e.attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        e.size = 2;
        break;
      case 2:  // a read-only file
        WriteHostFile(relative, "abc");
        ASSERT_EQ(::chmod(host.c_str(), 0444), 0);
        e.attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
        e.size = 3;
        break;
      case 3: {  // a stored creation time
        WriteHostFile(relative, "");
        HANDLE h = CreateFileW(windows.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetFileTime(h, &kStoredCreation, nullptr, nullptr));
        CloseHandle(h);
        e.attributes = FILE_ATTRIBUTE_ARCHIVE;
        e.creation = Ticks(kStoredCreation);
        break;
      }
      case 4:  // a folder
        HostDir(relative);
        e.attributes = FILE_ATTRIBUTE_DIRECTORY;
        break;
      case 5:  // a link to a file: seen as itself
        HostLink(HostPath("drive_c/many/" + EntryName(0)), relative);
        e.attributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
        e.reparseTag = IO_REPARSE_TAG_SYMLINK;
        break;
      case 6:  // a FIFO: listed without being opened
        ASSERT_EQ(::mkfifo(host.c_str(), 0644), 0);
        e.attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DEVICE;
        break;
    }
    expected[EntryName(i)] = e;
  }
  // Times of their own, set last (a stored fact changes the host's change time, not these).
  for (int i = 0; i < kEntries; ++i)
    SetHostTimes(HostPath("drive_c/many/" + EntryName(i)), 1000000000LL + i, 1200000000LL + 2 * i);

  const std::map<std::string, Shown> shown = ListAll(u"C:\\many\\*");
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kEntries) + 2);
  for (const auto& [name, e] : expected) {
    SCOPED_TRACE(name);
    const auto it = shown.find(name);
    ASSERT_NE(it, shown.end());
    const int i = EntryNumber(name);
    Shown want = e;
    want.lastAccess = TicksOfHostSeconds(1000000000LL + i);
    want.lastWrite = TicksOfHostSeconds(1200000000LL + 2 * i);
    // Without a stored one the creation time is the host's birth time, which the test cannot
    // set: any value is taken from the listing then, and only the stored one is checked.
    if (want.creation == 0) want.creation = it->second.creation;
    EXPECT_EQ(it->second, want);
  }
}

// Another program removes, rewrites, protects, renames or replaces entries after the listing
// started, before the listing has come near them (they are last of 3,000), and once more after it
// has delivered half: each such entry shows as it is when the listing reaches it, and a removed
// one is left out. The entries already delivered and the others keep their facts.
TEST_F(ManyEntries, ChangesOfAnotherProgramBeforeTheListingComesNearShow) {
  constexpr int kEntries = 3000;
  for (int i = 0; i < kEntries; ++i) WriteHostFile("drive_c/big/" + EntryName(i), "x");
  const auto host = [&](int i) { return HostPath("drive_c/big/" + EntryName(i)); };
  const auto changeLateEntries = [&](int first) {
    ASSERT_EQ(::unlink(host(first).c_str()), 0);
    const int fd = ::open(host(first + 1).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "123456", 6), 6);
    ::close(fd);
    ASSERT_EQ(::chmod(host(first + 2).c_str(), 0444), 0);
    ASSERT_EQ(::rename(host(first + 3).c_str(), HostPath("drive_c/elsewhere.dat").c_str()), 0);
    ASSERT_EQ(::unlink(host(first + 4).c_str()), 0);
    ASSERT_EQ(::mkdir(host(first + 4).c_str(), 0755), 0);
    ASSERT_EQ(::unlink(HostPath("drive_c/elsewhere.dat").c_str()), 0);
  };

  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(u"C:\\big\\*.dat", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  changeLateEntries(kEntries - 5);
  std::map<std::string, Shown> shown;
  int delivered = 0;
  do {
    shown[Narrow(data.cFileName)] = ShownBy(data);
    if (++delivered == kEntries / 2) changeLateEntries(kEntries - 10);
  } while (FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  FindClose(find);

  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kEntries - 4));
  for (int i = 0; i < kEntries; ++i) {
    SCOPED_TRACE(EntryName(i));
    const int changed = i >= kEntries - 5 ? i - (kEntries - 5) : i >= kEntries - 10 ? i - (kEntries - 10) : -1;
    const auto it = shown.find(EntryName(i));
    if (changed == 0 || changed == 3) {
      EXPECT_EQ(it, shown.end());
      continue;
    }
    ASSERT_NE(it, shown.end());
    Shown want = HostTimes("drive_c/big/" + EntryName(i));
    want.creation = it->second.creation;
    want.attributes = changed == 2   ? FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY
                      : changed == 4 ? FILE_ATTRIBUTE_DIRECTORY
                                     : FILE_ATTRIBUTE_ARCHIVE;
    want.size = changed == 1 ? 7 : changed == 4 ? 0 : 1;
    EXPECT_EQ(it->second, want);
  }
}

// What this process does to one entry through the Windows calls while a listing is under way,
// and how a listing started afterwards shows the entry.
struct OwnChange {
  const char* what;
  void (*make)(const std::u16string& path, const std::u16string& awayPath);
  bool gone;         // no longer in the folder: not delivered
  DWORD attributes;  // else the entry shows these attributes and this size
  ULONGLONG size;
  bool timesSet;  // shows the times set (kSetCreation, kSetAccess, kSetWrite), else the host's
};

constexpr FILETIME kSetCreation = {0x11111100u, 0x01C00000u};
constexpr FILETIME kSetAccess = {0x22222200u, 0x01C80000u};
constexpr FILETIME kSetWrite = {0x33333300u, 0x01D00000u};

HANDLE OpenExisting(const std::u16string& path, DWORD access, DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
  HANDLE h = CreateFileW(path.c_str(), access, 0, nullptr, disposition, flags, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << Narrow(path);
  return h;
}

// Each entry starts as a ten-byte file without stored facts: archive only.
constexpr ULONGLONG kFirstSize = 10;
// A file outside the listed folder copied over an entry.
constexpr const char16_t* kCopySource = u"C:\\away\\source.txt";
constexpr ULONGLONG kCopySize = 3;

const OwnChange kOwnChanges[] = {
    {"deleted", [](const std::u16string& path, const std::u16string&) { EXPECT_TRUE(DeleteFileW(path.c_str())); },
     true, 0, 0, false},
    {"renamed away",
     [](const std::u16string& path, const std::u16string& away) { EXPECT_TRUE(MoveFileExW(path.c_str(), away.c_str(), 0)); },
     true, 0, 0, false},
    {"truncated",
     [](const std::u16string& path, const std::u16string&) { CloseHandle(OpenExisting(path, GENERIC_WRITE, TRUNCATE_EXISTING)); },
     false, FILE_ATTRIBUTE_ARCHIVE, 0, false},
    {"appended to",
     [](const std::u16string& path, const std::u16string&) {
       HANDLE h = OpenExisting(path, FILE_APPEND_DATA);
       DWORD written = 0;
       EXPECT_TRUE(WriteFile(h, "123456", 6, &written, nullptr));
       CloseHandle(h);
     },
     false, FILE_ATTRIBUTE_ARCHIVE, kFirstSize + 6, false},
    {"cut short",
     [](const std::u16string& path, const std::u16string&) {
       HANDLE h = OpenExisting(path, GENERIC_WRITE);
       EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
       EXPECT_TRUE(SetEndOfFile(h));
       CloseHandle(h);
     },
     false, FILE_ATTRIBUTE_ARCHIVE, 4, false},
    {"given attributes",
     [](const std::u16string& path, const std::u16string&) {
       EXPECT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
     },
     false, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, kFirstSize, false},
    {"given times",
     [](const std::u16string& path, const std::u16string&) {
       HANDLE h = OpenExisting(path, FILE_WRITE_ATTRIBUTES);
       EXPECT_TRUE(SetFileTime(h, &kSetCreation, &kSetAccess, &kSetWrite));
       CloseHandle(h);
     },
     false, FILE_ATTRIBUTE_ARCHIVE, kFirstSize, true},
    {"deleted on close",
     [](const std::u16string& path, const std::u16string&) {
       CloseHandle(OpenExisting(path, GENERIC_READ | DELETE, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE));
     },
     true, 0, 0, false},
    {"overwritten by a copy",
     [](const std::u16string& path, const std::u16string&) {
       EXPECT_TRUE(CopyFileW(kCopySource, path.c_str(), FALSE));
     },
     false, FILE_ATTRIBUTE_ARCHIVE, kCopySize, false},
    {"grown by a mapping",
     [](const std::u16string& path, const std::u16string&) {
       HANDLE h = OpenExisting(path, GENERIC_READ | GENERIC_WRITE);
       HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 64, nullptr);
       EXPECT_NE(mapping, nullptr);
       CloseHandle(mapping);
       CloseHandle(h);
     },
     false, FILE_ATTRIBUTE_ARCHIVE, 64, false},
    {"replaced by a folder",
     [](const std::u16string& path, const std::u16string&) {
       EXPECT_TRUE(DeleteFileW(path.c_str()));
       EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
     },
     false, FILE_ATTRIBUTE_DIRECTORY, 0, false},
};

// This process changes entries of a folder of 600 through the Windows calls while listing it,
// one kind of change to a listing (so that no other change's count hides a call that counts
// none): right after FindFirstFileW an entry of the first block (whose facts are read then), and
// after half the entries are delivered one of the block being delivered and the last one (read
// ahead by then). Each changed entry shows as a listing started afterwards would show it: a
// deleted or renamed-away one is left out, the others carry their new facts; the rest keep theirs.
TEST_F(ManyEntries, OwnChangesShowAsAFreshListingWouldShowThem) {
  constexpr int kEntries = 600;
  constexpr int kChanged[] = {4, kEntries / 2 + 10, kEntries - 1};
  WriteHostFile("drive_c/away/source.txt", std::string(kCopySize, 'c'));
  for (const OwnChange& change : kOwnChanges) {
    SCOPED_TRACE(change.what);
    const std::string folder = std::string("drive_c/own/") + change.what;
    const std::u16string windowsFolder = u"C:\\own\\" + winsim::Utf8ToUtf16(change.what);
    for (int i = 0; i < kEntries; ++i) WriteHostFile(folder + "/" + EntryName(i), std::string(kFirstSize, 'x'));
    const auto make = [&](int i) {
      const std::u16string name = winsim::Utf8ToUtf16(EntryName(i));
      change.make(windowsFolder + u"\\" + name, u"C:\\away\\" + winsim::Utf8ToUtf16(change.what) + name);
    };
    const std::map<std::string, Shown> shown = ListAll((windowsFolder + u"\\*.dat").c_str(), [&](int delivered) {
      if (delivered == 1) make(kChanged[0]);
      if (delivered == kEntries / 2) {
        make(kChanged[1]);
        make(kChanged[2]);
      }
    });

    for (int i = 0; i < kEntries; ++i) {
      SCOPED_TRACE(EntryName(i));
      const bool changed = std::find(std::begin(kChanged), std::end(kChanged), i) != std::end(kChanged);
      const auto entry = shown.find(EntryName(i));
      if (changed && change.gone) {
        EXPECT_EQ(entry, shown.end());
        continue;
      }
      ASSERT_NE(entry, shown.end());
      Shown want = HostTimes(folder + "/" + EntryName(i));
      want.creation = entry->second.creation;
      want.attributes = changed ? change.attributes : FILE_ATTRIBUTE_ARCHIVE;
      want.size = changed ? change.size : kFirstSize;
      if (changed && change.timesSet) {
        want.creation = Ticks(kSetCreation);
        want.lastAccess = Ticks(kSetAccess);
        want.lastWrite = Ticks(kSetWrite);
      }
      EXPECT_EQ(entry->second, want);
    }
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(kEntries) - (change.gone ? std::size(kChanged) : 0));
  }
}

// Another program's changes to entries whose facts were read with the first block show as of
// that read while this process changes nothing: the listing reads no facts again for them.
TEST_F(ManyEntries, ChangesOfAnotherProgramAfterABlockWasReadShowAsOfThatRead) {
  constexpr int kEntries = 600;
  for (int i = 0; i < kEntries; ++i) WriteHostFile("drive_c/theirs/" + EntryName(i), std::string(kFirstSize, 'x'));
  const std::map<std::string, Shown> shown = ListAll(u"C:\\theirs\\*.dat", [&](int delivered) {
    if (delivered != 1) return;
    ASSERT_EQ(::unlink(HostPath("drive_c/theirs/" + EntryName(4)).c_str()), 0);
    const int fd = ::open(HostPath("drive_c/theirs/" + EntryName(5)).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "123456", 6), 6);
    ::close(fd);
    ASSERT_EQ(::chmod(HostPath("drive_c/theirs/" + EntryName(6)).c_str(), 0444), 0);
  });
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kEntries));
  for (const int i : {4, 5, 6}) {
    SCOPED_TRACE(EntryName(i));
    const auto entry = shown.find(EntryName(i));
    ASSERT_NE(entry, shown.end());
    EXPECT_EQ(entry->second.attributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(entry->second.size, kFirstSize);
  }
}

// A fault injected into FindNextFileW fails that one call with its error, wherever in a long
// listing it falls; the listing goes on with the entry the failed call did not deliver.
TEST_F(ManyEntries, FaultsFailSingleCallsAndLoseNoEntry) {
  constexpr int kEntries = 1200;
  for (int i = 0; i < kEntries; ++i) WriteHostFile("drive_c/faulty/" + EntryName(i), "x");
  for (const int skip : {0, 14, 15, 16, 600, kEntries - 1}) {
    SCOPED_TRACE(skip);
    winsim::test::ResetCallCounts();
    winsim::test::InjectFault("FindNextFileW", ERROR_WRITE_FAULT, 1, skip);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(u"C:\\faulty\\*.dat", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<int> numbers{EntryNumber(Narrow(data.cFileName))};
    int faults = 0;
    for (;;) {
      if (FindNextFileW(find, &data)) {
        numbers.push_back(EntryNumber(Narrow(data.cFileName)));
      } else if (GetLastError() == ERROR_WRITE_FAULT) {
        ++faults;
        EXPECT_EQ(numbers.size(), static_cast<std::size_t>(skip) + 1);
      } else {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        break;
      }
    }
    FindClose(find);
    EXPECT_EQ(faults, 1);
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(numbers[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(winsim::test::CallCount("FindNextFileW"), static_cast<std::size_t>(kEntries) + 1);
  }
}

// Listings of two large folders on two threads at once, one listing closed long before its end
// and one left to the end: each thread gets its own folder's entries, whole and in order.
TEST_F(ManyEntries, ListingsOnSeveralThreadsKeepTheirOwnEntries) {
  constexpr int kEntries = 1500;
  for (const char* folder : {"one", "two"})
    for (int i = 0; i < kEntries; ++i)
      WriteHostFile(std::string("drive_c/") + folder + "/" + EntryName(i), std::string(folder[0] == 'o' ? 1 : 2, 'x'));
  const auto listFolder = [&](const char16_t* pattern, ULONGLONG size, std::atomic<int>* wrong) {
    for (int round = 0; round < 3; ++round) {
      WIN32_FIND_DATAW data;
      HANDLE closedEarly = FindFirstFileW(pattern, &data);  // its next block is being read
      if (closedEarly == INVALID_HANDLE_VALUE || !FindClose(closedEarly)) ++*wrong;
      HANDLE find = FindFirstFileW(pattern, &data);
      if (find == INVALID_HANDLE_VALUE) {
        ++*wrong;
        return;
      }
      int expected = 0;
      do {
        if (EntryNumber(Narrow(data.cFileName)) != expected++ || data.nFileSizeLow != size) ++*wrong;
      } while (FindNextFileW(find, &data));
      if (expected != kEntries) ++*wrong;
      FindClose(find);
    }
  };
  std::atomic<int> wrongOne{0}, wrongTwo{0};
  std::thread other(listFolder, u"C:\\two\\*.dat", 2, &wrongTwo);
  listFolder(u"C:\\one\\*.dat", 1, &wrongOne);
  other.join();
  EXPECT_EQ(wrongOne.load(), 0);
  EXPECT_EQ(wrongTwo.load(), 0);
}

}  // namespace
