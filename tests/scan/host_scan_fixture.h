// What the tests that drive whole scans through the entry-point table share: the settings files
// a host installs beside the library, a controller made and initialised through the table, and
// the host's wait for the end of a scan (message 40).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "SettingsPack.h"
#include "library_host.h"
#include "suite/testengine/testengine_package.h"

namespace pellan3::testing {

// The end of a scan as the host callback sees it. Safe from any thread: the callback tells it
// on the library's thread, the test waits on its own.
class ScanEndSignal {
 public:
  // For message 40: the scan ended in `endState` (its wparam).
  void Finished(uint32_t endState) {
    std::lock_guard<std::mutex> hold(lock_);
    finished_ = true;
    endState_ = endState;
    changed_.notify_all();
  }
  // True when message 40 came within `limit`; it is then taken, so the next scan is waited for anew.
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    const bool ended = changed_.wait_for(hold, limit, [this] { return finished_; });
    finished_ = false;
    return ended;
  }
  // The end state of the last scan that ended; 0 before any.
  uint32_t EndState() {
    std::lock_guard<std::mutex> hold(lock_);
    return endState_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool finished_ = false;
  uint32_t endState_ = 0;
};

class HostScanTest : public LibraryHostTest {
 protected:
  // The deepscan folder's "dscon.dat" holding `dsconfigBody` inside <dsconfig> and "netconf.dat",
  // and "engsetting.ini" beside it holding `engineSettings`.
  void WriteHostSettings(const std::string& engineSettings, const std::string& dsconfigBody = "") {
    std::string error;
    ASSERT_TRUE(settingspack::WriteSettingsFile(
        HostPath("drive_c/Program Files (x86)/ZorSuite/deepscan/dscon.dat"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dsconfig>" + dsconfigBody + "</dsconfig>\n", {}, &error))
        << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/netconf.dat", "[MAIN]\r\n");
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/engsetting.ini", engineSettings);
  }

  // What a scan over targets needs beside the library: the cloud, deep-scan, script and test
  // engine stand-ins, the settings files (`dsconfigBody` inside <dsconfig>) and the test engine's
  // scan package "scanrun.sign" (modules armed).
  void InstallScanSuite(const std::string& dsconfigBody) {
    for (const char* file : {"skycomm2.dll", "deepscan.dll", "scriptenv.dll", "TestEngine.dll"})
      ASSERT_FALSE(InstallSuiteFile(file, kDeepscanFolder).empty()) << file;
    ASSERT_NO_FATAL_FAILURE(WriteHostSettings(
        "[Msg]\r\nItemFinish=1\r\n[Main]\r\nHighThreadCount=1\r\nLowThreadCount=2\r\n", dsconfigBody));
    std::string error;
    std::string package;
    ASSERT_TRUE(BuildTestScanPackage(&package, &error)) << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/scanrun.sign", package);
    ArmTestScanModules();
  }

  // A controller made through `table` into *controller, its callback set to `callback` with
  // `context`, and initialised with the configuration package `package` of the deepscan folder:
  // the initialisation's answer, or the creation's when no controller was made.
  static int32_t MakeController(const EngLibFunctionTable& table, EngLibHostCallback callback, uintptr_t context,
                                const char16_t* package, EngLibController** controller) {
    const int32_t made = Slot<EngLibCreateMainControllerFn>(table, ENGLIB_SLOT_CREATE_MAIN_CONTROLLER)(controller);
    if (made != 0 || *controller == nullptr) return made != 0 ? made : -1;
    Slot<EngLibSetCallbackFn>(table, ENGLIB_SLOT_SET_CALLBACK)(*controller, callback, context);
    const std::u16string packagePath = std::u16string(kDeepscanFolder) + u"\\" + package;
    const EngLibInitRecord record{0, packagePath.c_str()};
    return Slot<EngLibInitControllerFn>(table, ENGLIB_SLOT_INIT_CONTROLLER)(*controller, &record);
  }
};

}  // namespace pellan3::testing
