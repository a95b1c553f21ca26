// Line tables in the machine root.
#include "root_lists.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "winsim/machine.h"

namespace winsim::internal {

// Keeps lists of lines as text files in the machine root, read whole and replaced whole. Without a
// root, reading gives an empty list and writing fails. Blank lines are dropped on reading, so an
// empty entry does not survive a round trip.
std::vector<std::string> ReadRootLines(const std::string& fileName) {
  std::vector<std::string> lines;
  const std::string root = MachineRoot();
  if (root.empty()) return lines;
  std::ifstream in(std::filesystem::path(root) / fileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool WriteRootLines(const std::string& fileName, const std::vector<std::string>& lines) {
  const std::string root = MachineRoot();
  if (root.empty()) return false;
  const std::filesystem::path target = std::filesystem::path(root) / fileName;
  std::error_code ec;
  // An empty table is stored as no file, which reads back as an empty list.
  if (lines.empty()) {
    std::filesystem::remove(target, ec);
    return !ec;
  }
  const std::filesystem::path temporary = target.string() + ".new";
  {
    // Written beside the target and closed by the end of this scope before the rename, so a failed
    // write leaves the old table in place.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temporary, target, ec);
  return !ec;
}

}  // namespace winsim::internal
