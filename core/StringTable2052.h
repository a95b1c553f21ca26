// The engine's own string table, language 2052 (simplified Chinese): every text the engine shows
// or reports, by resource id (12001 to 12211). Constant data; safe from any thread.
#pragma once

#include <vector>

#include "winsim/resource.h"

namespace pellan3 {

inline constexpr WORD kOwnStringTableLanguage = 2052;

// The entries, ordered by id.
const std::vector<winsim::ResourceString>& OwnStringTable();

}  // namespace pellan3
