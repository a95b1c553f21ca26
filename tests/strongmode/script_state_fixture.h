// A machine with the base and script-environment libraries bound and one script state with the
// strong-mode types and native library registered (names as the strong-mode package uses them); Run executes Lua source in it and answers what it returned,
// joined by ",", or "error: <message>". One thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <lua.hpp>

#include "config/ScriptEnv.h"
#include "strongmode/LuaCalls.h"
#include "strongmode/ScriptBuffer.h"
#include "strongmode/ScriptInt64.h"
#include "core/base_library_support.h"
#include "strongmode/NativeLibrary.h"
#include "support/suite_install.h"

namespace pellan3::testing {

class ScriptStateTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    BindInDeepscan();
    GetScriptEnv().ResetForTesting();
    const std::u16string path = InstallSuiteFile("scriptenv.dll", kDeepscanFolder);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(ScriptEnvLoad(GetScriptEnv(), path.c_str()), 1u);
    L = lua::NewState();
    ASSERT_NE(L, nullptr);
    ScriptOpenLibs(L);
    script_int64::Register(L);
    script_buffer::Register(L);
    native_library::Register(L);
    lua::SetTop(L, 0);
  }
  void TearDown() override {
    if (L != nullptr) lua::Close(L);
    GetScriptEnv().ResetForTesting();
    BaseLibraryTest::TearDown();
  }

  // Runs `chunk` (Lua source) and joins its results with lua's tostring.
  std::string Run(const std::string& chunk) {
    const int base = lua_gettop(L);
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=test") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      std::string message = std::string("error: ") + lua_tostring(L, -1);
      lua_settop(L, base);
      return message;
    }
    std::string joined;
    for (int i = base + 1; i <= lua_gettop(L); ++i) {
      lua_getglobal(L, "tostring");
      lua_pushvalue(L, i);
      lua_call(L, 1, 1);
      if (i > base + 1) joined += ",";
      joined += lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    lua_settop(L, base);
    return joined;
  }

  lua_State* L = nullptr;
};

}  // namespace pellan3::testing
