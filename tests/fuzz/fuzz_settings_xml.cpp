// libFuzzer target: every input is settings XML text (UTF-8) that becomes the encoded "dscon.dat"
// of an installed engine in a simulated machine; the configuration object is made afresh and
// loads it, then answers a few questions from every kind of list, so a read past a list's end or
// a bad id range shows under the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SettingsPack.h"
#include "config/BlackWhiteRuleTypes.h"
#include "config/ServerUrls.h"
#include "fuzz/fuzz_base_library.h"
#include "support/machine_fixture.h"
#include "winsim/filectl.h"
#include "winsim/testctl.h"

namespace {

class FuzzMachine {
 public:
  FuzzMachine() {
    if (!winsim::test::CreateMachine(dir_.path())) std::abort();
    pellan3::testing::BindBaseLibraryOrAbort();
    settingsFile_ = winsim::test::HostPathOf(pellan3::testing::kDeepscanFolder) + "/dscon.dat";
  }
  FuzzMachine(const FuzzMachine&) = delete;
  FuzzMachine& operator=(const FuzzMachine&) = delete;

  void Write(std::string_view xml) const {
    std::string error;
    pellan3::settingspack::WriteSettingsFile(settingsFile_, xml, {}, &error);
  }

 private:
  pellan3::testing::TempDir dir_;
  std::string settingsFile_;
};

const FuzzMachine& Machine() {
  static const FuzzMachine machine;
  return machine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Machine().Write(std::string_view(reinterpret_cast<const char*>(data), size));
  pellan3::CServerUrls::ResetForTesting();
  pellan3::CBlackWhiteRuleTypes::ResetForTesting();
  pellan3::CBlackWhiteRuleTypes& settings = pellan3::CBlackWhiteRuleTypes::Instance();
  volatile int sink = settings.sdmfind + settings.loadFailed;
  const DWORD id = size >= 4 ? static_cast<DWORD>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24) : 5;
  sink = sink + settings.IsQueryFneType(id) + settings.IsAlType(id, 0) + settings.MatchTpDllType(static_cast<int>(id)) +
         settings.IsEntDisabledRid(id) + settings.IsInIrids(id);
  int order = 0;
  sink = sink + settings.LookupExtOrder(u".exe", &order) + order;
  std::u16string text;
  for (DWORD i = 0; settings.GetStringAt(i, &text) != 0; ++i) sink = sink + static_cast<int>(text.size());
  sink = sink + settings.GetDnsListText(&text) + static_cast<int>(settings.GetVyxFilterExtText().size());
  sink = sink + settings.IsJolExcludedName(u"name") + settings.IsPackageExcluded(u"c:\\windows\\temp\\x");
  (void)sink;
  return 0;
}
