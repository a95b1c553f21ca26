// The machine's processes: the table, opening with access checks, image names, CreateProcessW's
// simulated processes and the native I/O-priority information.
#include "winsim/process.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "fault.h"
#include "process_internal.h"
#include "time_speed.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/strings.h"
#include "winsim/sync.h"
#include "winsim/sysdir.h"
#include "winsim/utf.h"

namespace winsim::internal {
namespace {

// The defaults apply to a program without a rule: it ends at once with exit code 0.
struct ProgramBehaviour {
  DWORD runMilliseconds = 0;
  DWORD exitCode = 0;
};

// Guarded by ProcessTableLock and reached through TableLocked, which replaces the whole table when
// another machine is selected.
struct ProcessTable {
  std::string root;  // the machine the table belongs to
  std::map<DWORD, ProcessPtr> processes;
  // The same record also stands in processes under its own id, so opening by id finds it too.
  ProcessPtr current;
  bool identityOverridden = false;
  test::Identity currentIdentity = test::Identity::Administrator;
  // Keyed by bare file name without regard to case.
  std::map<std::u16string, ProgramBehaviour, LessNoCase> behaviours;
  std::vector<test::StartedProcess> started;
  DWORD nextId = 0x1000;
};

// Wakes simulated processes that wait out their run time (terminations).
std::condition_variable& RunCondition() {
  // Allocated once and not destroyed, so threads of simulated processes still running at program
  // exit do not touch a dead object.
  static auto* c = new std::condition_variable;
  return *c;
}

// Any value other than "user" or "system", including an absent setting, means Administrator.
test::Identity IdentityFromSetting() {
  const std::string value = MachineSettingOr("machine", "identity", "administrator");
  if (value == "user") return test::Identity::User;
  if (value == "system") return test::Identity::System;
  return test::Identity::Administrator;
}

// The table of the selected machine; the lock must be held.
ProcessTable& TableLocked() {
  static auto* table = new ProcessTable;
  const std::string root = MachineRoot();
  // Selecting another machine drops processes, rules, the start log and the identity override.
  // Returning to the earlier machine later also begins with a fresh table.
  if (table->root != root) {
    *table = ProcessTable{};
    table->root = root;
  }
  // After a reset the current process must be put back: callers use table.current without a null
  // check.
  if (!table->current) {
    auto current = std::make_shared<ProcessRecord>();
    current->id = GetCurrentProcessId();
    current->isCurrent = true;
    table->current = current;
    table->processes[current->id] = current;
  }
  return *table;
}

// Orders the identities so that AllowedAccess can compare them; a higher number may fully open a
// lower or equal one.
int Rank(test::Identity identity) {
  switch (identity) {
    case test::Identity::User: return 0;
    case test::Identity::Administrator: return 1;
    case test::Identity::System: return 2;
    case test::Identity::Protected: return 3;
  }
  return 0;
}

// The access the current identity may have to a process of `target`.
DWORD AllowedAccess(const ProcessRecord& target, test::Identity opener) {
  if (target.isCurrent) return PROCESS_ALL_ACCESS;
  const DWORD limited = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  // Tested before the ranks, so even System gets only limited rights to a protected process.
  // Otherwise rank decides: Administrator (1) fully opens a User process (0), but User gets
  // limited rights to an Administrator one.
  if (target.identity == test::Identity::Protected) return limited;
  return Rank(opener) >= Rank(target.identity) ? PROCESS_ALL_ACCESS : limited;
}

std::u16string HostExecutablePath() {
  return Utf8ToUtf16(MachineSettingOr("machine", "hostexe", ""));
}

// The result has no trailing backslash: "C:\a\b.exe" gives "C:\a" and "C:\b.exe" gives "C:". A
// path without a backslash gives an empty string, which ResolveProgram skips.
std::u16string FolderOf(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, slash));
}

bool IsFile(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program a CreateProcessW call names: the application name, else the command line's first
// token.
std::u16string ProgramToken(LPCWSTR applicationName, LPCWSTR commandLine) {
  // The application name is taken whole, spaces included; only a command line is split into
  // tokens.
  if (applicationName != nullptr && applicationName[0] != 0) return applicationName;
  if (commandLine == nullptr) return {};
  std::u16string_view line(commandLine);
  const std::size_t start = line.find_first_not_of(u" \t");
  if (start == std::u16string_view::npos) return {};
  line.remove_prefix(start);
  // Takes the text between the quotes, so "C:\a b\c.exe" /x yields the path with its space.
  // Without a closing quote the rest of the line is the token.
  if (line.front() == u'"') {
    const std::size_t end = line.find(u'"', 1);
    return std::u16string(line.substr(1, end == std::u16string_view::npos ? line.npos : end - 1));
  }
  return std::u16string(line.substr(0, line.find_first_of(u" \t")));
}

// The program file, or empty with *error set.
std::u16string ResolveProgram(const std::u16string& token, DWORD* error) {
  std::vector<std::u16string> names{token};
  const std::size_t lastSlash = token.find_last_of(u"\\/");
  const std::size_t dot = token.find_last_of(u'.');
  // A dot counts as an extension only in the last component, so "a.b\tool" also gets ".exe". The
  // extended name goes first and the name as given stays as the second choice.
  if (dot == std::u16string::npos || (lastSlash != std::u16string::npos && dot < lastSlash))
    names.insert(names.begin(), token + u".exe");
  // A token with a slash or colon is tried as given, without the folder search. The error left by
  // the last probe then tells a missing folder from a missing file.
  const bool hasFolder = token.find_first_of(u"\\/:") != std::u16string::npos;
  std::vector<std::u16string> folders;
  if (!hasFolder) {
    // The order of the pushes is the search order: the host program's folder, the current
    // directory, the system directory, the Windows directory. A folder whose path does not fit the
    // buffer is left out.
    folders.push_back(FolderOf(HostExecutablePath()));
    char16_t buffer[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
    if (length != 0 && length < MAX_PATH) folders.emplace_back(buffer, length);
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    if (n != 0 && n < MAX_PATH) folders.emplace_back(buffer, n);
    n = GetWindowsDirectoryW(buffer, MAX_PATH);
    if (n != 0 && n < MAX_PATH) folders.emplace_back(buffer, n);
  }
  // Names form the outer loop, so "tool.exe" is looked for in all folders before plain "tool" is
  // tried in any.
  for (const std::u16string& name : names) {
    if (hasFolder) {
      if (IsFile(name)) return name;
      continue;
    }
    for (const std::u16string& folder : folders) {
      if (folder.empty()) continue;
      std::u16string candidate = folder;
      // A drive root such as "C:\" already ends in a backslash, which must not be doubled.
      if (candidate.back() != u'\\') candidate.push_back(u'\\');
      candidate += name;
      if (IsFile(candidate)) return candidate;
    }
  }
  *error = hasFolder && GetLastError() == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
  return {};
}

// The main thread of a simulated process: waits out its run time (or a termination), then ends
// the process.
struct RunParameters {
  // Holding the record here keeps it alive for the thread even after it has left the table.
  ProcessPtr process;
  DWORD runMilliseconds;
  DWORD exitCode;
};

DWORD SimulatedRun(LPVOID parameter) {
  // Takes over the block CreateProcessW allocated, so it is freed however this function returns.
  std::unique_ptr<RunParameters> run(static_cast<RunParameters*>(parameter));
  // The run time is counted from when this thread starts to execute, so a process created
  // suspended does not use it up before it is resumed.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(SimulatedToRealMilliseconds(run->runMilliseconds));
  DWORD code = run->exitCode;
  {
    std::unique_lock<std::mutex> lock(WaitLock());
    // The predicate covers both a spurious wake-up and a termination requested before the wait
    // began; the flag is read under WaitLock, where TerminateProcess sets it.
    RunCondition().wait_until(lock, deadline, [&] { return run->process->terminateRequested; });
    if (run->process->finished) {
      code = run->process->exitCode;
    } else {
      // A requested termination replaces the rule's exit code, even when the deadline has passed
      // by then.
      if (run->process->terminateRequested) code = run->process->exitCode;
      run->process->exitCode = code;
      // Exit code and finished change under one lock, so GetExitCodeProcess cannot see the process
      // finished with a stale code.
      run->process->finished = true;
    }
  }
  NotifyWaiters();
  return code;
}

}  // namespace

// Guards the table, I/O priorities and enabled privileges, while run state and exit codes are
// under WaitLock. The mutex is not recursive: code holding it must not call CurrentProcessRecord
// or CurrentIdentity, which lock it themselves.
std::mutex& ProcessTableLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

ProcessPtr CurrentProcessRecord() {
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  return TableLocked().current;
}

test::Identity CurrentIdentity() {
  {
    std::lock_guard<std::mutex> guard(ProcessTableLock());
    ProcessTable& table = TableLocked();
    // An identity set by a test wins over the machine setting, which is read only after the lock
    // is released.
    if (table.identityOverridden) return table.currentIdentity;
  }
  return IdentityFromSetting();
}

ProcessPtr ProcessOfHandle(HANDLE handle, DWORD* access) {
  // The pseudo handle of the current process is compared first, since it stands for the process
  // itself and carries full rights. For a handle that is not a process handle the result is null
  // and *access is left unchanged.
  if (handle == GetCurrentProcess()) {
    if (access) *access = PROCESS_ALL_ACCESS;
    return CurrentProcessRecord();
  }
  auto object = LookupHandleAs<ProcessHandleObject>(handle);
  if (!object) return nullptr;
  if (access) *access = object->Access();
  return object->Process();
}

}  // namespace winsim::internal

using namespace winsim::internal;

namespace {

// Returns a shared pointer, so the record stays valid if it is removed from the table right after
// the lock is released.
ProcessPtr FindProcess(DWORD id) {
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  ProcessTable& table = TableLocked();
  auto it = table.processes.find(id);
  return it == table.processes.end() ? nullptr : it->second;
}

// The size must be at least 1, because size - 1 would wrap for 0; both callers make sure of that.
// Ten characters into a buffer of 4 copies three plus the terminator and returns 3.
DWORD CopyText(const std::u16string& text, LPWSTR buffer, DWORD size) {
  const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

// The current process's record is created without an image path, so its path is read from the
// machine setting instead.
std::u16string ImagePathOf(const ProcessRecord& process) {
  return process.isCurrent ? HostExecutablePath() : process.imagePath;
}

// The opening of a call on a process handle: the test fault set for `call`, then the handle's
// process and *access its rights. Null with the last error set when either fails.
ProcessPtr ProcessForCall(const char* call, HANDLE process, DWORD* access) {
  // The fault is taken before the handle is looked at, so an armed one wins even over an invalid
  // handle.
  if (auto e = TakeFault(call)) {
    SetLastError(*e);
    return nullptr;
  }
  ProcessPtr record = ProcessOfHandle(process, access);
  if (!record) SetLastError(ERROR_INVALID_HANDLE);
  return record;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID, LPCWSTR, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation) {
  if (auto e = TakeFault("CreateProcessW")) {
    SetLastError(*e);
    return FALSE;
  }
  const std::u16string token = ProgramToken(applicationName, commandLine);
  if (token.empty() || startupInfo == nullptr || processInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  const std::u16string program = ResolveProgram(token, &error);
  if (program.empty()) {
    SetLastError(error);
    return FALSE;
  }

  auto process = std::make_shared<ProcessRecord>();
  process->imagePath = program;
  process->simulated = true;
  // The child gets its creator's identity. It is read before the lock below is taken, since
  // CurrentIdentity takes the same one.
  process->identity = CurrentIdentity();
  ProgramBehaviour behaviour;
  {
    // Choosing the id, adding the record and logging the start happen under one lock, so two calls
    // at once cannot get the same id. Ids taken by seeded processes are passed over: with 0x1000
    // in use the new process gets 0x1004 and nextId becomes 0x1008.
    std::lock_guard<std::mutex> guard(ProcessTableLock());
    ProcessTable& table = TableLocked();
    while (table.processes.count(table.nextId) != 0 || table.nextId == GetCurrentProcessId()) table.nextId += 4;
    process->id = table.nextId;
    table.nextId += 4;
    // Rules go by the resolved program's file name: "C:\Tools\Job.exe" finds a rule for "job.exe".
    // With no separator, npos + 1 wraps to 0 and the whole string is used.
    auto rule = table.behaviours.find(std::u16string_view(program).substr(program.find_last_of(u"\\/") + 1));
    // The rule is copied, so changing it later does not affect a process already started.
    if (rule != table.behaviours.end()) behaviour = rule->second;
    table.processes[process->id] = process;
    winsim::test::StartedProcess record;
    record.applicationPath = program;
    record.commandLine = commandLine != nullptr ? commandLine : u"";
    record.creationFlags = creationFlags;
    record.startupFlags = startupInfo->dwFlags;
    record.showWindow = startupInfo->wShowWindow;
    record.startupSize = startupInfo->cb;
    record.inheritHandles = inheritHandles;
    record.processId = process->id;
    table.started.push_back(std::move(record));
  }

  // Owned by this function until the thread exists; from then on SimulatedRun frees it.
  auto* run = new RunParameters{process, behaviour.runMilliseconds, behaviour.exitCode};
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, SimulatedRun, run,
                               (creationFlags & CREATE_SUSPENDED) != 0 ? CREATE_SUSPENDED : 0, &threadId);
  // No thread took the parameters, so they are freed here, and the record is removed from the
  // table because nothing would ever finish it.
  if (thread == nullptr) {
    delete run;
    std::lock_guard<std::mutex> guard(ProcessTableLock());
    TableLocked().processes.erase(process->id);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // The creator's handle has full rights; the identity comparison applies only to OpenProcess.
  processInformation->hProcess = InsertHandle(std::make_shared<ProcessHandleObject>(process, PROCESS_ALL_ACCESS));
  processInformation->hThread = thread;
  processInformation->dwProcessId = process->id;
  processInformation->dwThreadId = threadId;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  if (auto e = TakeFault("OpenProcess")) {
    SetLastError(*e);
    return nullptr;
  }
  // Id 0 is refused with the same error as an unknown id.
  ProcessPtr process = processId == 0 ? nullptr : FindProcess(processId);
  if (!process) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const DWORD allowed = AllowedAccess(*process, CurrentIdentity());
  // One right outside the allowed set fails the whole call; nothing is granted in part. A User
  // asking for PROCESS_TERMINATE on a System process is denied, while
  // PROCESS_QUERY_LIMITED_INFORMATION alone succeeds.
  if ((desiredAccess & ~allowed) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The handle carries the rights asked for, not all those allowed, and later calls test against
  // these.
  return InsertHandle(std::make_shared<ProcessHandleObject>(process, desiredAccess));
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  ProcessPtr record = ProcessOfHandle(process, nullptr);
  if (!record || exitCode == nullptr) {
    SetLastError(record ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Same lock as in SimulatedRun. After TerminateProcess the code is already stored, but
  // STILL_ACTIVE is reported until the process's thread marks it finished.
  std::lock_guard<std::mutex> guard(WaitLock());
  *exitCode = record->finished ? record->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  DWORD access = 0;
  ProcessPtr record = ProcessForCall("TerminateProcess", process, &access);
  if (!record) return FALSE;
  // Only a record marked simulated, as CreateProcessW does, has a thread that can act on the
  // request; others are denied whatever the handle's rights.
  if (!record->simulated || (access & PROCESS_TERMINATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    // The first request fixes the exit code; a later one, or one after the end, changes nothing
    // but still succeeds.
    if (!record->finished && !record->terminateRequested) {
      record->terminateRequested = true;
      record->exitCode = exitCode;
    }
  }
  // All simulated processes wait on one condition, so each must be woken to check its own flag;
  // waking just one could reach the wrong thread. The call does not wait for the process to end.
  RunCondition().notify_all();
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  ProcessPtr record = ProcessOfHandle(process, nullptr);
  if (!record) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return record->id;
}

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
  DWORD access = 0;
  ProcessPtr record = ProcessForCall("GetModuleFileNameExW", process, &access);
  if (!record) return 0;
  // Only the main module, given as null, is supported. Refusing size 0 here is also what CopyText
  // relies on.
  if (module != nullptr || fileName == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Both rights are required, so a handle with only limited query rights fails here though
  // QueryFullProcessImageNameW accepts it.
  const DWORD needed = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
  if ((access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  const std::u16string path = ImagePathOf(*record);
  const DWORD copied = CopyText(path, fileName, size);
  // A path that does not fit is cut off and terminated, and the return value is the count copied;
  // the last error alone tells the caller it was shortened.
  SetLastError(copied < path.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
  return copied;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, DWORD* size) {
  DWORD access = 0;
  ProcessPtr record = ProcessForCall("QueryFullProcessImageNameW", process, &access);
  if (!record) return FALSE;
  if (exeName == nullptr || size == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Either query right is enough, full or limited.
  if ((access & (PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION)) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const std::u16string path = ImagePathOf(*record);
  // Equal sizes fail too, since the terminator needs a place: a path of 10 characters needs 11.
  // Nothing is cut off, and *size keeps its value on failure; on success it becomes the length
  // without the terminator.
  if (*size <= path.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *size = CopyText(path, exeName, *size);
  return TRUE;
}

NTSTATUS NtSetInformationProcess(HANDLE process, ULONG infoClass, LPVOID info, ULONG length) {
  // Only whether a fault is armed matters here; its error value is not passed on, since this call
  // reports an NTSTATUS.
  if (TakeFault("NtSetInformationProcess")) return STATUS_UNSUCCESSFUL;
  DWORD access = 0;
  ProcessPtr record = ProcessOfHandle(process, &access);
  if (!record) return STATUS_INVALID_HANDLE;
  // The order of the checks decides which status a call with several mistakes gets: class, length,
  // pointer, access, then value.
  if (infoClass != ProcessIoPriority) return STATUS_INVALID_INFO_CLASS;
  if (length != sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  if ((access & PROCESS_SET_INFORMATION) == 0) return STATUS_ACCESS_DENIED;
  ULONG value = 0;
  // Copied bytewise, so the caller's buffer need not be aligned for a ULONG.
  std::memcpy(&value, info, sizeof value);
  // Priorities 0 to 3 are accepted; a refused value leaves the stored one unchanged.
  if (value > 3) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  record->ioPriority = value;
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG infoClass, LPVOID info, ULONG length, ULONG* returnLength) {
  if (TakeFault("NtQueryInformationProcess")) return STATUS_UNSUCCESSFUL;
  DWORD access = 0;
  ProcessPtr record = ProcessOfHandle(process, &access);
  if (!record) return STATUS_INVALID_HANDLE;
  if (infoClass != ProcessIoPriority) return STATUS_INVALID_INFO_CLASS;
  if (length != sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  if ((access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) return STATUS_ACCESS_DENIED;
  ULONG value = 0;
  {
    // The value is read under the lock and written to the caller's memory after its release. The
    // return length is optional and is set only on success.
    std::lock_guard<std::mutex> guard(ProcessTableLock());
    value = record->ioPriority;
  }
  std::memcpy(info, &value, sizeof value);
  if (returnLength != nullptr) *returnLength = sizeof value;
  return STATUS_SUCCESS;
}

namespace winsim::test {

void SeedProcess(DWORD processId, std::u16string imagePath, Identity identity) {
  auto process = std::make_shared<ProcessRecord>();
  process->id = processId;
  process->imagePath = std::move(imagePath);
  process->identity = identity;
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  ProcessTable& table = TableLocked();
  // The current process's own record cannot be replaced. Any other id already present is
  // overwritten, while handles opened earlier stay on the old record.
  if (processId == table.current->id) return;
  table.processes[processId] = process;
}

void RemoveProcess(DWORD processId) {
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  ProcessTable& table = TableLocked();
  // Removal only stops lookups by id; handles already open keep the record. The current process
  // stays in the table.
  if (processId != table.current->id) table.processes.erase(processId);
}

void SetCurrentIdentity(Identity identity) {
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  ProcessTable& table = TableLocked();
  // The override lasts until another machine is selected and its table starts afresh.
  table.identityOverridden = true;
  table.currentIdentity = identity;
  // A new identity is a new logon: the token starts with nothing enabled.
  table.current->enabledPrivileges.clear();
}

void SetProgramBehaviour(std::u16string_view fileName, DWORD runMilliseconds, DWORD exitCode) {
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  // Replaces an existing rule for the same name in any case, and takes effect for processes
  // started afterwards.
  TableLocked().behaviours[std::u16string(fileName)] = ProgramBehaviour{runMilliseconds, exitCode};
}

std::vector<StartedProcess> StartedProcesses() {
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  // Returns a copy in order of starting, so the caller can go through it while further processes
  // start.
  return TableLocked().started;
}

void ClearStartedProcesses() {
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  TableLocked().started.clear();
}

ULONG CurrentProcessIoPriority() {
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  return TableLocked().current->ioPriority;
}

}  // namespace winsim::test
