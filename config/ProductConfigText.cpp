// The front-fix component's product configuration text: no component in this build, so no text.
#include "config/ProductConfigText.h"

namespace pellan3 {

int ReadProductConfigText(const char16_t* product, const char16_t* component, std::u16string* text) {
  if (text != nullptr) text->clear();
  if (product == nullptr || component == nullptr || text == nullptr) return kProductConfigTextUnreadable;
  return kProductConfigTextNone;
}

}  // namespace pellan3
