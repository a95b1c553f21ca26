#include <string>
#include <vector>

#include "core/BaseLibrary.h"
#include "core/ModuleUnload.h"
#include "core/base_library_support.h"
#include "pellan3/BaseLibraryObjects.h"
#include "winsim/module.h"
#include "winsim/registry.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

const std::u16string kSuite = kSuiteFolder;
const std::u16string kDeepscan = kDeepscanFolder;
const std::u16string kEngineFolder = kSuite + u"\\engine";
const std::u16string kOtherFolder = u"C:\\Other";

enum class Place { kSelfFolder, kParentFolder, kAppPaths, kNowhere };

struct SearchCase {
  const char* name;
  std::u16string selfFolder;  // where "pellan3.dll" lives
  Place place;
  bool deviceKnows;
  // Only whether this is empty matters: any other text makes the test set C:\Host\ZorHost.exe as
  // the host executable.
  std::u16string hostExe;     // empty: the machine's default (in the suite folder)
  bool bound;
};

class BaseLibrarySearchTest : public BaseLibraryTest, public ::testing::WithParamInterface<SearchCase> {};

// The parent is what precedes the last backslash, so the engine folder gives the suite folder. An
// empty result tells the test to install nothing.
std::u16string FolderOf(Place place, const std::u16string& selfFolder) {
  switch (place) {
    case Place::kSelfFolder: return selfFolder;
    case Place::kParentFolder: return selfFolder.substr(0, selfFolder.rfind(u'\\'));
    case Place::kAppPaths: return kOtherFolder;
    case Place::kNowhere: return {};
  }
  return {};
}

TEST_P(BaseLibrarySearchTest, FindsAndAdmitsAsTheGateSays) {
  const SearchCase& c = GetParam();
  if (c.selfFolder != kDeepscan) {
    // The fixture has already made the deepscan copy the self module. For any other folder it is
    // dropped and a stub is loaded from there under the name pellan3.dll, since the search starts
    // from where that module lives.
    SetSelfModule(nullptr);
    EnsureFolder(c.selfFolder);
    const std::u16string self = InstallSuiteFile("pellan3_self_stub.dll", c.selfFolder, u"pellan3.dll");
    ASSERT_FALSE(self.empty());
    SetSelfModule(LoadLibraryW(self.c_str()));
    ASSERT_NE(SelfModule(), nullptr);
  }
  if (!c.hostExe.empty()) winsim::test::SetMachineSetting("machine", "hostexe", "C:\\Host\\ZorHost.exe");
  SetDeviceKnowsProcess(c.deviceKnows);
  const std::u16string folder = FolderOf(c.place, c.selfFolder);
  // The files are installed in the refused cases too, so a result of 0 there comes from the gate
  // and not from a failed search.
  if (!folder.empty()) InstallBoth(folder);
  if (c.place == Place::kAppPaths) {
    const std::u16string value = kOtherFolder + u"\\";
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kAppPathsKey, u"path", REG_SZ, value.c_str(),
                          static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
  }

  EXPECT_EQ(BaseLibraryLoad(), c.bound ? 1 : 0);
  const BaseLibraryBinding& b = GetBaseLibrary();
  EXPECT_EQ(b.baseModule != nullptr, c.bound);
  EXPECT_EQ(b.configModule != nullptr, c.bound);
  EXPECT_EQ(b.baseInitLibs != nullptr, c.bound);
  if (!folder.empty()) {
    // The path of the file found is kept even when the gate refuses it, as in
    // OwnFolderUnknownProcess. Only when nothing is found does the bare file name remain.
    EXPECT_EQ(b.basePath, folder + u"\\zorbase.dll");
    EXPECT_EQ(b.configPath, folder + u"\\zorconf.dll");
  } else {
    EXPECT_EQ(b.basePath, u"zorbase.dll");
  }
}

// The stand-ins are ELF files, so no maker signature can admit them: whenever the device's answer
// and the place do not, they stay unloaded.
INSTANTIATE_TEST_SUITE_P(
    Table, BaseLibrarySearchTest,
    ::testing::Values(
        SearchCase{"OwnFolderKnownProcess", kDeepscan, Place::kSelfFolder, true, {}, true},
        SearchCase{"OwnFolderUnknownProcess", kDeepscan, Place::kSelfFolder, false, {}, false},
        SearchCase{"ParentOfDeepscanKnownProcess", kDeepscan, Place::kParentFolder, true, {}, true},
        SearchCase{"ParentOfDeepscanUnknownProcess", kDeepscan, Place::kParentFolder, false, {}, false},
        // Parent of a folder not named deepscan: admitted only as the host executable's folder.
        SearchCase{"ParentIsHostFolder", kEngineFolder, Place::kParentFolder, true, {}, true},
        SearchCase{"ParentOfOtherFolder", kEngineFolder, Place::kParentFolder, true, u"elsewhere", false},
        SearchCase{"AppPathsKnownProcess", kDeepscan, Place::kAppPaths, true, {}, false},
        SearchCase{"Nowhere", kDeepscan, Place::kNowhere, true, {}, false}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

TEST_F(BaseLibraryTest, AppPathsFolderInTheHostFolderIsAdmitted) {
  InstallBoth(kSuite + u"\\bin");
  // The host executable is moved into the same bin folder that App Paths names, which is what
  // admits the files. The table's AppPathsKnownProcess case, with a folder away from the host, is
  // refused even though the device knows the process.
  winsim::test::SetMachineSetting("machine", "hostexe", "C:\\Program Files (x86)\\ZorSuite\\bin\\ZorHost.exe");
  const std::u16string value = kSuite + u"\\bin\\";
  ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kAppPathsKey, u"path", REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  EXPECT_EQ(BaseLibraryLoad(), 1);
}

TEST_F(BaseLibraryTest, AnAlreadyLoadedModuleIsAdmittedWithoutTheDevice) {
  const std::u16string path = InstallSuiteFile("zorbase.dll", kDeepscan);
  InstallSuiteFile("zorconf.dll", kDeepscan);
  HMODULE preloaded = LoadLibraryW(path.c_str());
  ASSERT_NE(preloaded, nullptr);
  // With the device gone it cannot vouch for any file. The base library is bound because it is
  // already loaded, while the configuration library beside it, which is not, stays out.
  RemoveDevice();
  BaseLibraryLoad();
  EXPECT_EQ(GetBaseLibrary().baseModule, preloaded);
  EXPECT_EQ(GetBaseLibrary().configModule, nullptr);
  // Gives back the reference taken by the test's own LoadLibraryW.
  FreeLibrary(preloaded);
}

TEST_F(BaseLibraryTest, WithNeitherLibraryEveryObjectIsNotImplementedAndTheSearchIsNotRepeated) {
  for (const IID& iid : {IID_BaseHash, IID_BaseSha256Hash, IID_BaseStatReporter, IID_BaseFileInfo}) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(BaseLibraryCreateObject(iid, &object), E_NOTIMPL);
  }
  // Installed after the first attempt: never found, since the search runs once.
  InstallBoth(kDeepscan);
  // The files are now in place, but the first request has already marked the search as attempted,
  // so the answer stays E_NOTIMPL until the binding is unloaded.
  void* object = nullptr;
  EXPECT_EQ(BaseLibraryCreateObject(IID_BaseHash, &object), E_NOTIMPL);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(BaseLibraryLoad(), 0);
  // The pointer starts out nonzero to show that a failed call overwrites it with null.
  void* function = reinterpret_cast<void*>(1);
  EXPECT_EQ(BaseLibraryGetFunction(1, &function), E_FAIL);
  EXPECT_EQ(function, nullptr);
}

TEST_F(BaseLibraryTest, CreateObjectFallsBackToTheConfigurationLibrary) {
  BindInDeepscan();
  auto fail = Control<StandinSetObjectFailureFn>("StandinSetObjectFailure");
  // The base library is made to fail for this one class, so the S_OK below can only come from the
  // configuration library, and each library records one call.
  fail(&IID_BaseHash, E_OUTOFMEMORY);
  IUnknown* object = nullptr;
  ASSERT_EQ(BaseLibraryCreateObject(IID_BaseHash, reinterpret_cast<void**>(&object)), S_OK);
  ASSERT_NE(object, nullptr);
  object->Release();
  EXPECT_EQ(Calls("CreateObject"), 1);
  EXPECT_EQ(Calls("CreateObject", true), 1);

  // Neither gives a regular-expression object: the configuration library's answer is the last.
  fail(&IID_BaseRegex, E_OUTOFMEMORY);
  object = nullptr;
  EXPECT_EQ(BaseLibraryCreateObject(IID_BaseRegex, reinterpret_cast<void**>(&object)), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  // A success of the base library is not retried elsewhere.
  ASSERT_EQ(BaseLibraryCreateObject(IID_BaseFileInfo, reinterpret_cast<void**>(&object)), S_OK);
  object->Release();
  // The configuration library was asked once for the hash and once for the regular expression; the
  // file information object, given by the base library, adds nothing.
  EXPECT_EQ(Calls("CreateObject", true), 2);
}

TEST_F(BaseLibraryTest, GetFunctionHandsAFreshTableEachCallAndChecksTheIndex) {
  BindInDeepscan();
  void* function = nullptr;
  EXPECT_EQ(BaseLibraryGetFunction(256, &function), E_FAIL);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(BaseLibraryGetFunction(10, nullptr), E_FAIL);
  ASSERT_EQ(BaseLibraryGetFunction(10, &function), S_OK);
  EXPECT_NE(function, nullptr);
  EXPECT_EQ(BaseLibraryGetFunction(3, &function), E_FAIL);  // an empty slot
  // The count is taken here so that the three valid-range requests below can be told apart from
  // the earlier ones.
  const long before = Calls("InitLibs");

  Control<StandinSetFunctionCountFn>("StandinSetFunctionCount")(10);
  // With a table of 10 functions the index 10 is one past the end and 9 is the last valid one. A
  // null slot inside the range is refused as well, and the output is cleared.
  EXPECT_EQ(BaseLibraryGetFunction(10, &function), E_FAIL);
  EXPECT_EQ(BaseLibraryGetFunction(9, &function), S_OK);
  Control<StandinSetFunctionNullFn>("StandinSetFunctionNull")(9, 1);
  EXPECT_EQ(BaseLibraryGetFunction(9, &function), E_FAIL);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(Calls("InitLibs"), before + 3);
}

TEST_F(BaseLibraryTest, UnloadFreesBothModules) {
  BindInDeepscan();
  // The path is copied because the unload resets the binding, and it is still needed to ask
  // whether the module is gone.
  const std::u16string base = GetBaseLibrary().basePath;
  ASSERT_NE(GetModuleHandleW(base.c_str()), nullptr);
  BaseLibraryUnload();
  EXPECT_EQ(GetModuleHandleW(base.c_str()), nullptr);
  EXPECT_EQ(GetBaseLibrary().baseCreateObject, nullptr);
  // Clearing the mark is what lets a later BaseLibraryLoad search again.
  EXPECT_EQ(GetBaseLibrary().attempted, 0);
}

TEST_F(BaseLibraryTest, TheBindingRegistersItsUnloadCleanUpWhenItIsMade) {
  BindInDeepscan();
  const BaseLibraryBinding* before = &GetBaseLibrary();
  // Both paths are copied out, since the clean-up discards the binding and the pointer must not be
  // used after it.
  const std::u16string base = before->basePath;
  const std::u16string config = before->configPath;
  ASSERT_NE(GetModuleHandleW(base.c_str()), nullptr);
  ASSERT_NE(GetModuleHandleW(config.c_str()), nullptr);
  // What the module's detach runs at unload.
  RunUnloadCleanUps();
  EXPECT_EQ(GetModuleHandleW(base.c_str()), nullptr);
  EXPECT_EQ(GetModuleHandleW(config.c_str()), nullptr);
  // A request after that meets a binding made anew, which registers its clean-up again.
  BaseLibraryBinding& after = GetBaseLibrary();
  EXPECT_EQ(after.attempted, 0);
  EXPECT_EQ(after.baseCreateObject, nullptr);
  EXPECT_EQ(after.basePath, kBaseLibraryName);
  EXPECT_EQ(after.configPath, kConfigLibraryName);
  ASSERT_EQ(BaseLibraryLoad(), 1);
  const std::u16string again = GetBaseLibrary().basePath;
  ASSERT_NE(GetModuleHandleW(again.c_str()), nullptr);
  // The second run shows that the new binding registered a clean-up of its own; without that the
  // reloaded modules would stay in the process.
  RunUnloadCleanUps();
  EXPECT_EQ(GetModuleHandleW(again.c_str()), nullptr);
}

}  // namespace
}  // namespace pellan3::testing
