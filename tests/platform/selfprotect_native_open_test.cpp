// Native opens through ntdll: NtCreateFile reaches registered devices by their NT names and files
// by their "\??\" names; both entries are found in the "ntdll" system module.
#include <cstring>

#include "support/machine_fixture.h"
#include "winsim/device.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/modulectl.h"
#include "winsim/module.h"
#include "winsim/ntfile.h"

namespace {

using pellan3::testing::MachineTest;

// Drives NtCreateFile with NT-style names and checks status, handle and IO_STATUS_BLOCK together.
// Open builds the UNICODE_STRING and OBJECT_ATTRIBUTES that the call needs, so a test supplies
// just a name, a disposition and optional extended attributes. Device tests register a handler
// under one shared name, which TearDown removes again, even after a failed assertion.
class NativeOpen : public MachineTest {
 protected:
  void TearDown() override {
    winsim::UnregisterDevice(u"ZorNativeTest");
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
  static NTSTATUS Open(const char16_t* name, ULONG disposition, HANDLE* handle, IO_STATUS_BLOCK* io,
                       void* ea = nullptr, ULONG eaLength = 0) {
    UNICODE_STRING text{};
    // The string struct points at the caller's characters and does not copy them, so the name must
    // stay alive until NtCreateFile returns.
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
    return NtCreateFile(handle, GENERIC_READ | GENERIC_WRITE, &attributes, io, nullptr, FILE_ATTRIBUTE_NORMAL, 7,
                        disposition, FILE_NON_DIRECTORY_FILE, ea, eaLength);
  }
};

TEST_F(NativeOpen, InitUnicodeStringCountsBytes) {
  UNICODE_STRING s{};
  RtlInitUnicodeString(&s, u"\\Device\\X");
  // The name has 9 characters, so Length is 9 * 2 = 18 bytes, and MaximumLength adds 2 for the
  // terminator.
  EXPECT_EQ(s.Length, 18);
  EXPECT_EQ(s.MaximumLength, 20);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.Buffer, nullptr);
}

TEST_F(NativeOpen, OpensARegisteredDeviceByItsNtNameAndKeepsTheExtendedAttributes) {
  int opens = 0;
  winsim::DeviceHandler handler;
  // The counter is captured by reference, so this handler must not be called once the test body
  // has returned.
  handler.open = [&opens](DWORD, DWORD) -> DWORD {
    ++opens;
    return 0;
  };
  handler.control = [](DWORD, const void*, DWORD, void* out, DWORD, DWORD* returned) -> DWORD {
    *static_cast<BYTE*>(out) = 0x5A;
    *returned = 1;
    return 0;
  };
  winsim::RegisterDevice(u"ZorNativeTest", handler);
  HANDLE handle = nullptr;
  IO_STATUS_BLOCK io{};
  BYTE ea[20] = {0, 0, 0, 0, 0, 3, 0, 0, 'Z', 'F', 0};
  ASSERT_EQ(Open(u"\\Device\\ZorNativeTest", FILE_OPEN, &handle, &io, ea, sizeof ea), STATUS_SUCCESS);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(io.Information, FILE_OPENED);
  // The attributes must arrive byte for byte, including the zeros after the name, so all 20 bytes
  // are compared.
  EXPECT_EQ(winsim::test::LastNtCreateFileEa(), std::vector<BYTE>(ea, ea + sizeof ea));
  BYTE out = 0;
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(handle, 1, nullptr, 0, &out, 1, &returned, nullptr));
  EXPECT_EQ(out, 0x5A);
  EXPECT_TRUE(CloseHandle(handle));

  // The handler answers with a Win32 error, and the native call reports the matching NTSTATUS.
  handler.open = [](DWORD, DWORD) -> DWORD { return ERROR_ACCESS_DENIED; };
  winsim::RegisterDevice(u"ZorNativeTest", handler);
  EXPECT_EQ(Open(u"\\Device\\ZorNativeTest", FILE_OPEN, &handle, &io), STATUS_ACCESS_DENIED);
  winsim::UnregisterDevice(u"ZorNativeTest");
  EXPECT_EQ(Open(u"\\Device\\ZorNativeTest", FILE_OPEN, &handle, &io), STATUS_OBJECT_NAME_NOT_FOUND);
  // A failed open overwrites the old handle value, so a caller can't go on using the closed one.
  EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
}

TEST_F(NativeOpen, OpensFilesByTheirDosDeviceNames) {
  WriteHostFile("drive_c/data/a.bin", "abc");
  HANDLE handle = nullptr;
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(Open(u"\\??\\C:\\data\\a.bin", FILE_OPEN, &handle, &io), STATUS_SUCCESS);
  char buffer[4] = {};
  DWORD read = 0;
  // Asking for 4 bytes of a 3-byte file succeeds and reports 3.
  EXPECT_TRUE(ReadFile(handle, buffer, 4, &read, nullptr));
  EXPECT_EQ(read, 3u);
  CloseHandle(handle);
  EXPECT_EQ(Open(u"\\??\\C:\\data\\missing.bin", FILE_OPEN, &handle, &io), STATUS_OBJECT_NAME_NOT_FOUND);
  // FILE_OPEN_IF creates the missing file, which Information tells apart from a plain open.
  ASSERT_EQ(Open(u"\\??\\C:\\data\\new.bin", FILE_OPEN_IF, &handle, &io), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, FILE_CREATED);
  CloseHandle(handle);
  // A name without a leading backslash is not resolved, and null attributes are a parameter error.
  EXPECT_EQ(Open(u"Device\\Relative", FILE_OPEN, &handle, &io), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(NtCreateFile(&handle, 0, nullptr, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(NativeOpen, EntriesAreInNtdllAndCanBeMadeAbsent) {
  HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(GetProcAddress(ntdll, "NtCreateFile"), reinterpret_cast<FARPROC>(&NtCreateFile));
  EXPECT_EQ(GetProcAddress(ntdll, "RtlInitUnicodeString"), reinterpret_cast<FARPROC>(&RtlInitUnicodeString));
  EXPECT_NE(GetProcAddress(ntdll, "RtlGetVersion"), nullptr);
  // Hiding also affects a module handle that was obtained earlier.
  winsim::test::SetModuleEntryHidden("ntdll", "NtCreateFile", true);
  EXPECT_EQ(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
}

}  // namespace
