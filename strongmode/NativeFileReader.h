// The strong-mode native library's file and image reader: one call opens a file through one of
// three access paths (the Windows calls, the low-level access library, the engine host) or a range
// of kernel memory, and gives the script the image's PE facts, the file's MD5, its signer and its
// content. Nothing outlives a call. Runs on the strong-mode thread.
#pragma once

#include <cstdint>

#include "pellan3/ScriptApi.h"

namespace pellan3 {

// The largest content handed to the script (bytes; below 0x1700000).
inline constexpr std::uint32_t kScriptReadFileMaxContent = 0x16FFFFF;

// (memory mode, path or address, access path or size, skip PE, want MD5, want signer, want
// content) -> the result table, and with want content a byte buffer or false.
int ScriptReadFile(lua_State* L);

}  // namespace pellan3
