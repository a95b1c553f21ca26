// The host-name mapping: a table of host names and the Windows names they
// become (and back), and the file calls over a folder of names Windows forbids,
// colliding spellings and special files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "files_test_util.h"
#include "support/unprivileged_child.h"
#include "winsim/hostnames.h"

namespace pellan3::testing {
namespace {

struct NameCase {
  const char *host;
  std::u16string windows;
};

const std::vector<NameCase> kNameCases = {
    {"plain.txt", u"plain.txt"},
    {"a*b", u"a\uF02Ab"},
    {"a?b", u"a\uF03Fb"},
    {"a:b", u"a\uF03Ab"},
    {"a\\b", u"a\uF05Cb"},
    {"a<b", u"a\uF03Cb"},
    {"a>b", u"a\uF03Eb"},
    {"a|b", u"a\uF07Cb"},
    {"a\"b", u"a\uF022b"},
    {"a\tb", u"a\uF009b"},
    {"a\nb", u"a\uF00Ab"},
    {"\x01", u"\uF001"},
    {"trail.", u"trail\uF02E"},
    {"trail ", u"trail\uF020"},
    {"a.b", u"a.b"}, // a dot inside stays
    {"a b", u"a b"}, // a space inside stays
    {"..x", u"..x"},
    {"x..",
     u"x.\uF02E"}, // only the last dot moves: Windows then has nothing to strip
    {"x\xff.com",
     std::u16string{u'x', char16_t(0xDCFF), u'.', u'c', u'o', u'm'}},
    {"x\xef\xbf\xbd.com", u"x\uFFFD.com"},
    {"\x80", std::u16string{char16_t(0xDC80)}},
    {"\xc3\xa9t\xc3\xa9", u"\u00E9t\u00E9"}, // UTF-8 stays as it is
    {"\xc0\xaf",
     std::u16string{char16_t(0xDCC0),
                    char16_t(0xDCAF)}}, // an overlong form is no UTF-8
    {"\xed\xb2\x80",
     std::u16string{char16_t(0xDCED), char16_t(0xDCB2),
                    char16_t(0xDC80)}}, // nor is an encoded surrogate
    {"\xe2\x82",
     std::u16string{char16_t(0xDCE2), char16_t(0xDC82)}}, // a cut sequence
    {"\xf0\x9f\x98\x80", u"\U0001F600"}, // beyond the basic plane
    {"\xef\x80\xaa",
     std::u16string{char16_t(0xDCEF), char16_t(0xDC80),
                    char16_t(0xDCAA)}}, // a literal stand-in keeps its bytes
    {"\xee\x80\x80", u"\uE000"},        // other private-use characters stay
};

TEST(HostNamesTest, MapsEachHostNameAndBack) {
  std::set<std::u16string> seen;
  for (const NameCase &c : kNameCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(winsim::HostNameToWindows(c.host), c.windows);
    EXPECT_EQ(winsim::WindowsNameToHost(c.windows), c.host);
    EXPECT_TRUE(seen.insert(c.windows).second) << "two host names meet";
  }
}

TEST(HostNamesTest, EveryByteAndPairRoundTrips) {
  for (int a = 1; a < 256; ++a) {
    if (a == '/')
      continue;
    for (int b = 1; b < 256; b += 7) {
      if (b == '/')
        continue;
      const std::string host{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(winsim::WindowsNameToHost(winsim::HostNameToWindows(host)),
                host)
          << a << " " << b;
    }
  }
}

class HostileNamesTest : public FilesTest {};

TEST_F(HostileNamesTest, ListsOpensAndKeepsApartEveryHostName) {
  const std::vector<std::string> names = {
      "a*b",        "a?b",       "a:b",
      "a\\b",       "a<b",       "a>b",
      "a|b",        "a\"b",      "a\tb",
      "a\nb",       "trail.com", "trail.com.",
      "trail.com ", "x\xff.com", "x\xef\xbf\xbd.com"};
  for (const std::string &name : names)
    WriteHostFile("drive_c/h/" + name, "content of " + name);

  std::set<std::u16string> listed;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(u"C:\\h\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    const std::u16string name = data.cFileName;
    if (name != u"." && name != u"..")
      listed.insert(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  ASSERT_EQ(listed.size(), names.size());

  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::u16string windows = u"C:\\h\\" + winsim::HostNameToWindows(name);
    EXPECT_EQ(listed.count(winsim::HostNameToWindows(name)), 1u);
    EXPECT_EQ(Contents(windows.c_str()), "content of " + name);
  }
}

TEST_F(HostileNamesTest, CreatesFilesUnderTheirHostNames) {
  HostDir("drive_c/h");
  HANDLE file = CreateFileW(u"C:\\h\\new\uF02A\uF02E", GENERIC_WRITE, 0,
                            nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_TRUE(HostExists("drive_c/h/new*."));
}

TEST_F(HostileNamesTest, SpecialFilesAreMarkedAndNeverOpenedAsFiles) {
  HostDir("drive_c/s");
  ASSERT_EQ(::mkfifo(HostPath("drive_c/s/fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = HostPath("drive_c/s/sock");
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(
      ::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

  for (const char16_t *path : {u"C:\\s\\fifo", u"C:\\s\\sock"}) {
    SCOPED_TRACE(Narrow(path));
    const DWORD attributes = GetFileAttributesW(path);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DEVICE, 0u);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Would block for ever on the FIFO if the open waited for a writer.
    EXPECT_EQ(OpenRead(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  }
  ::close(sock);
}

TEST_F(HostileNamesTest, AFolderThatMayNotBeListedIsDeniedNotEmpty) {
  WriteHostFile("drive_c/closed/inside.txt", "x");
  // Only the listing is refused (an unprivileged user may still pass through the folders).
  for (const std::string folder : {"", "drive_c"}) ASSERT_EQ(::chmod(HostPath(folder).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(HostPath("drive_c/closed").c_str(), 0311), 0);
  const int status = RunUnprivileged(
      [] {
        WIN32_FIND_DATAW data{};
        if (FindFirstFileW(u"C:\\closed\\*", &data) != INVALID_HANDLE_VALUE) return 1;
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
      },
      std::chrono::seconds(30));
  ::chmod(HostPath("drive_c/closed").c_str(), 0700);
  if (status == kChildCannotDropPrivileges) GTEST_SKIP() << "this machine does not let root become nobody";
  EXPECT_EQ(status, 0) << "1: listed as if readable, 2: another error";
}

TEST_F(HostileNamesTest, DeepPathsResolveAfterTheirFoldersChange) {
  // The resolver reuses the folders of the last path; a folder renamed since
  // must not be reused.
  WriteHostFile("drive_c/d1/d2/f.txt", "first");
  EXPECT_EQ(Contents(u"C:\\d1\\d2\\f.txt"), "first");
  std::filesystem::rename(HostPath("drive_c/d1/d2"),
                          HostPath("drive_c/d1/moved"));
  WriteHostFile("drive_c/d1/D2/f.txt", "second");
  WaitForKeptFoldersToBeChecked();
  EXPECT_EQ(Contents(u"C:\\d1\\d2\\f.txt"), "second");
}

// Files are reached through the folders holding them, kept open from one call
// to the next; what the host does to those folders in between still counts.
class KeptFoldersTest : public FilesTest {
protected:
  // Lists a Windows folder (which keeps it open for the calls after).
  static std::size_t Listed(const char16_t *pattern) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE)
      return 0;
    std::size_t n = 0;
    do
      ++n;
    while (FindNextFileW(find, &data));
    FindClose(find);
    return n;
  }
};

TEST_F(KeptFoldersTest, AFolderMovedByTheProcessItselfIsReachedAtItsNewPlace) {
  WriteHostFile("drive_c/top/mid/f.txt", "kept");
  ASSERT_EQ(Listed(u"C:\\top\\mid\\*"), 3u);
  ASSERT_EQ(Contents(u"C:\\top\\mid\\f.txt"), "kept");
  ASSERT_TRUE(MoveFileW(u"C:\\top", u"C:\\moved"));
  EXPECT_EQ(Contents(u"C:\\moved\\mid\\f.txt"), "kept");
  EXPECT_EQ(GetFileAttributesW(u"C:\\top\\mid\\f.txt"), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(CreateDirectoryW(u"C:\\top", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\top\\mid", nullptr));
  EXPECT_EQ(GetFileAttributesW(u"C:\\top\\mid\\f.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(KeptFoldersTest, AnAncestorRenamedOnTheHostIsNotReusedAndOtherSpellingsStillResolve) {
  WriteHostFile("drive_c/a/b/c/f.txt", "first");
  ASSERT_EQ(Listed(u"C:\\a\\b\\c\\*"), 3u);
  ASSERT_EQ(Contents(u"C:\\a\\b\\c\\f.txt"), "first");
  // Another process moves a folder two levels up and puts a new one in its place.
  std::filesystem::rename(HostPath("drive_c/a"), HostPath("drive_c/old"));
  WriteHostFile("drive_c/a/B/c/F.TXT", "second");
  WaitForKeptFoldersToBeChecked();
  EXPECT_EQ(Contents(u"C:\\a\\b\\c\\f.txt"), "second");
  EXPECT_EQ(Contents(u"C:\\A\\B\\C\\F.txt"), "second");
  EXPECT_EQ(Contents(u"C:\\old\\b\\c\\f.txt"), "first");
}

// The folder kept open itself renamed by another process and a new one made at its old path, then
// a kept folder removed: every kind of call that starts from the path sees the new state.
TEST_F(KeptFoldersTest, AFolderReplacedOrRemovedOnTheHostIsSeenByEveryCall) {
  WriteHostFile("drive_c/top/mid/old.txt", "first");
  WriteHostFile("drive_c/top/gone/x.txt", "x");
  ASSERT_EQ(Listed(u"C:\\top\\mid\\*"), 3u);
  ASSERT_EQ(Contents(u"C:\\top\\mid\\old.txt"), "first");
  ASSERT_EQ(Contents(u"C:\\top\\gone\\x.txt"), "x");
  ASSERT_NE(GetFileAttributesW(u"C:\\top\\mid\\old.txt"), INVALID_FILE_ATTRIBUTES);

  std::filesystem::rename(HostPath("drive_c/top/mid"), HostPath("drive_c/top/aside"));
  WriteHostFile("drive_c/top/mid/new.txt", "second");
  std::filesystem::remove_all(HostPath("drive_c/top/gone"));
  WaitForKeptFoldersToBeChecked();

  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\top\\mid\\old.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(u"C:\\top\\mid\\new.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 6u);
  EXPECT_EQ(Contents(u"C:\\top\\mid\\new.txt"), "second");
  EXPECT_EQ(Contents(u"C:\\top\\mid\\old.txt"), "<error 2>");
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(u"C:\\top\\mid\\*.txt", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(found.cFileName), u"new.txt");
  EXPECT_FALSE(FindNextFileW(find, &found));
  FindClose(find);
  EXPECT_EQ(Contents(u"C:\\top\\aside\\old.txt"), "first");
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\top\\gone\\x.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Folders opened one below the other, deep: each is reached through the one above it. Another
// process then moves an ancestor halfway up and builds a new tree at its old path; and a link
// in a kept folder gets a new target. Every file is read where its path leads now.
TEST_F(KeptFoldersTest, DeepFoldersOpenedThroughTheirParentsSeeAnAncestorReplacedAndALinkRetargeted) {
  std::string deep = "drive_c/w";
  std::u16string windows = u"C:\\w";
  for (int level = 0; level < 40; ++level) {
    deep += "/d" + std::to_string(level);
    windows += u"\\d" + winsim::Utf8ToUtf16(std::to_string(level));
  }
  WriteHostFile(deep + "/f.txt", "old tree");
  WriteHostFile("drive_c/w/one/f.txt", "one");
  WriteHostFile("drive_c/w/one/sub/f.txt", "below one");
  WriteHostFile("drive_c/w/two/f.txt", "two");
  WriteHostFile("drive_c/w/two/sub/f.txt", "below two");
  HostLink(HostPath("drive_c/w/one"), "drive_c/w/d0/link");
  ASSERT_EQ(Listed((windows + u"\\*").c_str()), 3u);
  ASSERT_EQ(Contents((windows + u"\\f.txt").c_str()), "old tree");
  ASSERT_EQ(Contents(u"C:\\w\\d0\\link\\f.txt"), "one");
  ASSERT_EQ(Listed(u"C:\\w\\d0\\link\\sub\\*"), 3u);
  ASSERT_EQ(Contents(u"C:\\w\\d0\\link\\sub\\f.txt"), "below one");

  std::filesystem::rename(HostPath("drive_c/w/d0/d1/d2/d3/d4"), HostPath("drive_c/w/aside"));
  WriteHostFile(deep + "/f.txt", "new tree");
  ASSERT_EQ(::unlink(HostPath("drive_c/w/d0/link").c_str()), 0);
  HostLink(HostPath("drive_c/w/two"), "drive_c/w/d0/link");
  WaitForKeptFoldersToBeChecked();

  EXPECT_EQ(Contents((windows + u"\\f.txt").c_str()), "new tree");
  EXPECT_EQ(Contents(u"C:\\w\\d0\\link\\f.txt"), "two");
  EXPECT_EQ(Contents(u"C:\\w\\d0\\link\\sub\\f.txt"), "below two");
  EXPECT_EQ(Listed((windows + u"\\*").c_str()), 3u);
}

} // namespace
} // namespace pellan3::testing
