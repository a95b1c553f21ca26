// The host part of a URL text ("https://host:port/path" -> "host:port"). Pure function: safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace pellan3 {

// The text after the first "://" up to the next "/" (to the end when none follows). The whole
// text when there is no "://" or it stands at the very start. Never fails.
std::u16string ExtractUrlHost(std::u16string_view url);

}  // namespace pellan3
