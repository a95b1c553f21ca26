// Small helpers shared by the file-system tests of the simulated machine.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/utf.h"

namespace pellan3::testing {

inline std::string Narrow(std::u16string_view s) { return winsim::Utf16ToUtf8(s); }

// A file-system test: a fresh machine plus a few helpers.
class FilesTest : public MachineTest {
 protected:
  // Opens an existing file for reading (INVALID_HANDLE_VALUE on failure).
  static HANDLE OpenRead(const char16_t* path, DWORD share = FILE_SHARE_READ) {
    return CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // Reads the whole file from the current position.
  static std::string ReadAll(HANDLE h) {
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    return out;
  }
  // Contents of a Windows path, or "<error N>".
  static std::string Contents(const char16_t* path) {
    HANDLE h = OpenRead(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    std::string text = ReadAll(h);
    CloseHandle(h);
    return text;
  }
  std::string HostContents(const std::string& relative) const {
    std::ifstream in(HostPath(relative), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void HostLink(const std::string& target, const std::string& relativeLink) const {
    std::filesystem::create_directories(std::filesystem::path(HostPath(relativeLink)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), HostPath(relativeLink).c_str()), 0) << relativeLink;
  }
  void HostDir(const std::string& relative) const { std::filesystem::create_directories(HostPath(relative)); }
  // Lets the platform notice what another process did to the folders it keeps open: it looks
  // again whether such a folder still lies where it was opened once a millisecond has passed.
  static void WaitForKeptFoldersToBeChecked() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
  bool HostExists(const std::string& relative) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(HostPath(relative), ec));
  }
};

}  // namespace pellan3::testing
