// Shared fixture of the configuration-object tests: a fresh machine with this library's module in
// the deepscan folder and the base library bound (its XML object parses the settings), a fresh
// configuration object and URL list per test, and writers of settings files in the library's own
// folder or the localised data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "SettingsPack.h"
#include "config/BlackWhiteRuleTypes.h"
#include "config/ServerUrls.h"
#include "core/PathMatchCallback.h"
#include "core/base_library_support.h"
#include "core/ModErrMgr.h"
#include "winsim/filectl.h"
#include "winsim/modulectl.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {

// The localised data folder the localisation library's stand-in is steered to.
inline constexpr char16_t kLanguageFolder[] = u"C:\\Lang";
inline constexpr char16_t kLocalisedDataFolder[] = u"C:\\Lang\\deepscan";

// "<dsconfig>" + body + "</dsconfig>" as a settings document.
inline std::string SettingsXml(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dsconfig>" + std::string(body) + "</dsconfig>\n";
}

// "<a><b>value</b></a>" for the relative path "a/b".
inline std::string Element(std::string_view path, std::string_view value) {
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    return "<" + std::string(path) + ">" + std::string(value) + "</" + std::string(path) + ">";
  }
  const std::string head(path.substr(0, slash));
  return "<" + head + ">" + Element(path.substr(slash + 1), value) + "</" + head + ">";
}

class SettingsTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    BindInDeepscan();
    CServerUrls::ResetForTesting();
    CBlackWhiteRuleTypes::ResetForTesting();
    // The error records outlive a test; start each with none for this thread.
    CDSModErrMgr::Instance().SetThreadError(0, 0);
  }
  void TearDown() override {
    CBlackWhiteRuleTypes::ResetForTesting();
    CServerUrls::ResetForTesting();
    GetPathMatchCallbackSlot()->store(nullptr);
    winsim::test::ClearHiddenModules();
    BaseLibraryTest::TearDown();
  }

  // The host folder of a Windows folder on drive C:, created as needed.
  std::filesystem::path HostFolder(std::u16string_view folder) const {
    EnsureFolder(folder);
    return winsim::test::HostPathOf(folder);
  }
  // Writes an encoded settings file `name` into the Windows folder (created as needed).
  void WriteFile(std::u16string_view folder, std::u16string_view name, const std::string& xml,
                 settingspack::SettingsPackOptions options = {}) const {
    const std::filesystem::path host = HostFolder(folder);
    ASSERT_FALSE(host.empty());
    std::string error;
    ASSERT_TRUE(settingspack::WriteSettingsFile((host / winsim::Utf16ToUtf8(name)).string(), xml, options, &error))
        << error;
  }
  // "dscon.dat" beside the library with the document body `body`.
  void WriteOwnSettings(std::string_view body) {
    WriteFile(kDeepscanFolder, kSettingsFileName, SettingsXml(body));
  }
  // "dsns.dat" beside the library listing `addresses` as "//bdns/ip".
  void WriteOwnDnsList(std::initializer_list<const char*> addresses) {
    std::string body = "<?xml version=\"1.0\"?><root><bdns>";
    for (const char* address : addresses) body += Element("ip", address);
    body += "</bdns></root>";
    WriteFile(kDeepscanFolder, kNameServerListFileName, body, {settingspack::SettingsFileKind::kNameServer, false});
  }
  // A plain host file (not an encoded one) in a Windows folder.
  void WritePlainFile(std::u16string_view folder, std::u16string_view name, const std::string& bytes) const {
    const std::filesystem::path host = HostFolder(folder);
    ASSERT_FALSE(host.empty());
    FILE* out = std::fopen((host / winsim::Utf16ToUtf8(name)).string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }

  // The localisation library in the suite folder, steered to kLanguageFolder: the settings are
  // then also looked for in kLocalisedDataFolder, and the URL list's flag is 1.
  void InstallLocalisation() {
    EnsureFolder(kSuiteFolder);
    ASSERT_FALSE(InstallSuiteFile("i18n.dll", kSuiteFolder).empty());
    winsim::test::SetMachineSetting("i18n", "folderpath", winsim::Utf16ToUtf8(kLanguageFolder));
  }
  // The enterprise information library beside this library, answering `version`.
  void InstallEnterpriseInfo(int version) {
    ASSERT_FALSE(InstallSuiteFile("ZtEntInfo.dll", kDeepscanFolder).empty());
    winsim::test::SetMachineSetting("ztentinfo", "version", std::to_string(version));
  }

  // The configuration object, loaded from the machine on first use.
  static CBlackWhiteRuleTypes& Settings() { return CBlackWhiteRuleTypes::Instance(); }
};

}  // namespace pellan3::testing
