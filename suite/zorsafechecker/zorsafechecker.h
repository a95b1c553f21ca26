// The stand-in of the host's checker library "ZorSafeChecker.dll": the entries the engine
// calls, plus "StandinState", which hands tests the record of calls and the switches that choose
// the answers. Tests install it into "<suite folder>\\Utils" and load it before the engine looks.
// The record of OperateScanLog and ProcessDS is written under a lock (the strong-mode checker
// calls them from its own thread); tests read the state once those calls have ended.
#pragma once

#include "winsim/types.h"

namespace zorsafechecker {

inline constexpr DWORD kMaxScanLogCalls = 64;
inline constexpr DWORD kMaxText = 256;
inline constexpr DWORD kMaxNotifyCalls = 16;
inline constexpr DWORD kNotifyBlockSize = 232;

struct ScanLogCall {
  DWORD op;
  BOOL textNull;
  char16_t text[kMaxText];  // truncated copy, terminated
};

struct State {
  // Switches (set by tests; the values after load are in brackets).
  DWORD empStage;       // GetEmpStage's answer [0]
  DWORD commandAnswer;  // SendMainCommand's answer [1]
  DWORD msgBoxAnswer;   // SkinMsgBox's answer [6]
  DWORD notifyAnswer;   // NotifyCallTd's answer [1]
  DWORD copyButtons;    // SkinMsgBox copies two 168-byte button blocks from its buttons [0]

  // OperateScanLog(op, text)
  DWORD scanLogCalls;  // all calls; the first kMaxScanLogCalls are kept below
  ScanLogCall scanLog[kMaxScanLogCalls];

  // GetEmpStage()
  DWORD empStageCalls;

  // SendMainCommand(command, wparam, lparam)
  DWORD commandCalls;
  DWORD lastCommand;
  DWORD_PTR lastWparam;
  DWORD_PTR lastLparam;

  // SkinMsgBox(text, owner, caption, buttons, style, a6, a7, a8, width, height, a11, a12, a13)
  DWORD msgBoxCalls;
  char16_t msgBoxText[kMaxText];
  char16_t msgBoxCaption[kMaxText];
  const void* msgBoxOwner;
  const void* msgBoxButtons;
  DWORD msgBoxStyle;
  DWORD msgBoxA6, msgBoxA7;
  LONG msgBoxA8;
  DWORD msgBoxWidth, msgBoxHeight;
  DWORD msgBoxA11, msgBoxA12, msgBoxA13;
  // The two button blocks the last SkinMsgBox call pointed at (168 bytes each), copied when
  // copyButtons is set.
  BYTE msgBoxButtonBlocks[2][168];

  // NotifyCallTd(block): every call counted; the first kMaxNotifyCalls blocks copied whole (the
  // block's size word says how much is read, at most 232 bytes).
  DWORD notifyCalls;
  BYTE notifyBlocks[kMaxNotifyCalls][kNotifyBlockSize];

  // ProcessDS(): counted only (the strong-mode checker looks for it, it does not call it).
  DWORD processDsCalls;
};

// Exported as "StandinState": the stand-in's state.
using StandinStateFn = State* (*)();
// Exported as "StandinReset": clears the record and sets the switches back to their defaults.
using StandinResetFn = void (*)();

}  // namespace zorsafechecker
