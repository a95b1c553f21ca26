// The host program over a folder anyone could make: a FIFO and a socket, a link to the host's
// root and one inside, a 2,000-level tree, a name with each character Windows forbids, names that
// would meet in one Windows name, a folder named with a comma, and a file and a folder that may
// not be read, plus a FIFO named on the command line. The scan runs as an unprivileged user (as
// nobody when the tests run as root) and must end with exactly the expected findings, notices
// and exit code.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/deep_tree.h"
#include "support/unprivileged_child.h"
#include "winsim/hostnames.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int kDepth = 2000;

// How the host program names a host file in its output: its Windows path on drive Z:.
std::string Shown(const std::string& hostPath) { return winsim::Utf16ToUtf8(u"Z:" + winsim::HostPathToWindows(hostPath)); }

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HostileTreeScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pellan3-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_ = pattern;
    ASSERT_EQ(::chmod(work_.c_str(), 0755), 0);
  }
  void TearDown() override {
    ::chmod((work_ + "/tree/closed-dir").c_str(), 0755);  // so that it can be removed
    if (socket_ >= 0) ::close(socket_);
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }

  // The tree; the findings it should give are added to expectedFound_.
  void BuildTree() {
    const std::string tree = work_ + "/tree";
    std::filesystem::create_directories(tree + "/names");
    const std::vector<std::string> judged = {"e*.com", "e?.com", "e:.com", "e\\.com", "e<.com", "e>.com",
                                             "e|.com", "e\".com", "e\t.com", "e\n.com", "dot.", "space "};
    for (const std::string& name : judged) Infected(tree + "/names/" + name);
    // Pairs that one lossy mapping would merge: only the first of each holds the test file.
    Infected(tree + "/names/x\xff.com");
    Write(tree + "/names/x\xef\xbf\xbd.com", "clean");
    Infected(tree + "/names/trail.com");
    Write(tree + "/names/trail.com.", "clean, a trailing dot");
    Write(tree + "/names/trail.com ", "clean, a trailing space");

    std::filesystem::create_directories(tree + "/a,b");
    Infected(tree + "/a,b/e.com");
    std::filesystem::create_directories(tree + "/in");
    Infected(tree + "/in/e.com");
    std::filesystem::create_directory_symlink("in", tree + "/in-link");  // walked once, through "in"
    std::filesystem::create_directory_symlink("/", tree + "/root-link");
    ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0644), 0);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = tree + "/sock";
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    Write(tree + "/closed.com", kEicar);
    ASSERT_EQ(::chmod((tree + "/closed.com").c_str(), 0), 0);
    std::filesystem::create_directories(tree + "/closed-dir");
    Write(tree + "/closed-dir/e.com", kEicar);
    ASSERT_EQ(::chmod((tree + "/closed-dir").c_str(), 0), 0);

    std::filesystem::create_directories(tree + "/deep");
    ASSERT_TRUE(testing::MakeDeepChain(tree + "/deep", kDepth, "e.com", kEicar));
    std::string bottom = tree + "/deep";
    for (int level = 0; level < kDepth; ++level) bottom += "/d";
    expectedFound_.insert(Shown(bottom + "/e.com"));

    ASSERT_EQ(::mkfifo((work_ + "/named-fifo").c_str(), 0644), 0);
  }
  void Infected(const std::string& path) {
    Write(path, kEicar);
    expectedFound_.insert(Shown(path));
  }

  // Runs the host program over the tree and the named FIFO, as nobody when this process is root.
  // The exit status, or testing::kChildHung when it did not end in time (it was then killed).
  int RunScan() {
    const std::string machine = work_ + "/machine";
    std::filesystem::create_directories(machine);
    if (::geteuid() == 0) EXPECT_EQ(::chown(machine.c_str(), testing::kNobodyId, testing::kNobodyId), 0);
    const int out = ::open((work_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open((work_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string tree = work_ + "/tree";
    const std::string fifo = work_ + "/named-fifo";
    const int status = testing::RunUnprivileged(
        [&] {
          ::dup2(out, STDOUT_FILENO);
          ::dup2(err, STDERR_FILENO);
          ::execl(PELLAN3_SCAN_PROGRAM, "pellan-scan", "--fresh", "--machine", machine.c_str(), tree.c_str(),
                  fifo.c_str(), static_cast<char*>(nullptr));
          return 127;
        },
        std::chrono::seconds(100));
    ::close(out);
    ::close(err);
    return status;
  }

  std::string work_;
  int socket_ = -1;
  std::multiset<std::string> expectedFound_;
};

TEST_F(HostileTreeScanTest, ScansToTheEndWithExactlyTheExpectedFindingsAndNotices) {
  ASSERT_NO_FATAL_FAILURE(BuildTree());
  const int status = RunScan();
  if (status == testing::kChildCannotDropPrivileges) GTEST_SKIP() << "this machine does not let root become nobody";
  const std::vector<std::string> out = Lines(work_ + "/out.txt");
  const std::vector<std::string> err = Lines(work_ + "/err.txt");
  std::ostringstream shown;
  for (const std::string& line : out) shown << "out: " << line << "\n";
  for (const std::string& line : err) shown << "err: " << line << "\n";
  ASSERT_NE(status, testing::kChildHung) << "the scan hung\n" << shown.str();
  EXPECT_EQ(status, 1) << "findings\n" << shown.str();

  std::multiset<std::string> found;
  std::set<std::string> summary;
  for (const std::string& line : out) {
    const std::size_t name = line.find(": EICAR-Test-File");
    if (line.rfind("FOUND ", 0) == 0 && name != std::string::npos) found.insert(line.substr(6, name - 6));
    if (line.rfind("scanned ", 0) == 0) summary.insert(line.substr(0, line.find(" in ")));
    if (line.find("could not be read") != std::string::npos || line.find("passed over") != std::string::npos ||
        line.find("not followed") != std::string::npos)
      summary.insert(line);
  }
  EXPECT_EQ(found, expectedFound_) << shown.str();
  const std::string tree = work_ + "/tree";
  // 12 forbidden-name files, the two pairs (5 files), and one file each below "a,b", "in" and the
  // deep chain; nothing through the links, the FIFO, the socket or the unreadable entries.
  EXPECT_EQ(summary, (std::set<std::string>{"scanned 20 item(s)", "2 entries could not be read",
                                            "3 special files passed over", "1 link not followed"}))
      << shown.str();

  std::set<std::string> notices;
  for (const std::string& line : err)
    if (line.rfind("cannot read", 0) == 0 || line.rfind("special file", 0) == 0 || line.rfind("link not", 0) == 0)
      notices.insert(line);
  EXPECT_EQ(notices, (std::set<std::string>{
                         "special file, not read: " + work_ + "/named-fifo",
                         "special file, not read: " + Shown(tree + "/fifo"),
                         "special file, not read: " + Shown(tree + "/sock"),
                         "cannot read: permission denied: " + Shown(tree + "/closed.com"),
                         "cannot read: permission denied: " + Shown(tree + "/closed-dir"),
                         "link not followed: it leads outside the named paths, to Z:\\: " + Shown(tree + "/root-link"),
                     }))
      << shown.str();
}

}  // namespace
}  // namespace pellan3
