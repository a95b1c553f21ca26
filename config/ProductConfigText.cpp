// The front-fix component's product configuration text, through the source it hands in.
#include "config/ProductConfigText.h"

#include <atomic>

namespace pellan3 {
namespace {
std::atomic<ProductConfigTextSource> g_source{nullptr};
}  // namespace

void SetProductConfigTextSource(ProductConfigTextSource source) { g_source = source; }

int ReadProductConfigText(const char16_t* product, const char16_t* component, std::u16string* text) {
  if (text != nullptr) text->clear();
  if (product == nullptr || component == nullptr || text == nullptr) return kProductConfigTextUnreadable;
  const ProductConfigTextSource source = g_source.load();
  return source != nullptr ? source(product, component, text) : kProductConfigTextUnreadable;
}

}  // namespace pellan3
