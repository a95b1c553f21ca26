// Texts put into the XML the system writes (scan-item and threat records, file information):
// markup characters as entities, so paths and names from files cannot change the document. Pure.
#pragma once

#include <string>
#include <string_view>

namespace pellan3 {

// `text` with '&', '<', '>', '"' and '\'' replaced by their entities.
std::u16string EscapeXmlText(std::u16string_view text);

}  // namespace pellan3
