// The "ds" functions of the dispatch script, called from a real script state through the
// script-environment library: one table of cases drives all 25 — their argument checks (each
// message raised as a script error and caught by the calling script's pcall), their results and
// what they do to the item, its file information and the controller.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <lua.hpp>

#include "config/ApkModelReadiness.h"
#include "core/CloudQueryApi.h"
#include "config/BlackWhiteRuleTypes.h"
#include "config/OfflineMode.h"
#include "config/ScriptEnv.h"
#include "config/ScriptFunctions.h"
#include "core/FeatureLibBinding.h"
#include "support/item_doubles.h"
#include "config/script_controller_double.h"
#include "core/SelfModule.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"

namespace pellan3::testing {
namespace {

// Everything one case works on: an item with file information (path C:\data\sample.exe, type 4,
// kind 1), an item without any, the controller, and the interfaces an enumeration item may offer.
struct World {
  // Attached to `item` alone. Cases change its fields before the call and some read them back
  // afterwards, so it holds both input and output of the script functions.
  FakeFileInfo info;
  // Stays unconnected until Offer links it to the item. The runner still expects its reference
  // count to be 1 after each case, offered or not.
  FakeEnumItem enumItem;
  FakeScanItem item;
  // Drives the branches taken when an item has no file information: GetSecLevel then answers
  // "-1,0,-1" and SetSecLevel raises an error instead of storing a level.
  FakeScanItem bare;
  // Starts with no engine enabled and no engine registered, so a case that needs either must ask
  // for it in its setup. The "engine off" rows rely on this.
  RecordingScriptController ctrl;
  FakePackageItem package;
  FakeLargeFileItem large;
  FakeFilePathItem filePath;
  FakeInfoRecordSource infoRecord;
  // Out of reach until a case stores its address in `ctrl.engines`. It refuses items unless the
  // case also sets `accept`, which is why the "refused" rows set nothing else.
  FakeEngine engine;

  // The constructor stores a pointer to one of its own members in another, so a copied World would
  // still point into the original. Setup and check functions therefore take it by reference.
  World() {
    item.fileInfo = &info;
    // Several expected results repeat this path or its extension, such as
    // "4,1,C:\data\sample.exe,exe,1234" from GetFileInfo and the match for '.EXE' in HasExtName.
    // Changing it means changing those rows as well.
    item.path = u"C:\\data\\sample.exe";
    // This is the second value GetFileInfo returns. A row that sets 3 here gets 3 back in that
    // place.
    item.kind = 1;
    bare.path = u"C:\\data\\bare.exe";
    bare.kind = 1;
  }
  // The item's enumeration item answers `iid` with `object`.
  void Offer(IUnknown* object, const IID& iid) {
    // Stores plain pointers without adding references. There is one slot for the offered object,
    // so a second call replaces the first: an item cannot be a package and a large file within the
    // same case.
    item.enumItem = &enumItem;
    enumItem.other = object;
    enumItem.otherIid = iid;
  }
  void AsPackage(bool flagged) {
    package.flagged = flagged;
    Offer(&package, IID_IPackageItem);
  }
  void AsLarge() { Offer(&large, IID_ILargeFileItem); }
  // The engine id must be the one the tested function asks about, for example 15 for CheckVYX and
  // 16 for CheckVYXOnline. Enabling one leaves the others off.
  void Enable(DWORD engineId) { ctrl.enabled[engineId] = 1; }
  // Appends a record rather than replacing one, so a case could give an item results from several
  // engines. The flags are what the result functions return: 0x80000001 comes back as 2147483649
  // from GetScanItemFixResult, while 0xFFFFFFFF comes back as -1 from GetEngScanResult.
  void Record(DWORD engineId, DWORD flags, DWORD threatId) {
    // The empty braces zero all fields, so whatever is not assigned below reads as 0 and not as
    // leftover stack content.
    EngineResultRecord record{};
    record.size = sizeof(record);
    record.engineId = engineId;
    record.flags = flags;
    record.threatId = threatId;
    item.records.push_back(record);
  }
};

// One row of the table. The runner prepares a fresh World with `setup`, evaluates `call`, compares
// the text with `expected` and then runs `check` on the same World. It is filled by position, so
// the order of the fields matters to all rows.
struct Case {
  // Used just to label failures. It may be empty, as in the generated rows where the call text
  // identifies the case, but not null, because the runner builds a std::string from it.
  const char* name;
  // Called without a test for emptiness, so a row with nothing to prepare passes None. An empty
  // std::function would throw when called.
  std::function<void(World&)> setup;
  // Must begin with "ds." and contain an opening parenthesis, because the runner cuts the
  // function's name out of this text to record which functions were driven.
  std::string call;      // a Lua expression
  // A call with no results and a call returning one empty string both give "", so this text cannot
  // tell them apart. Empty results among others do show, as in "4,1,,,0".
  std::string expected;  // its results joined by ",", or "error: <message>"
  // Optional, since the runner tests it before calling. It looks at side effects that the returned
  // text cannot show, such as stored levels or calls made on the controller.
  std::function<void(World&)> check = nullptr;
};

void None(World&) {}

// The prefix must equal the one that the Lua chunk in Call puts before a caught error. Whole
// strings are compared, so a message that gained a script position such as "case:2:" in front
// would fail its row.
std::string Err(const std::string& message) { return "error: " + message; }

// Binds the process-wide cloud scan table to the stand-in beside the engine (model entries and all).
void BindCloudScanLibrary() {
  // The file has to be installed before Bind is given its path.
  const std::u16string library = InstallSuiteFile("skyprobe.dll", kDeepscanFolder);
  // The binding outlives the World, so whoever calls this must undo it with
  // UnbindCloudScanLibrary. The check is non-fatal: a failed bind is reported and the case still
  // runs.
  EXPECT_EQ(GetCloudQueryApi().Bind(library.c_str()), 1u);
}
// Repeats until nothing is bound, so it does nothing when no case bound the library and also copes
// with more than one outstanding bind. That lets the runner call it after each row without knowing
// what the row did.
void UnbindCloudScanLibrary() {
  while (GetCloudQueryApi().IsBound()) GetCloudQueryApi().Unbind();
}

// Binds the process-wide feature binding to the APK model library stand-in beside the engine.
void BindFeatureLibrary() {
  const std::u16string library = InstallSuiteFile("zoravyx.dll", kDeepscanFolder);
  // Also process-wide. The runner and TearDown clear it through ResetForTesting, so later rows
  // start without a feature library again.
  EXPECT_TRUE(FeatureLibBinding::Instance().Load(library.c_str()));
}

// Gives the table test a Lua state with the "ds" functions registered. The second test in the file
// needs none of this and uses a plain TEST.
class ScriptFunctionsTest : public MachineTest {
 protected:
  // The order matters: the process-wide objects are reset, the module and script library are
  // installed, and then the state is created and filled. Each ASSERT stops the sequence, because
  // the steps after it use what it checked.
  void SetUp() override {
    MachineTest::SetUp();
    // Reset here as well as in TearDown, so that settings left by an earlier test in the same
    // process cannot reach the table.
    GetScriptEnv().ResetForTesting();
    CBlackWhiteRuleTypes::ResetForTesting();
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    const std::u16string library = InstallSuiteFile("scriptenv.dll", kDeepscanFolder);
    ASSERT_FALSE(library.empty());
    // Must succeed before any entry of the library is fetched, as the next step does to create the
    // state.
    ASSERT_EQ(ScriptEnvLoad(GetScriptEnv(), library.c_str()), 1u);
    // The state is created through the loaded library's own entry, but Call and TearDown work on
    // it with lua_* functions called directly. Both sides must therefore agree on the layout of
    // lua_State.
    state_ = ScriptEnvEntry<lua_State* (*)()>(kSlotLuaLNewState)();
    ASSERT_NE(state_, nullptr);
    // The chunk in Call uses pcall, select, tostring and table.concat, none of which exist in a
    // new state until the standard libraries are opened.
    ScriptOpenLibs(state_);
    // The cast works just as long as both entry types have the same layout, a name followed by a
    // function.
    ScriptRegister(state_, "ds", reinterpret_cast<const LuaRegEntry*>(ScriptFunctionTable));
    // Registration leaves the "ds" table on the stack. Without this pop, the runner's expectation
    // of an empty stack after each case would find one element.
    ScriptPop(state_);
    // Begins with the four bytes that open a zip archive. CheckAPK answers 1 for this file and 0
    // for the next one, which has the same extension but plain text inside, so the content decides
    // and not the name.
    WriteHostFile("drive_c/data/app.apk", "PK\x03\x04 package");
    WriteHostFile("drive_c/data/text.apk", "plain text");
    // The length is the size expected from GetFileInfo for `bare`: with no file information to
    // ask, the function has to take 3000 from the file itself.
    WriteHostFile("drive_c/data/big.bin", std::string(3000, 'x'));
  }
  // GoogleTest calls this even when an ASSERT in SetUp failed, so the state and module may still
  // be null and are tested first.
  void TearDown() override {
    // Closed before the script environment is reset, because the state was created by the library
    // that environment loaded.
    if (state_ != nullptr) lua_close(state_);
    // The runner already clears this after each row. Repeating it covers a run that ended before
    // reaching that point.
    SetOfflineModeWord(0);
    FeatureLibBinding::Instance().ResetForTesting();
    UnbindCloudScanLibrary();
    CBlackWhiteRuleTypes::ResetForTesting();
    GetScriptEnv().ResetForTesting();
    // The registered handle is cleared before the module is freed, so the process is not left with
    // a handle to an unloaded module.
    SetSelfModule(nullptr);
    if (self_ != nullptr) FreeLibrary(self_);
    winsim::test::ClearHiddenModules();
    // The base class goes last, mirroring SetUp, where it went first.
    MachineTest::TearDown();
  }

  // A light userdata is a bare pointer: Lua neither owns nor frees it, so the World must outlive
  // the call. A null pointer is still userdata and not nil, which lets the global `null` pass the
  // type checks and reach the "is NULL!" messages, while a number stops at "is not UserData!".
  void SetGlobal(const char* name, void* pointer) {
    lua_pushlightuserdata(state_, pointer);
    lua_setglobal(state_, name);
  }

  // Calls `expression` under pcall with the world's objects as globals; the results as text.
  std::string Call(World& world, const std::string& expression) {
    // Cast to the interface before the pointer becomes void*, because that step drops the type. In
    // a class with several bases the interface may lie at another address than the object, and the
    // script function can only read the pointer back as the interface.
    SetGlobal("item", static_cast<IDSScanResultItem*>(&world.item));
    SetGlobal("bare", static_cast<IDSScanResultItem*>(&world.bare));
    SetGlobal("ctrl", static_cast<IScriptController*>(&world.ctrl));
    SetGlobal("null", nullptr);
    // `pack` keeps the number of values in `n`, because the length operator is unreliable once a
    // result is nil. Slot 1 holds pcall's success flag, so results start at 2: GetSecLevel gives
    // {true, 45, -3, 70} with n = 4 and the text "45,-3,70". Since the expression follows a
    // `return`, it may also be a list of several calls.
    const std::string source =
        "local function pack(...) return {n = select('#', ...), ...} end\n"
        "local r = pack(pcall(function() return " + expression + " end))\n"
        "if not r[1] then return 'error: ' .. tostring(r[2]) end\n"
        "local out = {}\n"
        "for i = 2, r.n do out[#out + 1] = tostring(r[i]) end\n"
        "return table.concat(out, ',')";
    // Remembered so that both ways out bring the stack back to the same height, whatever the chunk
    // left on it.
    const int top = lua_gettop(state_);
    // Errors raised by a "ds" function are caught inside the chunk and come back as normal text.
    // Arriving here means the chunk did not compile or failed outside its own pcall, for example
    // through a typing error in a row.
    if (luaL_loadbuffer(state_, source.data(), source.size(), "case") != 0 || lua_pcall(state_, 0, 1, 0) != 0) {
      // Copied before the stack is cut, because the characters belong to Lua and may be collected
      // once the value is popped.
      std::string error = lua_tostring(state_, -1);
      lua_settop(state_, top);
      // No row expects this prefix, so a broken expression shows up as a mismatch and cannot pass
      // for an expected script error.
      return "script failed: " + error;
    }
    std::string text = lua_tostring(state_, -1);
    lua_settop(state_, top);
    return text;
  }

  HMODULE self_ = nullptr;
  lua_State* state_ = nullptr;
};

// Builds the rows grouped by function, plus generated ones at the end. The rows do not depend on
// their order, because each gets a new World and the runner clears the process-wide settings in
// between.
std::vector<Case> Cases() {
  // Some expected values come from narrowing. SetSecLevel with 300 stores 300 - 256 = 44, and
  // OpBitAnd with 4294967301 keeps 4294967301 - 4294967296 = 5. Argument types are checked before
  // null pointers: SetScanItemState(null, 'x') complains about Arg2, and the null is reported once
  // the second argument is a number.
  std::vector<Case> cases = {
      // Version, print, debug break, bit operation.
      {"GetEngVer", None, "ds.GetEngVer()", "3,3,0,1007"},
      {"DPrint text", None, "ds.DPrint('hello')", ""},
      {"DPrint number counts as text", None, "ds.DPrint(5)", ""},
      {"DPrint table", None, "ds.DPrint({})", Err("L_DPrint: Arg1 is not String!")},
      {"DebugBreak item", None, "ds.DebugBreak(item)", ""},
      {"DebugBreak number", None, "ds.DebugBreak(1)", Err("L_DebugBreak: Arg1 is not UserData!")},
      {"DebugBreak null", None, "ds.DebugBreak(null)", Err("L_DebugBreak: Arg1 is NULL!")},
      {"OpBitAnd -1", None, "ds.OpBitAnd(-1, 255)", "255"},
      {"OpBitAnd all ones", None, "ds.OpBitAnd(4294967295, 4294967295)", "4294967295"},
      {"OpBitAnd truncates", None, "ds.OpBitAnd(2.9, 3)", "2"},
      {"OpBitAnd numeric text", None, "ds.OpBitAnd('12', 4)", "4"},
      {"OpBitAnd low 32 bits of 2^32+5", None, "ds.OpBitAnd(4294967301, 255)", "5"},
      {"OpBitAnd infinity by the defined rule", None, "ds.OpBitAnd(1/0, 255)", "255"},
      {"OpBitAnd NaN by the defined rule", None, "ds.OpBitAnd(0/0, 255)", "0"},
      {"OpBitAnd text", None, "ds.OpBitAnd('x', 1)", Err("L_OpBitAnd: Arg1 or Arg2 is not number!")},
      {"OpBitAnd one argument", None, "ds.OpBitAnd(1)", Err("L_OpBitAnd: Arg1 or Arg2 is not number!")},

      // Item state and level.
      {"GetScanItemState", [](World& w) { w.item.state = 127; }, "ds.GetScanItemState(item)", "127"},
      {"GetScanItemState unsigned", [](World& w) { w.item.state = 0xFFFFFFFF; }, "ds.GetScanItemState(item)",
       "4294967295"},
      {"GetScanItemState number", None, "ds.GetScanItemState(3)", Err("L_GetScanItemState: Arg1 is not UserData!")},
      {"GetScanItemState null", None, "ds.GetScanItemState(null)", Err("L_GetScanItemState: Arg1 is NULL!")},
      {"SetScanItemState", None, "ds.SetScanItemState(item, 127)", "0",
       [](World& w) { EXPECT_EQ(w.item.state, 127u); }},
      {"SetScanItemState -1", None, "ds.SetScanItemState(item, -1)", "0",
       [](World& w) { EXPECT_EQ(w.item.state, 0xFFFFFFFFu); }},
      {"SetScanItemState table", None, "ds.SetScanItemState({}, 1)", Err("L_SetScanItemState: Arg1 is not UserData!")},
      {"SetScanItemState text", None, "ds.SetScanItemState(item, 'x')", Err("L_SetScanItemState: Arg2 is not Number!")},
      {"SetScanItemState null checked last", None, "ds.SetScanItemState(null, 'x')",
       Err("L_SetScanItemState: Arg2 is not Number!")},
      {"SetScanItemState null", None, "ds.SetScanItemState(null, 1)", Err("L_SetScanItemState: Arg1 is NULL!")},
      {"GetSecLevel", [](World& w) { w.info.secLevel = 45; w.info.result = -3; w.info.originalLevel = 70; },
       "ds.GetSecLevel(item)", "45,-3,70"},
      {"GetSecLevel without file information", None, "ds.GetSecLevel(bare)", "-1,0,-1"},
      {"GetSecLevel number", None, "ds.GetSecLevel(1)", Err("L_GetSecLevel: Arg1 is not UserData!")},
      {"GetSecLevel null", None, "ds.GetSecLevel(null)", Err("L_GetSecLevel: Arg1 is NULL!")},
      {"SetSecLevel keeps the low byte", None, "ds.SetSecLevel(item, 300)", "0",
       [](World& w) { EXPECT_EQ(w.info.secLevel, 44); }},
      {"SetSecLevel -1", [](World& w) { w.info.secLevel = 50; }, "ds.SetSecLevel(item, -1)", "0",
       [](World& w) { EXPECT_EQ(w.info.secLevel, -1); }},
      {"SetSecLevel number", None, "ds.SetSecLevel(5, 5)", Err("SetSecLevel: Arg1 is not UserData!")},
      {"SetSecLevel nil level", None, "ds.SetSecLevel(item, nil)", Err("SetSecLevel: Arg2 is not Number!")},
      {"SetSecLevel null", None, "ds.SetSecLevel(null, 5)", Err("SetSecLevel: Arg1 is NULL!")},
      {"SetSecLevel without file information", None, "ds.SetSecLevel(bare, 5)", Err("SetSecLevel: FileInfo is NULL!")},

      // File facts.
      {"GetFileInfo", [](World& w) { w.info.fileSize = 1234; }, "ds.GetFileInfo(item)", "4,1,C:\\data\\sample.exe,exe,1234"},
      {"GetFileInfo dot in a folder name", [](World& w) { w.item.path = u"X:\\dir.d\\file"; w.info.fileSize = 1; },
       "ds.GetFileInfo(item)", "4,1,X:\\dir.d\\file,d\\file,1"},
      {"GetFileInfo without path", [](World& w) { w.item.path.reset(); }, "ds.GetFileInfo(item)", "4,1,,,0"},
      {"GetFileInfo without enumeration item", [](World& w) { w.item.itemType = 0xFFFFFFFF; w.item.kind = 3; },
       "ds.GetFileInfo(item)", "4294967295,3,C:\\data\\sample.exe,exe,0"},
      {"GetFileInfo size from the file system", [](World& w) { w.bare.path = u"C:\\data\\big.bin"; },
       "ds.GetFileInfo(bare)", "4,1,C:\\data\\big.bin,bin,3000"},
      {"GetFileInfo path as UTF-8", [](World& w) { w.item.path = u"C:\\donn\u00e9es\\\u00e9t\u00e9.txt"; },
       "ds.GetFileInfo(item)", "4,1,C:\\donn\xc3\xa9" "es\\\xc3\xa9t\xc3\xa9.txt,txt,0"},
      {"GetFileInfo number", None, "ds.GetFileInfo(2)", Err("L_GetFileInfo: Arg1 is not UserData!")},
      {"GetFileInfo null", None, "ds.GetFileInfo(null)", Err("L_GetFileInfo: Arg1 is NULL!")},

      // Engine results.
      {"GetScanItemFixResult", [](World& w) { w.Record(5, 0x80000001, 0); }, "ds.GetScanItemFixResult(item, 5)",
       "2147483649"},
      {"GetScanItemFixResult no record", [](World& w) { w.Record(6, 3, 0); }, "ds.GetScanItemFixResult(item, 5)", "0"},
      {"GetScanItemFixResult text", None, "ds.GetScanItemFixResult('s', 5)",
       Err("L_GetScanItemFixResult: Arg1 is not UserData!")},
      {"GetScanItemFixResult engine text", None, "ds.GetScanItemFixResult(item, 'x')",
       Err("L_GetScanItemFixResult: Arg2 EngID is not Number!")},
      {"GetScanItemFixResult null", None, "ds.GetScanItemFixResult(null, 5)",
       Err("L_GetScanItemFixResult: Arg1 is NULL!")},
      {"GetEngScanResult signed", [](World& w) { w.Record(5, 0xFFFFFFFF, 0); }, "ds.GetEngScanResult(item, 5, ctrl)", "-1"},
      {"GetEngScanResult controller unused", [](World& w) { w.Record(5, 2, 0); }, "ds.GetEngScanResult(item, 5, null)", "2"},
      {"GetEngScanResult no record", None, "ds.GetEngScanResult(item, 5, ctrl)", "0"},
      {"GetEngScanResult null item", None, "ds.GetEngScanResult(null, 5, ctrl)", "0"},
      {"GetEngScanResult number", None, "ds.GetEngScanResult(1, 5, ctrl)",
       Err("L_GetEngScanResult: Arg1 ScanItem is not UserData!")},
      {"GetEngScanResult engine text", None, "ds.GetEngScanResult(item, 'x', ctrl)",
       Err("L_GetEngScanResult: Arg2 EngID is not Number!")},
      {"GetEngScanResult controller number", None, "ds.GetEngScanResult(item, 5, 1)",
       Err("L_GetEngScanResult: Arg3 MainCtrl is not UserData!")},

      // Engine hand-off.
      {"EngScan without engine", None, "ds.EngScan(item, 7, ctrl)", "-2147467259",
       [](World& w) {
         // Fatal on purpose, because the next lines read element 0. With no engine under id 7, the
         // function itself must report the item as done for that engine.
         ASSERT_EQ(w.ctrl.doneCalls.size(), 1u);
         EXPECT_EQ(w.ctrl.doneCalls[0].first, 7u);
         EXPECT_EQ(w.ctrl.doneCalls[0].second, &w.item);
       }},
      {"EngScan accepted", [](World& w) { w.engine.accept = 1; w.ctrl.engines[7] = &w.engine; }, "ds.EngScan(item, 7, ctrl)",
       "-2147467259",
       [](World& w) {
         // The returned number is the same as in the row without an engine, so these checks are
         // what tells the two apart: nothing is reported as done while the engine has the item.
         EXPECT_TRUE(w.ctrl.doneCalls.empty());
         ASSERT_EQ(w.engine.added.size(), 1u);
         EXPECT_EQ(w.engine.added[0], &w.item);
         // Back at the starting count, so the reference used while talking to the engine was
         // released.
         EXPECT_EQ(w.engine.References(), 1u);
         // The engine holds the item now: the controller is told so.
         EXPECT_EQ(w.ctrl.handedOn, std::vector<IDSScanResultItem*>{&w.item});
       }},
      {"EngScan refused", [](World& w) { w.ctrl.engines[7] = &w.engine; }, "ds.EngScan(item, 7, ctrl)", "0",
       [](World& w) {
         // A refusal ends like a missing engine, with the item reported as done for engine 7, but
         // the script receives 0.
         ASSERT_EQ(w.ctrl.doneCalls.size(), 1u);
         EXPECT_EQ(w.ctrl.doneCalls[0].first, 7u);
         EXPECT_EQ(w.engine.References(), 1u);
         EXPECT_TRUE(w.ctrl.handedOn.empty());
       }},
      {"EngScan refused by the decision engine", [](World& w) { w.ctrl.engines[256] = &w.engine; },
       "ds.EngScan(item, 256, ctrl)", "-2147467259",
       [](World& w) {
         // Id 256 is treated differently from 7: after the same refusal nothing is reported as
         // done, and the script gets -2147467259 instead of 0.
         EXPECT_TRUE(w.ctrl.doneCalls.empty());
         // Shows that the engine really was asked, so the empty list above does not come from the
         // engine never being reached.
         EXPECT_EQ(w.engine.added.size(), 1u);
         // A refusing engine holds nothing, whatever the script is told.
         EXPECT_TRUE(w.ctrl.handedOn.empty());
       }},
      {"EngScan text", None, "ds.EngScan('x', 1, ctrl)", Err("L_EngScan: Arg1 ScanItem is not UserData!")},
      {"EngScan engine text", None, "ds.EngScan(item, 'x', ctrl)", Err("L_EngScan: Arg2 EngID is not Number!")},
      {"EngScan controller number", None, "ds.EngScan(item, 1, 2)", Err("L_EngScan: Arg3 MainCtrl is not UserData!")},
      {"EngScan null item", None, "ds.EngScan(null, 1, ctrl)", Err("L_EngScan: Arg1 is NULL!")},
      {"EngScan null controller", None, "ds.EngScan(item, 1, null)", Err("L_EngScan: Arg1 is NULL!")},
      {"MainCtrlGiveBack taken", None, "ds.MainCtrlGiveBack(item, 3, ctrl)", "1",
       [](World& w) {
         // The controller records this in the same list as the done calls made by EngScan. The
         // script sees 1 when the controller takes the item and 0 when `giveBackAnswer` is set to
         // 1.
         ASSERT_EQ(w.ctrl.doneCalls.size(), 1u);
         EXPECT_EQ(w.ctrl.doneCalls[0].first, 3u);
       }},
      {"MainCtrlGiveBack refused", [](World& w) { w.ctrl.giveBackAnswer = 1; }, "ds.MainCtrlGiveBack(item, 3, ctrl)", "0"},
      {"MainCtrlGiveBack null controller", None, "ds.MainCtrlGiveBack(item, 3, null)", Err("L_EngScan: Arg1 is NULL!")},
      {"MainCtrlGiveBack engine text", None, "ds.MainCtrlGiveBack(item, {}, ctrl)", Err("L_EngScan: Arg2 EngID is not Number!")},
      {"AddZipOrBigFile package", None, "ds.AddZipOrBigFile(item, 1, ctrl)", "1",
       [](World& w) {
         // Type 1 goes to this list and type 2 to `rememberedAlt`. Any other type, such as 3,
         // answers 0.
         ASSERT_EQ(w.ctrl.remembered.size(), 1u);
         EXPECT_EQ(w.ctrl.remembered[0], &w.item);
         // The controller double stores the bare pointer, and the function must not leave a
         // reference of its own behind.
         EXPECT_EQ(w.item.References(), 1u);
       }},
      {"AddZipOrBigFile package marked", [](World& w) { w.item.trustMark = 5; }, "ds.AddZipOrBigFile(item, 1, ctrl)", "0",
       [](World& w) { EXPECT_TRUE(w.ctrl.remembered.empty()); }},
      {"AddZipOrBigFile package refused", [](World& w) { w.ctrl.rememberAnswer = 1; }, "ds.AddZipOrBigFile(item, 1, ctrl)",
       "0"},
      {"AddZipOrBigFile large", [](World& w) { w.info.value30 = 1; w.info.fileKind = 9; },
       "ds.AddZipOrBigFile(item, 2, ctrl)", "1", [](World& w) { EXPECT_EQ(w.ctrl.rememberedAlt.size(), 1u); }},
      {"AddZipOrBigFile large not marked", [](World& w) { w.info.fileKind = 9; }, "ds.AddZipOrBigFile(item, 2, ctrl)", "0",
       [](World& w) { EXPECT_TRUE(w.ctrl.rememberedAlt.empty()); }},
      {"AddZipOrBigFile other type", None, "ds.AddZipOrBigFile(item, 3, ctrl)", "0"},
      {"AddZipOrBigFile number", None, "ds.AddZipOrBigFile(1, 1, ctrl)", Err("L_AddPacakgeFile: Arg1 ScanItem is not UserData!")},
      {"AddZipOrBigFile type text", None, "ds.AddZipOrBigFile(item, 'x', ctrl)", Err("L_AddPacakgeFile: Arg2 Type is not Number!")},
      {"AddZipOrBigFile controller number", None, "ds.AddZipOrBigFile(item, 1, 1)",
       Err("L_AddPacakgeFile: Arg3 MainCtrl is not UserData!")},
      {"AddZipOrBigFile null", None, "ds.AddZipOrBigFile(item, 1, null)", Err("L_AddPacakgeFile: Arg1 or Arg2 is NULL!")},

      // Extension test and engine switch.
      {"HasExtName without case", None, "ds.HasExtName(item, '.dll;.EXE', ctrl)", "1"},
      {"HasExtName trims the pieces", None, "ds.HasExtName(item, ' .dll ; .Exe ;;', ctrl)", "1"},
      {"HasExtName pieces need their dot", None, "ds.HasExtName(item, 'exe;dll', ctrl)", "0"},
      // More lists in a row than a thread keeps split: each call answers for its own list.
      {"HasExtName lists one after another", None,
       "ds.HasExtName(item, '.dll', ctrl), ds.HasExtName(item, '.exe', ctrl), ds.HasExtName(item, '.com', ctrl), "
       "ds.HasExtName(item, '.bat;.exe', ctrl), ds.HasExtName(item, '.scr', ctrl), ds.HasExtName(item, '.ex', ctrl), "
       "ds.HasExtName(item, '.dll', ctrl), ds.HasExtName(item, '.exe', ctrl)",
       "0,1,0,1,0,0,0,1"},
      {"HasExtName no dot in the path", [](World& w) { w.item.path = u"C:\\data\\README"; },
       "ds.HasExtName(item, '.exe', ctrl)", "0"},
      {"HasExtName without file information", None, "ds.HasExtName(bare, '.exe', ctrl)", "0"},
      {"HasExtName number list", None, "ds.HasExtName(item, 5, ctrl)", "0"},
      {"HasExtName number", None, "ds.HasExtName(1, '.exe', ctrl)", Err("L_HasExtName: Arg1 ScanItem is not UserData!")},
      {"HasExtName table list", None, "ds.HasExtName(item, {}, ctrl)", Err("L_HasExtName: Arg2 Type is not String!")},
      {"HasExtName controller number", None, "ds.HasExtName(item, '.exe', 1)",
       Err("L_HasExtName: Arg3 MainCtrl is not UserData!")},
      {"HasExtName null", None, "ds.HasExtName(null, '.exe', ctrl)", Err("L_HasExtName: Arg1 or Arg2 orArg3 is NULL!")},
      {"IsEngineEnable on", [](World& w) { w.Enable(15); }, "ds.IsEngineEnable(15, item, ctrl)", "1"},
      {"IsEngineEnable off, item unused", [](World& w) { w.Enable(15); }, "ds.IsEngineEnable(16, null, ctrl)", "0"},
      {"IsEngineEnable text", None, "ds.IsEngineEnable('x', item, ctrl)", Err("L_EngScan: Arg1 EngID is not Number!")},
      {"IsEngineEnable item number", None, "ds.IsEngineEnable(1, 2, ctrl)", Err("L_EngScan: Arg2 ScanItem is not UserData!")},
      {"IsEngineEnable controller number", None, "ds.IsEngineEnable(1, item, 2)",
       Err("L_EngScan: Arg3 MainCtrl is not UserData!")},
      {"IsEngineEnable null controller", None, "ds.IsEngineEnable(1, item, null)", Err("L_EngScan: Arg is NULL!")},
      {"GetCloudVyxResult 1", [](World& w) { w.item.cloudVerdict = 1; }, "ds.GetCloudVyxResult(item)", "1"},
      {"GetCloudVyxResult VARIANT_TRUE", [](World& w) { w.item.cloudVerdict = VARIANT_TRUE; }, "ds.GetCloudVyxResult(item)",
       "-1"},
      {"GetCloudVyxResult none", None, "ds.GetCloudVyxResult(item)", "0"},
      {"GetCloudVyxResult null", None, "ds.GetCloudVyxResult(null)", "0"},
      {"GetCloudVyxResult number", None, "ds.GetCloudVyxResult(5)", Err("L_HasExtName: Arg1 ScanItem is not UserData!")},

      // CheckRHO.
      {"CheckRHO null item: no result", None, "ds.CheckRHO(null, ctrl)", ""},
      {"CheckRHO null controller: no result", None, "ds.CheckRHO(item, null)", ""},
      {"CheckRHO large", [](World& w) { w.AsLarge(); }, "ds.CheckRHO(item, ctrl)", "1",
       [](World& w) { EXPECT_EQ(w.large.References(), 1u); }},
      {"CheckRHO type 7 refused by its record", [](World& w) {
         // The snapshot flag and the mark would give 1 by themselves, as a later row shows. They
         // are set here so that the 0 can only come from the record's state 2.
         w.item.itemType = 7; w.infoRecord.record.state = 2; w.Offer(&w.infoRecord, IID_IItemInfoRecordSource);
         w.info.snapshotFlag = 1; w.info.value30 = 1; }, "ds.CheckRHO(item, ctrl)", "0"},
      {"CheckRHO type 7 with another record", [](World& w) {
         // Differs from the row above in the record's state alone, 1 instead of 2, which turns the
         // answer from 0 to 1.
         w.item.itemType = 7; w.infoRecord.record.state = 1; w.Offer(&w.infoRecord, IID_IItemInfoRecordSource);
         w.info.snapshotFlag = 1; w.info.value30 = 1; }, "ds.CheckRHO(item, ctrl)", "1"},
      {"CheckRHO no snapshot", [](World& w) { w.info.value30 = 1; }, "ds.CheckRHO(item, ctrl)", "0"},
      {"CheckRHO snapshot and marked", [](World& w) { w.info.snapshotFlag = 1; w.info.value30 = 1; },
       "ds.CheckRHO(item, ctrl)", "1"},
      {"CheckRHO snapshot and flagged package", [](World& w) { w.info.snapshotFlag = 1; w.AsPackage(true); },
       "ds.CheckRHO(item, ctrl)", "1"},
      {"CheckRHO snapshot, unflagged package", [](World& w) { w.info.snapshotFlag = 1; w.AsPackage(false); },
       "ds.CheckRHO(item, ctrl)", "0"},
      {"CheckRHO without file information", None, "ds.CheckRHO(bare, ctrl)", "0"},

      // CheckVYX (engine 15).
      {"CheckVYX engine off", [](World& w) { w.info.value30 = 1; }, "ds.CheckVYX(item, ctrl)", "0"},
      {"CheckVYX marked, no level", [](World& w) { w.Enable(15); w.info.value30 = 1; }, "ds.CheckVYX(item, ctrl)", "1"},
      {"CheckVYX level 39", [](World& w) { w.Enable(15); w.info.value30 = 1; w.info.secLevel = 39; },
       "ds.CheckVYX(item, ctrl)", "0"},
      {"CheckVYX level 39, scan type 2", [](World& w) {
         // Level 39 fails and level 40 passes without this option, so the limit lies between them.
         // Scan type 2 lifts it, and the same level 39 is accepted.
         w.Enable(15); w.info.value30 = 1; w.info.secLevel = 39; w.ctrl.options[u"ds.engineOptions.scantype"] = 2; },
       "ds.CheckVYX(item, ctrl)", "1"},
      {"CheckVYX level 40", [](World& w) { w.Enable(15); w.info.value30 = 1; w.info.secLevel = 40; },
       "ds.CheckVYX(item, ctrl)", "1"},
      {"CheckVYX large", [](World& w) { w.Enable(15); w.AsLarge(); }, "ds.CheckVYX(item, ctrl)", "1"},
      {"CheckVYX neither large nor marked", [](World& w) { w.Enable(15); }, "ds.CheckVYX(item, ctrl)", "0"},
      {"CheckVYX filter refuses (no path)", [](World& w) { w.Enable(15); w.info.value30 = 1; w.item.path.reset(); },
       "ds.CheckVYX(item, ctrl)", "0"},
      {"CheckVYX offline, marked large", [](World& w) {
         // The offline word belongs to the process and not to the World, so the runner has to
         // clear it afterwards. File kind 9 is what makes the difference: the next row is offline
         // and marked too, but without that kind it still gets 1.
         w.Enable(15); w.info.value30 = 1; w.info.fileKind = 9; SetOfflineModeWord(1); }, "ds.CheckVYX(item, ctrl)", "0"},
      {"CheckVYX offline, marked only", [](World& w) { w.Enable(15); w.info.value30 = 1; SetOfflineModeWord(1); },
       "ds.CheckVYX(item, ctrl)", "1"},
      {"CheckVYX null controller", [](World& w) { w.Enable(15); w.info.value30 = 1; }, "ds.CheckVYX(item, null)", "0"},
      {"CheckVYX without file information", [](World& w) { w.Enable(15); }, "ds.CheckVYX(bare, ctrl)", "0"},

      // CheckOutEng (engine 100).
      {"CheckOutEng engine off", [](World& w) { w.info.value30 = 1; }, "ds.CheckOutEng(item, ctrl)", "0"},
      {"CheckOutEng marked", [](World& w) { w.Enable(100); w.info.value30 = 1; }, "ds.CheckOutEng(item, ctrl)", "1"},
      {"CheckOutEng marked, filter refuses", [](World& w) { w.Enable(100); w.info.value30 = 1; w.item.path.reset(); },
       "ds.CheckOutEng(item, ctrl)", "0"},
      {"CheckOutEng offline, marked large", [](World& w) {
         // The mark alone gives 1 for this engine. Being offline together with file kind 9 turns
         // the answer to 0, as it does for CheckVYX.
         w.Enable(100); w.info.value30 = 1; w.info.fileKind = 9; SetOfflineModeWord(1); }, "ds.CheckOutEng(item, ctrl)", "0"},
      {"CheckOutEng level 35, item flag 1", [](World& w) { w.Enable(100); w.info.secLevel = 35; w.info.itemFlags = 1; },
       "ds.CheckOutEng(item, ctrl)", "1"},
      {"CheckOutEng level 35, hidden file-path item", [](World& w) {
         // Level 35 with nothing else answers 0, so the 1 comes from the flags of the offered
         // file-path item. Item flag 1 and item type 50 lead to the same answer at this level.
         w.Enable(100); w.info.secLevel = 35; w.filePath.flags = 2; w.Offer(&w.filePath, IID_IFilePathItem); },
       "ds.CheckOutEng(item, ctrl)", "1"},
      {"CheckOutEng level 35, nothing", [](World& w) { w.Enable(100); w.info.secLevel = 35; }, "ds.CheckOutEng(item, ctrl)",
       "0"},
      {"CheckOutEng level 35, type 50", [](World& w) { w.Enable(100); w.info.secLevel = 35; w.item.itemType = 50; },
       "ds.CheckOutEng(item, ctrl)", "1"},
      {"CheckOutEng level 60, flagged package", [](World& w) { w.Enable(100); w.info.secLevel = 60; w.AsPackage(true); },
       "ds.CheckOutEng(item, ctrl)", "1"},
      {"CheckOutEng level 60, large", [](World& w) { w.Enable(100); w.info.secLevel = 60; w.AsLarge(); },
       "ds.CheckOutEng(item, ctrl)", "1"},
      {"CheckOutEng level 60, item flag 1 only", [](World& w) { w.Enable(100); w.info.secLevel = 60; w.info.itemFlags = 1; },
       "ds.CheckOutEng(item, ctrl)", "0"},
      {"CheckOutEng without file information", [](World& w) { w.Enable(100); }, "ds.CheckOutEng(bare, ctrl)", "0"},

      // CheckVYXOnline (engine 16).
      {"CheckVYXOnline engine off", [](World& w) { w.info.value30 = 1; w.info.secLevel = 40; },
       "ds.CheckVYXOnline(item, ctrl)", "0"},
      {"CheckVYXOnline marked, level 40", [](World& w) { w.Enable(16); w.info.value30 = 1; w.info.secLevel = 40; },
       "ds.CheckVYXOnline(item, ctrl)", "1"},
      {"CheckVYXOnline marked, no level", [](World& w) { w.Enable(16); w.info.value30 = 1; },
       "ds.CheckVYXOnline(item, ctrl)", "0"},
      {"CheckVYXOnline marked, no level, scan type 2", [](World& w) {
         // Without a level a marked item gets 0 here, whereas CheckVYX accepts it. Scan type 2
         // removes that requirement.
         w.Enable(16); w.info.value30 = 1; w.ctrl.options[u"ds.engineOptions.scantype"] = 2; },
       "ds.CheckVYXOnline(item, ctrl)", "1"},
      {"CheckVYXOnline large, switch off", [](World& w) { w.Enable(16); w.info.secLevel = 40; w.AsLarge(); },
       "ds.CheckVYXOnline(item, ctrl)", "0"},
      {"CheckVYXOnline large, switch on", [](World& w) {
         // The switch is a process-wide setting that the runner puts back to 0 after the row. With
         // it off, the same large item at level 40 gets 0.
         w.Enable(16); w.info.secLevel = 40; w.AsLarge(); CBlackWhiteRuleTypes::Instance().scanbigfilevyx = 1; },
       "ds.CheckVYXOnline(item, ctrl)", "1"},
      {"CheckVYXOnline file kind 9, switch on", [](World& w) {
         // File kind 9 counts as large here without the large-file interface being offered, and
         // the mark is left unset to show that it is not needed on this path.
         w.Enable(16); w.info.secLevel = 40; w.info.fileKind = 9; CBlackWhiteRuleTypes::Instance().scanbigfilevyx = 1; },
       "ds.CheckVYXOnline(item, ctrl)", "1"},
      {"CheckVYXOnline not marked", [](World& w) { w.Enable(16); w.info.secLevel = 40; }, "ds.CheckVYXOnline(item, ctrl)",
       "0"},

      // CheckAPK (engine 20) and CheckCloudAPKVYX (engine 29).
      {"CheckAPK package file", [](World& w) { w.Enable(20); w.item.path = u"C:\\data\\app.apk"; },
       "ds.CheckAPK(item, ctrl)", "1"},
      {"CheckAPK engine off", [](World& w) { w.item.path = u"C:\\data\\app.apk"; }, "ds.CheckAPK(item, ctrl)", "0"},
      {"CheckAPK not a zip", [](World& w) { w.Enable(20); w.item.path = u"C:\\data\\text.apk"; },
       "ds.CheckAPK(item, ctrl)", "0"},
      {"CheckAPK null controller", [](World& w) { w.Enable(20); w.item.path = u"C:\\data\\app.apk"; },
       "ds.CheckAPK(item, null)", "0"},
      {"CheckCloudAPKVYX libraries not ready", [](World& w) { w.Enable(29); w.item.path = u"C:\\data\\app.apk"; },
       "ds.CheckCloudAPKVYX(item, ctrl)", "0"},
      {"CheckCloudAPKVYX feature library only", [](World& w) {
         // One of the two libraries is not enough: the answer stays 0 until the cloud scan library
         // is bound as well.
         w.Enable(29); w.item.path = u"C:\\data\\app.apk"; BindFeatureLibrary(); },
       "ds.CheckCloudAPKVYX(item, ctrl)", "0"},
      {"CheckCloudAPKVYX both ready", [](World& w) {
         // Adds the cloud scan library to the setup of the previous row, and the answer becomes 1.
         // Both bindings last until the runner removes them.
         w.Enable(29); w.item.path = u"C:\\data\\app.apk"; BindFeatureLibrary();
         BindCloudScanLibrary(); }, "ds.CheckCloudAPKVYX(item, ctrl)", "1"},
      {"CheckCloudAPKVYX engine off", [](World& w) {
         // Both libraries are ready and the package is valid, so the 0 can only come from engine
         // 29 being off.
         w.item.path = u"C:\\data\\app.apk"; BindFeatureLibrary(); BindCloudScanLibrary(); },
       "ds.CheckCloudAPKVYX(item, ctrl)", "0"},

      // CheckJOL (engine 23) and CheckLevelCorrect.
      {"CheckJOL", [](World& w) { w.Enable(23); }, "ds.CheckJOL(item, ctrl)", "1"},
      {"CheckJOL flagged package", [](World& w) { w.Enable(23); w.AsPackage(true); }, "ds.CheckJOL(item, ctrl)", "0",
       [](World& w) { EXPECT_EQ(w.package.References(), 1u); }},
      {"CheckJOL null item", [](World& w) { w.Enable(23); }, "ds.CheckJOL(null, ctrl)", "1"},
      {"CheckJOL engine off", None, "ds.CheckJOL(item, ctrl)", "0"},
      {"CheckJOL null controller", [](World& w) { w.Enable(23); }, "ds.CheckJOL(item, null)", "0"},
      {"CheckLevelCorrect", [](World& w) { w.Record(23, 1, 2065); }, "ds.CheckLevelCorrect(item, ctrl)", "1"},
      {"CheckLevelCorrect controller unused", [](World& w) { w.Record(23, 3, 2065); }, "ds.CheckLevelCorrect(item, null)",
       "1"},
      {"CheckLevelCorrect level taken before", [](World& w) { w.Record(23, 1, 2065); w.info.originalLevel = 50; },
       "ds.CheckLevelCorrect(item, ctrl)", "0"},
      {"CheckLevelCorrect flag bit 0 clear", [](World& w) { w.Record(23, 2, 2065); }, "ds.CheckLevelCorrect(item, ctrl)",
       "0"},
      {"CheckLevelCorrect other threat", [](World& w) { w.Record(23, 1, 2066); }, "ds.CheckLevelCorrect(item, ctrl)", "0"},
      {"CheckLevelCorrect other engine", [](World& w) { w.Record(22, 1, 2065); }, "ds.CheckLevelCorrect(item, ctrl)", "0"},
      {"CheckLevelCorrect null item", None, "ds.CheckLevelCorrect(null, ctrl)", "0"},
  };
  // The two userdata checks of every engine check, in argument order.
  for (const char* check : {"CheckRHO", "CheckVYX", "CheckOutEng", "CheckVYXOnline", "CheckAPK", "CheckCloudAPKVYX",
                            "CheckJOL", "CheckLevelCorrect"}) {
    // Made a std::string because a literal and a plain character pointer cannot be joined with +.
    const std::string name = check;
    // Three rows for each of the eight checks, 24 in all. For CheckVYX this one calls
    // "ds.CheckVYX(1, ctrl)" and expects "L_CheckVYX: Arg1 ScanItem is not UserData!".
    cases.push_back({"", None, "ds." + name + "(1, ctrl)", Err("L_" + name + ": Arg1 ScanItem is not UserData!")});
    // The item is valid here, so the function gets past its first check and has to reject the
    // string in second place.
    cases.push_back({"", None, "ds." + name + "(item, 'x')", Err("L_" + name + ": Arg2 MainCtrl is not UserData!")});
    // Both arguments are wrong, and the message must name the first. This fixes the order of the
    // two checks.
    cases.push_back({"", None, "ds." + name + "(2, 'x')", Err("L_" + name + ": Arg1 ScanItem is not UserData!")});
  }
  return cases;
}

// Runs all rows on one Lua state. Non-fatal expectations let the remaining rows run after a
// failure, and the clean-up at the end of each pass keeps one row's process-wide settings away
// from the next.
TEST_F(ScriptFunctionsTest, EveryFunctionChecksItsArgumentsAndAnswersAsTheTableSays) {
  std::set<std::string> called;
  for (const Case& c : Cases()) {
    // Adds the row's name and call to any failure reported during this pass, including those
    // inside `check`, which would otherwise not say which row they belong to.
    SCOPED_TRACE(std::string(c.name) + ": " + c.call);
    // New for each row, so levels, records and controller calls never carry over. The globals in
    // the Lua state do outlast it, but Call sets them again before the next expression runs.
    World world;
    c.setup(world);
    EXPECT_EQ(Call(world, c.call), c.expected);
    // A failing ASSERT inside a check returns from that lambda alone, so the reference checks and
    // the clean-up below still run.
    if (c.check) c.check(world);
    // The fakes start with one reference. Another count here means the function took a reference
    // without releasing it, or released one it did not own.
    EXPECT_EQ(world.item.References(), 1u);
    EXPECT_EQ(world.enumItem.References(), 1u);
    // Call restores the height it found, so anything above 0 was left by the set-up or by an
    // unbalanced step in Call.
    EXPECT_EQ(lua_gettop(state_), 0);
    // From here on, what a setup may have changed outside the World is undone. A new process-wide
    // setting used by a row needs its own reset here, or later rows would see it.
    SetOfflineModeWord(0);
    FeatureLibBinding::Instance().ResetForTesting();
    UnbindCloudScanLibrary();
    CBlackWhiteRuleTypes::Instance().scanbigfilevyx = 0;
    // Takes the text between "ds." and the first parenthesis. In "ds.CheckVYX(item, ctrl)" the
    // parenthesis is at index 11, so 11 - 3 = 8 characters from index 3 give "CheckVYX". In a row
    // with several calls just the first is recorded.
    called.insert(c.call.substr(3, c.call.find('(') - 3));
  }
  // Every registered function was driven by the table.
  for (int i = 0; i < kScriptFunctionCount; ++i) EXPECT_EQ(called.count(ScriptFunctionTable[i].name), 1u) << ScriptFunctionTable[i].name;
}

// Pins the table itself, independent of any Lua state: names, order, distinct functions and the
// closing entry. Adding or moving a function means changing the list here too.
TEST(ScriptFunctionTableTest, ListsTheTwentyFiveFunctionsInRegistrationOrderThenNulls) {
  const char* const names[] = {"DPrint", "DebugBreak", "OpBitAnd", "GetScanItemState", "SetScanItemState",
                               "GetSecLevel", "EngScan", "GetScanItemFixResult", "SetSecLevel", "AddZipOrBigFile",
                               "GetFileInfo", "GetEngScanResult", "CheckRHO", "CheckVYX", "CheckOutEng",
                               "CheckVYXOnline", "CheckAPK", "HasExtName", "IsEngineEnable", "MainCtrlGiveBack",
                               "GetEngVer", "CheckJOL", "CheckCloudAPKVYX", "CheckLevelCorrect", "GetCloudVyxResult"};
  // A different count stops the build, which also keeps `names[i]` within bounds in the loop
  // below.
  static_assert(std::size(names) == kScriptFunctionCount);
  // A set drops repeated pointers, so its size shows whether two names were given the same
  // function by mistake.
  std::set<LuaCFunction> functions;
  for (int i = 0; i < kScriptFunctionCount; ++i) {
    // Compares the characters. A plain equality check on two C strings would compare their
    // addresses.
    EXPECT_STREQ(ScriptFunctionTable[i].name, names[i]);
    EXPECT_NE(ScriptFunctionTable[i].function, nullptr);
    functions.insert(ScriptFunctionTable[i].function);
  }
  EXPECT_EQ(functions.size(), static_cast<std::size_t>(kScriptFunctionCount));
  // Reads one entry past the counted ones, so the array must hold kScriptFunctionCount + 1
  // entries. Lua's registration convention walks such a list until it meets a null name, so
  // without this entry it would run past the end.
  EXPECT_EQ(ScriptFunctionTable[kScriptFunctionCount].name, nullptr);
  EXPECT_EQ(ScriptFunctionTable[kScriptFunctionCount].function, nullptr);
}

}  // namespace
}  // namespace pellan3::testing
