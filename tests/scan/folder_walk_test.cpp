// The folder walk of the file-path enumerator: recursion and progress groups, links (loops,
// junctions reached twice, the skip-links mode), the real-location resolution, the hidden-entry
// search on removable drives, excluded and record-store folders, and the System32 forms under
// WOW64.
#include "scan/FolderWalk.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "core/SystemFolders.h"
#include "core/Wow64Helper.h"
#include "scan/FilePathEnumerator.h"
#include "scan/FilePathTarget.h"
#include "support/deep_tree.h"
#include "support/machine_fixture.h"
#include "tests/scan/file_path_enum_doubles.h"
#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/handle.h"
#include "winsim/hostnames.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

using testing::EnumController;
using testing::EnumMessage;
using testing::RecordingCallback;
using PathAndFlags = std::pair<std::u16string, DWORD>;

// A machine with a fixed drive D: and a removable drive E:.
class FolderWalkTest : public testing::MachineTest {
 protected:
  // The machine is built anew for each test, while the folder caches and the Wow64 helper are
  // process-wide. The base SetUp therefore runs first, and both are refreshed after it, or a test
  // would go on with the folders of the machine before.
  void SetUp() override {
    MachineTest::SetUp();
    ResetSystemFolderCaches();
    CWow64Helper::Instance().Refresh();
  }
  // The drive type numbers are those of GetDriveType: 3 is fixed, 2 is removable. D: lies in the
  // host folder drive_d below the machine root, so "drive_d/tree/a.exe" on the host is
  // D:\tree\a.exe to the walk.
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"drives", "D", "drive_d"}, {"drivetypes", "D", "3"},
            {"drives", "E", "drive_e"}, {"drivetypes", "E", "2"}};
  }
  void Files(std::initializer_list<const char*> relatives) {
    for (const char* relative : relatives) WriteHostFile(relative, "MZ");
  }
  void Folder(const std::string& relative) { std::filesystem::create_directories(HostPath(relative)); }
  // A host symbolic link at `link` to the folder `target` (both below the machine root).
  void Link(const std::string& link, const std::string& target) {
    std::filesystem::create_directory_symlink(HostPath(target), HostPath(link));
  }
  // Adds the hidden bit to the attributes already stored, so the others stay. An ASSERT that fails
  // here ends only this helper; the calling test runs on with the failure recorded.
  void Hide(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(winsim::test::SetStoredAttributes(path, attributes | FILE_ATTRIBUTE_HIDDEN));
  }

  // A fresh enumerator over `targets` with `options`, run to its end.
  RecordingCallback& Walk(const std::u16string& targets,
                          std::vector<std::pair<const char16_t*, const char16_t*>> options = {}) {
    // The targets are one string, parted by "|". The number after a target's last comma is a set
    // of bits: 1 walks the sub-folders, 2 adds the hidden-entry search, so ",3" asks for both.
    // Options go in between Init and Start.
    void* object = nullptr;
    EXPECT_EQ(CreateFilePathEnumerator(1, &object), S_OK);
    ComPtr<IZorEnumerator> enumerator(static_cast<IZorEnumerator*>(object));
    enumerator->Init(&controller_);
    enumerator->SetOption(u"generic.scancontent", targets.c_str());
    for (const auto& [key, value] : options) enumerator->SetOption(key, value);
    // Each walk replaces the callback of the one before. The reference that Walk returns therefore
    // holds only until the next Walk; a test that needs both results copies the first, as Found
    // does, or checks it before walking again.
    callback_ = std::make_unique<RecordingCallback>();
    enumerator->Start(callback_.get());
    enumerator->Enumerate();
    return *callback_;
  }
  // A multiset keeps a file that was offered twice as two entries, so a double walk shows up, and
  // it makes the order of the walk irrelevant. Paths are lower-cased here, so expected paths must
  // be written in lower case.
  static std::multiset<PathAndFlags> Found(const RecordingCallback& callback) {
    std::multiset<PathAndFlags> found;
    for (const auto& item : callback.items) found.emplace(winsim::ToLower(item.path), item.flags);
    return found;
  }

  // The passed-over notices of a walk, as (reason, path, error, link target).
  static std::vector<std::tuple<PassedOverReason, std::u16string, DWORD, std::u16string>> PassedOver(
      const RecordingCallback& callback) {
    std::vector<std::tuple<PassedOverReason, std::u16string, DWORD, std::u16string>> notices;
    // Other left-out messages, such as the one for an excluded folder, carry a different wparam
    // and are dropped. The notices keep the order in which the walk sent them, which the tests
    // rely on when they index them.
    for (const EnumMessage& seen : callback.MessagesOf(kEnumMsgLeftOut))
      if (seen.wparam == kLeftOutPassedOver) notices.emplace_back(seen.reason, seen.text, seen.error, seen.target);
    return notices;
  }
  // The machine's name of a host folder below the machine root, on drive Z: (the host's files).
  std::u16string OnHostDrive(const std::string& relative) const { return u"Z:" + winsim::HostPathToWindows(HostPath(relative)); }

  // One controller serves all walks of a test, so a setting such as scanType or ruleFunc stays in
  // force for each later Walk in the same test.
  EnumController controller_;
  std::unique_ptr<RecordingCallback> callback_;
};

// A walk host that records what the walk offers, for the walk's own operations.
class RecordingHost : public IFolderWalkHost {
 public:
  // Both lists grow together, so an index into `files` is also the index of that file's
  // attributes. The path is kept as the walk spelled it, without lower-casing.
  bool EmitFile(LPCWSTR path, DWORD flags, DWORD attributes) override {
    files.emplace_back(path, flags);
    attributesSeen.push_back(attributes);
    return true;
  }
  void OpenProgressGroup(DWORD weight) override { groups.push_back(weight); }
  // Answers that no count was saved, so the group weights a test sees are the ones the walk
  // chooses without an earlier count.
  bool ReadSavedCount(LPCWSTR, LPCWSTR, bool, DWORD* count) override {
    *count = 0;
    return false;
  }
  void SendEnumMessage(DWORD, DWORD, LONG_PTR) override {}
  // Never asks for a stop, so a walk over this host ends only when it has run out of folders.
  bool StopRequested() const override { return false; }
  void RenewImpersonation() override {}

  std::vector<PathAndFlags> files;
  std::vector<DWORD> attributesSeen;  // beside `files`
  std::vector<DWORD> groups;
};

// Each file goes to the host with the attributes its folder's listing gave, so the host decides
// from them (a cloud placeholder is passed over) without asking for them again.
TEST_F(FolderWalkTest, EachFileIsOfferedWithTheAttributesOfItsListing) {
  Files({"drive_d/attrs/plain.exe", "drive_d/attrs/online.exe"});
  // The three bits are 0x20, 0x2 and 0x400000, together 0x400022. The host must receive exactly
  // this value, so a walk that masked out bits it has no use for would fail the test.
  constexpr DWORD kOnline = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
  ASSERT_TRUE(winsim::test::SetStoredAttributes(u"D:\\attrs\\online.exe", kOnline));
  RecordingHost host;
  FolderWalk walk(host);
  EXPECT_TRUE(walk.WalkFolder(u"D:\\attrs", false, nullptr, false));
  ASSERT_EQ(host.files.size(), 2u);
  ASSERT_EQ(host.attributesSeen.size(), 2u);
  // The two files are told apart by path and not by position, so the test does not depend on the
  // order of the listing.
  for (std::size_t i = 0; i < host.files.size(); ++i) {
    const bool online = host.files[i].first == u"D:\\attrs\\online.exe";
    EXPECT_EQ(host.attributesSeen[i], online ? kOnline : DWORD{FILE_ATTRIBUTE_ARCHIVE}) << winsim::Utf16ToUtf8(host.files[i].first);
  }
}

TEST_F(FolderWalkTest, ARecursiveTargetWalksEveryFolderInGroupsOfItsFirstLevel) {
  Files({"drive_d/tree/a.exe", "drive_d/tree/sub/b.exe", "drive_d/tree/sub/deep/c.exe"});
  RecordingCallback& all = Walk(u"D:\\tree\\,1");
  ASSERT_EQ(all.items.size(), 3u);
  for (const auto& item : all.items) {
    // The folder's own files are group 1 and its first sub-folder is group 2. The file c.exe lies
    // two levels down in sub\deep and is still in group 2, because deeper levels open no group of
    // their own.
    const DWORD expected = item.path == u"D:\\tree\\a.exe" ? 1u : 2u;
    EXPECT_EQ(item.group, expected) << winsim::Utf16ToUtf8(item.path);
    EXPECT_EQ(item.flags, 0u);
  }
  EXPECT_EQ(Walk(u"D:\\tree\\").items.size(), 1u) << "not recursive: the folder's own files only";
  EXPECT_EQ(Walk(u"D:\\tree\\*.exe,1").items.size(), 3u);
  EXPECT_EQ(Walk(u"D:\\tree\\sub").items.size(), 0u)
      << "a folder without a trailing backslash is its parent with the name as the pattern";
  // The same split gives the parent D:\tree and the pattern a.exe, which is how a single file is
  // named as a target.
  EXPECT_EQ(Walk(u"D:\\tree\\a.exe").items.size(), 1u);
}

TEST_F(FolderWalkTest, TheGroupsOfARecursiveTargetCarryTheWeightsOfItsPattern) {
  Folder("drive_d/g/one");
  Folder("drive_d/g/two");
  // Each walk opens three groups: one for D:\g itself, then one each for `one` and `two`. No
  // pattern and "*.*" give 100 for the folder and 500 per sub-folder. A narrower wildcard such as
  // "*.log" gives 50 to each, and a plain name such as "x.log" gives 1 to each.
  struct Case {
    const char16_t* folder;
    LPCWSTR pattern;
    std::vector<DWORD> groups;
  } cases[] = {{u"D:\\g", nullptr, {100, 500, 500}}, {u"D:\\g", u"*.*", {100, 500, 500}},
               {u"D:\\g", u"*.log", {50, 50, 50}},  {u"D:\\g", u"x.log", {1, 1, 1}}};
  for (const Case& c : cases) {
    RecordingHost host;
    FolderWalk walk(host);
    EXPECT_TRUE(walk.WalkFolder(c.folder, true, c.pattern, true));
    EXPECT_EQ(host.groups, c.groups) << (c.pattern != nullptr ? winsim::Utf16ToUtf8(c.pattern) : "null");
  }
}

TEST_F(FolderWalkTest, AFolderReachedThroughAJunctionAndDirectlyIsWalkedOnce) {
  Files({"drive_d/real/f.exe"});
  Link("drive_d/link", "drive_d/real");
  // Link makes a plain host symbolic link; this call makes the machine report it as a junction.
  ASSERT_TRUE(winsim::test::SetReparseKind(u"D:\\link", winsim::test::ReparseKind::Junction));
  // Both orders are tried because the first path to reach the folder claims it and the second
  // finds it already walked. Only the count is checked, since the path under which f.exe is
  // reported depends on which target came first.
  EXPECT_EQ(Walk(u"D:\\real\\|D:\\link\\").items.size(), 1u);
  EXPECT_EQ(Walk(u"D:\\link\\|D:\\real\\").items.size(), 1u);
  EXPECT_EQ(Walk(u"D:\\,1").items.size(), 1u) << "the junction inside the drive is one folder more";
}

// A folder named twice, in two spellings, is walked once; its deep neighbours, whose paths differ
// from it only at their end, are each walked.
TEST_F(FolderWalkTest, AFolderNamedTwiceInTwoSpellingsIsWalkedOnceAndItsDeepNeighboursEach) {
  std::string deep = "drive_d";
  std::u16string windows = u"D:";
  // Sixty levels of six characters after "D:" make 362 characters, past the classic limit of 260.
  // The folders a, b and a1 differ only after that point, so a record of walked folders that cut
  // or shortened the path would take them for one.
  for (int level = 0; level < 60; ++level) {
    deep += "/level";
    windows += u"\\level";
  }
  for (const std::string& file : {deep + "/a/f.exe", deep + "/b/f.exe", deep + "/a1/f.exe"}) Files({file.c_str()});
  std::u16string shouted = winsim::ToUpper(windows);
  // Four targets name three folders: the upper-case one repeats the first. The folder a1 begins
  // with the name of a, so a comparison by prefix would wrongly drop it.
  const auto& walked = Walk(windows + u"\\a\\|" + shouted + u"\\A\\|" + windows + u"\\b\\|" + windows + u"\\a1\\");
  EXPECT_EQ(walked.items.size(), 3u);
}

TEST_F(FolderWalkTest, SpecialFilesAreNamedAndNeverOffered) {
  Files({"drive_d/s/plain.exe"});
  ASSERT_EQ(::mkfifo(HostPath("drive_d/s/fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = HostPath("drive_d/s/sock");
  // The socket's path must fit the fixed array of the address. Strictly less leaves room for the
  // closing zero, which the copy below does not write; it comes from the address being zeroed at
  // its definition.
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  socketPath.copy(address.sun_path, socketPath.size());
  // Binding is what creates the socket's entry in the folder; it needs no listener for the walk to
  // meet it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Offering the FIFO would hang the scan in the first open of it.
  RecordingCallback& all = Walk(u"D:\\s\\,1");
  EXPECT_EQ(all.PathSet(), (std::multiset<std::u16string>{u"d:\\s\\plain.exe"}));
  const auto notices = PassedOver(all);
  // Nothing failed and nothing was followed, so both notices carry error 0 and an empty link
  // target. The walk tells these entries by their kind and not by an open that went wrong.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], std::make_tuple(PassedOverReason::kSpecialFile, std::u16string(u"D:\\s\\fifo"), 0u, std::u16string()));
  EXPECT_EQ(notices[1], std::make_tuple(PassedOverReason::kSpecialFile, std::u16string(u"D:\\s\\sock"), 0u, std::u16string()));
  ::close(sock);
}

TEST_F(FolderWalkTest, AFileThatCannotBeOpenedIsNamedAndNotOffered) {
  Files({"drive_d/r/a.exe", "drive_d/r/b.exe"});
  // Held open without sharing, a.exe cannot be opened for reading (as root, permissions would
  // not stop the open; the scan-tree test shows those as an unprivileged user).
  HANDLE held = CreateFileW(u"D:\\r\\a.exe", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  RecordingCallback& all = Walk(u"D:\\r\\,1");
  // The handle must stay open for the whole walk, since it is what makes the walk's own open of
  // a.exe fail. Closed any earlier, a.exe would be offered like b.exe.
  CloseHandle(held);
  EXPECT_EQ(all.PathSet(), (std::multiset<std::u16string>{u"d:\\r\\b.exe"}));
  const auto notices = PassedOver(all);
  ASSERT_EQ(notices.size(), 1u);
  // The notice passes on the error of the failed open, and the walk goes on to b.exe after it.
  EXPECT_EQ(notices[0], std::make_tuple(PassedOverReason::kUnreadable, std::u16string(u"D:\\r\\a.exe"),
                                        static_cast<DWORD>(ERROR_SHARING_VIOLATION), std::u16string()));
}

TEST_F(FolderWalkTest, LinksToTheHostsFilesOutsideTheNamedTargetsAreNotFollowed) {
  Files({"host/tree/inner/x.exe", "host/outside/secret.exe"});
  // Of the three links below the tree, `out` leads to a folder outside it, `via` to a folder
  // inside it, and secret.exe to a single file outside. Each is judged by where it leads, not by
  // where it stands.
  Link("host/tree/out", "host/outside");
  Link("host/tree/via", "host/tree/inner");
  std::filesystem::create_symlink(HostPath("host/outside/secret.exe"), HostPath("host/tree/secret.exe"));
  const std::u16string tree = OnHostDrive("host/tree");
  const std::u16string outside = OnHostDrive("host/outside");

  RecordingCallback& all = Walk(tree + u"\\,1");
  EXPECT_EQ(all.PathSet(), (std::multiset<std::u16string>{winsim::ToLower(tree + u"\\inner\\x.exe")}))
      << "the link inside is walked once, the links out not at all";
  // There is no notice for `via`: its folder lies inside the target and was already walked as
  // `inner`, so nothing was left out.
  const auto notices = PassedOver(all);
  ASSERT_EQ(notices.size(), 2u);
  // The folder's files come before its sub-folders.
  EXPECT_EQ(notices[0], std::make_tuple(PassedOverReason::kLinkNotFollowed, tree + u"\\secret.exe", 0u,
                                        outside + u"\\secret.exe"));
  EXPECT_EQ(notices[1], std::make_tuple(PassedOverReason::kLinkNotFollowed, tree + u"\\out", 0u, outside));

  // A link named as a target, or leading into another named target, is followed.
  EXPECT_EQ(Walk(tree + u"\\out\\,1").items.size(), 1u);
  // The three items are inner\x.exe, the link secret.exe, and the one file of the outside folder.
  // That folder is reached both through `out` and as the second target but walked once, so it adds
  // one item and not two.
  EXPECT_EQ(Walk(tree + u"\\,1|" + outside + u"\\,1").items.size(), 3u);
  EXPECT_TRUE(PassedOver(*callback_).empty());
}

TEST_F(FolderWalkTest, AFolderWithACommaInItsNameIsWalked) {
  Files({"drive_d/a,b/x.exe", "drive_d/a,b/sub,1/y.exe"});
  EXPECT_EQ(Walk(u"D:\\a,b\\,1").PathSet(),
            (std::multiset<std::u16string>{u"d:\\a,b\\x.exe", u"d:\\a,b\\sub,1\\y.exe"}));
}

TEST_F(FolderWalkTest, HostNamesWindowsForbidsAreWalkedAndKeptApart) {
  // Windows drops a trailing dot or space, so the three trail.com names would fall together if
  // they were passed on unchanged. The byte FF is not valid UTF-8, and a lossy conversion would
  // turn it into U+FFFD, which is exactly what the last name holds in UTF-8.
  const std::vector<std::string> names = {"a*b", "a?b", "a:b", "a\\b", "a<b", "a>b", "a|b", "a\"b", "a\tb",
                                          "a\nb", "trail.com", "trail.com.", "trail.com ", "x\xff.com",
                                          "x\xef\xbf\xbd.com"};
  std::multiset<std::u16string> expected;
  for (const std::string& name : names) {
    WriteHostFile("drive_d/n/" + name, name);
    expected.insert(winsim::ToLower(u"D:\\n\\" + winsim::HostNameToWindows(name)));
  }
  EXPECT_EQ(Walk(u"D:\\n\\,1").PathSet(), expected);
  EXPECT_TRUE(PassedOver(*callback_).empty());
}

TEST_F(FolderWalkTest, ADeepTreeIsWalkedToItsBottom) {
  // Deep enough to overflow a walk that recursed per level under the sanitizers' larger frames.
  constexpr int kDepth = 1500;
  Folder("drive_d/deep");
  ASSERT_TRUE(testing::MakeDeepChain(HostPath("drive_d/deep"), kDepth, "f.exe", "MZ"));
  std::u16string windows = u"D:\\deep";
  // Each level adds two characters, so the folder's path is 7 + 2 * 1500 = 3007 characters long,
  // and 3013 with "\f.exe". The whole path is compared, so a cut anywhere along it would show.
  for (int level = 0; level < kDepth; ++level) windows += u"\\d";
  RecordingHost host;
  FolderWalk walk(host);
  EXPECT_TRUE(walk.WalkFolder(u"D:\\deep", true, nullptr, true));
  ASSERT_EQ(host.files.size(), 1u);
  EXPECT_EQ(host.files[0].first, windows + u"\\f.exe");
}

TEST_F(FolderWalkTest, ALinkLoopInsideARecursiveTargetEndsThatBranchOnly) {
  Files({"drive_d/loop/a.exe", "drive_d/loop/sub/b.exe"});
  // The link leads back to the folder the walk started from. Followed blindly it would give
  // back\sub\back without end; the walk knows the folder already and still offers b.exe, which
  // lies beside the link.
  Link("drive_d/loop/sub/back", "drive_d/loop");
  RecordingCallback& found = Walk(u"D:\\loop\\,1");
  EXPECT_EQ(Found(found), (std::multiset<PathAndFlags>{{u"d:\\loop\\a.exe", 0}, {u"d:\\loop\\sub\\b.exe", 0}}));
  EXPECT_TRUE(found.messages.empty()) << "a loop ends without a message";
}

TEST_F(FolderWalkTest, SkipLinksModeDoesNotEnterAJunctionBelowATarget) {
  Files({"drive_d/s/a.exe", "drive_d/elsewhere/e.exe"});
  // On this drive a junction that leads out of the target is followed by default, unlike a link
  // among the host's files on Z:. The file is then reported under the path through the junction,
  // D:\s\j\e.exe.
  Link("drive_d/s/j", "drive_d/elsewhere");
  ASSERT_TRUE(winsim::test::SetReparseKind(u"D:\\s\\j", winsim::test::ReparseKind::Junction));
  EXPECT_EQ(Found(Walk(u"D:\\s\\,1")),
            (std::multiset<PathAndFlags>{{u"d:\\s\\a.exe", 0}, {u"d:\\s\\j\\e.exe", 0}}));
  // The scan type 1 turns on the skip-links mode for both walks below.
  controller_.scanType = 1;
  EXPECT_EQ(Found(Walk(u"D:\\s\\,1")), (std::multiset<PathAndFlags>{{u"d:\\s\\a.exe", 0}}));
  EXPECT_EQ(Walk(u"D:\\s\\j\\").items.size(), 0u) << "a target that is itself a link is passed over";
}

TEST_F(FolderWalkTest, ResolveRealPathFindsWhereAFolderLies) {
  Folder("drive_d/real/sub");
  Folder("drive_d/odd");
  Link("drive_d/j", "drive_d/real");
  ASSERT_TRUE(winsim::test::SetReparseKind(u"D:\\j", winsim::test::ReparseKind::Junction));
  ASSERT_TRUE(winsim::test::SetReparseKind(u"D:\\odd", winsim::test::ReparseKind::Other));
  Folder("drive_d/gone");
  // The link is made while its target exists and the target is removed afterwards, which leaves a
  // link that leads nowhere.
  Link("drive_d/dangling", "drive_d/gone");
  std::filesystem::remove(HostPath("drive_d/gone"));

  RecordingHost host;
  FolderWalk walk(host);
  // S_OK means that a link was followed and `real` is the place it led to. The result 1 means that
  // the path has no link and comes back as it was, also for a network path, a drive root, and a
  // reparse point of another kind. E_FAIL stands for a path that cannot be resolved.
  struct Case {
    const char16_t* path;
    HRESULT result;
    const char16_t* real;
    bool linked;
  } cases[] = {
      {u"D:\\real\\sub", 1, u"D:\\real\\sub", false},
      {u"D:\\j\\sub", S_OK, u"D:\\real\\sub", true},
      {u"D:\\j", S_OK, u"D:\\real", true},
      {u"D:\\odd", 1, u"D:\\odd", false},
      {u"D:\\missing\\x", E_FAIL, nullptr, false},
      {u"D:\\dangling\\x", E_FAIL, nullptr, false},
      {u"\\\\server\\share\\x", 1, u"\\\\server\\share\\x", false},
      {u"D:\\", 1, u"D:\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.path));
    std::u16string real;
    // Starts as true so that a call that never wrote it would fail the cases that expect false.
    bool linked = true;
    EXPECT_EQ(walk.ResolveRealPath(c.path, real, &linked), c.result);
    if (c.real != nullptr) {
      EXPECT_TRUE(EqualsNoCase(real, c.real)) << winsim::Utf16ToUtf8(real);
    }
    if (c.result != E_FAIL) {
      EXPECT_EQ(linked, c.linked);
    }
  }
  std::u16string real;
  // The third argument may be left out by a caller that does not need to know about links.
  EXPECT_EQ(walk.ResolveRealPath(nullptr, real), E_INVALIDARG);
}

TEST_F(FolderWalkTest, HiddenEntriesOnARemovableDriveBringOutExecutablesAndShortcutsNamedAfterThem) {
  for (const char* drive : {"drive_e", "drive_d"}) {
    const std::string base = std::string(drive) + "/stick/";
    for (const char* name : {"report.doc", "report.doc.exe", "report.doc.lnk", "Photos.exe", "Photos.lnk"})
      WriteHostFile(base + name, "x");
    Folder(base + "Photos");
  }
  // One hidden file and one hidden folder on each drive. The search adds an ending to the full
  // name, so report.doc leads to report.doc.exe and report.doc.lnk, and the folder Photos to
  // Photos.exe and Photos.lnk.
  for (const char16_t* root : {u"E:\\stick\\", u"D:\\stick\\"}) {
    Hide(std::u16string(root) + u"report.doc");
    Hide(std::u16string(root) + u"Photos");
  }
  const auto onRemovable = Found(Walk(u"E:\\stick\\,3"));
  // Each pair of path and flags is counted by itself, so further items do not disturb the check.
  // The flag 2 marks what the hidden-entry search brought out; the hidden report.doc itself comes
  // with flags 0.
  for (const PathAndFlags& expected : std::vector<PathAndFlags>{{u"e:\\stick\\report.doc", 0},
                                                                {u"e:\\stick\\report.doc.exe", 2},
                                                                {u"e:\\stick\\report.doc.lnk", 2},
                                                                {u"e:\\stick\\photos.exe", 2},
                                                                {u"e:\\stick\\photos.lnk", 2}})
    EXPECT_EQ(onRemovable.count(expected), 1u) << winsim::Utf16ToUtf8(expected.first) << " " << expected.second;

  const auto onFixed = Found(Walk(u"D:\\stick\\,3"));
  EXPECT_EQ(onFixed.count({u"d:\\stick\\report.doc.exe", 2}), 1u);
  EXPECT_EQ(onFixed.count({u"d:\\stick\\report.doc.lnk", 2}), 0u) << "shortcuts only on removable drives";

  for (const auto& item : Walk(u"E:\\stick\\,1").items)
    EXPECT_EQ(item.flags, 0u) << "without bit 1 no hidden-entry search";
}

TEST_F(FolderWalkTest, IsRemovableOrRootTellsRootsAndRemovableDrives) {
  RecordingHost host;
  FolderWalk walk(host);
  // Must run before the questions below: E:\stick\x is no root and gets its yes only because E: is
  // marked as removable.
  walk.MarkRemovableDrives();
  // A root may be written with a backslash, a slash or nothing after the colon, and in either
  // case. A network path, a digit in place of the drive letter and an empty path are answered with
  // no.
  struct Case {
    const char16_t* path;
    bool answer;
  } cases[] = {{u"D:", true},           {u"D:\\", true},   {u"d:/", true},     {u"D:\\x", false},
               {u"E:\\stick\\x", true}, {u"e:\\y", true},  {u"\\\\s\\x", false}, {u"1:\\", false},
               {u"", false}};
  for (const Case& c : cases) EXPECT_EQ(walk.IsRemovableOrRoot(c.path), c.answer) << winsim::Utf16ToUtf8(c.path);
  EXPECT_FALSE(walk.IsRemovableOrRoot(nullptr));
}

TEST_F(FolderWalkTest, ExcludedAndRecordStoreFoldersAreLeftOutWithMessage4) {
  Files({"drive_d/rs/a.exe", "drive_d/rs/known/b.exe", "drive_d/rs/other/c.exe"});
  testing::RecordStoreRules rules;
  // The folder is listed with its trailing backslash, the same form in which the left-out message
  // names it below.
  rules.knownFolders.insert(u"D:\\rs\\known\\");
  controller_.ruleFunc = &rules;
  RecordingCallback& found = Walk(u"D:\\rs\\,1");
  EXPECT_EQ(Found(found), (std::multiset<PathAndFlags>{{u"d:\\rs\\a.exe", 0}, {u"d:\\rs\\other\\c.exe", 0}}));
  const auto leftOut = found.MessagesOf(4);
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_EQ(leftOut[0].wparam, 3u);
  EXPECT_EQ(leftOut[0].text, u"D:\\rs\\known\\");

  // Cleared so that anything found in it afterwards comes from the second walk. With the flag set
  // the rules are not asked at all, and the known folder is walked like the others.
  rules.asked.clear();
  controller_.recordStoreFlag = 1;
  EXPECT_EQ(Walk(u"D:\\rs\\,1").items.size(), 3u) << "with the controller's record-store flag set";
  EXPECT_TRUE(rules.asked.empty());
}

TEST_F(FolderWalkTest, System32IsWalkedThroughSysNativeUnlessRedirectionIsTurnedOff) {
  ASSERT_TRUE(CWow64Helper::Instance().isWow64);
  // The two folders hold files of different names, so the name of the item tells which folder was
  // really read. In a 32-bit process under WOW64, System32 leads to SysWOW64, and only the
  // Sysnative alias reaches the native folder.
  Files({"drive_c/Windows/System32/k/native.dll", "drive_c/Windows/SysWOW64/k/wow.dll"});
  const auto& mapped = Walk(u"C:\\Windows\\System32\\k\\");
  ASSERT_EQ(mapped.items.size(), 1u);
  EXPECT_TRUE(EqualsNoCase(mapped.items[0].path, u"C:\\Windows\\SysNative\\k\\native.dll"))
      << winsim::Utf16ToUtf8(mapped.items[0].path);
  EXPECT_EQ(mapped.items[0].flags, 0u);

  // With the option set the path keeps its System32 spelling, and the flag on each item records
  // that it is meant past the redirection. `mapped` is checked before this line because this Walk
  // replaces the callback it refers to.
  const auto& real = Walk(u"C:\\Windows\\System32\\k\\", {{u"generic.scan_real_sysnative", u"1"}});
  ASSERT_FALSE(real.items.empty());
  for (const auto& item : real.items) {
    EXPECT_TRUE(StartsWithNoCase(item.path, u"C:\\Windows\\System32\\k\\")) << winsim::Utf16ToUtf8(item.path);
    EXPECT_NE(item.flags & kFilePathFlagPastRedirection, 0u);
  }

  // Only the folder itself or a path below it is mapped, in any case of letters. System32x merely
  // begins with the same letters, and D: is not the system drive, so both come back unchanged.
  struct Case {
    const char16_t* path;
    const char16_t* mapped;
  } cases[] = {{u"C:\\Windows\\System32", u"C:\\Windows\\Sysnative"},
               {u"c:\\windows\\system32\\x\\y", u"C:\\Windows\\Sysnative\\x\\y"},
               {u"C:\\Windows\\System32x", u"C:\\Windows\\System32x"},
               {u"D:\\Windows\\System32", u"D:\\Windows\\System32"}};
  for (const Case& c : cases)
    EXPECT_TRUE(EqualsNoCase(FolderWalk::MapSystem32(c.path), c.mapped)) << winsim::Utf16ToUtf8(c.path);
}

}  // namespace
}  // namespace pellan3
