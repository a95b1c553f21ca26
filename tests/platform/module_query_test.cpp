// Questions about modules: handles by name and address, entry points, file names, the system's
// own DLLs, and the test switches that hide modules and entries.
#include "../../platform/src/module_internal.h"
#include "platform/module_support.h"
#include "winsim/codepage.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/utf.h"

namespace {

using namespace module_test;

// Asks the loader about modules that are already there: by name, by path, by an address inside
// them, and for their entry points and file names. The fixture loads the test module once, so a
// test starts with a single reference to it, and gives back whatever references are left at the
// end. The tests cover the test module, the host executable, the platform's own library and a
// registered system DLL, which differ in how they are named and in what a free does to them. The
// last test hides modules and entries and shows them again.
class ModuleQueries : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    module_ = LoadLibraryW(kModulePath);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  // Frees until the name is no longer found, as a test may leave extra references or none; the
  // limit of 8 keeps the loop from running on if the module won't go. The lookup goes by name, so
  // a module still hidden here would end the loop without being freed.
  void TearDown() override {
    for (int i = 0; i < 8 && GetModuleHandleW(u"ZorTest.dll") != nullptr; ++i) FreeLibrary(module_);
    ModuleTest::TearDown();
  }
  HMODULE module_ = nullptr;
};

// Uses the returned length, so a failed query, which answers 0, gives an empty string.
std::u16string FileName(HMODULE module) {
  char16_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  return std::u16string(path, n);
}

TEST_F(ModuleQueries, ExportsAreFoundByNameOnly) {
  using Answer = int (*)();
  auto answer = reinterpret_cast<Answer>(GetProcAddress(module_, "TestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  struct Case {
    LPCSTR name;
    const char* what;
  };
  // The last row is no text: an ordinal is passed as a pointer whose value is the number itself,
  // here 1.
  const Case cases[] = {
      {"NoSuchEntry", "a missing name"},
      {"testmoduleanswer", "names keep their case"},
      {"GetLastError", "an entry of a library the module uses is not its own"},
      {reinterpret_cast<LPCSTR>(std::uintptr_t{1}), "ordinals are unknown to shared objects"},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module_, c.name), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << c.what;
  }
  // No module has this handle, so the error is about the module, although the entry name is a
  // valid one.
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(std::uintptr_t{0x5000}), "TestModuleAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleQueries, FileNamesAreTheLoadPathAndTheHostExecutable) {
  EXPECT_EQ(FileName(module_), kModulePath);
  EXPECT_EQ(FileName(nullptr), u"C:\\Program Files (x86)\\ZorSuite\\ZorHost.exe");
  EXPECT_EQ(FileName(GetModuleHandleW(nullptr)), FileName(nullptr));
  EXPECT_EQ(GetModuleHandleW(u"ZorHost.exe"), GetModuleHandleW(nullptr));

  // Too small: cut, terminated, the size answered and ERROR_INSUFFICIENT_BUFFER.
  char16_t small[6];
  SetLastError(0);
  // Six characters hold "C:\Pr" and the terminator. The answer is the buffer's size, 6, and not
  // the 5 characters copied, which is how a caller can tell that the name was cut.
  EXPECT_EQ(GetModuleFileNameW(module_, small, 6), 6u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"C:\\Pr");
  char narrow[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameA(module_, narrow, MAX_PATH), std::char_traits<char16_t>::length(kModulePath));
  EXPECT_EQ(std::string(narrow), winsim::Utf16ToUtf8(kModulePath));
  // The narrow form follows the same rule: "C:" and the terminator fill 3 bytes, and 3 is the
  // answer.
  EXPECT_EQ(GetModuleFileNameA(module_, narrow, 3), 3u);
  EXPECT_EQ(std::string(narrow), "C:");

  // The host's name is taken from the settings at each call, so a change shows at once.
  winsim::test::SetMachineSetting("machine", "hostexe", "D:\\Other\\Host.exe");
  EXPECT_EQ(FileName(nullptr), u"D:\\Other\\Host.exe");
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(std::uintptr_t{0x5000}), small, 6), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleQueries, HandleLookupsByNameAndPath) {
  struct Case {
    const char16_t* name;
    bool found;
  };
  // A full path must match the path the module was loaded from, so the right file name in another
  // folder finds nothing.
  const Case cases[] = {
      {u"ZorTest.dll", true},   {u"ZORTEST", true},  {u"zortest.", false},  // a trailing dot: no extension
      {kModulePath, true},      {u"c:\\program files (x86)\\ZORSUITE\\zortest.dll", true},
      {u"C:\\Windows\\ZorTest.dll", false},  {u"Other.dll", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetModuleHandleW(c.name) == module_, c.found) << winsim::Utf16ToUtf8(c.name);
  HMODULE viaEx = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, u"zortest.dll", &viaEx));
  EXPECT_EQ(viaEx, module_);
  EXPECT_TRUE(FreeLibrary(module_));  // the reference GetModuleHandleExW added
  EXPECT_EQ(GetModuleHandleW(u"ZorTest.dll"), module_);
  // viaEx still holds the module from the call above, so the null checked next shows that a failed
  // lookup clears the result.
  EXPECT_FALSE(GetModuleHandleExW(0, u"Other.dll", &viaEx));
  EXPECT_EQ(viaEx, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // Pinning a module and leaving its count unchanged exclude each other, so the flags are refused
  // though the name is valid.
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  u"zortest.dll", &viaEx));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetModuleHandleExW(0, u"zortest.dll", nullptr));
}

// Only its address matters: it lies in the test program's own code.
int CodeOfTheTestProgram() { return 3; }

TEST_F(ModuleQueries, AddressesLeadToTheirModule) {
  // With FROM_ADDRESS the name parameter carries an address inside the module, hence the cast to a
  // string pointer.
  const auto answer = reinterpret_cast<LPCWSTR>(GetProcAddress(module_, "TestModuleAnswer"));
  HMODULE found = nullptr;
  // UNCHANGED_REFCOUNT means no free is owed for this lookup, so the count is still one at the end
  // of the test, where it matters.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 answer, &found));
  EXPECT_EQ(found, module_);

  // Code the host's loader brought in: the platform library, and the program itself.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&GetLastError), &found));
  const std::u16string platform = FileName(found);
  EXPECT_EQ(platform.rfind(u"Z:\\", 0), 0u) << winsim::Utf16ToUtf8(platform);
  // The last 12 characters, the length of "libwinsim.so"; the folder before them depends on where
  // the library was built.
  EXPECT_EQ(platform.substr(platform.size() - 12), u"libwinsim.so");
  EXPECT_EQ(GetModuleHandleW(u"libwinsim.so"), found);
  // The platform's calls are C++ functions: their exported names are the mangled ones.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(found, "_Z12GetLastErrorv")), reinterpret_cast<void*>(&GetLastError));
  EXPECT_TRUE(FreeLibrary(found)) << "never unloaded";
  EXPECT_EQ(GetModuleHandleW(u"LIBWINSIM.SO"), found);

  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&CodeOfTheTestProgram),
                                 &found));
  EXPECT_EQ(found, GetModuleHandleW(nullptr));

  // A stack address belongs to no module. found holds the executable's handle from the lookup
  // before, so the null below must have been written by this call.
  int onTheStack = 0;
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&onTheStack), &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // From an address, without UNCHANGED_REFCOUNT, a reference is added.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, answer, &found));
  // The lookup raised the count from one to two: this free leaves the module loaded and the next
  // one unloads it.
  EXPECT_TRUE(FreeLibrary(module_));
  EXPECT_EQ(GetModuleHandleW(u"ZorTest.dll"), module_);
  EXPECT_TRUE(FreeLibrary(module_));
  EXPECT_EQ(GetModuleHandleW(u"ZorTest.dll"), nullptr);
}

TEST_F(ModuleQueries, PinnedModulesStayLoaded) {
  // A copy of its own: a pinned module stays for the rest of the process.
  Install(PELLAN3_TEST_MODULE, std::string(kExeFolder) + "/Pinned.dll");
  HMODULE module = LoadLibraryW(u"Pinned.dll");
  ASSERT_NE(module, nullptr);
  HMODULE pinned = nullptr;
  // The load gave one reference, yet after the pin both frees below succeed and the module is
  // still found: frees no longer count it down to an unload.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, u"Pinned.dll", &pinned));
  EXPECT_EQ(pinned, module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(u"Pinned.dll"), module);
  EXPECT_EQ(Events(), (EventList{"process_attach", "process_attach"})) << "ZorTest.dll and Pinned.dll";
  // It would hear every later test's threads and write them into that test's log.
  EXPECT_TRUE(DisableThreadLibraryCalls(module));
}

// Only the addresses of these two are compared. Their different results keep them different
// functions even where a linker merges equal ones.
int FakeEntry() { return 1; }
int FakeOrdinal() { return 2; }

TEST_F(ModuleQueries, SystemDllsOfThePlatformAreFoundByNameAndPath) {
  // One entry is to be found by its name, the other by ordinal 437. Unlike in a shared object,
  // ordinals work here, and the unregistered 438 gives null.
  const HMODULE registered = winsim::internal::RegisterPseudoModule(
      "zorsys", {{"Entry", 0, reinterpret_cast<FARPROC>(&FakeEntry)},
                 {"", 437, reinterpret_cast<FARPROC>(&FakeOrdinal)}});
  HMODULE loaded = LoadLibraryW(u"ZORSYS.DLL");
  EXPECT_EQ(loaded, registered);
  EXPECT_EQ(LoadLibraryW(u"zorsys"), registered);
  // Found under System32 but reported under SysWOW64, the folder that stands in for System32 in a
  // WOW64 process.
  EXPECT_EQ(GetModuleHandleW(u"C:\\Windows\\System32\\zorsys.dll"), registered);
  EXPECT_EQ(FileName(registered), u"C:\\Windows\\SysWOW64\\zorsys.dll");
  EXPECT_EQ(GetProcAddress(registered, "Entry"), reinterpret_cast<FARPROC>(&FakeEntry));
  EXPECT_EQ(GetProcAddress(registered, reinterpret_cast<LPCSTR>(std::uintptr_t{437})),
            reinterpret_cast<FARPROC>(&FakeOrdinal));
  EXPECT_EQ(GetProcAddress(registered, reinterpret_cast<LPCSTR>(std::uintptr_t{438})), nullptr);
  // Two loads but three frees: each one reports success and the DLL stays.
  EXPECT_TRUE(FreeLibrary(registered));
  EXPECT_TRUE(FreeLibrary(registered));
  EXPECT_TRUE(FreeLibrary(registered));
  EXPECT_EQ(GetModuleHandleW(u"zorsys.dll"), registered) << "system DLLs stay loaded";
}

TEST_F(ModuleQueries, HiddenModulesAndEntriesAreAbsent) {
  // Hidden as "ZorTest.dll" and shown again as "zortest": both spellings mean the same module,
  // with or without extension and in any letter case.
  winsim::test::SetModuleEntryHidden("ZorTest.dll", "TestModuleAnswer", true);
  EXPECT_EQ(GetProcAddress(module_, "TestModuleAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  winsim::test::SetModuleEntryHidden("zortest", "TestModuleAnswer", false);
  EXPECT_NE(GetProcAddress(module_, "TestModuleAnswer"), nullptr);

  // Hiding doesn't unload: the module can't be found or loaded meanwhile, and after the clearing
  // the old handle is back. The clearing must come before the fixture's TearDown, which finds the
  // module by name to free it.
  winsim::test::SetModuleHidden("zortest", true);
  EXPECT_EQ(GetModuleHandleW(u"ZorTest.dll"), nullptr);
  EXPECT_EQ(LoadLibraryW(kModulePath), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  winsim::test::ClearHiddenModules();
  EXPECT_EQ(GetModuleHandleW(u"ZorTest.dll"), module_);
}

}  // namespace
