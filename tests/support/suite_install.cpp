#include "support/suite_install.h"

#include <filesystem>

#include "core/SelfModule.h"
#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/module.h"
#include "winsim/utf.h"

namespace pellan3::testing {

std::string BuiltSuiteFile(std::string_view fileName) {
  return std::string(PELLAN3_SUITE_BUILD_DIR) + "/" + std::string(fileName);
}

namespace {

// Creates every missing folder of a Windows path, as the installer of the suite would.
void CreateWindowsFolders(std::u16string_view folder) {
  for (std::size_t i = 3; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == u'\\') {
      const std::u16string part(folder.substr(0, i));
      CreateDirectoryW(part.c_str(), nullptr);
    }
  }
}

}  // namespace

std::u16string InstallSuiteFile(std::string_view fileName, std::u16string_view windowsFolder,
                                std::u16string_view targetName) {
  CreateWindowsFolders(windowsFolder);
  const std::string folderHost = winsim::test::HostPathOf(windowsFolder);
  if (folderHost.empty()) return {};
  std::error_code ec;
  const std::u16string name = targetName.empty() ? winsim::Utf8ToUtf16(fileName) : std::u16string(targetName);
  std::filesystem::copy_file(BuiltSuiteFile(fileName), std::filesystem::path(folderHost) / winsim::Utf16ToUtf8(name),
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return {};
  return std::u16string(windowsFolder) + u"\\" + name;
}

HMODULE InstallSelfModule() {
  const std::u16string path = InstallSuiteFile("pellan3_self_stub.dll", kDeepscanFolder, u"pellan3.dll");
  if (path.empty()) return nullptr;
  HMODULE module = LoadLibraryW(path.c_str());
  pellan3::SetSelfModule(module);
  return module;
}

}  // namespace pellan3::testing
