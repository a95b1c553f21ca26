// What the pre-scan fix data and emp scan tests share: the deep-scan and checker stand-ins in the
// suite's layout, "fchk.dat" written from XML text, and the statistics records the base library
// stand-in took.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "DataFileWriter.h"
#include "config/settings_test_support.h"
#include "core/StatReporter.h"
#include "core/Wow64Helper.h"
#include "suite/deepscan/deepscan_control.h"
#include "support/checker_standin.h"
#include "winsim/registry.h"
#include "winsim/testctl.h"

namespace pellan3::testing {

// The 32-bit word at `offset` of a block.
inline DWORD WordAt(const BYTE* block, std::size_t offset) {
  DWORD value = 0;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

class FixCheckFixture : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(InstallSuiteFile("deepscan.dll", kDeepscanFolder).empty());
    deepscan_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\deepscan.dll").c_str());
    ASSERT_NE(deepscan_, nullptr);
    fixRecord_ = reinterpret_cast<DeepscanFixCheckFunction>(GetProcAddress(deepscan_, kDeepscanFixCheck))();
    reinterpret_cast<DeepscanFixCheckResetFunction>(GetProcAddress(deepscan_, kDeepscanFixCheckReset))();
    checker_ = nullptr;
    checkerState_ = LoadCheckerStandin(CheckerStandinFolder(), &checker_);
    ASSERT_NE(checkerState_, nullptr);
    SetWow64(false);
  }
  void TearDown() override {
    if (checker_ != nullptr) FreeLibrary(checker_);
    if (deepscan_ != nullptr) FreeLibrary(deepscan_);
    SetWow64(true);  // the machine's default
    SettingsTest::TearDown();
  }
  void DropChecker() {
    ASSERT_TRUE(FreeLibrary(checker_));
    checker_ = nullptr;
    checkerState_ = nullptr;
  }
  static void SetWow64(bool on) {
    winsim::test::SetMachineSetting("machine", "wow64", on ? "1" : "0");
    CWow64Helper::Instance().Refresh();
  }
  // "fchk.dat" beside the library: `xml` in code page `codePage`.
  void WriteFixData(const std::u16string& xml, unsigned codePage = 65001) {
    const std::vector<std::uint8_t> image = droz::BuildFixDataFile(xml, codePage);
    ASSERT_FALSE(image.empty());
    WritePlainFile(kDeepscanFolder, u"fchk.dat", std::string(image.begin(), image.end()));
  }
  // The statistics reporter on (the user-experience switch and the object made).
  void ReportStatistics() {
    const DWORD on = 1;
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", u"UserExperience", REG_DWORD, &on,
                          sizeof on),
              ERROR_SUCCESS);
    ASSERT_EQ(StatReporterEnsure(nullptr), 1);
  }
  std::vector<std::u16string> StatRecords() {
    auto count = Control<StandinStatRecordCountFn>("StandinStatRecordCount");
    auto record = Control<StandinStatRecordFn>("StandinStatRecord");
    std::vector<std::u16string> out;
    for (int i = 0; count != nullptr && i < count(); ++i) {
      std::u16string text(static_cast<std::size_t>(record(i, nullptr, 0)), u'\0');
      record(i, text.data(), static_cast<int>(text.size() + 1));
      out.push_back(text);
    }
    return out;
  }

  HMODULE deepscan_ = nullptr;
  DeepscanFixCheckRecord* fixRecord_ = nullptr;
  HMODULE checker_ = nullptr;
  zorsafechecker::State* checkerState_ = nullptr;
};

}  // namespace pellan3::testing
