// A machine on which the strong-mode checker can run whole: the base and script libraries, the
// scan driver with its two lists, the cloud stand-in with a verdict table, the test package
// (tests/strongmode/strong_package.lua, signed with the build's package key) beside the library,
// and a controller double that records the host messages. One test at a time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "core/SelfModule.h"
#include "repair/DriverDeviceChannel.h"
#include "repair/DriverScan.h"
#include "repair/driver_list_writer.h"
#include "strongmode/RecordedPaths.h"
#include "strongmode/StrongModeChecker.h"
#include "strongmode/script_state_fixture.h"
#include "support/strong_package.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/registry.h"
#include "winsim/testctl.h"

namespace pellan3::testing {

// The controller's part: scan type, the cloud folder, and every host message in order.
class RecordingStrongModeHost final : public IStrongModeHost {
 public:
  // The text is filled only for a verdict message with a non-zero lparam. It is a copy, so it
  // stays readable after the call that posted it has returned.
  struct Message {
    DWORD message;
    DWORD wparam;
    std::u16string text;
  };

  DWORD scanType = 0;
  std::u16string cloudFolder;
  // Gets the number of polls so far, the current one included, so the first call gets 1. Set it
  // before the checker starts, because it is read outside the lock.
  std::function<void(DWORD pollNumber)> onPoll;
  // Holds minus releases: a run that pairs them brings this back to 0.
  std::atomic<int> holds{0};

  void HoldForStrongMode() override { ++holds; }
  void ReleaseForStrongMode() override { --holds; }
  // The last parameter has two roles. For the scan type it is the DWORD to write and the buffer is
  // ignored; for the cloud folder it is not looked at, so the buffer must have room for 260
  // characters.
  HRESULT QueryOption(LPCWSTR key, LPWSTR buffer, void* sizeOrOut) override {
    const std::u16string k(key);
    if (k == u"ds.engineOptions.scantype") {
      *static_cast<DWORD*>(sizeOrOut) = scanType;
      return S_OK;
    }
    if (k == u"zor.dspath" && buffer != nullptr) {
      cloudFolder.copy(buffer, 259);
      // copy() writes no terminator, so it is put here: after the text, or at index 259 when the
      // folder was cut.
      buffer[std::min<std::size_t>(cloudFolder.size(), 259)] = 0;
      return S_OK;
    }
    return E_FAIL;
  }
  DWORD GetOptionDword(LPCWSTR, DWORD defaultValue) override { return defaultValue; }
  DWORD PostHostMessage(DWORD message, DWORD wparam, LONG_PTR lparam, BOOL) override {
    DWORD polls = 0;
    {
      std::lock_guard<std::mutex> guard(lock);
      Message m{message, wparam, {}};
      if (message == kHostMessageStrongModeVerdict && lparam != 0) m.text = reinterpret_cast<const char16_t*>(lparam);
      messages.push_back(m);
      // Counted under the lock after the push, so the number includes this message and fits the
      // recorded order.
      for (const Message& seen : messages) polls += seen.message == kHostMessageStrongModePoll ? 1 : 0;
    }
    // Called after the guard's scope has ended: the mutex is not recursive, so a callback that
    // asks for Verdicts() or Polls() would otherwise block on its own thread.
    if (message == kHostMessageStrongModePoll && onPoll) onPoll(polls);
    return 0;
  }
  DWORD ActiveArkSetting() override { return 0; }
  DWORD AccessLibraryWorkingMode() override { return 0; }
  bool HostComOption(DWORD, const void**, DWORD*) override { return false; }

  std::vector<Message> Verdicts() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Message> verdicts;
    for (const Message& m : messages)
      if (m.message == kHostMessageStrongModeVerdict) verdicts.push_back(m);
    return verdicts;
  }
  int Polls() {
    std::lock_guard<std::mutex> guard(lock);
    int polls = 0;
    for (const Message& m : messages) polls += m.message == kHostMessageStrongModePoll ? 1 : 0;
    return polls;
  }

  // Guards the message list only. The plain settings above are read without it and belong before
  // the start of a run.
  std::mutex lock;
  std::vector<Message> messages;
};

// SetUp prepares the machine but writes no driver lists. A test calls Drivers() and, where it
// needs cloud answers, Verdicts() before RunChecker(), then reads the host's record.
class StrongModeCheckerTest : public ScriptStateTest {
 protected:
  // The drive-letter form of the path that Drivers() gives "evil" under \SystemRoot.
  static constexpr char16_t kEvilImage[] = u"C:\\Windows\\system32\\drivers\\evil.sys";

  void SetUp() override {
    ScriptStateTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this test the
    // set-up would go on with a half-built state.
    if (HasFatalFailure()) return;
    ResetStrongModeState();
    CBlackWhiteRuleTypes::Instance().tdwsSupported = 1;
    ASSERT_FALSE(InstallSuiteFile("skycomm2.dll", kDeepscanFolder).empty());
    WriteFileAt(SelfModuleRelativePath(u"..\\zrz64.sys"), "MZ");
    winsim::test::SetMachineSetting("scandriver", "service", "ZireRIZ");
    winsim::test::SetMachineSetting("scandriver", "device", "\\\\.\\ZireRIZ");
    winsim::test::SetMachineSetting("scandriver", "list1", "C:\\list1.bin");
    winsim::test::SetMachineSetting("scandriver", "list2", "C:\\list2.bin");
    pellan3::testing::ResetDriverConnection();
    CDriverScan::ResetLoadWindowBounds();
    InstallPackage();
    host.cloudFolder = std::u16string(kDeepscanFolder) + u"\\";
  }
  void TearDown() override {
    DriverDeviceChannel::Unload(true);
    pellan3::testing::ResetDriverConnection();
    ResetStrongModeState();
    ScriptStateTest::TearDown();
  }

  // The qualified name is needed: unqualified, it would find this member and call itself without
  // end.
  static void ResetStrongModeState() { pellan3::testing::ResetStrongModeState(); }

  // Replaces an existing file; empty bytes leave a file of length 0. A failed ASSERT ends only
  // this helper, not its caller.
  static void WriteFileAt(const std::u16string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    if (!bytes.empty()) WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
  }

  static void InstallPackage() {
    std::string error;
    const std::string image = BuildStrongModeTestPackage(&error);
    ASSERT_FALSE(image.empty()) << error;
    WriteFileAt(SelfModuleRelativePath(u"..\\strong.sign"), image);
  }

  // Two loaded drivers: "evil" (flagged by the package) and "good".
  static void Drivers() {
    DriverListWriter list2(true);
    for (const char16_t* name : {u"evil", u"good"}) {
      WireDriver d;
      d.service = name;
      d.loadPosition = 1;
      d.base = name[0] == u'e' ? 0x5000 : 0x9000;
      d.lengthA = 0x1000;
      d.text1 = std::u16string(u"\\SystemRoot\\system32\\drivers\\") + name + u".sys";
      d.text3 = d.text1;
      list2.Driver(d);
    }
    // The first list exists but is empty, so both drivers come from the second.
    WriteFileAt(u"C:\\list1.bin", "");
    const std::vector<std::uint8_t>& bytes = list2.bytes();
    WriteFileAt(u"C:\\list2.bin", std::string(bytes.begin(), bytes.end()));
    // Only "evil" gets a service key; "good" is a driver without one.
    HKEY key = nullptr;
    RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\evil", &key);
    RegCloseKey(key);
  }
  // The cloud's verdict table: `rows` whole lines.
  static void Verdicts(const std::string& rows) { WriteFileAt(u"C:\\skycomm2_verdicts.txt", rows); }

  // Gives 0 both for a missing key and for a key without subkeys, so a test cannot tell the two
  // apart by the count.
  static DWORD SubKeyCount(const char16_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyW(HKEY_LOCAL_MACHINE, path, &key) != ERROR_SUCCESS) return 0;
    DWORD count = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    return count;
  }
  static std::u16string Recorded() {
    char16_t text[1024] = {};
    CRecordedPaths::Instance().Join(text, 1024);
    return text;
  }

  // One whole run: attach, start, wait.
  void RunChecker(CStrongModeChecker& checker, DWORD forced = 0) {
    // The checker is given the fixture's own host, which outlives a checker declared in the test
    // body. Wait comes last, so that the caller reads the host's record after the run.
    checker.Attach(&host);
    checker.Start(forced);
    checker.Wait();
  }

  RecordingStrongModeHost host;
};

}  // namespace pellan3::testing
