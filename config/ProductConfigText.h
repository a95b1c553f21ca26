// The product configuration text that the front-fix component keeps for a product and one of its
// components (a comma-separated list): the DNS check text of the front fix, which lives above the
// configuration and hands in its source when the library starts. Safe from any thread.
#pragma once

#include <string>

namespace pellan3 {

// Outcomes of ReadProductConfigText.
inline constexpr int kProductConfigTextRead = 1;
inline constexpr int kProductConfigTextNone = 0;        // nothing configured (*text left empty)
inline constexpr int kProductConfigTextUnreadable = -1;  // the configuration cannot be read

// The source of the texts: fills *text (emptied first) and answers one of the outcomes above.
using ProductConfigTextSource = int (*)(const char16_t* product, const char16_t* component, std::u16string* text);
// Sets the source (null forgets it). Set once before the settings object is asked.
void SetProductConfigTextSource(ProductConfigTextSource source);

// The text configured for `product` and `component` into *text (emptied first); unreadable while
// no source is set.
int ReadProductConfigText(const char16_t* product, const char16_t* component, std::u16string* text);

}  // namespace pellan3
