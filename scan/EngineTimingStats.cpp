/*
 * Collects run times per engine id and turns them into one line of text. A first run seeds a
 * record and later ones widen it; whole maps are then folded together by the same rules before the
 * result is printed.
 */
#include "scan/EngineTimingStats.h"

#include <algorithm>
#include <cstdio>

namespace pellan3 {

void EngineTimingAdd(EngineTimingMap& map, DWORD engineId, DWORD milliseconds) {
  // The first run seeds both extremes: 40 ms gives count 1 and 40 for the rest. A second run of 10
  // ms gives count 2, total 50, longest 40, shortest 10.
  auto [it, inserted] = map.try_emplace(engineId, EngineTimingRecord{1, milliseconds, milliseconds, milliseconds});
  if (inserted) return;
  EngineTimingRecord& record = it->second;
  ++record.count;
  record.totalMs += milliseconds;
  record.shortestMs = std::min(record.shortestMs, milliseconds);
  record.longestMs = std::max(record.longestMs, milliseconds);
}

void EngineTimingMerge(const EngineTimingMap& source, EngineTimingMap& destination) {
  for (const auto& [engineId, from] : source) {
    // Copying the whole record matters: one started from zeros would keep 0 as its shortest time.
    auto [it, inserted] = destination.try_emplace(engineId, from);
    if (inserted) continue;
    EngineTimingRecord& into = it->second;
    into.count += from.count;
    into.totalMs += from.totalMs;
    into.shortestMs = std::min(into.shortestMs, from.shortestMs);
    into.longestMs = std::max(into.longestMs, from.longestMs);
  }
}

std::u16string EngineTimingFormat(const EngineTimingMap& map) {
  std::u16string text;
  for (const auto& [engineId, record] : map) {
    // A count starts at 1, so the division has a non-zero divisor; total 50 over 2 runs prints as
    // 25.00.
    const float average = static_cast<float>(record.totalMs) / static_cast<float>(record.count);
    char piece[96];
    const int length = std::snprintf(piece, sizeof piece, "%u,%u,%u,%.2f,%u,%u;", engineId, record.totalMs,
                                     record.count, static_cast<double>(average), record.longestMs, record.shortestMs);
    // The piece is plain ASCII digits and punctuation, so widening byte by byte is exact.
    if (length > 0) text.append(piece, piece + std::min<size_t>(static_cast<size_t>(length), sizeof piece - 1));
  }
  return text;
}

}  // namespace pellan3
