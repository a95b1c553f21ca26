// Test control of the machine's processes: seed processes with an identity, choose how started
// programs behave, read the record of started command lines, speed up simulated time. Used by
// tests and the host program only. Thread-safe. The table belongs to the selected machine: it
// starts empty (but for the current process) whenever another machine is selected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "winsim/types.h"

namespace winsim::test {

// Identities a process can run as. Each has its privileges (security.h); Protected has none and
// cannot be opened beyond PROCESS_QUERY_LIMITED_INFORMATION.
enum class Identity { User, Administrator, System, Protected };

// Adds (or replaces) a process that exists for the lifetime of the machine; never ends.
void SeedProcess(DWORD processId, std::u16string imagePath, Identity identity);
void RemoveProcess(DWORD processId);
// The identity of the current process (default Administrator, or [machine] identity = user,
// administrator, system).
void SetCurrentIdentity(Identity identity);

// How a program started by CreateProcessW behaves, by its file name ("route.exe", without case):
// it runs for `runMilliseconds` of simulated time after its main thread is resumed, then ends
// with `exitCode`. Programs without a rule end at once with code 0.
void SetProgramBehaviour(std::u16string_view fileName, DWORD runMilliseconds, DWORD exitCode);

// One started program, in start order.
struct StartedProcess {
  std::u16string applicationPath;  // resolved Windows path of the program
  std::u16string commandLine;      // as passed (empty when null)
  DWORD creationFlags = 0;
  DWORD startupFlags = 0;          // STARTUPINFOW dwFlags
  WORD showWindow = 0;
  DWORD startupSize = 0;           // STARTUPINFOW cb
  BOOL inheritHandles = FALSE;
  DWORD processId = 0;
};
std::vector<StartedProcess> StartedProcesses();
void ClearStartedProcesses();

// Simulated time runs `factor` times faster than real time (1: real time) for every timed wait
// (WaitForSingleObject and the like) and for the run time of simulated processes, so a test can
// show a 10-second wait in 1/100 of the time. Factors below 1 count as 1.
void SetTimeSpeedup(DWORD factor);
DWORD TimeSpeedup();

// The I/O priority recorded for the current process (NtSetInformationProcess class 33).
ULONG CurrentProcessIoPriority();

}  // namespace winsim::test
