// What the benchmark drivers share: a scratch folder, generated trees of files, and runs of a
// program (pellan-scan or a peer such as find or hashdeep) as a child process, each measured by
// its own wall time, CPU time (user + system) and peak memory, printed side by side with its
// ratio to a peer measured in the same run. Single-threaded drivers; nothing here is shared
// between threads.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pellan3::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A folder below /tmp made for one run and removed with everything in it at the end.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The shape of a generated tree: `files` files of `bytes` bytes each (at least a few distinct
// bytes, so that no two are equal) spread over `folders` leaf folders, which lie `depth` folder
// levels below the root (depth 1: the leaf folders are the root's own sub-folders).
struct TreeShape {
  long files = 100001;
  long folders = 100;
  long depth = 1;
  long bytes = 0;
};

// Builds the tree; false when a folder or file cannot be made.
inline bool BuildTree(const std::filesystem::path& root, const TreeShape& shape) {
  std::filesystem::path base = root;
  for (long level = 1; level < shape.depth; ++level) base /= "d";
  std::error_code ec;
  const long folders = shape.folders > 0 ? shape.folders : 1;
  for (long i = 0; i < folders; ++i) {
    if (!std::filesystem::create_directories(base / ("f" + std::to_string(i)), ec) && ec) return false;
  }
  std::vector<char> block(1 << 20);
  for (long i = 0; i < shape.files; ++i) {
    std::ofstream out(base / ("f" + std::to_string(i % folders)) / ("file" + std::to_string(i) + ".bin"),
                      std::ios::binary);
    const std::string head = "file " + std::to_string(i) + "\n";
    out << head;
    for (long left = shape.bytes - static_cast<long>(head.size()); left > 0;) {
      const long chunk = left < static_cast<long>(block.size()) ? left : static_cast<long>(block.size());
      for (long j = 0; j < chunk; j += 512) block[j] = static_cast<char>(i + j);
      out.write(block.data(), chunk);
      left -= chunk;
    }
    if (!out) return false;
  }
  return true;
}

// What one run of a program cost.
struct RunCost {
  bool ran = false;   // it started and ended with an exit code in `okCodes`
  int exitCode = -1;
  double wall = 0;    // seconds
  double cpu = 0;     // user + system seconds of the child (and what it waited for)
  double peakMiB = 0; // its largest resident size
};

// Runs `command` through /bin/sh with standard output going to `output` (a file path, or
// /dev/null) and waits for it. `okCodes` lists the exit codes that count as a run.
inline RunCost RunCommand(const std::string& command, const std::string& output = "/dev/null",
                          const std::vector<int>& okCodes = {0}) {
  RunCost cost;
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child < 0) return cost;
  if (child == 0) {
    const std::string line = command + " >'" + output + "'";
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return cost;
  cost.wall = Seconds(start);
  cost.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  cost.peakMiB = usage.ru_maxrss / 1024.0;
  cost.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (int code : okCodes) cost.ran = cost.ran || cost.exitCode == code;
  return cost;
}

// Whether `program` is on the PATH (a peer that is missing is skipped, not failed).
inline bool HaveProgram(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A host path quoted for /bin/sh.
inline std::string Quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The number of lines in a file (the findings pellan-scan printed).
inline long LineCount(const std::filesystem::path& file) {
  std::ifstream in(file);
  long lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// The table every driver prints: one row a run, with its ratios to the peer row given.
inline void PrintHeader() {
  std::printf("%-36s %9s %9s %9s %11s %11s\n", "run", "wall s", "cpu s", "peak MiB", "wall ratio", "cpu ratio");
}

inline void PrintRow(const std::string& name, const RunCost& cost, const RunCost* peer = nullptr) {
  if (!cost.ran) {
    std::printf("%-36s %9s   (exit code %d)\n", name.c_str(), "failed", cost.exitCode);
    return;
  }
  std::printf("%-36s %9.3f %9.3f %9.1f", name.c_str(), cost.wall, cost.cpu, cost.peakMiB);
  if (peer != nullptr && peer->ran && peer->wall > 0) {
    std::printf(" %10.2fx", cost.wall / peer->wall);
    if (peer->cpu > 0) std::printf(" %10.2fx", cost.cpu / peer->cpu);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// The EICAR test text: the one file of a generated tree that pellan-scan must report.
inline constexpr char kTestFileText[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The pellan-scan program to measure: $PELLAN3_SCAN_PROGRAM when set (another build, for a
// before-and-after), else this build's.
inline std::string ScanProgram(const char* built) {
  const char* chosen = std::getenv("PELLAN3_SCAN_PROGRAM");
  return chosen != nullptr && chosen[0] != 0 ? chosen : built;
}

// A pellan-scan run on `target` with the machine at `machine` (laid out by the first run);
// its findings go to `findings`. Exit codes 0 (nothing found) and 1 (findings) are runs.
inline RunCost RunScan(const std::string& program, const std::filesystem::path& machine,
                       const std::filesystem::path& target, const std::filesystem::path& findings) {
  return RunCommand(Quoted(program) + " --machine " + Quoted(machine) + " " + Quoted(target) + " 2>/dev/null",
                    findings.string(), {0, 1});
}

}  // namespace pellan3::bench
