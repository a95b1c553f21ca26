// What a host program does with pellan3.dll, shared by the host program and the benchmarks: lay a
// machine out with the library and the suite's stand-ins in the suite's layout, load the library
// through its exports, fill the entry-point table, make and initialise a controller, run scans
// over target records and wait for their end (message 40). One session per thread; the message
// handler runs on the library's threads, so it must be thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pellan3/HostTable.h"
#include "pellan3/ScanTarget.h"

namespace pellan3::host {

// A built file and the Windows folder it is installed into.
struct SuiteFile {
  std::string name;
  std::u16string folder;
};

// The files every installation has (the library, its siblings and the default csp.sign).
std::vector<SuiteFile> DefaultSuiteFiles();

struct MachineLayout {
  std::string machineRoot;  // host folder of the machine
  std::string suiteDir;     // where the built library, stand-ins and csp.sign are
  bool fresh = false;       // lay the machine out anew even when the folder holds one
  std::vector<SuiteFile> extraFiles;
  // The lines of "engsetting.ini" beside the host executable (sections included).
  std::string engSetting = "[Msg]\r\nProgressInterval=100\r\nFindItem=0\r\nOneEngFinish=0\r\nItemFinish=1\r\n";
};

// Creates (or reuses) the machine and installs the suite: the default files and the extra ones,
// an empty settings file "dscon.dat", "netconf.dat" and "engsetting.ini", each replaced only when
// its content differs (suite::ReplaceHostFile), so a scan running on the same machine keeps its
// files. True when every step worked; false with *error naming the first that failed. *reused
// tells whether the machine existed.
bool PrepareMachine(const MachineLayout& layout, bool* reused, std::string* error);

// Rewrites "engsetting.ini" beside the host executable with `text`.
bool WriteEngSetting(const std::string& text);

class HostSession {
 public:
  // Called for every host message (message, wparam, lparam): the answer given to the library.
  using MessageHandler = std::function<uint32_t(uint32_t, uint32_t, intptr_t)>;

  HostSession() = default;
  // Destroys a controller that is still there (which ends a running scan first).
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Loads the installed library and fills the table: true; false with *error.
  bool Load(std::string* error);
  // The library's module error code of the calling thread (and its detail).
  // The image files the strong-mode check recorded (the library's LTDWS_HQD text: each name
  // followed by ";"); empty before a check recorded any or without the export.
  std::u16string RecordedImageFiles() const;
  uint32_t ModuleError(uint32_t* detail) const;

  // Makes a controller, sets the handler and initialises it with `package` (a Windows path):
  // the initialisation's result (0 on success), or the creation's failure.
  int32_t CreateController(const std::u16string& package, MessageHandler handler);
  // Sets an option of the controller: the library's answer.
  int32_t SetOption(const std::u16string& key, const std::u16string& value);
  // Starts a scan over `targets`: the library's answer (0 started).
  int32_t StartScan(const std::vector<ScanTargetRecord>& targets);
  // Asks the running scan to stop (any thread).
  void Stop();
  // Waits until message 40 came: its final state.
  int32_t WaitForEnd();
  // Uninitialises and releases the controller.
  void DestroyController();

  const EngLibFunctionTable& Table() const { return table_; }
  EngLibController* Controller() const { return controller_; }

 private:
  static uint32_t Callback(uint32_t message, uint32_t wparam, intptr_t lparam, uintptr_t context);
  template <typename Fn>
  Fn Slot(EngLibSlot slot) const {
    return reinterpret_cast<Fn>(table_.slots[slot]);
  }

  void* library_ = nullptr;
  EngLibFunctionTable table_{};
  EngLibController* controller_ = nullptr;
  MessageHandler handler_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool running_ = false;
  int32_t endState_ = 0;
};

}  // namespace pellan3::host
