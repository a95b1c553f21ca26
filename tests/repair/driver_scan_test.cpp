// The driver scan against the simulated machine's scan driver: the channel loads the driver from
// the library's folder, opens its device while the kernel lists it, fetches both lists and hands
// them to the parser; giving the connection up unloads the driver unless another process uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>
#include <thread>

#include "core/BaseLibrary.h"
#include "core/DriverManager.h"
#include "core/SelfModule.h"
#include "repair/DriverDeviceChannel.h"
#include "repair/DriverScan.h"
#include "repair/driver_list_writer.h"
#include "support/driver_peer_client.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/device.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/kernel.h"
#include "winsim/registry.h"
#include "winsim/service.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// Runs the driver scan from device to records on a simulated machine. The fixture installs the
// library and a tiny driver file, and the simulated driver answers from two list files, so a test
// first writes those with Lists, then opens a scan or a channel, fetches, and closes. Loading and
// unloading are checked through the count of kernel modules and the driver's service key. The
// connection belongs to the process, not to one channel or scan object, so the fixture resets it
// around each test, and some tests share it between threads or with a peer.
void WriteWindowsFile(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // Empty input skips the write, but CREATE_ALWAYS has already left a file of length zero. The
  // tests with an empty list depend on that, also when an earlier case wrote a longer one.
  if (!bytes.empty()) WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

WireDriver Driver(const char16_t* service, std::uint32_t position, std::uint64_t base) {
  WireDriver d;
  d.service = service;
  d.loadPosition = position;
  d.base = base;
  // Length B stays 0, so the image range is base to base + 0x1000, the end excluded.
  d.lengthA = 0x1000;
  d.text1 = std::u16string(u"\\SystemRoot\\") + service + u".sys";
  return d;
}

class DriverScanTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    CreateDirectoryW(kSuiteFolder, nullptr);
    CreateDirectoryW(kDeepscanFolder, nullptr);
    BaseLibraryUnload();
    ASSERT_NE(InstallSelfModule(), nullptr);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    ASSERT_EQ(BaseLibraryLoad(), 1);
    // Two bytes are enough for the driver file, because what the driver answers comes from the
    // scandriver settings below. The path is relative to the self module, so that must be
    // installed first.
    WriteWindowsFile(SelfModuleRelativePath(u"..\\zrz64.sys"), {'M', 'Z'});
    winsim::test::SetMachineSetting("scandriver", "service", "ZireRIZ");
    winsim::test::SetMachineSetting("scandriver", "device", "\\\\.\\ZireRIZ");
    winsim::test::SetMachineSetting("scandriver", "list1", "C:\\list1.bin");
    winsim::test::SetMachineSetting("scandriver", "list2", "C:\\list2.bin");
    // ReleaseDriverConnection makes the process refuse later opens, so without this reset one
    // test's release could make the next test fail. TearDown does the same after its forced
    // unload.
    testing::ResetDriverConnection();
    // The reset is a static call: the bounds are shared by scan objects and outlive them. Bounds
    // computed in one test would otherwise decide InLoadWindow in another.
    CDriverScan::ResetLoadWindowBounds();
  }
  void TearDown() override {
    DriverDeviceChannel::Unload(true);
    testing::ResetDriverConnection();
    winsim::test::ClearFaults();
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }
  // The two paths must be the ones SetUp gave to the simulated driver as list1 and list2.
  void Lists(const std::vector<std::uint8_t>& list1, const std::vector<std::uint8_t>& list2) {
    WriteWindowsFile(u"C:\\list1.bin", list1);
    WriteWindowsFile(u"C:\\list2.bin", list2);
  }
};

TEST_F(DriverScanTest, AScanParsesTheDriversListsAndClosingUnloadsIt) {
  DriverListWriter list1(true), list2(true);
  // Address 0x5010 lies in alpha's image, 0x5000 up to 0x6000, and below beta's start at 0x9000,
  // so bit 4 is expected in the first record alone.
  list1.Findings(4, {0x5010});
  list2.Driver(Driver(u"alpha", 1, 0x5000)).Driver(Driver(u"beta", 2, 0x9000));
  Lists(list1.bytes(), list2.bytes());
  CDriverScan scan;
  ASSERT_EQ(scan.Init(), 1);
  EXPECT_EQ(LoadedKernelModules(), 1u);
  EXPECT_TRUE(DriverServiceKeyExists());
  ASSERT_EQ(scan.Scan(), 1);
  ASSERT_EQ(scan.Records().size(), 2u);
  EXPECT_EQ(scan.Records()[0].ServiceName, u"alpha");
  EXPECT_EQ(scan.Records()[0].Findings, 1ull << 4);
  EXPECT_EQ(scan.Records()[1].Findings, 0u);
  EXPECT_EQ(scan.Records()[0].InLoadWindow, 0);  // no group order: both bounds unknown
  std::vector<DriverRecord> results;
  EXPECT_EQ(scan.GetResults(&results), 1);
  EXPECT_TRUE(results.empty());  // the base filter keeps nothing
  ASSERT_EQ(scan.Scan(), 1);     // a second scan without Init appends
  EXPECT_EQ(scan.Records().size(), 4u);
  scan.Close();
  EXPECT_EQ(LoadedKernelModules(), 0u);
  EXPECT_FALSE(DriverServiceKeyExists());
}

TEST_F(DriverScanTest, ListFetchCases) {
  DriverListWriter list2(true);
  list2.Driver(Driver(u"alpha", 1, 0x5000));
  struct Case {
    const char* name;
    bool list1Empty, list2Empty;
    const char* fault;
    int answer;
  };
  const Case cases[] = {
      {"empty list 1 is handed over empty", true, false, nullptr, 1},
      {"empty list 2 fails", false, true, nullptr, 0},
      {"a short data exchange fails", false, false, "ScanDriverShort", 0},
      {"a failing exchange fails", false, false, "ScanDriverControl", 0},
  };
  DriverListWriter list1(true);
  list1.Findings(1, {1});
  for (const Case& c : cases) {
    Lists(c.list1Empty ? std::vector<std::uint8_t>{} : list1.bytes(),
          c.list2Empty ? std::vector<std::uint8_t>{} : list2.bytes());
    DriverDeviceChannel channel;
    ASSERT_EQ(channel.Open(), 1) << c.name;
    // The fault is set after Open, so it strikes the exchange and not the load. It is cleared
    // again before Close, so that closing and unloading run undisturbed.
    if (c.fault != nullptr) winsim::test::InjectFault(c.fault, ERROR_GEN_FAILURE);
    // The leftover byte shows that an empty list 1 really empties the caller's buffer. In the
    // hand-over, list 2's buffer and size come first.
    std::vector<std::uint8_t> got1{9}, got2;
    DriverListHandOver handOver{&got2, 0, &got1, 0};
    EXPECT_EQ(channel.QueryLists(&handOver), c.answer) << c.name;
    if (c.answer == 1) {
      EXPECT_EQ(handOver.list1Size, c.list1Empty ? 0u : list1.bytes().size()) << c.name;
      EXPECT_EQ(got1.size(), handOver.list1Size) << c.name;
      EXPECT_EQ(got2, list2.bytes()) << c.name;
    }
    winsim::test::ClearFaults();
    // The close is checked after failed queries too: a failure in the exchange must still leave a
    // channel that gives back its handle and its use of the driver.
    channel.Close();
    EXPECT_EQ(channel.Handle(), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(LoadedKernelModules(), 0u) << c.name;
  }
  DriverDeviceChannel closed;
  std::vector<std::uint8_t> a, b;
  DriverListHandOver handOver{&a, 0, &b, 0};
  EXPECT_EQ(closed.QueryLists(&handOver), 0);  // not open
}

// A driver that announces a list larger than the channel accepts is refused before anything is
// allocated; a size exchange for list 2 that returns other than 4 bytes fails too.
TEST_F(DriverScanTest, AnnouncedSizesAreCheckedBeforeAllocation) {
  struct Case {
    const char* name;
    DWORD list1Size, list2Size, list2Returned;
  };
  // Two cases announce 0 for list 1, so the channel gets past it without a data exchange and
  // reaches the size of list 2, the one under test.
  for (const Case& c : {Case{"huge list 1", 0xFFFFFFF0u, 16, 4}, Case{"huge list 2", 0, 0x7FFFFFFFu, 4},
                        Case{"list 2 size in 2 bytes", 0, 16, 2}}) {
    auto dataExchanges = std::make_shared<int>(0);
    winsim::DeviceHandler handler;
    // The counter is captured as a shared pointer by value, so the test and any copy of the
    // handler count in the same place.
    handler.control = [c, dataExchanges](DWORD code, const void* in, DWORD, void* out, DWORD outSize,
                                         DWORD* returned) -> DWORD {
      if (in != nullptr || out == nullptr || outSize != 4) {
        ++*dataExchanges;  // a data exchange: the list was allocated
        return ERROR_INVALID_PARAMETER;
      }
      const DWORD size = code == kDriverList1Code ? c.list1Size : c.list2Size;
      // The full size is written even where 2 is reported as returned. The value 16 looks valid in
      // that case, so only a check of the returned count can refuse it.
      std::memcpy(out, &size, 4);
      *returned = code == kDriverList1Code ? 4 : c.list2Returned;
      return ERROR_SUCCESS;
    };
    winsim::RegisterDevice(u"ZireRIZ", handler);
    DriverDeviceChannel channel;
    ASSERT_EQ(channel.Open(), 1) << c.name;
    std::vector<std::uint8_t> a, b;
    DriverListHandOver handOver{&b, 0, &a, 0};
    EXPECT_EQ(channel.QueryLists(&handOver), 0) << c.name;
    EXPECT_TRUE(a.empty() && b.empty()) << c.name;
    EXPECT_EQ(*dataExchanges, 0) << c.name;
    // The channel gives up the device before the handler behind it is unregistered, and the name
    // is then free for the next case.
    channel.Close();
    winsim::UnregisterDevice(u"ZireRIZ");
  }
}

TEST_F(DriverScanTest, AFailedLoadOpensNothing) {
  // The failure comes from the load itself. The service key must be gone as well, so a failed Init
  // leaves no registration behind.
  winsim::test::InjectFault("ZwLoadDriver", 0xC0000001u);
  CDriverScan scan;
  EXPECT_EQ(scan.Init(), 0);
  EXPECT_EQ(LoadedKernelModules(), 0u);
  EXPECT_FALSE(DriverServiceKeyExists());
}

TEST_F(DriverScanTest, GivingTheDriverUpUnloadsItAndRefusesEverythingAfter) {
  DriverListWriter list2(true);
  list2.Driver(Driver(u"alpha", 1, 0x5000));
  Lists({}, list2.bytes());
  CDriverScan scan;
  ASSERT_EQ(scan.Init(), 1);
  ASSERT_EQ(scan.Scan(), 1);
  ReleaseDriverConnection();
  EXPECT_EQ(LoadedKernelModules(), 0u);
  EXPECT_FALSE(DriverServiceKeyExists());
  // The scan still counts as opened here, so the refusal has to come from the state of the process
  // and not from the scan object.
  EXPECT_EQ(scan.Scan(), 0);  // control requests are refused
  DriverDeviceChannel channel;
  EXPECT_EQ(channel.Open(), 0);
  EXPECT_EQ(LoadedKernelModules(), 0u);  // not even loaded again
  EXPECT_EQ(DriverDeviceChannel::OpenDevice(), INVALID_HANDLE_VALUE);
  DWORD size = 0, returned = 0;
  // The refused Open left the channel without a device handle, and the request must fail without
  // returning data.
  EXPECT_FALSE(DriverDeviceChannel::Ioctl(channel.Handle(), kDriverList1Code, nullptr, 0, &size, 4, &returned));
  scan.Close();
}

TEST_F(DriverScanTest, GivingTheDriverUpKeepsItForAPeerThatLoadedIt) {
  DriverListWriter list2(true);
  list2.Driver(Driver(u"alpha", 1, 0x5000));
  Lists({}, list2.bytes());
  DriverPeer peer(root_, SelfModuleFileName());
  // The peer has to report that it is up before it is sent a command.
  ASSERT_EQ(peer.Line(), "ready");
  CDriverScan scan;
  ASSERT_EQ(scan.Init(), 1);
  // The peer loads the same driver file while this process already holds it. That gives the driver
  // a second user, so the release below ends this process's use but not the driver; the peer's own
  // unload then removes it.
  ASSERT_EQ(peer.Ask("load " + winsim::Utf16ToUtf8(SelfModuleRelativePath(u"..\\zrz64.sys"))), "1");
  ASSERT_EQ(scan.Scan(), 1);
  ReleaseDriverConnection();
  EXPECT_EQ(LoadedKernelModules(), 1u);  // the peer still uses it
  EXPECT_TRUE(DriverServiceKeyExists());
  EXPECT_EQ(peer.Ask("unload"), "1");
  EXPECT_EQ(LoadedKernelModules(), 0u);
  EXPECT_FALSE(DriverServiceKeyExists());
  scan.Close();
}

// With no earlier load there is nothing to unload, but the refusal must still take hold: a later
// InstallAndLoad fails and no module appears.
TEST_F(DriverScanTest, GivingUpWithoutALoadOnlyRefuses) {
  ReleaseDriverConnection();
  EXPECT_EQ(DriverDeviceChannel::State(0), 0);
  EXPECT_EQ(DriverDeviceChannel::State(3), 0);
  EXPECT_EQ(DriverDeviceChannel::InstallAndLoad(), 0);
  EXPECT_EQ(LoadedKernelModules(), 0u);
}

// Channels of several threads share the process's one connection: each open counts one use, the
// last close unloads, and the lists come through whole.
TEST_F(DriverScanTest, ChannelsOfSeveralThreadsShareTheConnection) {
  DriverListWriter list2(true);
  list2.Driver(Driver(u"alpha", 1, 0x5000));
  Lists({}, list2.bytes());
  std::atomic<int> fetched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        DriverDeviceChannel channel;
        // A failed open or fetch is not reported here but goes missing from the total: 4 threads
        // with 5 rounds each must give 20.
        if (channel.Open() == 0) continue;
        std::vector<std::uint8_t> a, b;
        DriverListHandOver handOver{&b, 0, &a, 0};
        if (channel.QueryLists(&handOver) == 1 && b == list2.bytes()) ++fetched;
        channel.Close();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetched.load(), 20);
  EXPECT_EQ(LoadedKernelModules(), 0u);
  EXPECT_FALSE(DriverServiceKeyExists());
}

// An owner that accepts every driver. It replaces the results with a copy of the records and
// answers 1, which the scan reports as success.
class KeepAll : public IDriverScanOwner {
 public:
  int TakeDrivers(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results, DSDriverScan*,
                  std::vector<FindingEntry>*) override {
    *results = *records;
    return 1;
  }
};

TEST_F(DriverScanTest, TheStrongModeScanHandsTheRecordsToItsOwner) {
  DriverListWriter list2(true);
  list2.Driver(Driver(u"alpha", 1, 0x5000));
  Lists({}, list2.bytes());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Setup\\Upgrades", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // The size counts bytes with the terminator: "Suite 9" has 7 characters, plus one, times 2 gives
  // 16. The value is written before Init, after which RegistryText must hold it.
  RegSetValueExW(key, u"ProductName", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"Suite 9"), 16);
  RegCloseKey(key);
  DSDriverScan scan;
  ASSERT_EQ(scan.Init(), 1);
  EXPECT_EQ(scan.RegistryText(), u"Suite 9");
  EXPECT_EQ(std::count(scan.OsText().begin(), scan.OsText().end(), u'.'), 5);  // six numbers
  // The refusal comes after the fetch, so this scan's record stays in the object. The next scan
  // appends a second one, and the owner receives both.
  EXPECT_EQ(scan.Scan(), 0);  // no owner: the filter refuses
  KeepAll owner;
  scan.SetOwner(&owner);
  EXPECT_EQ(scan.Scan(), 1);
  std::vector<DriverRecord> results;
  scan.GetResults(&results);
  ASSERT_EQ(results.size(), 2u);  // both scans' records (the second scan appended)
  const std::u16string& report = results[0].ReportText;
  // The base 0x5000 is expected in hexadecimal without a prefix. Most parts carry a separator on
  // both sides, so a longer value could not match by accident.
  for (const std::u16string part : {u"x64=1|", u"|reg=Suite 9|", u"|svc=alpha|", u"|pos=1|", u"|base=5000|"})
    EXPECT_NE(report.find(part), std::u16string::npos) << winsim::Utf16ToUtf8(part);
  EXPECT_NE(report.find(u"|os=" + scan.OsText() + u"|"), std::u16string::npos);
  scan.Close();
}

// The service information: the group order, each group's active driver services with their
// tags, and the tag order of each group give the load window.
TEST_F(DriverScanTest, TheLoadWindowComesFromTheServiceInformation) {
  const std::u16string window = CDriverScan::WindowGroupName();
  // Writes the value's characters as they are and adds no terminator. Callers include the zeros a
  // REG_MULTI_SZ needs, and binary data travels as pairs of 16-bit characters.
  auto setMulti = [](const char16_t* key, const char16_t* name, const std::u16string& value, DWORD type) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(value.data()), static_cast<DWORD>(value.size() * 2));
    RegCloseKey(k);
  };
  // Each name ends with a zero and one more closes the list, hence two after the last group.
  const std::u16string order = u"Early" + std::u16string(1, u'\0') + window + std::u16string(1, u'\0') + u"Late" +
                               std::u16string(2, u'\0');
  setMulti(u"SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder", u"List", order, REG_MULTI_SZ);
  // Type 1 marks a kernel driver, and the running state makes the service an active one, so it
  // takes part in its group.
  auto service = [](const char16_t* name, const std::u16string& group, DWORD tag) {
    HKEY k = nullptr;
    const std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + name;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const DWORD type = 1;
    RegSetValueExW(k, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    RegSetValueExW(k, u"Tag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tag), 4);
    RegSetValueExW(k, u"Group", 0, REG_SZ, reinterpret_cast<const BYTE*>(group.c_str()),
                   static_cast<DWORD>((group.size() + 1) * 2));
    RegSetValueExW(k, u"ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4);
    RegCloseKey(k);
    winsim::test::SetServiceState(name, SERVICE_RUNNING);
  };
  service(u"e1", u"Early", 2);
  service(u"e2", u"Early", 1);
  service(u"w1", window, 1);
  service(u"l1", u"Late", 1);
  // Early's tag order puts e2 (tag 1) before e1 (tag 2): the low bound is e1's position.
  const DWORD earlyTags[] = {2, 1, 2};
  setMulti(u"SYSTEM\\CurrentControlSet\\Control\\GroupOrderList", u"Early",
           std::u16string(reinterpret_cast<const char16_t*>(earlyTags), 6), REG_BINARY);
  const DWORD lateTags[] = {1, 1};
  setMulti(u"SYSTEM\\CurrentControlSet\\Control\\GroupOrderList", u"Late",
           std::u16string(reinterpret_cast<const char16_t*>(lateTags), 4), REG_BINARY);
  DriverListWriter list2(true);
  // The registry entries hold no load positions; those come from this list, matched by service
  // name. The group order and the tags only decide which service's position becomes a bound.
  list2.Driver(Driver(u"e2", 0, 0x1000))
      .Driver(Driver(u"e1", 1, 0x2000))
      .Driver(Driver(u"mid", 2, 0x3000))
      .Driver(Driver(u"w1", 9, 0x4000))
      .Driver(Driver(u"l1", 3, 0x5000))
      .Driver(Driver(u"after", 4, 0x6000));
  Lists({}, list2.bytes());
  CDriverScan scan;
  ASSERT_EQ(scan.Init(), 1);
  ASSERT_EQ(scan.Scan(), 1);
  std::vector<std::int32_t> inWindow;
  // The value for w1 cannot come from its position, since 9 is above the high bound; its group
  // puts it in the window. e1 and l1 sit exactly on the bounds, which are exclusive, so both give
  // 0.
  for (const DriverRecord& r : scan.Records()) inWindow.push_back(r.InLoadWindow);
  // low = e1's 1, high = l1's 3: only "mid" (2) lies between; w1 is of the window group itself.
  EXPECT_EQ(inWindow, (std::vector<std::int32_t>{0, 0, 1, 1, 0, 0}));
  scan.Close();
}

}  // namespace
}  // namespace pellan3::testing
