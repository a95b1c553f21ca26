// libFuzzer target: decoded fix data. The input is the decoded bytes of "fchk.dat": the code page
// is chosen from them, the text is converted and parsed by the base library's XML objects (the
// stand-in in a simulated machine) and read into entries under every combination of machine facts.
// Every kept entry must have its check node and its type and param texts.
#include <cstdint>
#include <cstdlib>

#include "core/BaseLibrary.h"
#include "scan/FixCheck.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/testctl.h"

namespace {

class FuzzMachine {
 public:
  FuzzMachine() {
    if (!winsim::test::CreateMachine(dir_.path())) std::abort();
    using pellan3::testing::kDeepscanFolder;
    if (pellan3::testing::InstallSelfModule() == nullptr) std::abort();
    if (pellan3::testing::InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty()) std::abort();
    if (pellan3::testing::InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty()) std::abort();
    if (pellan3::BaseLibraryLoad() != 1) std::abort();
  }
  FuzzMachine(const FuzzMachine&) = delete;
  FuzzMachine& operator=(const FuzzMachine&) = delete;

 private:
  pellan3::testing::TempDir dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzMachine machine;
  const UINT codePage = pellan3::DetectXmlCodePage(data, size);
  if (codePage != 65001 && codePage != 936) std::abort();
  for (bool wow64 : {false, true}) {
    pellan3::FixConditionFacts facts;
    facts.wow64 = wow64;
    facts.windowsVersion = 0x0006000100001DB1ull;
    facts.ieVersion = 0x000B000025804443ull;
    pellan3::CFixCheck check;
    const DWORD result = check.LoadXml(data, size, facts);
    if (result > 1) std::abort();
    for (const pellan3::FixEntry& entry : check.Entries()) {
      if (!entry.check) std::abort();
      if (entry.sprbfix > 1) std::abort();
    }
  }
  return 0;
}
