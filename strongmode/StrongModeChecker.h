// The strong-mode checker: a once-per-process deep check of the loaded kernel drivers on a thread
// of its own beside a scan. The driver scan hands it every loaded driver; the strong-mode script
// filters and judges them; the cloud is asked about every driver kept; one verdict (message 304)
// goes to the host through the controller; drivers whose answers call for clean-up have their
// image files recorded (the exported LTDWS_HQD hands them out) and their service keys touched.
// Start, Stop and Wait come from the controller's threads; the rest runs on the checker's
// thread. The running claim, the stop request and the "already run" flag are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pellan3/StrongModeHost.h"
#include "repair/DriverScan.h"
#include "strongmode/ScriptHost.h"
#include "strongmode/StrongModeState.h"
#include "winsim/types.h"

namespace pellan3 {

class CRuleFuncImp;
struct FileRecord;

// The checker library's export the checker looks for.
inline constexpr char kProcessDsExport[] = "ProcessDS";

class CStrongModeChecker final : public IDriverScanOwner, public IStrongModeScriptOwner {
 public:
  CStrongModeChecker();
  ~CStrongModeChecker() override;
  CStrongModeChecker(const CStrongModeChecker&) = delete;
  CStrongModeChecker& operator=(const CStrongModeChecker&) = delete;

  // Stores the controller (null detaches) and copies its active-ark setting.
  void Attach(IStrongModeHost* host);
  // Starts one run on a new thread when the process has not run the check, a controller is
  // attached, the scan type allows it (or `forced`), the host's checker library is loaded (or
  // the run is forced or marked as not needing it), the driver scan opens and no other checker
  // thread runs. Nothing otherwise.
  void Start(DWORD forced);
  // Sets the stop requests and waits up to `timeoutMs` for the thread; on a time-out marks the
  // script state abandoned. Forgets the thread.
  void Stop(DWORD timeoutMs);
  // Waits without time-out for the recorded thread; at once when there is none.
  void Wait();

  // The options the controller writes into its checker.
  void SetNoCheckerNeeded(DWORD value) { noCheckerNeeded_.store(value); }
  void SetWaitAtFinish(DWORD value) { waitAtFinish_.store(value); }

  // IDriverScanOwner: the script's filter and summary over the records; 1/0.
  int TakeDrivers(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results, DSDriverScan* scan,
                  std::vector<FindingEntry>* findings) override;
  // IStrongModeScriptOwner.
  int IsStopRequested() override;
  int QueryTrust(const char16_t* path, DWORD level, DWORD flags, DWORD* result) override;

  // Posts message 305 unless the global stop is set or no controller is attached; 1.
  int PostStopPoll();
  void PostVerdict(DWORD code, const std::u16string& text);

  // Whether a checker thread handle is recorded (tests).
  bool HasThread() const { return thread_.load() != nullptr; }
  // The script host (tests).
  CScriptHost& ScriptHost() { return scriptHost_; }

 private:
  static DWORD ThreadProc(void* self);
  void Prepare();
  void Run();
  bool RunPackage();
  void ReleaseRuleFunc();
  void CloseRunState();
  bool IsSummaryClean();
  std::u16string ResolveImagePath(const std::u16string& text) const;
  void RecordPath(const std::u16string& path);
  bool IsPathTrusted(const std::u16string& path);
  // The stop check between steps: true (after the stop line and the end of the log block) when
  // the run is to stop.
  bool StopCheck(int line);
  bool QueryCloud(const std::vector<FileRecord*>& records);
  void Judge(std::vector<DriverRecord>& drivers, std::vector<FileRecord*>& records);

  std::atomic<IStrongModeHost*> host_{nullptr};
  std::atomic<DWORD> stopRequest_{0};
  DWORD activeArk_ = 0;
  CScriptHost scriptHost_;
  DSDriverScan driverScan_;
  CRuleFuncImp* ruleFunc_ = nullptr;
  std::u16string windowsFolder_;
  DWORD wow64_ = 0;
  DWORD forced_ = 0;
  std::atomic<DWORD> noCheckerNeeded_{0};
  std::atomic<DWORD> waitAtFinish_{0};
  std::atomic<HANDLE> thread_{nullptr};
};

// Answer fields of a cloud (or script) answer text: the number between "<tag>" and "</tag>".
std::uint32_t ExtractTaggedNumber(const char16_t* text, const char16_t* tag);
// Answer field n (1-7) of a record's answer text.
std::uint32_t GetAnswerField(const FileRecord* record, int field);
// The answer-field tag names and markers, for writing answers (the cloud's and the script's).
std::u16string AnswerFieldTag(int field);
std::u16string AnswerFieldText(int field, std::uint32_t value);
// The full-path test of recorded image files.
bool IsFullImagePath(const std::u16string& path);
// Creates a random sub-key under each service key named (names with "/" turned into "\\";
// names holding "\\" or empty after trimming are skipped).
void TouchServiceKeys(const std::vector<std::u16string>& serviceNames);

namespace testing {
// Forgets the process-wide checker state (ProcessDS look-up, flags) between tests.
void ResetStrongModeState();
}  // namespace testing

}  // namespace pellan3
