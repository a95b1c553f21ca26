/*
 * Keeps one atomic word in a function-local static, so even calls during static initialisation
 * find it constructed as 0.
 */
#include "config/OfflineMode.h"

#include <atomic>

namespace pellan3 {
namespace {

std::atomic<DWORD>& Word() {
  static std::atomic<DWORD> word{0};
  return word;
}

}  // namespace

DWORD OfflineModeWord() { return Word().load(std::memory_order_acquire); }

void SetOfflineModeWord(DWORD value) { Word().store(value, std::memory_order_release); }

}  // namespace pellan3
