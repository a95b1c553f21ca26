// The strong-mode script host: opens and verifies the signed strong-mode package, runs its
// script in a Lua 5.1 state of its own (with the native library, the 64-bit integer and the byte
// buffer registered), and calls the script's two entry points: "filter1" with a table of every
// loaded kernel driver, answering the drivers to keep with the script's judgement, and "isspemp",
// a yes/no summary. The answer table is read with raw, type-checked reads, so a bad package never
// ends the process. One host belongs to one checker and is used by its thread only; Abort is the
// one call another thread may make.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "repair/DriverList.h"
#include "strongmode/StrongModeState.h"
#include "winsim/types.h"

struct lua_State;

namespace pellan3 {

// The most drivers an answer may keep (exclusive).
inline constexpr std::int32_t kScriptAnswerLimit = 2000;

class CScriptHost {
 public:
  CScriptHost() = default;
  CScriptHost(const CScriptHost&) = delete;
  CScriptHost& operator=(const CScriptHost&) = delete;

  // 1 when the package verified, its script member was read, the state was made and the chunk
  // loaded (and was run; an error it raises goes to the scan log and the load still counts);
  // 0 otherwise (a chunk that does not load writes its message to the scan log and leaves the
  // state open). The state of an earlier load is closed first.
  int LoadPackage(const char16_t* packagePath, const char16_t* entryName);
  // S_OK with `results` holding one record per answer entry; E_NOTIMPL without a state or a
  // function "filter1"; E_FAIL when the call raised (logged), a stop was requested, or the answer
  // is no table or keeps 2000 or more (or a negative number of) drivers.
  HRESULT RunFilter(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results,
                    IStrongModeScriptOwner* checker, const std::vector<FindingEntry>* findings);
  // Calls "isspemp" and stores whether it exists and its answer (0 when the call failed, logged).
  void RunSummary();
  // Marks the state abandoned: Close then forgets it without closing it. Any thread.
  void Abort() { aborted_.store(true); }
  // 0 without a state; otherwise closes it (unless abandoned), forgets it and answers 1.
  int Close();
  void FreeScript() { script_.clear(); }

  bool SummaryPresent() const { return summaryPresent_; }
  bool SummaryAnswer() const { return summaryAnswer_; }
  lua_State* State() const { return state_; }

 private:
  void LogScriptError(int format);

  std::vector<BYTE> script_;
  lua_State* state_ = nullptr;
  bool summaryPresent_ = false;
  bool summaryAnswer_ = false;
  std::atomic<bool> aborted_{false};
};

}  // namespace pellan3
