// The quarantined-name cache over the quarantine library stand-in: both stores loaded once, the
// store-file test by folder, extension, listing and the base library's file check, the silent
// failures of the library, and the seen-key set.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/BaseLibrary.h"
#include "core/SelfModule.h"
#include "pellan3/ComPtr.h"
#include "pellan3/QuarantineLibrary.h"
#include "repair/Quarantine.h"
#include "suite/zorquarant/zorquarant_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/shlobj.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

using pellan3::ComPtr;
using pellan3::IQuarantObject;
using pellan3::testing::InstallSuiteFile;
using pellan3::testing::kDeepscanFolder;

std::string N(std::u16string_view s) { return winsim::Utf16ToUtf8(s); }

std::u16string SpecialFolder(int csidl) {
  char16_t path[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path), S_OK);
  return path;
}

class QuarantineCache : public pellan3::testing::MachineTest {
 protected:
  // H: shows host files from outside the machine, as Z: does.
  std::vector<winsim::test::Setting> MachineSettings() const override {
    return {{"drives", "D", "drive_d"}, {"drives", "H", hostFiles_.path()}};
  }

  void SetUp() override {
    MachineTest::SetUp();
    pellan3::BaseLibraryUnload();
    pellan3::ClearQuarantineList();
    std::error_code ec;
    std::filesystem::create_directories(HostPath("drive_d"), ec);
    ASSERT_NE(pellan3::testing::InstallSelfModule(), nullptr);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    library_ = InstallSuiteFile("ZorQuarant.dll", kDeepscanFolder);
    ASSERT_FALSE(library_.empty());
    // The test's own reference keeps the stand-in and its record loaded between the binding's loads.
    module_ = LoadLibraryW(library_.c_str());
    ASSERT_NE(module_, nullptr);
    Control<ZorquarantStandinResetCallsFunction>(kZorquarantStandinResetCalls)();
    userStore_ = SpecialFolder(CSIDL_APPDATA) + u"\\ZorQuarant";
    machineStore_ = SpecialFolder(CSIDL_COMMON_APPDATA) + u"\\zorsd\\Quarant";
  }

  void TearDown() override {
    pellan3::ClearQuarantineList();
    winsim::test::ClearHiddenModules();
    if (module_ != nullptr) FreeLibrary(module_);
    pellan3::BaseLibraryUnload();
    pellan3::SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  template <typename Function>
  Function Control(const char* name) {
    auto f = reinterpret_cast<Function>(GetProcAddress(module_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  unsigned Calls(const char* name) {
    return Control<ZorquarantStandinCallCountFunction>(kZorquarantStandinCallCount)(name);
  }
  unsigned LiveObjects() { return Control<ZorquarantStandinLiveObjectsFunction>(kZorquarantStandinLiveObjects)(); }

  // Writes a file of the machine and quarantines it into a store the way the removal engine does;
  // the stored file's path.
  std::u16string Quarantine(const std::u16string& store, const char16_t* product, const std::string& hostFile,
                            const std::u16string& windowsFile) {
    WriteHostFile(hostFile, "MZ sample bytes");
    return QuarantineExisting(store, product, windowsFile);
  }
  std::u16string QuarantineExisting(const std::u16string& store, const char16_t* product,
                                    const std::u16string& windowsFile) {
    auto create = reinterpret_cast<pellan3::CreateQuarantObjectEntry>(
        GetProcAddress(module_, pellan3::kCreateQuarantObjectEntry));
    EXPECT_NE(create, nullptr);
    ComPtr<IQuarantObject> object;
    EXPECT_EQ(create(&pellan3::IID_QuarantObject, object.ReceiveVoid()), S_OK);
    BSTR folder = SysAllocString(store.c_str());
    BSTR productText = SysAllocString(product);
    BSTR mode = SysAllocString(pellan3::kQuarantineOpenMode);
    BSTR source = SysAllocString(windowsFile.c_str());
    BSTR stored = nullptr;
    EXPECT_EQ(object->OpenStore(folder, productText, mode, nullptr), S_OK);
    EXPECT_EQ(object->QuarantineFile(source, 1, &stored), S_OK);
    std::u16string path = stored != nullptr ? std::u16string(stored) : std::u16string();
    for (BSTR b : {folder, productText, mode, source, stored}) SysFreeString(b);
    return path;
  }

  // Writes a file at a Windows path whose folder exists.
  static void WriteMachineFile(const std::u16string& path, const std::string& bytes) {
    std::ofstream out(winsim::test::HostPathOf(path), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << N(path);
  }

  // Makes the base library's file-information object fail to open the next file it is given.
  static void FailNextFileOpen() {
    ASSERT_EQ(pellan3::BaseLibraryLoad(), 1);
    winsim::test::InjectFault("CreateFileW", ERROR_SHARING_VIOLATION);
  }

  pellan3::testing::TempDir hostFiles_;
  std::u16string library_;
  HMODULE module_ = nullptr;
  std::u16string userStore_, machineStore_;
};

TEST_F(QuarantineCache, BothStoresAreOpenedOnceWithTheirTexts) {
  const std::u16string userFile = Quarantine(userStore_, u"zorsafe", "drive_c/samples/evil.exe", u"C:\\samples\\evil.exe");
  const std::u16string machineFile = Quarantine(machineStore_, u"ZorSD", "drive_d/bad.dll", u"D:\\bad.dll");
  ASSERT_FALSE(userFile.empty());
  ASSERT_FALSE(machineFile.empty());
  // The stored files lie where the store test looks for them.
  EXPECT_EQ(N(userFile.substr(0, 15)), "C:\\$ZorSection\\");
  EXPECT_EQ(N(machineFile.substr(0, 21)), "D:\\$ZorSection\\ZorSD\\");
  EXPECT_EQ(GetFileAttributesW(u"C:\\samples\\evil.exe"), INVALID_FILE_ATTRIBUTES);  // moved, not copied
  Control<ZorquarantStandinResetCallsFunction>(kZorquarantStandinResetCalls)();

  EXPECT_EQ(pellan3::EnsureQuarantineList(), 1);
  EXPECT_EQ(pellan3::QuarantineListCount(), 2u);
  auto openWas = Control<ZorquarantStandinOpenWasFunction>(kZorquarantStandinOpenWas);
  EXPECT_EQ(openWas(0, userStore_.c_str(), u"zorsafe", u"union", nullptr), 1);
  EXPECT_EQ(openWas(1, machineStore_.c_str(), u"ZorSD", u"union", u"ZorSD"), 1);
  EXPECT_EQ(Calls("CreateQuarantObject"), 2u);
  // Every object handed out was released.
  EXPECT_EQ(LiveObjects(), 0u);

  // Loaded once: a second call asks the library nothing.
  EXPECT_EQ(pellan3::EnsureQuarantineList(), 1);
  EXPECT_EQ(Calls("OpenStore"), 2u);
  // A clear empties the set; the next call loads again and finds a file added since.
  Quarantine(userStore_, u"zorsafe", "drive_c/samples/second.exe", u"C:\\samples\\second.exe");
  EXPECT_EQ(pellan3::ClearQuarantineList(), 1);
  EXPECT_EQ(pellan3::QuarantineListCount(), 0u);
  EXPECT_EQ(pellan3::EnsureQuarantineList(), 1);
  EXPECT_EQ(pellan3::QuarantineListCount(), 3u);
}

TEST_F(QuarantineCache, CopiesOfHostFilesStayInTheMachine) {
  std::ofstream(hostFiles_.path() + "/evil.exe") << "MZ host bytes";
  const std::u16string stored = QuarantineExisting(userStore_, u"zorsafe", u"H:\\evil.exe");
  EXPECT_EQ(N(stored.substr(0, 15)), "C:\\$ZorSection\\");
  EXPECT_FALSE(std::filesystem::exists(hostFiles_.path() + "/$ZorSection"));
  EXPECT_FALSE(std::filesystem::exists(hostFiles_.path() + "/evil.exe"));
  EXPECT_TRUE(std::filesystem::exists(winsim::test::HostPathOf(stored)));
}

TEST_F(QuarantineCache, OnlyListedFilesThatStillExistAreEntered) {
  const std::u16string kept = Quarantine(userStore_, u"zorsafe", "drive_c/a.exe", u"C:\\a.exe");
  const std::u16string gone = Quarantine(userStore_, u"zorsafe", "drive_c/b.exe", u"C:\\b.exe");
  ASSERT_TRUE(DeleteFileW(gone.c_str()));
  EXPECT_EQ(pellan3::EnsureQuarantineList(), 1);
  EXPECT_EQ(pellan3::QuarantineListCount(), 1u);
  FailNextFileOpen();
  EXPECT_TRUE(pellan3::IsInQuarantineStore(kept.c_str()));
  EXPECT_FALSE(pellan3::IsInQuarantineStore(gone.c_str()));
}

TEST_F(QuarantineCache, StoreFileTestByFolderExtensionAndListing) {
  // Index lines written as the store keeps them, for files placed by hand.
  const std::string index = std::string("0|C:\\x\\abc.exe|3|C:\\$ZorSection\\abc.q3q\n") +
                            "0|C:\\x\\sub.exe|3|C:\\$ZorSection\\other\\sub.q3q\n" +
                            "1|C:\\x\\sd.exe|3|C:\\$ZorSection\\ZorSD\\sd.q3q\n" +
                            "1|C:\\x\\plain.exe|3|C:\\$ZorSection\\plain.bin\n";
  ASSERT_TRUE(CreateDirectoryW(userStore_.c_str(), nullptr));
  WriteMachineFile(userStore_ + u"\\quarant.idx", index);
  for (const char* f : {"abc.q3q", "other/sub.q3q", "ZorSD/sd.q3q", "plain.bin", "unlisted.q3q"})
    WriteHostFile(std::string("drive_c/$ZorSection/") + f, "xyz");
  ASSERT_EQ(pellan3::EnsureQuarantineList(), 1);
  EXPECT_EQ(pellan3::QuarantineListCount(), 4u);

  struct Case {
    const char16_t* path;
    bool storeFile;  // when the file check lets it through
  } cases[] = {
      {u"C:\\$ZorSection\\abc.q3q", true},
      {u"c:\\$zorsection\\ABC.Q3Q", true},  // the set and the tests ignore case
      {u"C:\\$ZorSection\\ZorSD\\sd.q3q", true},
      {u"C:\\$ZorSection\\other\\sub.q3q", false},  // listed, but in another folder
      {u"C:\\$ZorSection\\plain.bin", false},       // listed, but another extension
      {u"C:\\$ZorSection\\unlisted.q3q", false},
      {u"C:/$ZorSection/abc.q3q", false},  // the folder text must match exactly
      {u"C:\\x\\abc.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.path));
    FailNextFileOpen();
    EXPECT_EQ(pellan3::IsInQuarantineStore(c.path), c.storeFile);
    winsim::test::ClearFaults();
  }
  EXPECT_FALSE(pellan3::IsInQuarantineStore(nullptr));
}

TEST_F(QuarantineCache, TheBaseLibrarysFileCheckDecidesAListedFile) {
  const std::u16string stored = Quarantine(userStore_, u"zorsafe", "drive_c/a.exe", u"C:\\a.exe");
  ASSERT_EQ(pellan3::EnsureQuarantineList(), 1);
  // A stored file is passed over; the same listed name holding an executable image is scanned.
  EXPECT_TRUE(pellan3::IsInQuarantineStore(stored.c_str()));
  {
    std::ofstream planted(winsim::test::HostPathOf(stored), std::ios::binary | std::ios::trunc);
    planted << "MZ planted";
  }
  EXPECT_FALSE(pellan3::IsInQuarantineStore(stored.c_str()));
  // A file the object cannot open is a store file.
  FailNextFileOpen();
  EXPECT_TRUE(pellan3::IsInQuarantineStore(stored.c_str()));
  // Without the file-information object nothing is skipped.
  pellan3::BaseLibraryUnload();
  winsim::test::SetModuleHidden("zorbase.dll", true);
  winsim::test::SetModuleHidden("zorconf.dll", true);
  EXPECT_FALSE(pellan3::IsInQuarantineStore(stored.c_str()));
}

TEST_F(QuarantineCache, AnEmptyStoreStillCountsAsLoaded) {
  EXPECT_EQ(pellan3::EnsureQuarantineList(), 1);
  EXPECT_EQ(pellan3::QuarantineListCount(), 0u);
  EXPECT_EQ(Calls("OpenStore"), 2u);
  EXPECT_EQ(pellan3::LoadQuarantineList(userStore_.c_str(), u"zorsafe", nullptr), 1);
}

TEST_F(QuarantineCache, LibraryFailuresAreSilentAndRetried) {
  const std::u16string stored = Quarantine(userStore_, u"zorsafe", "drive_c/a.exe", u"C:\\a.exe");
  struct Case {
    const char* name;
    void (*arrange)();
  } cases[] = {
      {"library missing", [] { winsim::test::SetModuleHidden("ZorQuarant.dll", true); }},
      {"entry missing",
       [] { winsim::test::SetModuleEntryHidden("ZorQuarant.dll", pellan3::kCreateQuarantObjectEntry, true); }},
      {"creation fails", [] { winsim::test::SetMachineSetting("zorquarant", "create", "0"); }},
      {"null object", [] { winsim::test::SetMachineSetting("zorquarant", "nullobject", "1"); }},
      {"store does not open", [] { winsim::test::SetMachineSetting("zorquarant", "open", "0"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(pellan3::LoadQuarantineList(userStore_.c_str(), u"zorsafe", nullptr), 0);
    EXPECT_EQ(pellan3::EnsureQuarantineList(), 0);
    EXPECT_EQ(pellan3::EnsureQuarantineList(), 0);  // every call tries again
    EXPECT_EQ(pellan3::QuarantineListCount(), 0u);
    FailNextFileOpen();
    EXPECT_FALSE(pellan3::IsInQuarantineStore(stored.c_str()));
    winsim::test::ClearFaults();
    winsim::test::ClearHiddenModules();
    for (const char* key : {"create", "nullobject", "open"})
      winsim::test::SetMachineSetting("zorquarant", key, key == std::string("nullobject") ? "0" : "1");
    EXPECT_EQ(LiveObjects(), 0u);
  }
  // With the library back, the next call loads.
  EXPECT_EQ(pellan3::EnsureQuarantineList(), 1);
  EXPECT_EQ(pellan3::QuarantineListCount(), 1u);
}

TEST_F(QuarantineCache, AFailedSecondStoreLeavesNoHalfLoadedSet) {
  Quarantine(userStore_, u"zorsafe", "drive_c/a.exe", u"C:\\a.exe");
  // The machine store's folder cannot be made: a file stands where its parent folder would be.
  WriteMachineFile(SpecialFolder(CSIDL_COMMON_APPDATA) + u"\\zorsd", "not a folder");
  EXPECT_EQ(pellan3::EnsureQuarantineList(), 0);
  EXPECT_EQ(pellan3::QuarantineListCount(), 0u);
  EXPECT_EQ(Calls("OpenStore"), 3u);  // one by Quarantine, then the user store and the failing one
  // A failing folder query stops the load too.
  winsim::test::InjectFault("SHGetFolderPathW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(pellan3::EnsureQuarantineList(), 0);
}

TEST_F(QuarantineCache, ConcurrentQueriesDuringLoads) {
  const std::u16string stored = Quarantine(userStore_, u"zorsafe", "drive_c/a.exe", u"C:\\a.exe");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(pellan3::EnsureQuarantineList(), 1);
        pellan3::IsInQuarantineStore(u"C:\\$ZorSection\\none.q3q");
        pellan3::QuarantineListCount();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(pellan3::QuarantineListCount(), 1u);
  EXPECT_EQ(Calls("OpenStore"), 3u);  // one by Quarantine, then both stores once
}

TEST(SeenKeySet, FirstInsertAnswersFalseThenTrueUntilCleared) {
  pellan3::GlobalKeySetClear();
  const std::uint32_t keys[] = {0u, 7u, 0xFFFFFFFFu};
  for (std::uint32_t k : keys) EXPECT_FALSE(pellan3::GlobalKeySetInsertIfAbsent(k)) << k;
  for (std::uint32_t k : keys) EXPECT_TRUE(pellan3::GlobalKeySetInsertIfAbsent(k)) << k;
  pellan3::GlobalKeySetClear();
  EXPECT_FALSE(pellan3::GlobalKeySetInsertIfAbsent(7u));

  // From many threads each key is new exactly once.
  pellan3::GlobalKeySetClear();
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (std::uint32_t k = 0; k < 500; ++k)
        if (!pellan3::GlobalKeySetInsertIfAbsent(k)) ++fresh;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 500);
  pellan3::GlobalKeySetClear();
}

}  // namespace
