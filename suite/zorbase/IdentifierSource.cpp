// Identifier sources A and B: texts that name this machine, from the machine's settings
// ([zorbase] idA / idB) or, when unset, derived from the computer name.
#include <string>

#include "StandinObjects.h"
#include "pellan3/BaseLibraryObjects.h"
#include "winsim/machine.h"
#include "winsim/sysinfo.h"
#include "winsim/utf.h"

namespace zorbase {
namespace {

using namespace pellan3;

class IdentifierSource final : public Object<IBaseIdentifierSource> {
 public:
  explicit IdentifierSource(bool second)
      : Object<IBaseIdentifierSource>(second ? IID_BaseIdentifierB : IID_BaseIdentifierA), second_(second) {}

  HRESULT GetText(char16_t* buffer, DWORD capacity) override {
    if (buffer == nullptr || capacity == 0) return E_POINTER;
    std::u16string text = winsim::Utf8ToUtf16(winsim::MachineSettingOr("zorbase", second_ ? "idB" : "idA", ""));
    if (text.empty()) {
      char16_t name[64] = {};
      DWORD size = 64;
      if (!GetComputerNameW(name, &size)) return E_FAIL;
      text = std::u16string(second_ ? u"B-" : u"A-") + name;
    }
    if (text.size() >= capacity) return STRSAFE_E_INSUFFICIENT_BUFFER;
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return S_OK;
  }

 private:
  bool second_;
};

}  // namespace

IUnknown* NewIdentifierSource(bool second) { return new IdentifierSource(second); }

}  // namespace zorbase
