// Whole-file reads and writes of machine files for the stand-ins, through the machine's own file
// calls (so redirection and the drive mapping apply as for any caller). Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/types.h"

namespace standin {

// The whole file at the Windows path `path`; nothing when it cannot be opened or read, or when it
// is larger than `maxBytes`.
inline std::optional<std::string> ReadMachineFile(LPCWSTR path, std::size_t maxBytes) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  std::optional<std::string> bytes;
  if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 && static_cast<ULONGLONG>(size.QuadPart) <= maxBytes) {
    std::string data(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (data.empty() || (ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr) &&
                         read == data.size())) {
      bytes = std::move(data);
    }
  }
  CloseHandle(file);
  return bytes;
}

// Replaces the file at `path` with `bytes`; false when it cannot be created or written whole.
inline bool WriteMachineFile(LPCWSTR path, const std::string& bytes) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = bytes.empty() ||
                  (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                   written == bytes.size());
  CloseHandle(file);
  return ok;
}

}  // namespace standin
