/*
 * Cuts texts into runs with one shared walk, ForEachRun; each splitter supplies the separator test
 * and what to do with a run. Runs are views into the caller's text and are copied only when
 * stored. No output is cleared, so repeated calls accumulate and the answer counts earlier entries
 * too.
 */
#include "core/TextSplit.h"

namespace pellan3 {
namespace {

// Calls `onRun` for every maximal run of `text` without a unit for which `isSeparator` holds.
template <typename IsSeparator, typename OnRun>
void ForEachRun(std::u16string_view text, IsSeparator isSeparator, OnRun onRun) {
  std::size_t start = 0;
  // Goes one step past the last unit so that a final run without a separator after it is still
  // reported.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || isSeparator(text[i])) {
      // Drops empty runs: in "a||b" the second bar is met with i and start both 2.
      if (i > start) onRun(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace

std::size_t SplitString(std::u16string_view text, std::vector<std::u16string>& out, char16_t separator) {
  ForEachRun(
      text, [separator](char16_t c) { return c == separator; },
      [&out](std::u16string_view run) {
        std::u16string_view trimmed = TrimWide(run);
        if (!trimmed.empty()) out.emplace_back(trimmed);
      });
  return out.size();
}

std::size_t SplitStringToSet(std::u16string_view text, NoCaseStringSet& out) {
  ForEachRun(
      text, [](char16_t c) { return c == u'|'; },
      [&out](std::u16string_view run) {
        std::u16string_view trimmed = TrimWide(run);
        // A text already present in another case keeps its first spelling.
        if (!trimmed.empty()) out.emplace(trimmed);
      });
  return out.size();
}

std::size_t SplitPathComponents(std::u16string_view path, std::vector<std::u16string>& out) {
  ForEachRun(
      path, [](char16_t c) { return c == u'\\'; },
      [&out](std::u16string_view run) { out.emplace_back(run); });
  return out.size();
}

std::size_t SplitStringByAnyOf(const char16_t* text, std::size_t length, std::vector<std::u16string>& out,
                               std::u16string_view separators) {
  if (text == nullptr) return out.size();
  // The length is tested before the unit is read, so a text of `length` units needs no terminator.
  std::size_t end = 0;
  while (end < length && text[end] != 0) ++end;
  ForEachRun(
      std::u16string_view(text, end),
      [separators](char16_t c) { return separators.find(c) != std::u16string_view::npos; },
      [&out](std::u16string_view run) {
        std::u16string_view trimmed = TrimWide(run);
        if (!trimmed.empty()) out.emplace_back(trimmed);
      });
  return out.size();
}

}  // namespace pellan3
