// Internal: small text tables kept as files in the machine root, one entry a line (UTF-8), so
// every process of the machine sees the same table. Thread-safe; a writer replaces the file
// whole (a new file renamed over the old), so a reader sees the old table or the new one.
#pragma once

#include <string>
#include <vector>

namespace winsim::internal {
// The non-empty lines of "<machine root>/<fileName>" with line ends and trailing carriage returns
// removed; empty when no machine is selected or the file is missing.
std::vector<std::string> ReadRootLines(const std::string& fileName);
// Replaces the file with `lines`; an empty list removes it. False when no machine is selected or
// the file cannot be written.
bool WriteRootLines(const std::string& fileName, const std::vector<std::string>& lines);
}  // namespace winsim::internal
