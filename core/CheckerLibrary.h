// Calls into the host's checker library "ZorSafeChecker.dll" ("..\\..\\Utils" from this library's
// own file name). The library is used only when the host has already loaded it; it is never loaded
// here, and a missing library or entry makes each call do nothing. Thread-safe.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kCheckerRelativePath[] = u"..\\..\\Utils\\ZorSafeChecker.dll";
inline constexpr DWORD kCheckerMainCommand = 0x824;

// The checker's entries (standard calling convention, wide texts).
using CheckerOperateScanLogFn = void (*)(DWORD op, LPCWSTR text);
using CheckerGetEmpStageFn = DWORD (*)();
using CheckerSendMainCommandFn = DWORD (*)(DWORD command, DWORD_PTR wparam, DWORD_PTR lparam);
using CheckerNotifyCallTdFn = DWORD (*)(void* block);
using CheckerSkinMsgBoxFn = DWORD (*)(LPCWSTR text, void* owner, LPCWSTR caption, const void* buttons,
                                      DWORD style, DWORD a6, DWORD a7, LONG a8, DWORD width,
                                      DWORD height, DWORD a11, DWORD a12, DWORD a13);

// Binds "OperateScanLog" on the first call of the process only; later calls do nothing, so a
// checker loaded afterwards is not seen by the scan log.
void CallCheckerOperateScanLog();
// Forgets the scan-log binding, so the next call binds again (tests; a host that unloads the
// checker).
void ForgetCheckerScanLogBinding();
// OperateScanLog(1, text) after binding; nothing for a null text or without the entry.
void CheckerScanLogOp1(LPCWSTR text);
// OperateScanLog(2, null) after binding: ends a block of scan-log lines.
void CheckerScanLogOp2();
// GetEmpStage(); 0 when the library or entry is missing.
DWORD CallCheckerGetEmpStage();
// SendMainCommand(0x824, 0, 0) answered 1; false otherwise and when missing.
bool CallCheckerSendMainCommand();
// Whether the library is loaded and exports "SkinMsgBox".
bool CallCheckerSkinMsgBox();
// SkinMsgBox(text, 0, caption, buttons, 52, 0, 0, -1, 560, 190, 0, 0, 0): the button chosen
// (6 is yes); 0 when missing.
DWORD ShowCheckerSkinMsgBox(LPCWSTR text, LPCWSTR caption, const void* buttons);

// Whether the library is loaded and exports "NotifyCallTd".
bool HasCheckerNotifyCallTd();
// NotifyCallTd(block): the checker's answer; 0 when the library or entry is missing.
DWORD CallCheckerNotifyCallTd(void* block);

}  // namespace pellan3
