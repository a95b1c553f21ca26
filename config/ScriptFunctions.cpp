/*
 * Implements the built-in functions a dispatch script calls through its "ds" table, turning Lua
 * arguments into calls on a scan item and a controller and the answers into Lua values. Each entry
 * function checks its arguments by stack index, does its work directly or through a helper in the
 * unnamed namespace, and returns how many values it pushed. The engine checks answer whether an
 * item qualifies for an engine; EngScan then does the actual hand-over, and the controller hears
 * when an engine is done with an item. Items and controllers arrive as bare pointers in userdata,
 * so the type test and the null test are separate steps. The only data kept between calls is a
 * per-thread memo of split extension lists.
 */
#include "config/ScriptFunctions.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/ApkModelReadiness.h"
#include "config/BlackWhiteRuleTypes.h"
#include "config/ItemTypeChecks.h"
#include "config/LevelCorrect.h"
#include "config/OfflineMode.h"
#include "config/ScriptController.h"
#include "config/ScriptEnv.h"
#include "core/Fsapi.h"
#include "core/ItemQueries.h"
#include "core/PathTests.h"
#include "core/PerThreadMemo.h"
#include "core/TextSplit.h"
#include "core/WideText.h"
#include "pellan3/ComPtr.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ItemInterfaces.h"
#include "winsim/codepage.h"
#include "winsim/oleaut.h"

// A failed argument check raises its message through lua_error, which unwinds past the function
// with longjmp. Every function therefore makes its checks before it creates anything with a
// destructor, and does the rest of its work in a separate function.

namespace pellan3 {
namespace {

using LuaIndexIntFn = int (*)(lua_State*, int);
using LuaToLStringFn = const char* (*)(lua_State*, int, std::size_t*);

// Engines the checks ask about.
constexpr DWORD kEngineLocalModel = 15;
constexpr DWORD kEngineCloudModel = 16;
constexpr DWORD kEngineCloudApk = 20;
constexpr DWORD kEngineScript = 23;
constexpr DWORD kEngineCloudApkModel = 29;
constexpr DWORD kEngineOutside = 100;
// EngScanBody exempts this engine from its refusal path: when it does not accept an item, the
// script still gets the pending value and no completion is reported.
constexpr DWORD kEngineDecision = 256;

// EngScan answers this both when an engine took the item and when no engine could be had, so a
// script cannot tell the two apart by this value.
constexpr int kEngScanPending = static_cast<int>(E_FAIL);  // -2147467259
constexpr DWORD kItemPropCloudVyxVerdict = 26;
constexpr DWORD kItemTypeInfoRecord = 7;
constexpr DWORD kItemTypePackage = 50;
constexpr DWORD kAddTypePackage = 1;
constexpr DWORD kAddTypeLargeFile = 2;
// This scan type lifts the security level limit in CheckVYXHolds and CheckVYXOnlineHolds.
constexpr int kScanTypeFull = 2;
constexpr char16_t kScanTypeOption[] = u"ds.engineOptions.scantype";

// An unbound library or an empty slot counts as a failed test, so the calling function takes its
// Raise path instead of reading arguments it cannot reach.
bool Test(ScriptApiSlot slot, lua_State* state, int index) {
  auto test = ScriptEnvEntry<LuaIndexIntFn>(slot);
  return test != nullptr && test(state, index) != 0;
}
// True for light and full userdata alike. A light userdata can hold a null pointer, so passing
// this test does not replace the null check that follows it.
bool IsUserdata(lua_State* state, int index) { return Test(kSlotLuaIsUserdata, state, index); }
// Lua also accepts a string that converts to a number, so "12" passes as 12.
bool IsNumber(lua_State* state, int index) { return Test(kSlotLuaIsNumber, state, index); }
bool IsString(lua_State* state, int index) { return Test(kSlotLuaIsString, state, index); }

// The text of a string (or number) argument; null when it has none.
const char* TextArg(lua_State* state, int index) {
  // For a number, lua_tolstring turns the stack value itself into a string. The pointer belongs to
  // Lua and holds only while that value stays on the stack.
  auto toLString = ScriptEnvEntry<LuaToLStringFn>(kSlotLuaToLString);
  return toLString != nullptr ? toLString(state, index, nullptr) : nullptr;
}

// Truncated toward zero to 64 bits, then its low 32 bits (-1 becomes 0xFFFFFFFF).
DWORD NumberArg(lua_State* state, int index) {
  // Going through 64 bits keeps the narrowing defined for values outside the DWORD range:
  // 4294967301 (2^32 + 5) becomes 5, and NaN becomes 0.
  return static_cast<DWORD>(static_cast<std::uint64_t>(ScriptNumberToInteger<std::int64_t>(ScriptToNumber(state, index))));
}

IDSScanResultItem* ItemArg(lua_State* state, int index) {
  // Userdata carries no type here, so the cast is right only if the pointer was pushed as an
  // IDSScanResultItem*, the way CallScriptRule passes its first argument.
  return static_cast<IDSScanResultItem*>(ScriptToUserdata(state, index));
}
IScriptController* ControllerArg(lua_State* state, int index) {
  return static_cast<IScriptController*>(ScriptToUserdata(state, index));
}

// Raises `message` as the script error; answers 0 results (reached only while unbound).
int Raise(lua_State* state, const char* message) {
  // lua_error takes the value on top of the stack as the error, so the message must be pushed
  // first. While bound, the next call does not return.
  ScriptPushString(state, message);
  ScriptRaiseError(state);
  return 0;
}

// A double holds every 32-bit value exactly. 0xFFFFFFFF reaches the script as 4294967295 here but
// as -1 through PushSigned, so the choice of helper is part of each function's contract.
int PushUnsigned(lua_State* state, DWORD value) {
  ScriptPushNumber(state, static_cast<double>(value));
  return 1;
}
int PushSigned(lua_State* state, LONG value) {
  ScriptPushNumber(state, static_cast<double>(value));
  return 1;
}
// Flags go out as the numbers 1 and 0, not as Lua booleans. Lua treats 0 as true, so a script has
// to compare the answer with a number.
int PushFlag(lua_State* state, bool flag) { return PushSigned(state, flag ? 1 : 0); }

// Null becomes an empty view, since building a view from a null pointer is undefined. The view
// borrows the text and must not outlive it.
std::u16string_view TextOf(LPCWSTR text) { return text != nullptr ? std::u16string_view(text) : std::u16string_view(); }

// ---- Facts the engine checks share ----

bool EngineEnabled(IScriptController* controller, DWORD engineId) {
  return controller->IsEngineEnabled(engineId) != 0;
}

// The default of -1 differs from kScanTypeFull, so an answer of -1 leaves the level limits in
// force.
int ScanType(IScriptController* controller) { return controller->GetOptionInt(kScanTypeOption, -1); }

bool IsMarked(IDSScanResultItem* item, IFileInfo* info) {
  return info->GetValue30() != 0 || PackageItemHasFlag(item) != 0;
}

bool PassesFilter(IDSScanResultItem* item) { return CBlackWhiteRuleTypes::Instance().PassesVyxFilter(item) != 0; }

bool OfflineMode() { return OfflineModeWord() != 0; }

// A type-7 item whose information record says it is not for the local engine.
bool InfoRecordRefusesLocalEngine(IDSScanResultItem* item) {
  // Any gap on the way (another item type, no record interface, a null record) means "not
  // refused"; only a record in that one state refuses.
  if (item->GetItemType() != kItemTypeInfoRecord) return false;
  ComPtr<IItemInfoRecordSource> source;
  if (!QueryEnumItemInterface(item, IID_IItemInfoRecordSource, source)) return false;
  const ItemInfoRecord* record = source->GetInfoRecord();
  return record != nullptr && record->state == kItemInfoStateNotForLocalEngine;
}

// ---- Bodies (run after the argument checks) ----

int GetFileInfoBody(lua_State* state, IDSScanResultItem* item) {
  const std::u16string_view path = TextOf(item->GetPath());
  std::u16string_view extension;
  const std::size_t dot = path.rfind(u'.');
  // The text after the last dot, without the dot: "b.tar.gz" gives "gz". HasExtNameBody keeps the
  // dot instead.
  if (dot != std::u16string_view::npos) extension = path.substr(dot + 1);
  ULONGLONG size = 0;
  IFileInfo* info = item->GetFileInfo();
  if (info != nullptr) size = info->GetFileSize();
  // A size of 0 may mean that there is no file information or that it reports 0, so the file
  // system is asked. If that fails too, the script gets 0.
  if (size == 0 && !path.empty()) {
    const std::u16string pathText(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (FsapiGetFileAttributesEx(pathText.c_str(), &data)) {
      // The high half is widened before the shift, because shifting a 32-bit value by 32 is
      // undefined. High 1 and low 0 give 4294967296.
      size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
  }
  // The push order is the order in which the script receives the five results: type, kind, path,
  // extension, size.
  PushUnsigned(state, item->GetItemType());
  PushUnsigned(state, item->GetKind());
  // The two texts differ in encoding: the path is UTF-8, the extension is in the thread's ANSI
  // code page, the one extension lists are read in.
  ScriptPushString(state, winsim::WideToMultiByte(CP_UTF8, path).c_str());
  ScriptPushString(state, winsim::WideToMultiByte(CP_THREAD_ACP, extension).c_str());
  // Sizes up to 2^53 bytes stay exact as a Lua number.
  ScriptPushNumber(state, static_cast<double>(size));
  return 5;
}

int EngScanBody(lua_State* state, IDSScanResultItem* item, DWORD engineId, IScriptController* controller) {
  ComPtr<IEngineBase> engine;
  if (FAILED(controller->GetEngine(engineId, engine.Receive())) || !engine) {
    // With no engine to report on the item, its completion is reported here, although the script
    // still gets the pending value.
    controller->OnEngineItemDone(engineId, item);
    return PushSigned(state, kEngScanPending);
  }
  // Starts at 0, so an engine that leaves it untouched counts as having refused. The return value
  // of AddItem is not examined.
  DWORD accepted = 0;
  engine->AddItem(item, &accepted);
  if (accepted != 0) controller->NoteItemHandedOn(item);
  // An accepted item answers pending. A refusal by engine 20 reports completion and answers 0,
  // while a refusal by engine 256 skips this block and answers pending.
  if (accepted == 0 && engineId != kEngineDecision) {
    // The engine will not report on the item: it is done with it now.
    controller->OnEngineItemDone(engineId, item);
    return PushSigned(state, 0);
  }
  return PushSigned(state, kEngScanPending);
}

int AddZipOrBigFileBody(lua_State* state, IDSScanResultItem* item, DWORD type, IScriptController* controller) {
  ComPtr<IDSScanResultItem> self;
  // The pointer is cleared on failure so that a non-null `self` means the query succeeded.
  if (FAILED(item->QueryInterface(IID_IDSScanResultItem, self.ReceiveVoid()))) self.Reset();
  // An item without the interface gets marker 0. The package branch tests `self` as well and
  // rejects it; the large-file branch goes by the marker and the large-item test alone.
  const DWORD marker = self ? self->GetTrustMark() : 0;
  // Stays false for a type other than the two below, so an unknown type answers 0 without raising
  // an error.
  bool taken = false;
  if (type == kAddTypePackage) {
    // Nothing to hand over when the item does not answer its own interface.
    taken = marker == 0 && self && controller->RememberItem(self.Get()) == S_OK;
  } else if (type == kAddTypeLargeFile) {
    // The tests run left to right, so the controller is asked to remember the item only after both
    // others pass. Only S_OK counts as taken; another success code such as S_FALSE does not.
    taken = IsMarkedLargeItem(item) != 0 && marker == 0 && controller->RememberItemAlt(item) == S_OK;
  }
  return PushFlag(state, taken);
}

// The pieces of an extension list, read in the thread's code page. A dispatch script asks with
// the same few constant lists for every item it routes.
const std::vector<std::u16string>& ExtensionListPieces(const char* list) {
  // One memo per thread means no locking, but the returned reference belongs to the calling thread
  // and must not be handed to another.
  thread_local PerThreadMemo<char, std::vector<std::u16string>> split;
  return split.Get(list, GetACP(), [](std::string_view text) {
    std::vector<std::u16string> pieces;
    SplitString(winsim::MultiByteToWide(CP_THREAD_ACP, text), pieces, u';');
    return pieces;
  });
}

int HasExtNameBody(lua_State* state, IDSScanResultItem* item, const char* list) {
  // An item without file information answers 0 before its path is looked at.
  if (item->GetFileInfo() == nullptr) return PushFlag(state, false);
  const std::u16string_view path = TextOf(item->GetPath());
  const std::size_t dot = path.rfind(u'.');
  if (dot == std::u16string_view::npos) return PushFlag(state, false);
  // The suffix keeps its dot, so list pieces need one too: "setup.exe" gives ".exe", which matches
  // in ".exe;.dll" but not in "exe;dll".
  const std::u16string_view suffix = path.substr(dot);
  for (const std::u16string& piece : ExtensionListPieces(list)) {
    if (EqualsNoCase(piece, suffix)) return PushFlag(state, true);
  }
  return PushFlag(state, false);
}

int GetCloudVyxResultBody(lua_State* state, IDSScanResultItem* item) {
  winsim::Variant value;
  LONG result = 0;
  if (item->GetProperty(kItemPropCloudVyxVerdict, value.get()) == S_OK && value.type() == VT_BOOL) {
    // A true VARIANT_BOOL is -1, so the script sees -1 for true and 0 for false. A missing
    // property or one of another type also gives 0.
    result = static_cast<SHORT>(value->boolVal);
  }
  return PushSigned(state, result);
}

// ---- The engine checks (item and controller already tested for being userdata) ----

int CheckRHOBody(lua_State* state, IDSScanResultItem* item) {
  // The order decides: a refusing information record wins over the large-file test, and a large
  // file answers 1 without needing file information.
  if (InfoRecordRefusesLocalEngine(item)) return PushFlag(state, false);
  if (IsLargeFileItem(item) != 0) return PushFlag(state, true);
  IFileInfo* info = item->GetFileInfo();
  // For items that are not large files, the snapshot flag is required first, and the marks then
  // give the answer.
  if (info == nullptr || info->GetSnapshotFlag() == 0) return PushFlag(state, false);
  return PushFlag(state, IsMarked(item, info));
}

bool CheckVYXHolds(IDSScanResultItem* item, IScriptController* controller) {
  // The controller's null test must come before EngineEnabled, which calls through the pointer.
  if (controller == nullptr || !EngineEnabled(controller, kEngineLocalModel) || item == nullptr) return false;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return false;
  if (IsLargeFileItem(item) == 0 && !IsMarked(item, info)) return false;
  const LONG level = info->GetSecLevel();
  // Outside a full scan, level 40 and above pass, and so does -1; 0 and 39 fail.
  // CheckVYXOnlineHolds differs in that -1 fails there.
  const bool levelPasses = ScanType(controller) == kScanTypeFull || level >= 40 || level == -1;
  if (!levelPasses || !PassesFilter(item)) return false;
  // Offline mode excludes only marked large items; others that got this far still pass.
  return !(OfflineMode() && IsMarkedLargeItem(item) != 0);
}

bool CheckOutEngHolds(IDSScanResultItem* item, IScriptController* controller) {
  if (controller == nullptr || item == nullptr || !EngineEnabled(controller, kEngineOutside)) return false;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return false;
  // A nonzero GetValue30 settles the answer here: an item that fails these tests does not get a
  // second chance through the level or package rules below.
  if (info->GetValue30() != 0) return !(OfflineMode() && IsMarkedLargeItem(item) != 0) && PassesFilter(item);
  const LONG level = info->GetSecLevel();
  // Levels 30 to 49 inclusive qualify only with one of the three further signs. A level in that
  // range without a sign falls through to the next rule rather than failing.
  if (level >= 30 && level <= 49 &&
      (ItemNeedsExtraEngine(item, 1) != 0 || CheckItemFileInfo(item, 1) != 0 || (info->GetItemFlags() & 0x1) != 0)) {
    return PassesFilter(item);
  }
  // Reached at any level, so a package item at level 50 or -1 can still qualify if the filter
  // passes it.
  if (PackageItemHasFlag(item) != 0 || IsLargeFileItem(item) != 0 || item->GetItemType() == kItemTypePackage) {
    return PassesFilter(item);
  }
  return false;
}

bool CheckVYXOnlineHolds(IDSScanResultItem* item, IScriptController* controller) {
  if (controller == nullptr || !EngineEnabled(controller, kEngineCloudModel) || item == nullptr) return false;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return false;
  // Level -1 is below 40 and therefore fails here unless the scan type is full.
  if (ScanType(controller) != kScanTypeFull && info->GetSecLevel() < 40) return false;
  if (IsLargeFileItem(item) != 0 || info->GetFileKind() == kFileKindLarge) {
    // For large items this setting alone decides; neither the marks nor the filter is consulted.
    return CBlackWhiteRuleTypes::Instance().scanbigfilevyx != 0;
  }
  return IsMarked(item, info) && PassesFilter(item);
}

// Shared by CheckAPK (engine 20) and CheckCloudAPKVYX (engine 29). The zip test on the path comes
// last, once the engine itself qualifies.
bool CheckApkHolds(IDSScanResultItem* item, IScriptController* controller, DWORD engineId) {
  if (item == nullptr || controller == nullptr || !EngineEnabled(controller, engineId)) return false;
  // Only the cloud model needs this readiness test: the feature library must be initialised and
  // the cloud query must have model entries.
  if (engineId == kEngineCloudApkModel && !(FeatureLibraryInitialised() && CloudQueryHasModelEntries())) return false;
  return IsZipFile(item->GetPath());
}

bool CheckJOLHolds(IDSScanResultItem* item, IScriptController* controller) {
  if (controller == nullptr || !EngineEnabled(controller, kEngineScript)) return false;
  // A null item answers yes once the engine is enabled, unlike the other engine checks here, which
  // answer no or nothing.
  return item == nullptr || PackageItemHasFlag(item) == 0;
}

// The two userdata checks of an engine check, with the function's own messages.
#define PELLAN3_CHECK_ITEM_AND_CONTROLLER(name)                                                   \
  if (!IsUserdata(state, 1)) return Raise(state, "L_" name ": Arg1 ScanItem is not UserData!");  \
  if (!IsUserdata(state, 2)) return Raise(state, "L_" name ": Arg2 MainCtrl is not UserData!")

// The checks of EngScan and MainCtrlGiveBack (which share their messages).
#define PELLAN3_CHECK_HAND_OFF_ARGS()                                                          \
  if (!IsUserdata(state, 1)) return Raise(state, "L_EngScan: Arg1 ScanItem is not UserData!"); \
  if (!IsNumber(state, 2)) return Raise(state, "L_EngScan: Arg2 EngID is not Number!");        \
  if (!IsUserdata(state, 3)) return Raise(state, "L_EngScan: Arg3 MainCtrl is not UserData!"); \
  if (ItemArg(state, 1) == nullptr || ControllerArg(state, 3) == nullptr)                      \
  return Raise(state, "L_EngScan: Arg1 is NULL!")

}  // namespace

// The names are what scripts write after "ds.". A new function needs a row before the closing null
// pair and a higher kScriptFunctionCount; with the old count, the extra row does not compile.
const ScriptFunctionEntry ScriptFunctionTable[kScriptFunctionCount + 1] = {
    {"DPrint", L_DPrint},
    {"DebugBreak", L_DebugBreak},
    {"OpBitAnd", L_OpBitAnd},
    {"GetScanItemState", L_GetScanItemState},
    {"SetScanItemState", L_SetScanItemState},
    {"GetSecLevel", L_GetSecLevel},
    {"EngScan", L_EngScan},
    {"GetScanItemFixResult", L_GetScanItemFixResult},
    {"SetSecLevel", L_SetSecLevel},
    {"AddZipOrBigFile", L_AddZipOrBigFile},
    {"GetFileInfo", L_GetFileInfo},
    {"GetEngScanResult", L_GetEngScanResult},
    {"CheckRHO", L_CheckRHO},
    {"CheckVYX", L_CheckVYX},
    {"CheckOutEng", L_CheckOutEng},
    {"CheckVYXOnline", L_CheckVYXOnline},
    {"CheckAPK", L_CheckAPK},
    {"HasExtName", L_HasExtName},
    {"IsEngineEnable", L_IsEngineEnable},
    {"MainCtrlGiveBack", L_MainCtrlGiveBack},
    {"GetEngVer", L_GetEngVer},
    {"CheckJOL", L_CheckJOL},
    {"CheckCloudAPKVYX", L_CheckCloudAPKVYX},
    {"CheckLevelCorrect", L_CheckLevelCorrect},
    {"GetCloudVyxResult", L_GetCloudVyxResult},
    {nullptr, nullptr},
};
// Only the size is compared, so the name and function members must also keep the order of
// LuaRegEntry when the entry type changes.
static_assert(sizeof(ScriptFunctionEntry) == sizeof(LuaRegEntry));

int L_DPrint(lua_State* state) {
  // The text is accepted and goes nowhere.
  if (!IsString(state, 1)) return Raise(state, "L_DPrint: Arg1 is not String!");
  return 0;
}

// Only checks its argument; nothing halts, and the script gets no result.
int L_DebugBreak(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_DebugBreak: Arg1 is not UserData!");
  if (ItemArg(state, 1) == nullptr) return Raise(state, "L_DebugBreak: Arg1 is NULL!");
  return 0;
}

int L_OpBitAnd(lua_State* state) {
  if (!IsNumber(state, 1) || !IsNumber(state, 2)) return Raise(state, "L_OpBitAnd: Arg1 or Arg2 is not number!");
  // Both operands are reduced to 32 bits first, and the result is unsigned: -1 and 255 give 255,
  // while -1 and -1 give 4294967295.
  return PushUnsigned(state, NumberArg(state, 1) & NumberArg(state, 2));
}

int L_GetScanItemState(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_GetScanItemState: Arg1 is not UserData!");
  IDSScanResultItem* item = ItemArg(state, 1);
  if (item == nullptr) return Raise(state, "L_GetScanItemState: Arg1 is NULL!");
  return PushUnsigned(state, item->GetState());
}

int L_SetScanItemState(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_SetScanItemState: Arg1 is not UserData!");
  if (!IsNumber(state, 2)) return Raise(state, "L_SetScanItemState: Arg2 is not Number!");
  IDSScanResultItem* item = ItemArg(state, 1);
  if (item == nullptr) return Raise(state, "L_SetScanItemState: Arg1 is NULL!");
  return PushSigned(state, item->SetState(NumberArg(state, 2)));
}

int L_GetSecLevel(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_GetSecLevel: Arg1 is not UserData!");
  IDSScanResultItem* item = ItemArg(state, 1);
  if (item == nullptr) return Raise(state, "L_GetSecLevel: Arg1 is NULL!");
  // These stand in when the item has no file information, so the script always receives three
  // values and -1 means no level.
  LONG level = -1, companion = 0, snapshotLevel = -1;
  if (IFileInfo* info = item->GetFileInfo(); info != nullptr) {
    level = info->GetSecLevel();
    companion = info->GetResult();
    snapshotLevel = info->GetOriginalLevel();
  }
  PushSigned(state, level);
  PushSigned(state, companion);
  PushSigned(state, snapshotLevel);
  return 3;
}

int L_EngScan(lua_State* state) {
  PELLAN3_CHECK_HAND_OFF_ARGS();
  return EngScanBody(state, ItemArg(state, 1), NumberArg(state, 2), ControllerArg(state, 3));
}

int L_GetScanItemFixResult(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_GetScanItemFixResult: Arg1 is not UserData!");
  if (!IsNumber(state, 2)) return Raise(state, "L_GetScanItemFixResult: Arg2 EngID is not Number!");
  IDSScanResultItem* item = ItemArg(state, 1);
  if (item == nullptr) return Raise(state, "L_GetScanItemFixResult: Arg1 is NULL!");
  EngineResultRecord* record = nullptr;
  // The return value is ignored; a record pointer left null is what signals "no result" and gives
  // 0.
  item->FindEngineResult(NumberArg(state, 2), &record);
  return PushUnsigned(state, record != nullptr ? record->flags : 0);
}

int L_SetSecLevel(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "SetSecLevel: Arg1 is not UserData!");
  if (!IsNumber(state, 2)) return Raise(state, "SetSecLevel: Arg2 is not Number!");
  IDSScanResultItem* item = ItemArg(state, 1);
  if (item == nullptr) return Raise(state, "SetSecLevel: Arg1 is NULL!");
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return Raise(state, "SetSecLevel: FileInfo is NULL!");
  // The cast back to LONG restores negative levels: a script's -1 travels as 0xFFFFFFFF and
  // arrives as -1.
  return PushSigned(state, info->SetSecLevel(static_cast<LONG>(NumberArg(state, 2))));
}

int L_AddZipOrBigFile(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_AddPacakgeFile: Arg1 ScanItem is not UserData!");
  if (!IsNumber(state, 2)) return Raise(state, "L_AddPacakgeFile: Arg2 Type is not Number!");
  if (!IsUserdata(state, 3)) return Raise(state, "L_AddPacakgeFile: Arg3 MainCtrl is not UserData!");
  if (ItemArg(state, 1) == nullptr || ControllerArg(state, 3) == nullptr) {
    return Raise(state, "L_AddPacakgeFile: Arg1 or Arg2 is NULL!");
  }
  return AddZipOrBigFileBody(state, ItemArg(state, 1), NumberArg(state, 2), ControllerArg(state, 3));
}

int L_GetFileInfo(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_GetFileInfo: Arg1 is not UserData!");
  IDSScanResultItem* item = ItemArg(state, 1);
  if (item == nullptr) return Raise(state, "L_GetFileInfo: Arg1 is NULL!");
  return GetFileInfoBody(state, item);
}

int L_GetEngScanResult(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_GetEngScanResult: Arg1 ScanItem is not UserData!");
  if (!IsNumber(state, 2)) return Raise(state, "L_GetEngScanResult: Arg2 EngID is not Number!");
  if (!IsUserdata(state, 3)) return Raise(state, "L_GetEngScanResult: Arg3 MainCtrl is not UserData!");
  IDSScanResultItem* item = ItemArg(state, 1);
  LONG flags = 0;
  EngineResultRecord* record = nullptr;
  // A null item or an absent result answers 0 instead of raising. The flags are signed here, so
  // 0x80000000 reads as -2147483648, where GetScanItemFixResult gives 2147483648.
  if (item != nullptr && item->FindEngineResult(NumberArg(state, 2), &record) == S_OK && record != nullptr) {
    flags = static_cast<LONG>(record->flags);
  }
  return PushSigned(state, flags);
}

int L_CheckRHO(lua_State* state) {
  PELLAN3_CHECK_ITEM_AND_CONTROLLER("CheckRHO");
  IDSScanResultItem* item = ItemArg(state, 1);
  // With nothing pushed, an assignment in the script gets nil, where CheckVYX would answer the
  // number 0 for the same null arguments.
  if (item == nullptr || ControllerArg(state, 2) == nullptr) return 0;  // no result at all
  return CheckRHOBody(state, item);
}

int L_CheckVYX(lua_State* state) {
  PELLAN3_CHECK_ITEM_AND_CONTROLLER("CheckVYX");
  // Null pointers are not an error here; the helper turns them into 0.
  return PushFlag(state, CheckVYXHolds(ItemArg(state, 1), ControllerArg(state, 2)));
}

int L_CheckOutEng(lua_State* state) {
  PELLAN3_CHECK_ITEM_AND_CONTROLLER("CheckOutEng");
  return PushFlag(state, CheckOutEngHolds(ItemArg(state, 1), ControllerArg(state, 2)));
}

int L_CheckVYXOnline(lua_State* state) {
  PELLAN3_CHECK_ITEM_AND_CONTROLLER("CheckVYXOnline");
  return PushFlag(state, CheckVYXOnlineHolds(ItemArg(state, 1), ControllerArg(state, 2)));
}

int L_CheckAPK(lua_State* state) {
  PELLAN3_CHECK_ITEM_AND_CONTROLLER("CheckAPK");
  return PushFlag(state, CheckApkHolds(ItemArg(state, 1), ControllerArg(state, 2), kEngineCloudApk));
}

int L_HasExtName(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_HasExtName: Arg1 ScanItem is not UserData!");
  if (!IsString(state, 2)) return Raise(state, "L_HasExtName: Arg2 Type is not String!");
  if (!IsUserdata(state, 3)) return Raise(state, "L_HasExtName: Arg3 MainCtrl is not UserData!");
  IDSScanResultItem* item = ItemArg(state, 1);
  // The text is owned by Lua, so argument 2 must stay on the stack until the body has finished
  // with the list.
  const char* list = TextArg(state, 2);
  if (item == nullptr || list == nullptr || ControllerArg(state, 3) == nullptr) {
    return Raise(state, "L_HasExtName: Arg1 or Arg2 orArg3 is NULL!");
  }
  return HasExtNameBody(state, item, list);
}

int L_IsEngineEnable(lua_State* state) {
  if (!IsNumber(state, 1)) return Raise(state, "L_EngScan: Arg1 EngID is not Number!");
  // The item must be userdata, but its pointer is not read, so the answer depends on the engine id
  // and controller alone.
  if (!IsUserdata(state, 2)) return Raise(state, "L_EngScan: Arg2 ScanItem is not UserData!");
  if (!IsUserdata(state, 3)) return Raise(state, "L_EngScan: Arg3 MainCtrl is not UserData!");
  IScriptController* controller = ControllerArg(state, 3);
  if (controller == nullptr) return Raise(state, "L_EngScan: Arg is NULL!");
  return PushSigned(state, controller->IsEngineEnabled(NumberArg(state, 1)));
}

int L_MainCtrlGiveBack(lua_State* state) {
  PELLAN3_CHECK_HAND_OFF_ARGS();
  // Makes the same completion call as EngScanBody does for a refused item, for scripts that finish
  // with an item themselves. Only S_OK gives 1.
  return PushFlag(state, ControllerArg(state, 3)->OnEngineItemDone(NumberArg(state, 2), ItemArg(state, 1)) == S_OK);
}

int L_GetEngVer(lua_State* state) {
  // Pushed left to right, so the script receives 3, 3, 0 and 1007 in that order; arguments are
  // ignored.
  for (double part : {3.0, 3.0, 0.0, 1007.0}) ScriptPushNumber(state, part);
  return 4;
}

int L_CheckJOL(lua_State* state) {
  PELLAN3_CHECK_ITEM_AND_CONTROLLER("CheckJOL");
  return PushFlag(state, CheckJOLHolds(ItemArg(state, 1), ControllerArg(state, 2)));
}

int L_CheckCloudAPKVYX(lua_State* state) {
  PELLAN3_CHECK_ITEM_AND_CONTROLLER("CheckCloudAPKVYX");
  return PushFlag(state, CheckApkHolds(ItemArg(state, 1), ControllerArg(state, 2), kEngineCloudApkModel));
}

int L_CheckLevelCorrect(lua_State* state) {
  PELLAN3_CHECK_ITEM_AND_CONTROLLER("CheckLevelCorrect");
  // The controller is only checked for being userdata; the item alone decides.
  return PushFlag(state, NeedsLevelCorrect(ItemArg(state, 1)));
}

int L_GetCloudVyxResult(lua_State* state) {
  if (!IsUserdata(state, 1)) return Raise(state, "L_HasExtName: Arg1 ScanItem is not UserData!");
  IDSScanResultItem* item = ItemArg(state, 1);
  // A null item means "no verdict" here and answers 0 rather than raising an error.
  if (item == nullptr) return PushSigned(state, 0);
  return GetCloudVyxResultBody(state, item);
}

}  // namespace pellan3
