// Test windows: a table of top-level windows by class, each with the answer the test gave it.
#include "winsim/window.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "fault.h"
#include "files_text.h"
#include "machine_state.h"
#include "winsim/error.h"

namespace {

struct TestWindow {
  std::u16string title;
  winsim::test::WindowAnswer answer;
  std::uintptr_t id = 0;
};

struct WindowTable {
  std::mutex lock;
  std::uint64_t selection = 0;
  std::uintptr_t nextId = 0x10010;
  std::map<std::u16string, TestWindow> windows;  // by folded class name

  // The caller must hold `lock`. When another machine has been selected the windows are dropped,
  // but `nextId` runs on, so a handle from before does not match a window made later.
  void Sync() {
    const std::uint64_t now = winsim::internal::MachineSelection();
    if (now == selection) return;
    selection = now;
    windows.clear();
  }
};

WindowTable& Table() {
  static auto* table = new WindowTable;
  return *table;
}

}  // namespace

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  if (auto e = winsim::internal::TakeFault("FindWindowW")) {
    SetLastError(*e);
    return nullptr;
  }
  WindowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.Sync();
  // Without a class name nothing is found, even if a title is given. The class is matched by its
  // folded name, the title exactly.
  const auto found = className != nullptr ? table.windows.find(winsim::internal::FoldName(className)) : table.windows.end();
  if (found == table.windows.end() || (windowName != nullptr && found->second.title != windowName)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HWND>(found->second.id);
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT /*flags*/,
                            UINT /*timeoutMs*/, DWORD_PTR* result) {
  if (auto e = winsim::internal::TakeFault("SendMessageTimeoutW")) {
    SetLastError(*e);
    return 0;
  }
  // The answer is copied under the lock and called after it is released. The mutex is not
  // recursive, so an answer that itself calls FindWindowW would otherwise block on it.
  winsim::test::WindowAnswer answer;
  {
    WindowTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.Sync();
    for (const auto& [name, candidate] : table.windows)
      if (candidate.id == reinterpret_cast<std::uintptr_t>(window)) answer = candidate.answer;
  }
  // Reached for an unknown handle and also for a window created with an empty answer.
  if (!answer) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The window answers on the caller's thread, outside the table's lock.
  const std::optional<LRESULT> answered = answer(message, wparam, lparam);
  // An answer without a value stands for a window that hangs; the call fails at once, with no real
  // waiting.
  if (!answered) {
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  if (result != nullptr) *result = static_cast<DWORD_PTR>(*answered);
  return 1;
}

namespace winsim::test {

void CreateTestWindow(std::u16string className, std::u16string title, WindowAnswer answer) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.Sync();
  // A second window of the same folded class name replaces the first.
  TestWindow& window = table.windows[internal::FoldName(className)];
  window.title = std::move(title);
  window.answer = std::move(answer);
  // The counter is raised before use, so the first handle is 0x10020. A replaced window gets a new
  // handle and its old one stops working.
  window.id = table.nextId += 0x10;
}

bool DestroyTestWindow(std::u16string_view className) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.Sync();
  return table.windows.erase(internal::FoldName(className)) != 0;
}

}  // namespace winsim::test
