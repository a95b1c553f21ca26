/*
 * Answers the checker entries with preset values and notes the arguments of each call in one
 * shared record, g_state. A test takes the pointer from StandinState, sets the answers, lets the
 * calls run and reads counts and copies back through that pointer. StandinReset writes the
 * defaults over the whole record, so answers must be set again after it.
 */
#include "zorsafechecker.h"

#include <mutex>

namespace zorsafechecker {
namespace {

// Value-initialisation zeroes the rest, so empStage, copyButtons and the counters start at 0.
State Defaults() {
  State state{};
  state.commandAnswer = 1;
  state.msgBoxAnswer = 6;
  state.notifyAnswer = 1;
  return state;
}

State g_state = Defaults();
std::mutex g_recordLock;

void Reset() { g_state = Defaults(); }

// The target must hold kMaxText units: at most 255 are copied, leaving room for the terminator.
// Null text gives an empty string.
void CopyText(char16_t* target, const char16_t* text) {
  target[0] = 0;
  if (text == nullptr) return;
  DWORD i = 0;
  for (; i + 1 < kMaxText && text[i] != 0; ++i) target[i] = text[i];
  target[i] = 0;
}

}  // namespace
}  // namespace zorsafechecker

using namespace zorsafechecker;

extern "C" {

void OperateScanLog(DWORD op, LPCWSTR text) {
  std::lock_guard<std::mutex> guard(g_recordLock);
  // The count runs on past the array: the 64th call fills slot 63, the 65th is counted but not
  // kept.
  const DWORD index = g_state.scanLogCalls++;
  if (index >= kMaxScanLogCalls) return;
  ScanLogCall& call = g_state.scanLog[index];
  call.op = op;
  call.textNull = text == nullptr;
  CopyText(call.text, text);
}

DWORD ProcessDS() {
  std::lock_guard<std::mutex> guard(g_recordLock);
  ++g_state.processDsCalls;
  return 0;
}

DWORD GetEmpStage() {
  ++g_state.empStageCalls;
  return g_state.empStage;
}

DWORD SendMainCommand(DWORD command, DWORD_PTR wparam, DWORD_PTR lparam) {
  ++g_state.commandCalls;
  g_state.lastCommand = command;
  g_state.lastWparam = wparam;
  g_state.lastLparam = lparam;
  return g_state.commandAnswer;
}

DWORD SkinMsgBox(LPCWSTR text, void* owner, LPCWSTR caption, const void* buttons, DWORD style, DWORD a6,
                 DWORD a7, LONG a8, DWORD width, DWORD height, DWORD a11, DWORD a12, DWORD a13) {
  ++g_state.msgBoxCalls;
  CopyText(g_state.msgBoxText, text);
  CopyText(g_state.msgBoxCaption, caption);
  g_state.msgBoxOwner = owner;
  g_state.msgBoxButtons = buttons;
  g_state.msgBoxStyle = style;
  g_state.msgBoxA6 = a6;
  g_state.msgBoxA7 = a7;
  g_state.msgBoxA8 = a8;
  g_state.msgBoxWidth = width;
  g_state.msgBoxHeight = height;
  g_state.msgBoxA11 = a11;
  g_state.msgBoxA12 = a12;
  g_state.msgBoxA13 = a13;
  // With copyButtons set, the caller's pointer must cover 2 * 168 = 336 readable bytes.
  if (buttons != nullptr && g_state.copyButtons != 0) {
    const auto* bytes = static_cast<const BYTE*>(buttons);
    for (DWORD i = 0; i < sizeof g_state.msgBoxButtonBlocks; ++i) (&g_state.msgBoxButtonBlocks[0][0])[i] = bytes[i];
  }
  return g_state.msgBoxAnswer;
}

DWORD NotifyCallTd(void* block) {
  const DWORD index = g_state.notifyCalls++;
  if (block != nullptr && index < kMaxNotifyCalls) {
    const auto* bytes = static_cast<const BYTE*>(block);
    DWORD size = 0;
    // The size word is read byte by byte, low byte first: E8 00 00 00 gives 232. Larger sizes are
    // cut to 232, so the copy stays inside its slot.
    for (int i = 0; i < 4; ++i) size |= static_cast<DWORD>(bytes[i]) << (8 * i);
    if (size > kNotifyBlockSize) size = kNotifyBlockSize;
    for (DWORD i = 0; i < size; ++i) g_state.notifyBlocks[index][i] = bytes[i];
  }
  return g_state.notifyAnswer;
}

State* StandinState() { return &g_state; }

void StandinReset() { Reset(); }

}  // extern "C"
