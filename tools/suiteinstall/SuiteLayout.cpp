#include "SuiteLayout.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/utf.h"

namespace pellan3::suite {

namespace {

// The whole host file; false when it cannot be opened or read.
bool ReadHostFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  *content = std::move(bytes).str();
  return !in.bad();
}

// A name for the new file beside `hostPath` that no other installation picks at the same time.
std::string NewFileName(const std::string& hostPath) {
  static std::atomic<unsigned> counter{0};
  static const unsigned long long processPart = std::random_device{}();
  return hostPath + ".new-" + std::to_string(processPart) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

void CreateWindowsFolders(std::u16string_view folder) {
  // From the first folder below the drive ("C:\\x") to the whole path.
  for (std::size_t i = 3; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == u'\\') {
      const std::u16string part(folder.substr(0, i));
      CreateDirectoryW(part.c_str(), nullptr);
    }
  }
}

bool ReplaceHostFile(const std::string& hostPath, std::string_view content) {
  std::string present;
  if (ReadHostFile(hostPath, &present) && present == content) return true;
  const std::string fresh = NewFileName(hostPath);
  std::error_code ec;
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(fresh, ec);
      return false;
    }
  }
  // A rename replaces the name only: a process that has the old file open or mapped keeps it.
  std::filesystem::rename(fresh, hostPath, ec);
  if (!ec) return true;
  std::filesystem::remove(fresh, ec);
  return false;
}

std::u16string InstallHostFile(const std::string& hostFile, std::u16string_view windowsFolder,
                               std::u16string_view targetName) {
  CreateWindowsFolders(windowsFolder);
  const std::string folderHost = winsim::test::HostPathOf(windowsFolder);
  if (folderHost.empty()) return {};
  const std::u16string name = targetName.empty()
                                  ? winsim::Utf8ToUtf16(std::filesystem::path(hostFile).filename().string())
                                  : std::u16string(targetName);
  std::string content;
  if (!ReadHostFile(hostFile, &content)) return {};
  if (!ReplaceHostFile((std::filesystem::path(folderHost) / winsim::Utf16ToUtf8(name)).string(), content)) return {};
  return std::u16string(windowsFolder) + u"\\" + name;
}

}  // namespace pellan3::suite
