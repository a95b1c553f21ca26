// How the host program shows the strong-mode check: its verdict (message 304: a code 0, 1 or 2
// and a value text) as it comes, and after a scan the image files the check recorded for
// clean-up (the library's LTDWS_HQD text, each name followed by ";"), one line each, in the
// printed form of ShownPath.h. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellan3::host {

// "strong-mode check: verdict CODE (MEANING), value "TEXT"".
std::string StrongModeVerdictLine(std::uint32_t code, std::u16string_view value);
// "strong-mode check recorded for clean-up: NAME" per name of `joined`; none for an empty text.
std::vector<std::string> RecordedNameLines(std::u16string_view joined);

}  // namespace pellan3::host
