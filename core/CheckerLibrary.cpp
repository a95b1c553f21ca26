#include "core/CheckerLibrary.h"

#include <atomic>
#include <string>

#include "core/SelfModule.h"
#include "winsim/module.h"

namespace pellan3 {
namespace {

// The checker when the host has it loaded; null otherwise. Never loads it.
HMODULE LoadedChecker() {
  const std::u16string path = SelfModuleRelativePath(kCheckerRelativePath);
  if (path.empty()) return nullptr;
  return GetModuleHandleW(path.c_str());
}

template <class Fn>
Fn CheckerEntry(const char* name) {
  HMODULE checker = LoadedChecker();
  if (checker == nullptr) return nullptr;
  return reinterpret_cast<Fn>(GetProcAddress(checker, name));
}

// The scan-log binding of the process: settled by the first call, whether or not it found the
// entry. Two threads binding at once both look up and store the same value.
std::atomic<bool> g_scanLogBound{false};
std::atomic<CheckerOperateScanLogFn> g_operateScanLog{nullptr};

CheckerOperateScanLogFn ScanLogEntry() {
  CallCheckerOperateScanLog();
  return g_operateScanLog.load();
}

}  // namespace

void CallCheckerOperateScanLog() {
  if (g_scanLogBound.load()) return;
  g_operateScanLog.store(CheckerEntry<CheckerOperateScanLogFn>("OperateScanLog"));
  g_scanLogBound.store(true);
}

void ForgetCheckerScanLogBinding() {
  g_operateScanLog.store(nullptr);
  g_scanLogBound.store(false);
}

void CheckerScanLogOp1(LPCWSTR text) {
  CheckerOperateScanLogFn entry = ScanLogEntry();
  if (entry != nullptr && text != nullptr) entry(1, text);
}

void CheckerScanLogOp2() {
  if (CheckerOperateScanLogFn entry = ScanLogEntry()) entry(2, nullptr);
}

DWORD CallCheckerGetEmpStage() {
  auto entry = CheckerEntry<CheckerGetEmpStageFn>("GetEmpStage");
  return entry == nullptr ? 0 : entry();
}

bool CallCheckerSendMainCommand() {
  auto entry = CheckerEntry<CheckerSendMainCommandFn>("SendMainCommand");
  return entry != nullptr && entry(kCheckerMainCommand, 0, 0) == 1;
}

bool CallCheckerSkinMsgBox() { return CheckerEntry<CheckerSkinMsgBoxFn>("SkinMsgBox") != nullptr; }

DWORD ShowCheckerSkinMsgBox(LPCWSTR text, LPCWSTR caption, const void* buttons) {
  auto entry = CheckerEntry<CheckerSkinMsgBoxFn>("SkinMsgBox");
  if (entry == nullptr) return 0;
  return entry(text, nullptr, caption, buttons, 52, 0, 0, -1, 560, 190, 0, 0, 0);
}

bool HasCheckerNotifyCallTd() { return CheckerEntry<CheckerNotifyCallTdFn>("NotifyCallTd") != nullptr; }

DWORD CallCheckerNotifyCallTd(void* block) {
  auto entry = CheckerEntry<CheckerNotifyCallTdFn>("NotifyCallTd");
  return entry == nullptr ? 0 : entry(block);
}

}  // namespace pellan3
