// Loading modules: paths and search, reference counts, DllMain, failures, data files, threads.
#include <filesystem>
#include <thread>

#include "../../platform/src/module_internal.h"
#include "platform/module_support.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/sync.h"
#include "winsim/testctl.h"
#include "winsim/thread.h"
#include "winsim/utf.h"

namespace {

using namespace module_test;

using ModuleLoading = ModuleTest;

// Exercises the module loader from the first load of a file to its last free, with the fixture's
// event log showing when DllMain was called. Each successful load adds a reference that a
// FreeLibrary must give back, and attach and detach are expected only at the first and the last of
// them. Around that core the tests cover the search for bare names, the error each kind of failure
// gives, loads that skip DllMain or map only a file's bytes, and use from several threads. Most
// tests end by comparing the whole log, so an extra or missing notification fails them.
TEST_F(ModuleLoading, SecondLoadSharesTheModuleAndTheLastFreeUnloadsIt) {
  HMODULE first = LoadLibraryW(kModulePath);
  ASSERT_NE(first, nullptr) << GetLastError();
  EXPECT_EQ(Events(), (EventList{"process_attach"}));

  // Another spelling of the same path leads to the same module and adds a second reference; the
  // load by name below adds a third.
  HMODULE second = LoadLibraryW(u"c:\\PROGRAM FILES (X86)\\zorsuite\\zortest.DLL");
  EXPECT_EQ(second, first);
  EXPECT_EQ(LoadLibraryExW(u"ZorTest", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), first) << "by name, .dll added";
  EXPECT_EQ(GetModuleHandleW(u"zortest.dll"), first) << "no reference added";
  EXPECT_EQ(Events(), (EventList{"process_attach"})) << "attached once";

  // Three loads need three frees. Two leave the module in place, and only the third calls DllMain
  // for the detach.
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(GetModuleHandleW(u"ZorTest.dll"), first) << "one reference left";
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(Events(), (EventList{"process_attach", "process_detach"}));
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(u"ZorTest.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The handle is stale now, and a further free is refused with an error.
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // Loaded again, it is attached afresh.
  HMODULE again = LoadLibraryW(kModulePath);
  ASSERT_NE(again, nullptr);
  // The log keeps the first attach and detach, so the new attach is its third event.
  EXPECT_EQ(Events().size(), 3u);
  EXPECT_TRUE(FreeLibrary(again));
}

TEST_F(ModuleLoading, BareNamesAreSearchedInTheExecutableSystemWindowsAndCurrentFolders) {
  Install(PELLAN3_TEST_MODULE, "drive_c/Windows/SysWOW64/SysOnly.dll");  // System32 of a WOW64 process
  Install(PELLAN3_TEST_MODULE, "drive_c/Windows/WinOnly.dll");
  Install(PELLAN3_TEST_MODULE, "drive_c/Work/CwdOnly.dll");
  // CwdOnly.dll is in no other searched folder, so its case depends on this call.
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Work"));
  struct Case {
    const char16_t* name;
    const char16_t* loadedAs;
  };
  // Each file sits in just one of the searched folders, so the path reported after the load tells
  // which folder the search found it in. "SYSONLY" also gets its extension added.
  const Case cases[] = {
      {u"zortest.dll", kModulePath},
      {u"SYSONLY", u"C:\\Windows\\SysWOW64\\SysOnly.dll"},
      {u"winonly.dll", u"C:\\Windows\\WinOnly.dll"},
      {u"cwdonly.dll", u"C:\\Work\\CwdOnly.dll"},
  };
  for (const Case& c : cases) {
    HMODULE module = LoadLibraryW(c.name);
    ASSERT_NE(module, nullptr) << winsim::Utf16ToUtf8(c.name) << " error " << GetLastError();
    char16_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(path), c.loadedAs) << "the on-disk spelling";
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST_F(ModuleLoading, FailuresGiveWindowsErrors) {
  // The file is found but can't be loaded, which must give ERROR_BAD_EXE_FORMAT and not the error
  // of a missing file.
  WriteHostFile("drive_c/Program Files (x86)/ZorSuite/NotElf.dll", "MZ this is no shared object");
  struct Case {
    const char16_t* name;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {u"missing.dll", 0, ERROR_MOD_NOT_FOUND},
      {u"C:\\NoSuchFolder\\ZorTest.dll", 0, ERROR_MOD_NOT_FOUND},
      {u"C:\\Program Files (x86)\\ZorSuite\\Missing.dll", 0, ERROR_MOD_NOT_FOUND},
      {u"NotElf.dll", 0, ERROR_BAD_EXE_FORMAT},
      {u"ZorTest.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, ERROR_MOD_NOT_FOUND},  // only beside the executable
      {u"", 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that an error left by the case before can't pass for this one.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(c.name, nullptr, c.flags), nullptr) << winsim::Utf16ToUtf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << winsim::Utf16ToUtf8(c.name);
  }
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The path is valid, so the error is the injected one. The empty log below covers the whole
  // test: none of the failed loads reached DllMain.
  winsim::test::InjectFault("LoadLibraryW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(LoadLibraryW(kModulePath), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Events().empty());
}

TEST_F(ModuleLoading, ARefusingDllMainFailsTheLoadAndIsDetached) {
  // This module's DllMain refuses the attach. It still gets a detach so it can undo what it began,
  // and the load leaves no module behind under its name.
  Install(PELLAN3_TEST_MODULE_REFUSING, std::string(kExeFolder) + "/Refuses.dll");
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"Refuses.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(Events(), (EventList{"process_attach", "process_detach"}));
  EXPECT_EQ(GetModuleHandleW(u"Refuses.dll"), nullptr);
}

TEST_F(ModuleLoading, DontResolveReferencesSkipsDllMain) {
  // The exports can be looked up although DllMain was not called. The free must keep silent too: a
  // module that was never attached gets no detach.
  HMODULE module = LoadLibraryExW(kModulePath, nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(Events().empty());
  EXPECT_NE(GetProcAddress(module, "TestModuleAnswer"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(Events().empty());
}

TEST_F(ModuleLoading, DataFilesAreMappedForTheirBytesOnly) {
  // The length is given because the bytes contain a zero: 4 bytes up to and including it, plus the
  // 9 of "resources", make 13. Without it the string would end after 3.
  WriteHostFile("drive_c/ProgramData/kernel.bin", std::string("MZ\x90\0resources", 13));
  HMODULE data = LoadLibraryExW(u"C:\\ProgramData\\kernel.bin", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr) << GetLastError();
  // Masking with 3 checks both low bits: the lowest is set and the next is clear.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) & 3, 1u) << "data-file handles carry the low bit";
  auto description = winsim::internal::DescribeModule(data);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->kind, winsim::internal::ModuleDescription::Kind::DataFile);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(description->data), description->size),
            std::string("MZ\x90\0resources", 13));
  // The same file in other letter case gives the same handle and a second reference; the
  // image-resource load below adds the third, hence three frees before the mapping is gone.
  EXPECT_EQ(LoadLibraryExW(u"c:\\programdata\\KERNEL.BIN", nullptr, LOAD_LIBRARY_AS_DATAFILE), data);

  EXPECT_EQ(GetModuleHandleW(u"C:\\ProgramData\\kernel.bin"), nullptr) << "data files are not modules";
  EXPECT_EQ(GetProcAddress(data, "anything"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  char16_t name[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(data, name, MAX_PATH), 0u);

  HMODULE resource = LoadLibraryExW(u"C:\\ProgramData\\kernel.bin", nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  EXPECT_EQ(resource, data) << "one mapping per file";
  EXPECT_TRUE(FreeLibrary(data));
  EXPECT_TRUE(FreeLibrary(data));
  EXPECT_TRUE(FreeLibrary(data));
  EXPECT_FALSE(winsim::internal::DescribeModule(data).has_value());

  // A file that is loaded as a module answers a data-file load with the module itself.
  HMODULE module = LoadLibraryW(kModulePath);
  ASSERT_NE(module, nullptr);
  // The answer is the module's own handle, and it counts as a reference: two frees are needed, and
  // the log shows one attach and one detach.
  EXPECT_EQ(LoadLibraryExW(kModulePath, nullptr, LOAD_LIBRARY_AS_DATAFILE), module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(Events(), (EventList{"process_attach", "process_detach"}));
}

TEST_F(ModuleLoading, ConcurrentLoadsAndFreesKeepTheCount) {
  // This reference keeps the count at one or more during the 200 load and free pairs of the four
  // threads, so none of their frees can unload the module and every load must return the same
  // handle.
  HMODULE held = LoadLibraryW(kModulePath);
  ASSERT_NE(held, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Odd rounds load by bare name and even ones by full path, so both ways of finding a
        // loaded module run against each other.
        HMODULE m = LoadLibraryW(i % 2 ? u"zortest" : kModulePath);
        EXPECT_EQ(m, held);
        EXPECT_TRUE(FreeLibrary(m));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetModuleHandleW(u"ZorTest.dll"), held);
  // Had any pair lost or added a reference, the module would be gone before this free or still be
  // there after it.
  EXPECT_TRUE(FreeLibrary(held));
  EXPECT_EQ(GetModuleHandleW(u"ZorTest.dll"), nullptr);
  // Host threads are not the machine's threads: only the load and the unload are heard.
  EXPECT_EQ(Events(), (EventList{"process_attach", "process_detach"}));
}

DWORD QuickThread(LPVOID) { return 7; }

TEST_F(ModuleLoading, ThreadsAreAnnouncedUntilThreadCallsAreDisabled) {
  HMODULE module = LoadLibraryW(kModulePath);
  ASSERT_NE(module, nullptr);
  // Runs one thread to its end. The log is read right after the wait, so the thread's detach must
  // be recorded before its handle is signalled.
  auto runThread = [] {
    HANDLE thread = CreateThread(nullptr, 0, QuickThread, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
  };
  runThread();
  EXPECT_EQ(Events(), (EventList{"process_attach", "thread_attach", "thread_detach"}));
  ASSERT_TRUE(DisableThreadLibraryCalls(module));
  runThread();
  // Still the three events from before: the second thread was not announced. Only thread calls are
  // turned off, so the free below still brings process_detach.
  EXPECT_EQ(Events().size(), 3u);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(Events().back(), "process_detach");
}

}  // namespace
