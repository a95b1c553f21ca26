#include "SuiteLayout.h"

#include <filesystem>

#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/utf.h"

namespace pellan3::suite {

void CreateWindowsFolders(std::u16string_view folder) {
  // From the first folder below the drive ("C:\\x") to the whole path.
  for (std::size_t i = 3; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == u'\\') {
      const std::u16string part(folder.substr(0, i));
      CreateDirectoryW(part.c_str(), nullptr);
    }
  }
}

std::u16string InstallHostFile(const std::string& hostFile, std::u16string_view windowsFolder,
                               std::u16string_view targetName) {
  CreateWindowsFolders(windowsFolder);
  const std::string folderHost = winsim::test::HostPathOf(windowsFolder);
  if (folderHost.empty()) return {};
  const std::u16string name = targetName.empty()
                                  ? winsim::Utf8ToUtf16(std::filesystem::path(hostFile).filename().string())
                                  : std::u16string(targetName);
  std::error_code ec;
  std::filesystem::copy_file(hostFile, std::filesystem::path(folderHost) / winsim::Utf16ToUtf8(name),
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return {};
  return std::u16string(windowsFolder) + u"\\" + name;
}

}  // namespace pellan3::suite
