/*
 * Copies built binaries into the simulated machine and prepares them there for a test.
 * InstallSuiteFile finds the source in the build folder and passes the copying on;
 * InstallSelfModule builds on it, then loads the copy and registers it as the engine's module.
 * SetEmbeddedVersion works on a file already installed.
 */
#include "support/suite_install.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/SelfModule.h"
#include "winsim/filectl.h"
#include "winsim/versionres.h"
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

bool SetEmbeddedVersion(std::u16string_view path, unsigned major, unsigned minor, unsigned build, unsigned revision) {
  const std::string host = winsim::test::HostPathOf(path);
  std::ifstream in(host, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The explicit length makes the search cover the whole magic, even if it holds zero bytes.
  const std::size_t at = bytes.find(std::string(winsim::kEmbeddedVersionMagic, sizeof(winsim::kEmbeddedVersionMagic)));
  // Comparing the remaining length keeps the memcpy below inside the buffer when the magic stands
  // near the end of the file.
  if (host.empty() || at == std::string::npos || bytes.size() - at < sizeof(winsim::EmbeddedVersion)) return false;
  winsim::EmbeddedVersion record{};
  std::memcpy(record.magic, winsim::kEmbeddedVersionMagic, sizeof(record.magic));
  record.fileVersionMS = record.productVersionMS = (major << 16) | minor;
  record.fileVersionLS = record.productVersionLS = (build << 16) | revision;
  std::memcpy(bytes.data() + at, &record, sizeof(record));
  // The new file keeps the old one's permissions, so the file stays as trusted as it was.
  std::error_code ec;
  const std::filesystem::perms perms = std::filesystem::status(host, ec).permissions();
  if (ec || !suite::ReplaceHostFile(host, bytes)) return false;
  std::filesystem::permissions(host, perms, ec);
  return !ec;
}

}  // namespace pellan3::testing
