/*
 * Words the strong-mode check's verdict and its recorded names as printable lines, with the
 * outside text escaped so that it cannot break its line.
 */
#include "StrongModeLines.h"

#include "ShownPath.h"

namespace pellan3::host {

std::string StrongModeVerdictLine(std::uint32_t code, std::u16string_view value) {
  const char* meaning = code == 0 ? "nothing to clean" : code == 1 ? "report only" : code == 2 ? "report and clean up" : "unknown";
  return "strong-mode check: verdict " + std::to_string(code) + " (" + meaning + "), value \"" + LineText(value) + "\"";
}

std::vector<std::string> RecordedNameLines(std::u16string_view joined) {
  std::vector<std::string> lines;
  while (!joined.empty()) {
    const std::size_t end = joined.find(u';');
    // Without a further ";" the rest of the text is the name, and empty names are skipped: "a;;b"
    // gives a and b.
    const std::u16string_view name = joined.substr(0, end);
    if (!name.empty()) lines.push_back("strong-mode check recorded for clean-up: " + ShownPath(name));
    if (end == std::u16string_view::npos) break;
    joined.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace pellan3::host
