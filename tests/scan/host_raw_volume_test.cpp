// pellan3.dll driven as a host drives it, over targets the file-path enumerator takes without a
// folder walk: a whole NTFS drive with a 7-day range comes from its change journal (exactly the
// files changed since the boundary), FAT32, USB and an inactive journal fall back to the walk
// (the journal is then created for the next scan), and "key_path" with the process-file flag on
// a 64-bit process of 64-bit Windows adds the running processes' images and modules with item
// flag 0x8000.
#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "SettingsPack.h"
#include "library_host.h"
#include "pellan3/ComPtr.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "winsim/filectl.h"
#include "winsim/ntfsvolumectl.h"
#include "winsim/regctl.h"
#include "winsim/strings.h"
#include "winsim/testctl.h"
#include "winsim/time.h"
#include "winsim/utf.h"
#include "winsim/usnjournal.h"
#include "winsim/window.h"

namespace pellan3::testing {
namespace {

constexpr LONGLONG kDay = 0xC92A69C000LL;

// The items the host was told of (message 2), by lower-case path, with their item flags.
struct FoundItems {
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  std::map<std::u16string, DWORD> flags;

  static uint32_t Callback(uint32_t message, uint32_t, intptr_t lparam, uintptr_t context) {
    auto* self = reinterpret_cast<FoundItems*>(context);
    if (message == ENGLIB_MSG_FIND_ITEM) {
      auto* item = reinterpret_cast<IDSScanResultItem*>(lparam);
      DWORD flags = 0;
      ComPtr<IFilePathItem> fileItem;
      if (IZorEnumItem* enumItem = item->GetEnumItem();
          enumItem != nullptr && SUCCEEDED(enumItem->QueryInterface(IID_IFilePathItem, fileItem.ReceiveVoid())))
        flags = fileItem->GetFlags();
      std::lock_guard<std::mutex> hold(self->lock);
      self->flags[winsim::ToLower(item->GetPath())] = flags;
    } else if (message == ENGLIB_MSG_ITEM_FINISH) {
      reinterpret_cast<IDSScanResultItem*>(lparam)->Release();
    } else if (message == ENGLIB_MSG_SCAN_FINISHED) {
      std::lock_guard<std::mutex> hold(self->lock);
      self->finished = true;
      self->changed.notify_all();
    }
    return 0;
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(120), [this] { return finished; });
  }
  std::set<std::u16string> Paths() {
    std::lock_guard<std::mutex> hold(lock);
    std::set<std::u16string> paths;
    for (const auto& [path, flag] : flags) paths.insert(path);
    return paths;
  }
};

class HostRawVolumeTest : public LibraryHostTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"machine", "wow64", "0"}}; }
  void SetUp() override {
    LibraryHostTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* file : {"skycomm2.dll", "deepscan.dll", "scriptenv.dll", "fsapi.dll", "nagscan.dll",
                             "ZorQuarant.dll", "sysrepairS.dll", "trayload.dll", "csp.sign"})
      ASSERT_FALSE(InstallSuiteFile(file, kDeepscanFolder).empty()) << file;
    std::string error;
    ASSERT_TRUE(settingspack::WriteSettingsFile(
        HostPath("drive_c/Program Files (x86)/ZorSuite/deepscan/dscon.dat"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dsconfig></dsconfig>\n", {}, &error))
        << error;
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/netconf.dat", "[MAIN]\r\n");
    table_ = InitTable();
  }

  // One scan of `target` with the option pairs `options`, to its end: the items found.
  std::map<std::u16string, DWORD> Scan(const std::u16string& target,
                                       const std::vector<std::pair<std::u16string, std::u16string>>& options) {
    FoundItems found;
    EngLibController* controller = nullptr;
    EXPECT_EQ(Slot<EngLibCreateMainControllerFn>(table_, ENGLIB_SLOT_CREATE_MAIN_CONTROLLER)(&controller), 0);
    Slot<EngLibSetCallbackFn>(table_, ENGLIB_SLOT_SET_CALLBACK)(controller, &FoundItems::Callback,
                                                               reinterpret_cast<uintptr_t>(&found));
    const std::u16string packagePath = std::u16string(kDeepscanFolder) + u"\\csp.sign";
    const EngLibInitRecord record{0, packagePath.c_str()};
    EXPECT_EQ(Slot<EngLibInitControllerFn>(table_, ENGLIB_SLOT_INIT_CONTROLLER)(controller, &record), 0);
    for (const auto& [key, value] : options)
      Slot<EngLibSetOptionFn>(table_, ENGLIB_SLOT_SET_OPTION)(controller, key.c_str(), value.c_str());
    EXPECT_EQ(StartScanOver(table_, controller, target, kFilePathEnumeratorId, kDispatchIdFolderScan), 0);
    EXPECT_TRUE(found.Wait());
    Slot<EngLibDestroyControllerFn>(table_, ENGLIB_SLOT_DESTROY_CONTROLLER)(controller);
    std::lock_guard<std::mutex> hold(found.lock);
    return found.flags;
  }
  static std::set<std::u16string> PathsOf(const std::map<std::u16string, DWORD>& items) {
    std::set<std::u16string> paths;
    for (const auto& [path, flag] : items) paths.insert(path);
    return paths;
  }

  EngLibFunctionTable table_{};
};

// Files of the data folder whose change and creation times the tests set: changed 30 and 10
// days ago (created now), changed 3 days ago, and changed 1 day ago but created 20 days ago.
class ChangedDriveTest : public HostRawVolumeTest {
 protected:
  void SetUp() override {
    HostRawVolumeTest::SetUp();
    if (HasFatalFailure()) return;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    now_ = static_cast<LONGLONG>(winsim::FileTimeToU64(now));
    Changed(u"C:\\data\\ancient.txt", 30, 0);
    Changed(u"C:\\data\\old.txt", 10, 0);
    Changed(u"C:\\data\\sub\\mid.txt", 3, 0);
    Changed(u"C:\\data\\sub\\deep\\new.txt", 1, 20);
  }
  // A file of drive C: ("C:\\data\\...", written below drive_c).
  void Changed(const std::u16string& path, LONGLONG changedDaysAgo, LONGLONG createdDaysAgo) {
    std::string relative = "drive_c/" + winsim::Utf16ToUtf8(path.substr(3));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    WriteHostFile(relative, "text");
    ASSERT_TRUE(winsim::test::SetStoredChangeTime(path, winsim::U64ToFileTime(now_ - changedDaysAgo * kDay)));
    ASSERT_TRUE(winsim::test::SetStoredCreationTime(path, winsim::U64ToFileTime(now_ - createdDaysAgo * kDay)));
  }
  // The oracle: every file of the drive's table, one by one, that changed within the week.
  std::set<std::u16string> ChangedWithinAWeek() const {
    const auto records = winsim::test::NtfsVolumeRecords(u'C');
    std::map<ULONGLONG, const winsim::test::VolumeRecord*> folders;
    for (const auto& record : records)
      if ((record.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) folders[record.reference] = &record;
    std::set<std::u16string> paths;
    for (const auto& record : records) {
      if ((record.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || record.changeTime < now_ - 7 * kDay) continue;
      std::u16string path = record.name;
      for (ULONGLONG parent = record.parent; parent != kNtfsRootReference; parent = folders.at(parent)->parent)
        path = folders.at(parent)->name + u"\\" + path;
      paths.insert(winsim::ToLower(u"C:\\" + path));
    }
    return paths;
  }
  static std::vector<std::pair<std::u16string, std::u16string>> AWeek() {
    return {{u"generic.setscanfiletimerange", u"7"}};
  }

  LONGLONG now_ = 0;
};

TEST_F(ChangedDriveTest, AWholeNtfsDriveGivesExactlyTheFilesChangedSinceTheBoundary) {
  ASSERT_TRUE(winsim::test::MirrorNtfsVolume(u'C', true));
  const std::set<std::u16string> expected = ChangedWithinAWeek();
  ASSERT_TRUE(expected.count(u"c:\\data\\sub\\mid.txt") && expected.count(u"c:\\data\\sub\\deep\\new.txt"));
  ASSERT_FALSE(expected.count(u"c:\\data\\old.txt"));
  EXPECT_EQ(PathsOf(Scan(u"C:\\,1", AWeek())), expected);
}

TEST_F(ChangedDriveTest, FallbacksWalkTheDriveByCreationTime) {
  struct Case {
    const char* name;
    const char* section;
    const char* value;
    const char* restore;
    bool journalActive;
    bool thresholdApplies;
  } cases[] = {
      {"an inactive journal", "drivefs", "NTFS", "NTFS", false, true},
      {"a FAT32 drive", "drivefs", "FAT32", "NTFS", true, true},
      {"a USB hard disk", "drivebus", "7", "11", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(winsim::test::MirrorNtfsVolume(u'C', c.journalActive));
    winsim::test::SetMachineSetting(c.section, "C", c.value);
    const std::set<std::u16string> found = PathsOf(Scan(u"C:\\,1", AWeek()));
    // The walk judges by creation time: the file created 20 days ago is left out where the
    // threshold applies; those created now come whatever their change times.
    EXPECT_TRUE(found.count(u"c:\\data\\old.txt"));
    EXPECT_EQ(found.count(u"c:\\data\\sub\\deep\\new.txt") == 0, c.thresholdApplies);
    winsim::test::SetMachineSetting(c.section, "C", c.restore);
  }
  // The inactive journal was created: a scan now takes the fast path.
  ASSERT_TRUE(winsim::test::MirrorNtfsVolume(u'C', false));
  Scan(u"C:\\,1", AWeek());
  const auto journal = winsim::test::QueryNtfsJournal(u'C');
  ASSERT_TRUE(journal.has_value());
  EXPECT_TRUE(journal->active);
  EXPECT_EQ(journal->maximumSize, 0x4000000u);
  const std::set<std::u16string> next = PathsOf(Scan(u"C:\\,1", AWeek()));
  EXPECT_FALSE(next.count(u"c:\\data\\old.txt"));
  EXPECT_TRUE(next.count(u"c:\\data\\sub\\deep\\new.txt"));
}

TEST_F(HostRawVolumeTest, KeyPathWithTheProcessFlagGivesTheRunningProcessFiles) {
  WriteHostFile("drive_c/Apps/tool.exe", "MZ");
  WriteHostFile("drive_c/Apps/tool.dll", "MZ");
  winsim::test::SetMachineSetting("trayload", "processes", "2");
  winsim::test::SetMachineSetting("trayload", "process.0", "C:\\Apps\\tool.exe|C:\\Apps\\tool.dll;C:\\Apps\\gone.dll");
  winsim::test::SetMachineSetting("trayload", "process.1", "C:\\Windows\\System32\\svchost.exe|C:\\Apps\\helper.dll");
  winsim::test::SetMachineSetting("skycomm2", "systemfiles", "C:\\Windows\\System32\\svchost.exe");
  WriteHostFile("drive_c/Apps/helper.dll", "MZ");
  winsim::test::CreateTestWindow(u"ZorShieldMonClass", u"", [](UINT message, WPARAM, LPARAM lparam) {
    return std::optional<LRESULT>(message == 0x3CFA && lparam == 0x1A1 ? 1 : 0);
  });
  std::map<std::u16string, DWORD> processFiles;
  for (const auto& [path, flags] : Scan(u"key_path", {{u"generic.scanitemflag", u"2048"}}))
    if ((flags & kFilePathFlagProcessImage) != 0) processFiles[path] = flags;
  EXPECT_EQ(PathsOf(processFiles), (std::set<std::u16string>{u"c:\\apps\\tool.dll", u"c:\\apps\\tool.exe"}));
}

}  // namespace
}  // namespace pellan3::testing
