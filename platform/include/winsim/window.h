// Top-level windows of the simulated machine, as far as a program finds another program's window
// by its class and sends it a message. Windows exist only as tests make them (winsim::test
// below); their answers are the test's. Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "winsim/shlobj.h"  // HWND
#include "winsim/types.h"

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// The window of class `className` (compared without case) and, when `windowName` is not null, of
// that title: its handle; null with ERROR_FILE_NOT_FOUND (2) when there is none or the class is
// null.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);

// Sends `message` to `window` and waits at most `timeoutMs` for its answer: non-zero with
// *result (when not null) = the answer; 0 with ERROR_TIMEOUT (1460) when the window did not answer
// in time, ERROR_INVALID_WINDOW_HANDLE (1400) for a window that does not exist.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result);

namespace winsim::test {

// How a test window answers a message; null: it does not answer in time.
using WindowAnswer = std::function<std::optional<LRESULT>(UINT message, WPARAM wparam, LPARAM lparam)>;

// Makes (or replaces) the top-level window of class `className` with title `title`. The window
// belongs to the selected machine and goes when another machine is selected.
void CreateTestWindow(std::u16string className, std::u16string title, WindowAnswer answer);
// Removes the window of that class; false when there was none.
bool DestroyTestWindow(std::u16string_view className);

}  // namespace winsim::test
