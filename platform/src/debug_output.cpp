/*
 * Collects debug output in memory, where tests read and clear it, and answers the debugger query
 * from a flag that tests set. Both output calls append to one text under its lock; the flag is a
 * separate atomic and does not decide whether text is kept.
 */
#include "winsim/debug.h"

#include <atomic>
#include <mutex>

#include "winsim/utf.h"

namespace winsim::internal {
namespace {
struct DebugSink {
  std::mutex lock;
  std::u16string text;
};
std::atomic<bool> g_debuggerPresent{false};
DebugSink& Sink() {
  // Not freed, so output during static destruction still has a buffer.
  static auto* sink = new DebugSink;
  return *sink;
}
}  // namespace
}  // namespace winsim::internal

using namespace winsim::internal;

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  auto& sink = Sink();
  std::lock_guard<std::mutex> guard(sink.lock);
  sink.text += text;
}

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  const std::u16string wide = winsim::Utf8ToUtf16(text);
  // The wide call takes the lock, so it must not be held here.
  OutputDebugStringW(wide.c_str());
}

BOOL IsDebuggerPresent() { return g_debuggerPresent.load() ? TRUE : FALSE; }

namespace winsim::test {
void SetDebuggerPresent(bool present) { g_debuggerPresent.store(present); }
std::u16string DebugOutput() {
  auto& sink = Sink();
  std::lock_guard<std::mutex> guard(sink.lock);
  return sink.text;
}
void ClearDebugOutput() {
  auto& sink = Sink();
  std::lock_guard<std::mutex> guard(sink.lock);
  sink.text.clear();
}
}  // namespace winsim::test
