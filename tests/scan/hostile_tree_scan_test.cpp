// The host program over a folder anyone could make: a FIFO and a socket, a link to the host's
// root and one inside, a 2,000-level tree, a name with each character Windows forbids, names that
// would meet in one Windows name, a folder named with a comma, and a file and a folder that may
// not be read, plus a FIFO named on the command line. The scan runs as an unprivileged user (as
// nobody when the tests run as root) and must end with exactly the expected findings, notices
// and exit code. Host files are named by their host path, one line each, in the printed form of
// the host program (a control character or a byte that is not UTF-8 as \xNN, a backslash doubled
// only before what would read as an escape). And --repair acts on exactly the file that
// was judged, where a lossy name would have led it to its neighbour.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/deep_tree.h"
#include "support/unprivileged_child.h"

namespace pellan3 {
namespace {

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int kDepth = 2000;

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string FoundLine(const std::string& shownPath) { return shownPath + ": EICAR-Test-File FOUND"; }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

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

  // The tree; the finding lines it should give are added to expectedFound_.
  void BuildTree() {
    const std::string tree = work_ + "/tree";
    std::filesystem::create_directories(tree + "/names");
    // Each host name and how the host program prints it.
    const std::vector<std::pair<std::string, std::string>> judged = {
        {"e*.com", "e*.com"},       {"e?.com", "e?.com"},     {"e:.com", "e:.com"},     {"e\\.com", "e\\.com"},
        {"e<.com", "e<.com"},       {"e>.com", "e>.com"},     {"e|.com", "e|.com"},     {"e\".com", "e\".com"},
        {"e\t.com", "e\\x09.com"}, {"e\n.com", "e\\x0a.com"}, {"dot.", "dot."},       {"space ", "space "},
        {"e\\x0a.com", "e\\\\x0a.com"},  // a backslash and "x0a", not a newline
    };
    for (const auto& [name, shown] : judged) Infected(tree + "/names/" + name, tree + "/names/" + shown);
    // Pairs that one lossy mapping would merge: only the first of each holds the test file.
    Infected(tree + "/names/x\xff.com", tree + "/names/x\\xff.com");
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
    expectedFound_.insert(FoundLine(bottom + "/e.com"));

    ASSERT_EQ(::mkfifo((work_ + "/named-fifo").c_str(), 0644), 0);
  }
  // Writes the test file at `path`; the host program is expected to name it as `shown`.
  void Infected(const std::string& path, const std::string& shown = {}) {
    Write(path, kEicar);
    expectedFound_.insert(FoundLine(shown.empty() ? path : shown));
  }

  // Runs the host program on a fresh machine with `arguments`, as nobody when this process is
  // root, its standard output and error going to out.txt and err.txt. The exit status (a child
  // built with a sanitizer exits 66 on a report), or testing::kChildHung when it did not end in
  // time (it was then killed).
  int RunScan(const std::vector<std::string>& arguments) {
    const std::string machine = work_ + "/machine";
    std::filesystem::create_directories(machine);
    GiveToTheScanner(machine);
    std::vector<std::string> command = {"pellan-scan", "--fresh", "--machine", machine};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int out = ::open((work_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open((work_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int status = testing::RunUnprivileged(
        [&] {
          ::dup2(out, STDOUT_FILENO);
          ::dup2(err, STDERR_FILENO);
          ::execv(PELLAN3_SCAN_PROGRAM, argv.data());
          return 127;
        },
        std::chrono::seconds(100));
    ::close(out);
    ::close(err);
    return status;
  }
  // Makes `path` the scanning user's when the scan runs as nobody.
  void GiveToTheScanner(const std::string& path) {
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(path.c_str(), testing::kNobodyId, testing::kNobodyId), 0) << path;
    }
  }
  std::string Transcript() const {
    std::ostringstream shown;
    for (const std::string& line : Lines(work_ + "/out.txt")) shown << "out: " << line << "\n";
    for (const std::string& line : Lines(work_ + "/err.txt")) shown << "err: " << line << "\n";
    return shown.str();
  }

  std::string work_;
  int socket_ = -1;
  std::multiset<std::string> expectedFound_;
};

TEST_F(HostileTreeScanTest, ScansToTheEndWithExactlyTheExpectedFindingsAndNotices) {
  ASSERT_NO_FATAL_FAILURE(BuildTree());
  const std::string tree = work_ + "/tree";
  const int status = RunScan({tree, work_ + "/named-fifo"});
  if (status == testing::kChildCannotDropPrivileges) GTEST_SKIP() << "this machine does not let root become nobody";
  ASSERT_NE(status, testing::kChildHung) << "the scan hung\n" << Transcript();
  EXPECT_EQ(status, 1) << "findings\n" << Transcript();

  // Standard output holds the finding lines and nothing else.
  const std::vector<std::string> out = Lines(work_ + "/out.txt");
  EXPECT_EQ(std::multiset<std::string>(out.begin(), out.end()), expectedFound_) << Transcript();

  const std::vector<std::string> err = Lines(work_ + "/err.txt");
  std::set<std::string> notices;
  std::vector<std::string> summary;
  for (const std::string& line : err) {
    if (line.rfind("cannot read", 0) == 0 || line.rfind("special file", 0) == 0 || line.rfind("link not", 0) == 0)
      notices.insert(line);
    if (line.rfind("scanned ", 0) == 0) summary.assign(1, line);
    else if (!summary.empty()) summary.push_back(line);
  }
  EXPECT_EQ(notices, (std::set<std::string>{
                         "special file, not read: " + work_ + "/named-fifo",
                         "special file, not read: " + tree + "/fifo",
                         "special file, not read: " + tree + "/sock",
                         "cannot read: permission denied: " + tree + "/closed.com",
                         "cannot read: permission denied: " + tree + "/closed-dir",
                         "link not followed: it leads outside the named paths, to /: " + tree + "/root-link",
                     }))
      << Transcript();
  // 13 judged names, the two pairs (5 files), and one file each below "a,b", "in" and the deep
  // chain: 21 items, 18 of them found; nothing through the links, the FIFOs, the socket or the
  // unreadable entries.
  ASSERT_EQ(summary.size(), 4u) << Transcript();
  EXPECT_TRUE(std::regex_match(summary[0], std::regex(R"(scanned 21 item\(s\) in [0-9.]+ s: 18 finding\(s\))")))
      << summary[0];
  EXPECT_EQ(std::vector<std::string>(summary.begin() + 1, summary.end()),
            (std::vector<std::string>{"2 entries could not be read", "3 special files passed over", "1 link not followed"}));
}

// A name with a byte that is not UTF-8 beside the name a lossy conversion would give it, and a
// name holding a newline: --repair removes exactly the two judged files, names each on one line,
// and leaves the neighbour as it was.
TEST_F(HostileTreeScanTest, RepairActsOnTheJudgedFileAndNotItsNeighbour) {
  const std::string folder = work_ + "/pair";
  std::filesystem::create_directories(folder);
  Write(folder + "/x\xff.com", kEicar);
  Write(folder + "/x\xef\xbf\xbd.com", "clean, the replacement character's name");
  Write(folder + "/n\nl.com", kEicar);
  GiveToTheScanner(folder);  // so that the repair may remove what it judged
  const int status = RunScan({"--repair", folder});
  if (status == testing::kChildCannotDropPrivileges) GTEST_SKIP() << "this machine does not let root become nobody";
  ASSERT_NE(status, testing::kChildHung) << "the repair hung\n" << Transcript();
  EXPECT_EQ(status, 1) << "findings, all repaired\n" << Transcript();

  const std::vector<std::string> out = Lines(work_ + "/out.txt");
  EXPECT_EQ(std::set<std::string>(out.begin(), out.end()),
            (std::set<std::string>{FoundLine(folder + "/x\\xff.com"), FoundLine(folder + "/n\\x0al.com")}))
      << Transcript();
  EXPECT_EQ(out.size(), 2u) << Transcript();
  const std::vector<std::string> err = Lines(work_ + "/err.txt");
  const std::set<std::string> removed(err.begin(), err.end());
  EXPECT_EQ(removed.count("removed " + folder + "/x\\xff.com"), 1u) << Transcript();
  EXPECT_EQ(removed.count("removed " + folder + "/n\\x0al.com"), 1u) << Transcript();
  EXPECT_FALSE(std::filesystem::exists(folder + "/x\xff.com"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/n\nl.com"));
  EXPECT_EQ(Read(folder + "/x\xef\xbf\xbd.com"), "clean, the replacement character's name");
}

}  // namespace
}  // namespace pellan3
