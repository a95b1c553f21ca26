#include "support/suite_install.h"

#include "core/SelfModule.h"
#include "winsim/module.h"
#include "winsim/utf.h"

namespace pellan3::testing {

std::string BuiltSuiteFile(std::string_view fileName) {
  return std::string(PELLAN3_SUITE_BUILD_DIR) + "/" + std::string(fileName);
}

std::u16string InstallSuiteFile(std::string_view fileName, std::u16string_view windowsFolder,
                                std::u16string_view targetName) {
  const std::u16string name = targetName.empty() ? winsim::Utf8ToUtf16(fileName) : std::u16string(targetName);
  return suite::InstallHostFile(BuiltSuiteFile(fileName), windowsFolder, name);
}

HMODULE InstallSelfModule() {
  const std::u16string path = InstallSuiteFile("pellan3_self_stub.dll", kDeepscanFolder, u"pellan3.dll");
  if (path.empty()) return nullptr;
  HMODULE module = LoadLibraryW(path.c_str());
  pellan3::SetSelfModule(module);
  return module;
}

}  // namespace pellan3::testing
