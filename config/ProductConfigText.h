// The product configuration text that the front-fix component keeps for a product and one of its
// components (a comma-separated list). The front-fix component is not part of this build yet:
// until it is, every product answers that it has no text. Safe from any thread.
#pragma once

#include <string>

namespace pellan3 {

// Outcomes of ReadProductConfigText.
inline constexpr int kProductConfigTextRead = 1;
inline constexpr int kProductConfigTextNone = 0;        // nothing configured (*text left empty)
inline constexpr int kProductConfigTextUnreadable = -1;  // the configuration cannot be read

// The text configured for `product` and `component` into *text (emptied first).
int ReadProductConfigText(const char16_t* product, const char16_t* component, std::u16string* text);

}  // namespace pellan3
