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

// The whole host file, read in one piece when its size is known; false when it cannot be opened
// or read.
bool ReadHostFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  in.seekg(0);
  if (size < 0 || !in) return false;
  content->resize(static_cast<std::size_t>(size));
  in.read(content->data(), size);
  if (in.gcount() != size) return false;
  // A file that grew since its size was taken is read to its end.
  std::ostringstream rest;
  if (in.peek() != std::ifstream::traits_type::eof()) {
    rest << in.rdbuf();
    *content += std::move(rest).str();
  }
  return !in.bad();
}

// What tells an installed copy from its source without reading either: the size and the
// last-write time, which an installation gives the copy from its source. Any write to the copy
// afterwards moves its last-write time (or its size), so a changed or truncated copy never
// passes for the built file.
struct HostFileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written;
  bool operator==(const HostFileStamp&) const = default;
};

// The stamp of a regular host file (links followed); false when there is none.
bool StampOf(const std::filesystem::path& path, HostFileStamp* stamp) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  stamp->size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  stamp->written = std::filesystem::last_write_time(path, ec);
  return !ec;
}

// A name for the new file beside `hostPath` that no other installation picks at the same time.
std::string NewFileName(const std::string& hostPath) {
  static std::atomic<unsigned> counter{0};
  static const unsigned long long processPart = std::random_device{}();
  return hostPath + ".new-" + std::to_string(processPart) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

void CreateWindowsFolders(std::u16string_view folder) {
  // A machine laid out before has them all: one query instead of one creation per level.
  const DWORD present = GetFileAttributesW(std::u16string(folder).c_str());
  if (present != INVALID_FILE_ATTRIBUTES && (present & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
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
  const std::u16string installed = std::u16string(windowsFolder) + u"\\" + name;
  const std::filesystem::path target = std::filesystem::path(folderHost) / winsim::Utf16ToUtf8(name);
  HostFileStamp source;
  HostFileStamp present;
  if (!StampOf(hostFile, &source)) return {};
  // A link in the copy's place is never taken for the copy, nor is its target stamped.
  std::error_code ec;
  const bool plainTarget = std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec));
  if (plainTarget && StampOf(target, &present) && present == source) return installed;
  // The source's stamp is taken before its bytes are read, so a source changed meanwhile leaves
  // the copy with an older stamp and the next installation copies again.
  std::string content;
  if (!ReadHostFile(hostFile, &content)) return {};
  if (!ReplaceHostFile(target.string(), content)) return {};
  // Without the stamp the copy is merely compared again next time.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec))) {
    std::filesystem::last_write_time(target, source.written, ec);
  }
  return installed;
}

}  // namespace pellan3::suite
