// The engine library's calls into the deep-scan library stand-in: the removal engine that
// quarantines and deletes a batch's files, the registry guard, the kernel-memory read and the
// clearing call.
#include "repair/DeepScanLibrary.h"

#include <gtest/gtest.h>

#include <string>

#include "repair/Quarantine.h"
#include "repair/engine_library_fixture.h"
#include "repair/report_item_doubles.h"
#include "suite/deepscan/deepscan_control.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/registry.h"
#include "winsim/shlobj.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// The store used when no location has been set: a folder under the user's application data.
std::u16string AppDataStore() {
  char16_t path[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path), S_OK);
  return std::u16string(path) + u"\\ZorQuarant";
}

// True for folders as well as files; the location test relies on that.
bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Holds the removal engine under test and two references to its library: module_ came with the
// engine, record_ is the test's own. InstallLibraries has to run before MakeEngine, and before
// Control or Calls, which look up exports through record_.
class DeepScanLibraryTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    // The quarantine list belongs to no object, so it is emptied before and after each test to
    // keep the counts exact.
    ClearQuarantineList();
  }
  void TearDown() override {
    // The engine's code lives in the library, so the engine must be released before the references
    // that keep the library loaded are freed.
    engine_.Reset();
    if (module_ != nullptr) FreeLibrary(module_);
    if (record_ != nullptr) FreeLibrary(record_);
    ClearQuarantineList();
    EngineLibraryTest::TearDown();
  }

  // Installs the deep-scan library (and the quarantine library) beside the engine; the test keeps
  // a reference of its own so the record of calls stays readable.
  void InstallLibraries() {
    const std::u16string path = InstallSuiteFile("deepscan.dll", kDeepscanFolder);
    ASSERT_FALSE(path.empty());
    // Goes into the same folder as deepscan.dll. The engine cannot store files without it, as the
    // "no quarantine library" case shows.
    ASSERT_FALSE(InstallSuiteFile("ZorQuarant.dll", kDeepscanFolder).empty());
    record_ = LoadLibraryW(path.c_str());
    ASSERT_NE(record_, nullptr);
  }
  void MakeEngine() {
    // Hands back the engine and a library reference, which TearDown frees.
    ASSERT_EQ(CreateDeepScanObject(engine_, &module_), S_OK);
    ASSERT_TRUE(engine_);
    ASSERT_NE(module_, nullptr);
  }
  // Fetches one of the library's exports as the function type the caller names. Nothing checks
  // that type against the export, so the two must agree.
  template <typename Function>
  Function Control(const char* name) {
    auto f = reinterpret_cast<Function>(GetProcAddress(record_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  unsigned Calls(const char* name) { return Control<DeepscanStandinCallCountFunction>(kDeepscanStandinCallCount)(name); }
  std::u16string Text(int (*read)(unsigned, char16_t*, int), unsigned which) {
    char16_t buffer[512] = {};
    return read(which, buffer, 512) < 0 ? u"<none>" : std::u16string(buffer);
  }
  DWORD Status() {
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(engine_->GetProperty(kRemovalPropStatus, &value), S_OK);
    // Checked before ulVal is read, since that member is valid only for VT_UI4. An integer needs
    // no VariantClear.
    EXPECT_EQ(value.vt, VT_UI4);
    return value.ulVal;
  }
  // Writes the file on the host and returns the path the simulated machine knows it by. The name
  // is widened character by character, so it must be ASCII.
  std::u16string WriteSample(const std::string& name) {
    WriteHostFile("drive_c/bad/" + name, "MZ sample");
    return u"C:\\bad\\" + std::u16string(name.begin(), name.end());
  }

  ComPtr<IDsRemovalEngine> engine_;
  HMODULE module_ = nullptr;
  HMODULE record_ = nullptr;
};

TEST_F(DeepScanLibraryTest, ObjectNeedsTheLibraryAndItsExport) {
  // Starts as a non-null value, so the check below proves that a failed call writes null.
  HMODULE module = reinterpret_cast<HMODULE>(1);
  ComPtr<IDsRemovalEngine> engine;
  EXPECT_EQ(CreateDeepScanObject(engine, &module), kDeepScanUnavailable);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(CreateDeepScanObject(engine, nullptr), E_INVALIDARG);

  InstallLibraries();
  // The library can be loaded now but lacks the export, and the answer is the same as with no
  // library at all.
  winsim::test::SetModuleEntryHidden("deepscan.dll", "CreateZorObject", true);
  EXPECT_EQ(CreateDeepScanObject(engine, &module), kDeepScanUnavailable);
  EXPECT_EQ(module, nullptr);
  winsim::test::ClearHiddenModules();

  // Here the library loads and the export runs, but it gives no object. The error differs, and the
  // module is handed over all the same.
  winsim::test::SetMachineSetting("deepscan", "object", "0");
  EXPECT_EQ(CreateDeepScanObject(engine, &module), E_FAIL);
  EXPECT_FALSE(engine);
  ASSERT_NE(module, nullptr);  // the library stays the caller's to free
  FreeLibrary(module);
}

TEST_F(DeepScanLibraryTest, ObjectAnswersItsFaces) {
  InstallLibraries();
  MakeEngine();
  ComPtr<IDsRemovalBatch> batch;
  EXPECT_EQ(engine_->QueryInterface(IID_IDsRemovalBatch, batch.ReceiveVoid()), S_OK);
  ComPtr<IUnknown> asEngine;
  EXPECT_EQ(engine_->QueryInterface(IID_IEngineBase, asEngine.ReceiveVoid()), S_OK);
  // Asking for the base interface gives back the same pointer, not a second object.
  EXPECT_EQ(asEngine.Get(), static_cast<IUnknown*>(engine_.Get()));
  ComPtr<IUnknown> none;
  EXPECT_EQ(engine_->QueryInterface(IID_IDSScanResultItem, none.ReceiveVoid()), E_NOINTERFACE);
  // Three pointers are held at this point, yet they count as one object.
  EXPECT_EQ(Control<DeepscanStandinLiveObjectsFunction>(kDeepscanStandinLiveObjects)(), 1u);
  batch.Reset();
  asEngine.Reset();
  engine_.Reset();
  // The library's own references keep it loaded after the last release, so the export can still be
  // called.
  EXPECT_EQ(Control<DeepscanStandinLiveObjectsFunction>(kDeepscanStandinLiveObjects)(), 0u);
}

TEST_F(DeepScanLibraryTest, BatchQuarantinesAndDeletesTheCollectedFiles) {
  InstallLibraries();
  MakeEngine();
  const std::u16string reported = WriteSample("reported.exe");
  const std::u16string added = WriteSample("added.dll");
  // Files reach the batch by two routes, as a path given to the report sink and as an item given
  // to AddItem; one Commit handles both.
  ReportScanItem item;
  item.path = added;
  ComPtr<IDsRemovalBatch> batch;
  ASSERT_EQ(engine_->QueryInterface(IID_IDsRemovalBatch, batch.ReceiveVoid()), S_OK);

  EXPECT_EQ(engine_->Begin(), S_OK);
  EXPECT_EQ(engine_->GetReportSink()->Report(reported.c_str(), 0), S_OK);
  // Paths are compared without regard to case, so this repeat succeeds but adds nothing.
  EXPECT_EQ(engine_->GetReportSink()->Report(u"C:\\BAD\\REPORTED.EXE", 0), S_OK);  // one file, once
  EXPECT_EQ(engine_->GetReportSink()->Report(u"", 0), E_INVALIDARG);
  EXPECT_EQ(batch->AddItem(&item), S_OK);
  EXPECT_EQ(batch->AddItem(nullptr), E_INVALIDARG);
  EXPECT_EQ(engine_->Commit(u"Trojan.Test", u"0=木马|1=恢复文件|2=80|", reported.c_str()), 0u);
  EXPECT_EQ(Status(), kRemovalStatusDone);
  // The item lives on the stack, so a reference kept by the engine would outlast it.
  EXPECT_EQ(item.References(), 1u);  // no reference kept

  EXPECT_FALSE(Exists(reported));
  EXPECT_FALSE(Exists(added));
  EXPECT_EQ(LoadQuarantineList(AppDataStore().c_str(), u"zorsafe", nullptr), 1);
  // Two files: the reported one, counted once, and the added one. The refused calls left nothing
  // behind.
  EXPECT_EQ(QuarantineListCount(), 2u);
  EXPECT_EQ(Text(Control<DeepscanStandinLastCommitFunction>(kDeepscanStandinLastCommit), 0), u"Trojan.Test");
  // Index 0 is the first argument of Commit and index 2 the third.
  EXPECT_EQ(Text(Control<DeepscanStandinLastCommitFunction>(kDeepscanStandinLastCommit), 2), reported);
}

TEST_F(DeepScanLibraryTest, LocationsChooseTheStore) {
  InstallLibraries();
  MakeEngine();
  EXPECT_NE(engine_->SetLocation(u"relative\\store"), 0u);
  EXPECT_NE(engine_->SetLocation(u""), 0u);
  EXPECT_NE(engine_->SetLocation(nullptr), 0u);
  // An accepted location is created at once, before any batch needs it.
  EXPECT_EQ(engine_->SetLocation(u"C:\\Stores\\first"), 0u);
  EXPECT_TRUE(Exists(u"C:\\Stores\\first"));
  winsim::test::SetMachineSetting("deepscan", "refuselocation", "1");
  // A refused location leaves the earlier one in force: the batch below still lands in the first
  // store.
  EXPECT_NE(engine_->SetLocation(u"C:\\Stores\\other"), 0u);

  engine_->Begin();
  const std::u16string first = WriteSample("one.exe");
  engine_->GetReportSink()->Report(first.c_str(), 0);
  EXPECT_EQ(engine_->Commit(u"n", u"t", first.c_str()), 0u);
  EXPECT_EQ(LoadQuarantineList(u"C:\\Stores\\first", u"zorsafe", nullptr), 1);
  EXPECT_EQ(QuarantineListCount(), 1u);

  // A new location takes the next batch.
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(u"C:\\Stores\\new");
  EXPECT_EQ(engine_->SetProperty(kRemovalPropNewLocation, &value), S_OK);
  // The string is freed before the next Commit, so the engine must work from its own copy of the
  // path.
  VariantClear(&value);
  value.vt = VT_UI4;
  value.ulVal = 1;
  // The property takes a string; a number is an invalid argument, while an unknown property number
  // is answered with E_NOTIMPL.
  EXPECT_EQ(engine_->SetProperty(kRemovalPropNewLocation, &value), E_INVALIDARG);
  EXPECT_EQ(engine_->SetProperty(9, &value), E_NOTIMPL);
  engine_->Begin();
  const std::u16string second = WriteSample("two.exe");
  engine_->GetReportSink()->Report(second.c_str(), 0);
  EXPECT_EQ(engine_->Commit(u"n", u"t", second.c_str()), 0u);
  // Emptied so that the count below covers the second store alone.
  ClearQuarantineList();
  EXPECT_EQ(LoadQuarantineList(u"C:\\Stores\\new", u"zorsafe", nullptr), 1);
  EXPECT_EQ(QuarantineListCount(), 1u);
}

TEST_F(DeepScanLibraryTest, FilesThatCannotBeStoredStay) {
  struct Case {
    const char* what;
    bool quarantineLibrary;
    // The error injected into WriteFile; 0 injects none.
    DWORD fault;
    // Expected both as the result of Commit and as the status property.
    DWORD status;
  };
  const Case cases[] = {
      {"no quarantine library", false, 0, kRemovalStatusFailed},
      {"disk full", true, ERROR_DISK_FULL, kRemovalStatusDiskFull},
      {"write refused", true, ERROR_ACCESS_DENIED, kRemovalStatusFailed},
  };
  InstallLibraries();
  MakeEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set on every round, so the library hidden for the first case is visible again for the
    // others.
    winsim::test::SetModuleHidden("ZorQuarant.dll", !c.quarantineLibrary);
    const std::u16string file = WriteSample("kept.exe");
    engine_->Begin();
    engine_->GetReportSink()->Report(file.c_str(), 0);
    // Injected just before Commit, so the failing write is the one that stores the copy.
    if (c.fault != 0) winsim::test::InjectFault("WriteFile", c.fault, 100);
    EXPECT_EQ(engine_->Commit(u"n", u"t", file.c_str()), c.status);
    // Cleared at once, so the fault does not carry over into the next round.
    winsim::test::ClearFaults();
    EXPECT_EQ(Status(), c.status);
    EXPECT_TRUE(Exists(file));  // never deleted without its stored copy
  }
}

TEST_F(DeepScanLibraryTest, VanishedFilesCountAsRemovedAndCancelStops) {
  InstallLibraries();
  MakeEngine();
  engine_->Begin();
  engine_->GetReportSink()->Report(u"C:\\bad\\never-there.exe", 0);
  // A reported file that no longer exists leaves nothing to do and counts as success.
  EXPECT_EQ(engine_->Commit(u"n", u"t", u""), 0u);

  const std::u16string file = WriteSample("cancelled.exe");
  engine_->Begin();
  engine_->GetReportSink()->Report(file.c_str(), 0);
  EXPECT_EQ(engine_->Cancel(0), 0);
  // The cancel came before the commit, yet it still holds: the commit is refused and the file
  // stays.
  EXPECT_EQ(engine_->Commit(u"n", u"t", file.c_str()), kRemovalStatusCancelled);
  EXPECT_TRUE(Exists(file));
  engine_->Begin();  // a new batch forgets the cancel and the paths
  // Nothing was reported since Begin, so this succeeds with no work. The path given to Commit does
  // not add a file to the batch.
  EXPECT_EQ(engine_->Commit(u"n", u"t", file.c_str()), 0u);
  EXPECT_TRUE(Exists(file));
}

TEST_F(DeepScanLibraryTest, SwitchesForceAnswers) {
  InstallLibraries();
  MakeEngine();
  winsim::test::SetMachineSetting("deepscan", "commitstatus", "1009");
  const std::u16string file = WriteSample("forced.exe");
  engine_->Begin();
  engine_->GetReportSink()->Report(file.c_str(), 0);
  // The forced status replaces the real work: the number comes back as it is, and the file is not
  // touched.
  EXPECT_EQ(engine_->Commit(u"n", u"t", file.c_str()), 1009u);
  EXPECT_EQ(Status(), 1009u);
  EXPECT_TRUE(Exists(file));
  winsim::test::SetMachineSetting("deepscan", "sinkanswer", "721");  // 0x2D1
  EXPECT_EQ(engine_->GetReportSink()->Report(file.c_str(), 0), 0x2D1);
  // One normal report and one with a forced answer; both are counted.
  EXPECT_EQ(Calls("Report"), 2u);
}

TEST_F(DeepScanLibraryTest, RegistryGuardRemembersValuesAndTheReport) {
  InstallLibraries();
  MakeEngine();
  const char16_t kKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  const char16_t kServers[] = u"6.6.6.6,8.8.8.8";
  // The size is in bytes and includes the terminator: 16 characters of 2 bytes make 32.
  ASSERT_EQ(RegSetValueExW(key, u"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(kServers), sizeof kServers), 0);
  RegCloseKey(key);

  EXPECT_EQ(engine_->Begin(), S_OK);
  EXPECT_EQ(engine_->GuardRegistryValue(HKEY_LOCAL_MACHINE, kKey, u"NameServer", 0, 0), S_OK);
  EXPECT_EQ(engine_->GuardRegistryValue(nullptr, kKey, u"NameServer", 0, 0), E_INVALIDARG);
  // No file was reported in this batch, so the commit only records its three texts.
  EXPECT_EQ(engine_->Commit(u"本地DNS被篡改( 6.6.6.6 为恶意DNS)", u"text", u"HKLM\\x\\NameServer"), 0u);
  EXPECT_EQ(engine_->Close(), S_OK);

  auto guarded = Control<DeepscanStandinGuardedValueFunction>(kDeepscanStandinGuardedValue);
  char16_t buffer[256] = {};
  // The first argument picks the guarded value, the second what to read: 0 for its full path, 1
  // for its data. A positive answer means the buffer was filled.
  ASSERT_GT(guarded(0, 0, buffer, 256), 0);
  EXPECT_EQ(std::u16string(buffer), std::u16string(u"HKLM\\") + kKey + u"\\NameServer");
  ASSERT_GT(guarded(0, 1, buffer, 256), 0);
  EXPECT_EQ(std::u16string(buffer), kServers);
  // The call with the null root key was refused and stored nothing, so there is no second entry.
  EXPECT_EQ(guarded(1, 0, buffer, 256), -1);
  auto report = Control<DeepscanStandinGuardReportFunction>(kDeepscanStandinGuardReport);
  ASSERT_GT(report(0, buffer, 256), 0);
  // The three arguments of Commit, joined with a bar.
  EXPECT_EQ(std::u16string(buffer), u"本地DNS被篡改( 6.6.6.6 为恶意DNS)|text|HKLM\\x\\NameServer");
}

TEST_F(DeepScanLibraryTest, KernelMemoryReads) {
  BYTE out[16] = {};
  DWORD read = 0;
  constexpr ULONGLONG kBase = 0xFFFFF80000001000ull;
  // This failure is not remembered: the same function works below once the library is installed.
  EXPECT_FALSE(DeepScanReadKernelMemory(kBase, 8, out, 8, &read));  // no library yet

  InstallLibraries();
  std::string memory;
  // Each byte holds its own offset, so the data read back shows where the read began.
  for (int i = 0; i < 64; ++i) memory += static_cast<char>(i);
  WriteHostFile("drive_c/kmem.bin", memory);
  // Must equal kBase, since the addresses below are worked out from it.
  winsim::test::SetMachineSetting("deepscan", "kmembase", "0xFFFFF80000001000");
  winsim::test::SetMachineSetting("deepscan", "kmemfile", "C:\\kmem.bin");
  ASSERT_TRUE(DeepScanReadKernelMemory(kBase + 16, 8, out, sizeof out, &read));  // bound on this read
  EXPECT_EQ(read, 8u);
  // Reading 8 bytes from kBase + 16 gives the values 16 to 23.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 16 + i);
  // Only the successful read counts; the earlier call had no library to reach.
  EXPECT_EQ(Calls("DsRKM"), 1u);

  struct Case {
    const char* what;
    ULONGLONG address;
    DWORD count;
    DWORD bufferSize;
  };
  // The file covers 64 bytes, so 8 bytes from offset 60 would end at 68. The two range cases have
  // a 16-byte buffer, so only the address can cause their refusal.
  const Case refused[] = {
      {"zero address", 0, 8, 8},           {"zero count", kBase, 0, 8},
      {"past the end", kBase + 60, 8, 16}, {"below the start", kBase - 4, 8, 16},
      {"buffer too small", kBase, 16, 8},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DeepScanReadKernelMemory(c.address, c.count, out, c.bufferSize, &read));
  }
  EXPECT_FALSE(DeepScanReadKernelMemory(kBase, 8, nullptr, 8, &read));
  EXPECT_FALSE(DeepScanReadKernelMemory(kBase, 8, out, 8, nullptr));
}

TEST_F(DeepScanLibraryTest, ClearIsCalledOnlyWhenTheLibraryIsLoaded) {
  EXPECT_FALSE(CallDeepScanClear());
  EXPECT_EQ(FindLoadedDeepScanLibrary(), nullptr);
  // InstallLibraries would also load the library, and this test needs it installed but not yet
  // loaded.
  const std::u16string path = InstallSuiteFile("deepscan.dll", kDeepscanFolder);
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(CallDeepScanClear());  // installed but not loaded: never loaded here
  EXPECT_EQ(FindLoadedDeepScanLibrary(), nullptr);
  record_ = LoadLibraryW(path.c_str());
  ASSERT_NE(record_, nullptr);
  // The lookup returns the very handle that LoadLibraryW gave.
  EXPECT_EQ(FindLoadedDeepScanLibrary(), record_);
  EXPECT_TRUE(CallDeepScanClear());
  EXPECT_EQ(Calls("ClearTDHQD"), 1u);
  winsim::test::SetModuleEntryHidden("deepscan.dll", "ClearTDHQD", true);
  // With the export hidden there is nothing to call, so the answer is false although the library
  // is still loaded.
  EXPECT_FALSE(CallDeepScanClear());
}

}  // namespace
}  // namespace pellan3::testing
