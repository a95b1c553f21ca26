/*
 * Runs a Lua script from a verified package over a list of driver records and turns its answer
 * into judged copies of them. LoadPackage comes first: it makes the state, registers the native
 * libraries and runs the main chunk, so that RunFilter and RunSummary can look up the global
 * functions they call. RunFilter writes each record as a table with fixed number keys, calls the
 * script and reads the answer through the same keys, so a changed key must change in the script
 * too. These methods share state_, which Close gives up.
 */
#include "strongmode/ScriptHost.h"

#include <set>

#include "config/EngCfg.h"
#include "config/ScriptEnv.h"
#include "core/BaseLibrary.h"
#include "core/CheckerLibrary.h"
#include "core/DataPackage.h"
#include "pellan3/ArchiveReader.h"
#include "pellan3/ComPtr.h"
#include "strongmode/EncipheredTexts.h"
#include "strongmode/LuaCalls.h"
#include "strongmode/NativeLibrary.h"
#include "strongmode/ScriptBuffer.h"
#include "strongmode/ScriptInt64.h"
#include "winsim/codepage.h"

namespace pellan3 {

namespace {

constexpr char kMemberKey[] = "Hq2vX9c";
constexpr auto kScriptMember = EncipheredText<char, 13>::FromPlain("kdrvscan.dat", kMemberKey);
constexpr char kFindingKey[] = "z7Rk2";
constexpr auto kFindingTableName = EncipheredText<char, 8>::FromPlain("finding", kFindingKey);
constexpr auto kFindingKindName = EncipheredText<char, 6>::FromPlain("ftype", kFindingKey);
constexpr char16_t kLogKey[] = u"Lq8Zm3Tp";
constexpr auto kChunkLoadFormat = Encipher(u"strong script load: %hs\n", kLogKey);
constexpr auto kFilterFormat = Encipher(u"strong filter fail: %hs", kLogKey);
constexpr auto kSummaryFormat = Encipher(u"strong summary fail: %hs", kLogKey);

constexpr double kListCountKey = kScriptTableCountKey;
// A key ending in .5 cannot meet a list position or a field number, which are whole numbers in the
// same table.
constexpr double kTableMarkKey = 1001.5;
constexpr double kIndexKey = 9003.5;
constexpr double kCheckNumber2Key = 1002.5;

// ---- writing the driver table (fresh tables without metatables, so raw sets) ----

template <class Push>
void Set(lua_State* L, double key, Push push) {
  // lua_rawset takes the value from the top and the key below it, so push has to leave exactly one
  // value for -3 to reach the table.
  lua::PushNumber(L, key);
  push();
  lua::RawSet(L, -3);
}
void SetNumber(lua_State* L, double key, double value) { Set(L, key, [&] { lua::PushNumber(L, value); }); }
// The bits are read as signed, so 0xFFFFFFFF reaches the script as -1.
void SetSigned(lua_State* L, double key, std::uint32_t value) { SetNumber(L, key, static_cast<std::int32_t>(value)); }
void SetBool(lua_State* L, double key, bool value) { Set(L, key, [&] { lua::PushBoolean(L, value); }); }
void SetUInt64(lua_State* L, double key, std::uint64_t value) { Set(L, key, [&] { script_int64::Push(L, value); }); }
void SetText(lua_State* L, double key, const std::u16string& text) {
  const std::string narrow = winsim::WideToMultiByte(CP_THREAD_ACP, text);
  Set(L, key, [&] { lua::PushLString(L, narrow.data(), narrow.size()); });
}
template <class T, class SetOne>
void SetList(lua_State* L, double key, const std::vector<T>& items, SetOne setOne) {
  Set(L, key, [&] {
    lua::NewTable(L);
    // Positions start at 0 and the size has its own key: two items give keys 0 and 1 and a count
    // of 2. Lua's length operator counts from 1 and would miss the first item.
    SetNumber(L, kListCountKey, static_cast<double>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) setOne(static_cast<double>(i), items[i]);
  });
}

void PushDriverTable(lua_State* L, const DriverRecord& r, std::size_t index) {
  lua::NewTable(L);
  SetNumber(L, kIndexKey, static_cast<double>(index));
  SetText(L, 1, r.Text1);
  SetText(L, 2, r.ServiceName);
  SetText(L, 3, r.Text2);
  SetText(L, 4, r.Text3);
  SetText(L, 5, r.Text4);
  SetSigned(L, 6, r.LoadPosition);
  SetUInt64(L, 7, r.Field6);
  SetSigned(L, 8, r.LengthA);
  SetUInt64(L, 9, r.LengthB);
  SetUInt64(L, 10, r.Field7);
  SetBool(L, 11, r.Field2 != 0);
  const auto text = [&](double k, const std::u16string& t) { SetText(L, k, t); };
  SetList(L, 12, r.ListB, text);
  SetSigned(L, 13, r.ListBCount);
  SetList(L, 14, r.ListA, text);
  SetSigned(L, 15, r.ListACount);
  SetUInt64(L, 16, r.Extra1);
  // Extra2 goes over as two signed halves: 0x1FFFFFFFF gives -1 under 17 and 1 under 18.
  SetSigned(L, 17, static_cast<std::uint32_t>(r.Extra2));
  SetSigned(L, 18, static_cast<std::uint32_t>(r.Extra2 >> 32));
  SetText(L, 19, r.ExtraText);
  SetUInt64(L, 22, r.Findings);
  SetUInt64(L, 23, r.BaseAddress);
  SetUInt64(L, 24, r.Address4);
  SetUInt64(L, 25, r.Address8);
  SetUInt64(L, 26, r.Address10);
  SetUInt64(L, 27, r.Address11);
  const auto address = [&](double k, std::uint64_t v) { SetUInt64(L, k, v); };
  SetList(L, 28, std::vector<std::uint64_t>(std::begin(r.Table), std::end(r.Table)), address);
  SetBool(L, 42, r.CheckNumber6 != 0);
  SetBool(L, 43, r.CheckNumber7 != 0);
  SetBool(L, 44, r.CheckNumber8 != 0);
  SetBool(L, 45, r.CheckNumber9 != 0);
  SetSigned(L, 46, r.CheckNumber10);
  SetNumber(L, 50, r.InLoadWindow);
  std::vector<std::uint64_t> distinct;
  std::set<std::uint64_t> seen;
  // The set tests for repeats while the vector keeps first-seen order, so 5, 3, 5 is sent as 5, 3.
  for (std::uint64_t a : r.MatchedAddresses)
    if (seen.insert(a).second) distinct.push_back(a);
  SetList(L, 52, distinct, address);
}

void PushFindingTable(lua_State* L, const std::vector<FindingEntry>& findings, const std::string& kindName) {
  lua::NewTable(L);
  // With three findings and no addresses in the second, the count is 3 but only keys 0 and 2
  // exist, so the script must expect gaps.
  SetNumber(L, kListCountKey, static_cast<double>(findings.size()));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const FindingEntry& entry = findings[i];
    if (entry.addresses.empty()) continue;  // counted, but its key stays empty
    Set(L, static_cast<double>(i), [&] {
      lua::NewTable(L);
      lua::PushString(L, kindName.c_str());
      lua::PushNumber(L, entry.kind);
      lua::RawSet(L, -3);
      SetNumber(L, kListCountKey, static_cast<double>(entry.addresses.size()));
      for (std::size_t j = 0; j < entry.addresses.size(); ++j) SetUInt64(L, static_cast<double>(j), entry.addresses[j]);
    });
  }
}

// ---- reading the answer (raw reads, so no metamethod of the script runs outside a protected call) ----

using RawGetFn = void (*)(lua_State*, int);
void RawGet(lua_State* L, double key) {
  // The table must be on top; once the key is pushed it sits at -2, and lua_rawget puts the value
  // in the key's place.
  lua::PushNumber(L, key);
  if (auto f = ScriptEnvEntry<RawGetFn>(kSlotLuaRawGet)) f(L, -2);
}
template <class T, class Read>
T ReadField(lua_State* L, double key, Read read) {
  RawGet(L, key);
  T value = read();
  lua::Pop(L);
  return value;
}
std::u16string ReadText(lua_State* L, double key) {
  return ReadField<std::u16string>(L, key, [&]() -> std::u16string {
    // The type is tested first because lua_tolstring would also accept a number and convert it;
    // here a number reads as empty text.
    if (lua::Type(L, -1) != kLuaTypeString) return {};
    std::size_t length = 0;
    const char* text = lua::ToLString(L, -1, &length);
    return text != nullptr ? winsim::MultiByteToWide(CP_ACP, std::string_view(text, length)) : std::u16string();
  });
}
std::int32_t ReadInteger(lua_State* L, double key) {
  return ReadField<std::int32_t>(L, key, [&] {
    return lua::Type(L, -1) == kLuaTypeNumber ? ScriptNumberToInteger<std::int32_t>(lua::ToNumber(L, -1)) : 0;
  });
}
std::uint32_t ReadBool(lua_State* L, double key) {
  // Lua truth applies: nil and false give 0, while any other value, the number 0 included, gives
  // 1.
  return ReadField<std::uint32_t>(L, key, [&] { return lua::ToBoolean(L, -1) ? 1u : 0u; });
}
std::uint32_t ReadLow32(lua_State* L, double key) {
  return ReadField<std::uint32_t>(L, key, [&] {
    std::uint64_t value = 0;
    // The value keeps its 0 when the entry is missing or a plain number, since Is writes only for
    // a 64-bit integer.
    script_int64::Is(L, -1, &value);
    return static_cast<std::uint32_t>(value);
  });
}

// Overwrites the check fields of a record already copied from the input. A missing key reads as
// empty or 0, so the script must carry over keys 42 to 46, which PushDriverTable sent, or their
// values are lost. Keys 32 and 33 fill CheckText5 and CheckText4, in that order.
void ReadJudgement(lua_State* L, DriverRecord* r) {
  r->CheckText1 = ReadText(L, 29);
  r->CheckText2 = ReadText(L, 30);
  r->CheckText3 = ReadText(L, 31);
  r->CheckText5 = ReadText(L, 32);
  r->CheckText4 = ReadText(L, 33);
  r->CheckText6 = ReadText(L, 34);
  r->CheckText9 = ReadText(L, 35);
  r->CheckFlag1 = ReadLow32(L, 36);
  r->CheckFlag2 = ReadLow32(L, 37);
  r->CheckText7 = ReadText(L, 38);
  r->CheckText8 = ReadText(L, 39);
  r->CheckText10 = ReadText(L, 40);
  r->CheckNumber1 = ReadBool(L, 41);
  r->CheckNumber2 = static_cast<std::uint32_t>(ReadInteger(L, kCheckNumber2Key));
  r->CheckNumber3 = ReadBool(L, 47);
  r->CheckText11 = ReadText(L, 48);
  r->CheckNumber5 = ReadBool(L, 49);
  r->CheckNumber4 = static_cast<std::uint32_t>(ReadInteger(L, 51));
  r->CheckNumber6 = ReadBool(L, 42);
  r->CheckNumber7 = ReadBool(L, 43);
  r->CheckNumber8 = ReadBool(L, 44);
  r->CheckNumber9 = ReadBool(L, 45);
  r->CheckNumber10 = static_cast<std::uint32_t>(ReadInteger(L, 46));
}

// Pushes global `name`; true when it is a function (else the value is popped).
bool PushGlobalFunction(lua_State* L, const char* name) {
  lua::GetField(L, kLuaGlobalsIndex, name);
  if (lua::Type(L, -1) == kLuaTypeFunction) return true;
  lua::Pop(L);
  return false;
}

}  // namespace

// Expects the error value on top of the stack and pops it; format 0 is a load error, 1 a filter
// error and any other value a summary error.
void CScriptHost::LogScriptError(int format) {
  std::size_t length = 0;
  const char* message = lua::ToLString(state_, -1, &length);
  const std::u16string text = winsim::MultiByteToWide(CP_ACP, message != nullptr ? std::string_view(message, length) : "");
  lua::Pop(state_);
  std::u16string line = format == 0 ? Decipher(kChunkLoadFormat, kLogKey)
                        : format == 1 ? Decipher(kFilterFormat, kLogKey)
                                      : Decipher(kSummaryFormat, kLogKey);
  const std::size_t at = line.find(u"%hs");
  if (at != std::u16string::npos) line.replace(at, 3, text);
  CheckerScanLogOp1(line.c_str());
}

int CScriptHost::LoadPackage(const char16_t* packagePath, const char16_t* entryName) {
  if (packagePath == nullptr || entryName == nullptr) return 0;
  Close();  // a state of an earlier load is not left behind
  DataPackage package;
  package.Open(packagePath, entryName);
  if (package.VerifySafe() == 0) return 0;
  DWORD bodySize = 0;
  const BYTE* body = package.ExtractSafe(&bodySize);
  if (body == nullptr) return 0;
  ComPtr<IArchiveReader> archive;
  if (FAILED(BaseLibraryCreateObject(IID_ArchiveReader, archive.ReceiveVoid())) || !archive) return 0;
  bool read = archive->OpenFromMemory(body, bodySize, 0, kArchiveCopyBytes) == S_OK;
  if (read) {
    const std::string member = Decipher(kScriptMember, kMemberKey);
    read = ReadPackageMember(archive.Get(), member.c_str(), &script_) == S_OK;
    archive->Close();
  }
  archive.Reset();
  package.Close();
  if (!read) return 0;

  lua_State* L = lua::NewState();
  if (L == nullptr) return 0;
  state_ = L;
  // An Abort meant for an earlier state must not carry over, or Close would forget this one
  // without closing it.
  aborted_.store(false);
  ScriptOpenLibs(L);
  native_library::Register(L);
  script_int64::Register(L);
  script_buffer::Register(L);
  // Drops the tables that the Register calls left, so the chunk starts on an empty stack.
  lua::SetTop(L, 0);
  ScriptChunk chunk{0, &script_};
  if (ScriptLoadChunk(L, &chunk) != kLuaStatusOk) {
    LogScriptError(0);
    return 0;
  }
  // An error the main chunk raises is logged; the package still counts as loaded.
  if (lua::PCall(L, 0, 0) != kLuaStatusOk) LogScriptError(0);
  return 1;
}

HRESULT CScriptHost::RunFilter(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results,
                               IStrongModeScriptOwner* checker, const std::vector<FindingEntry>* findings) {
  lua_State* L = state_;
  if (L == nullptr || records == nullptr || results == nullptr || !PushGlobalFunction(L, "filter1")) return E_NOTIMPL;
  lua::NewTable(L);
  SetNumber(L, kTableMarkKey, 1);
  SetNumber(L, kListCountKey, static_cast<double>(records->size()));
  if (findings != nullptr && !findings->empty()) {
    const std::string tableName = Decipher(kFindingTableName, kFindingKey);
    const std::string kindName = Decipher(kFindingKindName, kFindingKey);
    if (!tableName.empty() && !kindName.empty()) {
      lua::PushString(L, tableName.c_str());
      PushFindingTable(L, *findings, kindName);
      lua::RawSet(L, -3);
    }
  }
  for (std::size_t i = 0; i < records->size(); ++i)
    Set(L, static_cast<double>(i), [&] { PushDriverTable(L, (*records)[i], i); });
  native_library::SetScriptOwner(L, checker);
  lua::PushLightUserdata(L, checker);
  const int status = lua::PCall(L, 2, 1);
  // The stop is tested before the status, so a script that fails while a stop is requested is not
  // logged. The call leaves one value either way, an answer or an error, so one pop is enough.
  if (StrongModeState::stop.load() != 0) {
    lua::Pop(L);
    return E_FAIL;
  }
  if (status != kLuaStatusOk) {
    LogScriptError(1);
    return E_FAIL;
  }
  if (lua::Type(L, -1) != kLuaTypeTable) {
    lua::Pop(L);
    return E_FAIL;
  }
  const std::int32_t kept = ReadInteger(L, kListCountKey);
  // The count comes from the script, so it is bounded before it sizes the vector: 1999 passes,
  // 2000 does not.
  if (kept < 0 || kept >= kScriptAnswerLimit) {
    lua::Pop(L);
    return E_FAIL;
  }
  // Each position starts as a blank record and stays so when its entry is no table or names an
  // index outside the input; the result size therefore equals the count.
  results->assign(static_cast<std::size_t>(kept), DriverRecord());
  for (std::int32_t j = 0; j < kept; ++j) {
    RawGet(L, j);
    if (lua::Type(L, -1) == kLuaTypeTable) {
      const std::int32_t index = ReadInteger(L, kIndexKey);
      if (index >= 0 && static_cast<std::size_t>(index) < records->size()) {
        (*results)[j] = (*records)[index];
        // The copy has to come first, since it would overwrite the judgement.
        ReadJudgement(L, &(*results)[j]);
      }
    }
    lua::Pop(L);
  }
  lua::Pop(L);
  return S_OK;
}

void CScriptHost::RunSummary() {
  lua_State* L = state_;
  if (L == nullptr || !PushGlobalFunction(L, "isspemp")) {
    // summaryAnswer_ keeps its earlier value here, so SummaryPresent has to be asked first.
    summaryPresent_ = false;
    return;
  }
  summaryPresent_ = true;
  if (lua::PCall(L, 0, 1) != kLuaStatusOk) {
    LogScriptError(2);
    summaryAnswer_ = false;
    return;
  }
  summaryAnswer_ = lua::ToBoolean(L, -1);
  lua::Pop(L);
}

int CScriptHost::Close() {
  if (state_ == nullptr) return 0;
  // An abandoned state is only forgotten. The mark stays set until the next load clears it.
  if (!aborted_.load()) lua::Close(state_);
  state_ = nullptr;
  return 1;
}

}  // namespace pellan3
