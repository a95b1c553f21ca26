// Attributes and times: where each bit lives on the host and how the calls report it.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <string>
#include <thread>

#include "files_test_util.h"
#include "winsim/filectl.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

using FileAttributes = FilesTest;

DWORD Attributes(const char16_t* path) { return GetFileAttributesW(path); }

mode_t HostMode(const std::string& host) {
  // stat follows links, so for a link this would give the mode of its target.
  struct stat st{};
  ::stat(host.c_str(), &st);
  return st.st_mode;
}

TEST_F(FileAttributes, NewSeededAndFolderDefaults) {
  HANDLE h = CreateFileW(u"C:\\made.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  WriteHostFile("drive_c/seeded.txt", "x");
  ASSERT_TRUE(CreateDirectoryW(u"C:\\madedir", nullptr));

  // Creating a file adds the archive bit to the attributes asked for. A file placed directly on
  // the host reports the same bit without having been given one.
  EXPECT_EQ(Attributes(u"C:\\made.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(Attributes(u"C:\\seeded.txt"), FILE_ATTRIBUTE_ARCHIVE);
  // Folders do not get the archive bit, whether made through the API or already there.
  EXPECT_EQ(Attributes(u"C:\\madedir"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(Attributes(u"C:\\Windows"), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FileAttributes, SetAndGetRoundTripThroughTheHost) {
  WriteHostFile("drive_c/f.txt", "x");
  struct Case {
    DWORD set;
    DWORD expected;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE,
       FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE},
      // Bits a program cannot set are ignored; the directory bit comes from the host only.
      {FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_NORMAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_TRUE(SetFileAttributesW(u"C:\\f.txt", c.set));
    EXPECT_EQ(Attributes(u"C:\\f.txt"), c.expected);
    // The read-only attribute and the owner's write permission on the host must agree after each
    // change, since the permission is where the attribute lives.
    const bool hostWritable = (HostMode(HostPath("drive_c/f.txt")) & S_IWUSR) != 0;
    EXPECT_EQ(hostWritable, (c.expected & FILE_ATTRIBUTE_READONLY) == 0);
  }
  // Clearing the write bit on the host makes the file read-only for Windows too.
  ASSERT_EQ(::chmod(HostPath("drive_c/f.txt").c_str(), 0444), 0);
  // The last row above left the file writable, so the read-only bit seen here can only come from
  // the chmod.
  EXPECT_EQ(Attributes(u"C:\\f.txt") & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
}

TEST_F(FileAttributes, StoredBitsSurviveSetFileAttributes) {
  WriteHostFile("drive_c/cloud.txt", "x");
  // Bits that SetFileAttributesW neither sets nor clears, so the test stores them through the
  // simulator's own call.
  constexpr DWORD kRecall = FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_SPARSE_FILE;
  ASSERT_TRUE(winsim::test::SetStoredAttributes(u"C:\\cloud.txt", kRecall | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(Attributes(u"C:\\cloud.txt"), kRecall | FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\cloud.txt", FILE_ATTRIBUTE_HIDDEN));
  // The archive bit, which a program may set, is replaced by the hidden one, while the two stored
  // bits stay.
  EXPECT_EQ(Attributes(u"C:\\cloud.txt"), kRecall | FILE_ATTRIBUTE_HIDDEN);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\cloud.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, kRecall | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(data.nFileSizeLow, 1u);
  // This value marks the end of the enumeration and is not a level that can be asked for.
  EXPECT_FALSE(GetFileAttributesExW(u"C:\\cloud.txt", GetFileExMaxInfoLevel, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FileAttributes, CreateAlwaysOverHiddenFileNeedsTheHiddenBit) {
  WriteHostFile("drive_c/h.txt", "x");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\h.txt", FILE_ATTRIBUTE_HIDDEN));
  // Replacing a hidden file requires the caller to name the hidden attribute; with NORMAL the call
  // is refused. The second call, which does name it, goes through.
  EXPECT_EQ(CreateFileW(u"C:\\h.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE h = CreateFileW(u"C:\\h.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Replacing the file adds the archive bit, as creating one does; just before, it was only
  // hidden.
  EXPECT_EQ(Attributes(u"C:\\h.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FileAttributes, TimesSetByHandleAreSeenEverywhere) {
  WriteHostFile("drive_c/t.txt", "x");
  // FILE_WRITE_ATTRIBUTES is the right that lets the times be set; write access to the data is not
  // needed.
  HANDLE h = CreateFileW(u"C:\\t.txt", GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME creation = winsim::U64ToFileTime(132000000000000000ull);  // 2019
  const FILETIME write = winsim::U64ToFileTime(132100000000000000ull);
  // The null pointer means that the access time is not being set.
  ASSERT_TRUE(SetFileTime(h, &creation, nullptr, &write));
  FILETIME c{}, a{}, w{};
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(winsim::FileTimeToU64(c), 132000000000000000ull);
  EXPECT_EQ(winsim::FileTimeToU64(w), 132100000000000000ull);
  // A zero time leaves the stored one alone.
  const FILETIME zero{};
  // A zero time acts like a null pointer here: both times must read back as they were, not as the
  // year 1601.
  ASSERT_TRUE(SetFileTime(h, &zero, nullptr, &zero));
  ASSERT_TRUE(GetFileTime(h, &c, nullptr, &w));
  EXPECT_EQ(winsim::FileTimeToU64(c), 132000000000000000ull);
  EXPECT_EQ(winsim::FileTimeToU64(w), 132100000000000000ull);
  CloseHandle(h);

  WIN32_FILE_ATTRIBUTE_DATA data{};
  // The handle is closed by now, so the path query and the listing below show that the times were
  // stored with the file and not just held by the handle.
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\t.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(winsim::FileTimeToU64(data.ftCreationTime), 132000000000000000ull);
  WIN32_FIND_DATAW found{};
  HANDLE f = FindFirstFileW(u"C:\\t.txt", &found);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FindClose(f);
  EXPECT_EQ(winsim::FileTimeToU64(found.ftLastWriteTime), 132100000000000000ull);
  struct stat st{};
  ASSERT_EQ(::stat(HostPath("drive_c/t.txt").c_str(), &st), 0);
  // File times count 100 ns steps from 1601 and the host counts seconds from 1970. So the epoch
  // difference is taken off and the rest divided by ten million: 132100000000000000 becomes
  // 1565526400.
  EXPECT_EQ(st.st_mtime, static_cast<time_t>((132100000000000000ull - winsim::kFileTimeUnixEpoch) / 10000000));

  // Without FILE_WRITE_ATTRIBUTES the times cannot be changed.
  h = CreateFileW(u"C:\\t.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // A read handle does not carry the right to change attributes, so the write time is refused
  // although the file itself is writable.
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &write));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
}

TEST_F(FileAttributes, CopyKeepsAttributesAndWriteTime) {
  WriteHostFile("drive_c/src.txt", "payload");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\src.txt", FILE_ATTRIBUTE_HIDDEN));
  // TRUE makes the copy fail if the target exists, so this also shows that the target is new.
  ASSERT_TRUE(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", TRUE));
  EXPECT_EQ(HostContents("drive_c/dst.txt"), "payload");
  // The source is only hidden; the copy keeps that and gains the archive bit, as a newly created
  // file does.
  EXPECT_EQ(Attributes(u"C:\\dst.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  WIN32_FILE_ATTRIBUTE_DATA a{}, b{};
  GetFileAttributesExW(u"C:\\src.txt", GetFileExInfoStandard, &a);
  GetFileAttributesExW(u"C:\\dst.txt", GetFileExInfoStandard, &b);
  // The write time is carried over from the source, not taken from the moment of the copy.
  EXPECT_EQ(winsim::FileTimeToU64(a.ftLastWriteTime), winsim::FileTimeToU64(b.ftLastWriteTime));
}

// An attribute query answers the same facts whether the path is spelled as on disk (answered by
// the look-up's own examination of the entry) or in another case (found by the walk that ignores
// case): the stored bits and creation time, the write bit, links seen as themselves.
TEST_F(FileAttributes, ExactAndOtherSpellingsAnswerTheSameFacts) {
  WriteHostFile("drive_c/facts/plain.txt", "plain");
  WriteHostFile("drive_c/facts/stored.txt", "stored!");
  WriteHostFile("drive_c/facts/locked.txt", "ro");
  HostDir("drive_c/facts/folder");
  // The targets are relative names, resolved from the folder that holds the links.
  HostLink("plain.txt", "drive_c/facts/filelink");
  HostLink("folder", "drive_c/facts/dirlink");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\facts\\stored.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // Opened only to store a creation time, which the table expects back under both spellings.
  HANDLE h = CreateFileW(u"C:\\facts\\stored.txt", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME creation = winsim::U64ToFileTime(131000000000000000ull);
  ASSERT_TRUE(SetFileTime(h, &creation, nullptr, nullptr));
  CloseHandle(h);
  // The write bit is cleared directly on the host, so read-only has to be worked out from the
  // file's mode under either spelling.
  ASSERT_EQ(::chmod(HostPath("drive_c/facts/locked.txt").c_str(), 0444), 0);

  struct Case {
    const char16_t* exact;
    const char16_t* otherCase;
    DWORD attributes;
    DWORD size;
    // Only the row for "stored.txt" fills this in; the other files have no creation time of their
    // own to compare with.
    ULONGLONG storedCreation = 0;  // checked when not 0
  } cases[] = {
      {u"C:\\facts\\plain.txt", u"C:\\FACTS\\PLAIN.TXT", FILE_ATTRIBUTE_ARCHIVE, 5},
      {u"C:\\facts\\stored.txt", u"c:\\Facts\\Stored.Txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 7,
       131000000000000000ull},
      {u"C:\\facts\\locked.txt", u"C:\\facts\\LOCKED.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, 2},
      {u"C:\\facts\\folder", u"C:\\facts\\FOLDER", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"C:\\facts\\filelink", u"C:\\facts\\FileLink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"C:\\facts\\dirlink", u"C:\\facts\\DirLink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0},
  };
  for (const Case& c : cases) {
    // The exact spelling and the other one run the same checks, so a difference between the two
    // ways of look-up shows up with its path in the trace.
    for (const char16_t* path : {c.exact, c.otherCase}) {
      SCOPED_TRACE(Narrow(path));
      WIN32_FILE_ATTRIBUTE_DATA data{};
      ASSERT_TRUE(GetFileAttributesExW(path, GetFileExInfoStandard, &data));
      EXPECT_EQ(data.dwFileAttributes, c.attributes);
      // Links report size 0, neither the length of the link's text nor the size of the target:
      // "filelink" gives 0 although "plain.txt" holds 5 bytes.
      EXPECT_EQ(data.nFileSizeLow, c.size);
      EXPECT_EQ(Attributes(path), c.attributes);
      if (c.storedCreation != 0) EXPECT_EQ(winsim::FileTimeToU64(data.ftCreationTime), c.storedCreation);
    }
  }
}

// What another program writes into a file's stored facts is seen by the next query, by path and
// by listing, though the same facts were read before (from a file whose change time had settled).
TEST_F(FileAttributes, StoredFactsWrittenByAnotherProgramAreSeen) {
  WriteHostFile("drive_c/other/f.txt", "x");
  const std::string host = HostPath("drive_c/other/f.txt");
  // Old enough that the platform may keep what it read of the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // Reads the attributes by way of a folder listing. If nothing matches, it returns
  // INVALID_FILE_ATTRIBUTES, which equals none of the expected values, so a missing entry fails
  // the comparison.
  auto listed = [] {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(u"C:\\other\\*.txt", &data);
    if (find == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
    FindClose(find);
    return data.dwFileAttributes;
  };
  // Reads the creation time by path, the second stored fact this test changes behind the
  // platform's back.
  auto creation = [] {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExW(u"C:\\other\\f.txt", GetFileExInfoStandard, &data));
    return winsim::FileTimeToU64(data.ftCreationTime);
  };
  // These first reads matter: they give the platform its chance to keep the old facts, without
  // which the later checks could not show stale answers.
  EXPECT_EQ(Attributes(u"C:\\other\\f.txt"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(listed(), FILE_ATTRIBUTE_ARCHIVE);
  // Makes sure the time written below is not there already, so that seeing it later proves the
  // change was read.
  EXPECT_NE(creation(), 131000000000000000ull);

  // Written straight to the host, past the simulated API. The value is text: "6" is hidden (2)
  // plus system (4). It replaces the whole set, so the archive bit is gone from the answers below.
  ASSERT_EQ(::setxattr(host.c_str(), "user.winsim.attr", "6", 1, 0), 0);
  EXPECT_EQ(Attributes(u"C:\\other\\f.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(listed(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  const std::string time = "131000000000000000";
  // The time is stored as decimal digits, without a terminator. The flags value 0 creates the
  // attribute or replaces an existing one.
  ASSERT_EQ(::setxattr(host.c_str(), "user.winsim.ctime", time.data(), time.size(), 0), 0);
  EXPECT_EQ(creation(), 131000000000000000ull);
  ASSERT_EQ(::removexattr(host.c_str(), "user.winsim.attr"), 0);
  // With the stored value removed, the file falls back to the answer for a file that never had
  // one: the archive bit alone.
  EXPECT_EQ(Attributes(u"C:\\other\\f.txt"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(listed(), FILE_ATTRIBUTE_ARCHIVE);
  // And what the process itself writes.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\other\\f.txt", FILE_ATTRIBUTE_SYSTEM));
  // Checked by path and by listing once more, so the process's own write must replace the facts
  // read just before.
  EXPECT_EQ(Attributes(u"C:\\other\\f.txt"), FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(listed(), FILE_ATTRIBUTE_SYSTEM);
}

}  // namespace
