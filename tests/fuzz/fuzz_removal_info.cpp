// libFuzzer target: the removal information of a cloud answer. Every input is the answer's
// extra-information text (UTF-8, as the cloud stand-in would deliver it) that an item's file
// information carries; the removal-information object parses it through the installed base
// library and reads its display texts, which are then read whole, so a read past a text's end
// shows under AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_base_library.h"
#include "repair/RemovalInfo.h"
#include "support/machine_fixture.h"
#include "support/neutral_file_info.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

using pellan3::testing::NeutralFileInfo;
using pellan3::testing::NeutralScanItem;
using pellan3::testing::StackDouble;

class AnswerFileInfo final : public StackDouble<NeutralFileInfo> {
 public:
  AnswerFileInfo() : StackDouble(pellan3::IID_IFileInfo) {}
  std::u16string answer;
  LPCWSTR GetPath() override { return u"C:\\Users\\me\\Downloads\\answered.exe"; }
  LPCWSTR GetTaggedInfo2() override { return answer.c_str(); }
};

class AnswerItem final : public StackDouble<NeutralScanItem> {
 public:
  explicit AnswerItem(pellan3::IFileInfo* info) : StackDouble(pellan3::IID_IDSScanResultItem), info_(info) {}
  pellan3::IFileInfo* GetFileInfo() override { return info_; }

 private:
  pellan3::IFileInfo* info_;
};

class FuzzMachine {
 public:
  FuzzMachine() {
    if (!winsim::test::CreateMachine(dir_.path())) std::abort();
    pellan3::testing::BindBaseLibraryOrAbort();
  }
  FuzzMachine(const FuzzMachine&) = delete;
  FuzzMachine& operator=(const FuzzMachine&) = delete;

 private:
  pellan3::testing::TempDir dir_;
};

unsigned Touch(BSTR text) {
  unsigned sum = 0;
  for (UINT i = 0; text != nullptr && i < SysStringLen(text); ++i) sum += text[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzMachine machine;
  AnswerFileInfo info;
  info.answer = winsim::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  AnswerItem item(&info);
  auto* removal = new pellan3::IRemoveInfoImp;
  removal->AddRef();
  volatile unsigned sink = removal->LoadDisplayInfo(&item) ? 1 : 0;
  sink = sink + Touch(removal->GetTitle()) + Touch(removal->GetContent()) + Touch(removal->GetUrlText()) +
         Touch(removal->GetUrl()) + static_cast<unsigned>(removal->GetButton());
  removal->Release();
  (void)sink;
  return 0;
}
