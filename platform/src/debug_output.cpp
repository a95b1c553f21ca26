#include "winsim/debug.h"

#include <mutex>

#include "winsim/utf.h"

namespace winsim::internal {
namespace {
struct DebugSink {
  std::mutex lock;
  std::u16string text;
};
DebugSink& Sink() {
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
  OutputDebugStringW(wide.c_str());
}

namespace winsim::test {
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
