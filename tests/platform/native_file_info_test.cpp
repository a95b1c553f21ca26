// Native file calls used by the change-journal reader: NtCreateFile by file reference number
// relative to a volume handle, NtQueryInformationFile and NtClose, reached through "ntdll".
#include <cstring>

#include "files_test_util.h"
#include "winsim/filectl.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/ntfile.h"
#include "winsim/testctl.h"

namespace {

using pellan3::testing::FilesTest;

using NtCreateFileEntry = NTSTATUS (*)(HANDLE*, DWORD, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG,
                                       ULONG, ULONG, ULONG, void*, ULONG);
using NtQueryInformationFileEntry = NTSTATUS (*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);

constexpr DWORD kProbeAccess = 0x120089;  // read data, EA, attributes, control; synchronise

// Puts a file and a folder on C: and a file on D:. Tests get a reference number from FileIdOf, a
// root from OpenVolume, and bring the two together in OpenById.
class NativeFileInfo : public FilesTest {
 protected:
  // The second drive lets a test ask one volume for a number that belongs to another.
  std::vector<winsim::test::Setting> MachineSettings() const override { return {{"drives", "D", "drive_d"}}; }
  void SetUp() override {
    FilesTest::SetUp();
    WriteHostFile("drive_c/data/sample.bin", std::string(5000, 'x'));
    WriteHostFile("drive_d/other.txt", "other");
    HostDir("drive_c/data/folder");
  }
  // EntriesOfNtdll hides an entry without undoing it in its own body. Clearing here also runs when
  // an assertion ends a test early.
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    FilesTest::TearDown();
  }

  // The file index (reference number) of a path, as GetFileInformationByHandle tells it.
  static ULONGLONG FileIdOf(const char16_t* path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, so this works for
    // C:\data\folder as well as for files.
    HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    CloseHandle(h);
    // The number comes in two 32-bit halves: high 0x00010000 and low 0x00000046 make
    // 0x0001000000000046. The cast comes before the shift because shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }

  static HANDLE OpenVolume(const char16_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  // NtCreateFile by reference number, as the journal reader calls it.
  static NTSTATUS OpenById(HANDLE volume, ULONGLONG id, HANDLE* file, USHORT nameBytes = 8,
                           ULONG options = FILE_OPEN_BY_FILE_ID, ULONG disposition = FILE_OPEN) {
    // The name is not text here but the raw bytes of the number, with the lengths counted in
    // bytes. It points at the parameter id, which lives until the call returns. A nameBytes of 4
    // offers just half of the number.
    UNICODE_STRING name{nameBytes, nameBytes, reinterpret_cast<char16_t*>(&id)};
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), volume, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
    IO_STATUS_BLOCK io{};
    *file = INVALID_HANDLE_VALUE;
    // The defaults make a valid open, so a caller changes just the argument it wants refused.
    // Failures come back as the returned status, not through GetLastError.
    return NtCreateFile(file, kProbeAccess, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, options, nullptr, 0);
  }
};

TEST_F(NativeFileInfo, OpenByReferenceNumberAndReadTheBasicTimes) {
  // FILETIME counts 100-nanosecond steps from 1601, so these fall in 2019 and 2022. Two different
  // values make a mix-up of the creation and change fields visible.
  const FILETIME created = winsim::U64ToFileTime(132000000000000000ull);
  const FILETIME changed = winsim::U64ToFileTime(133000000000000000ull);
  ASSERT_TRUE(winsim::test::SetStoredCreationTime(u"C:\\data\\sample.bin", created));
  ASSERT_TRUE(winsim::test::SetStoredChangeTime(u"C:\\data\\sample.bin", changed));
  HANDLE volume = OpenVolume(u"\\\\.\\C:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  HANDLE file = INVALID_HANDLE_VALUE;
  ASSERT_EQ(OpenById(volume, FileIdOf(u"C:\\data\\sample.bin"), &file), STATUS_SUCCESS);

  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK io{};
  BYTE buffer[1024] = {};
  ASSERT_EQ(NtQueryInformationFile(file, &io, buffer, sizeof buffer, FileBasicInformation), STATUS_SUCCESS);
  // The buffer has 1024 bytes, but Information has to tell the size of the structure written, not
  // the room offered.
  EXPECT_EQ(io.Information, sizeof basic);
  std::memcpy(&basic, buffer, sizeof basic);
  EXPECT_EQ(static_cast<ULONGLONG>(basic.CreationTime.QuadPart), winsim::FileTimeToU64(created));
  EXPECT_EQ(static_cast<ULONGLONG>(basic.ChangeTime.QuadPart), winsim::FileTimeToU64(changed));
  ULONGLONG changeAt24 = 0;
  // Three times of 8 bytes each, creation, last access and last write, come before the change
  // time, hence 3 * 8 = 24.
  std::memcpy(&changeAt24, buffer + 24, sizeof changeAt24);  // where the journal reader finds it
  EXPECT_EQ(changeAt24, winsim::FileTimeToU64(changed));
  EXPECT_EQ(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

  FILE_STANDARD_INFORMATION standard{};
  ASSERT_EQ(NtQueryInformationFile(file, &io, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
  // The length of 5000 keeps the two sizes apart: the data ends at 5000, while the allocation is
  // rounded up to two units of 4096, which is 8192.
  EXPECT_EQ(standard.EndOfFile.QuadPart, 5000);
  EXPECT_EQ(standard.AllocationSize.QuadPart, 8192);
  EXPECT_EQ(standard.Directory, 0);
  EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
  // The variable still holds the old value, so the second close shows that the first one really
  // ended the handle.
  EXPECT_EQ(NtClose(file), STATUS_INVALID_HANDLE);

  // Folders open by their number too; without a stored change time the last write time is told.
  ASSERT_EQ(OpenById(volume, FileIdOf(u"C:\\data\\folder"), &file), STATUS_SUCCESS);
  ASSERT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_NE(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(basic.ChangeTime.QuadPart, basic.LastWriteTime.QuadPart);
  NtClose(file);
  CloseHandle(volume);
}

TEST_F(NativeFileInfo, ReferenceNumbersBelongToTheirVolume) {
  HANDLE volumeC = OpenVolume(u"\\\\.\\C:");
  HANDLE volumeD = OpenVolume(u"\\\\.\\D:");
  ASSERT_NE(volumeC, INVALID_HANDLE_VALUE);
  ASSERT_NE(volumeD, INVALID_HANDLE_VALUE);
  const ULONGLONG onD = FileIdOf(u"D:\\other.txt");
  HANDLE file = INVALID_HANDLE_VALUE;
  // The same number is tried on both volumes; the success on D: shows that the failure on C: is
  // due to the volume and not to the number.
  EXPECT_EQ(OpenById(volumeC, onD, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(OpenById(volumeD, onD, &file), STATUS_SUCCESS);
  NtClose(file);

  // The rows share a number that no file has. The first row is well formed and gets as far as the
  // lookup; the others break one argument and must give STATUS_INVALID_PARAMETER instead of a name
  // that was not found.
  struct Case {
    const char* name;
    HANDLE root;
    USHORT nameBytes;
    ULONG options;
    ULONG disposition;
    NTSTATUS status;
  } cases[] = {
      {"no such number", volumeC, 8, FILE_OPEN_BY_FILE_ID, FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND},
      {"name of 4 bytes", volumeC, 4, FILE_OPEN_BY_FILE_ID, FILE_OPEN, STATUS_INVALID_PARAMETER},
      {"root without the option", volumeC, 8, 0, FILE_OPEN, STATUS_INVALID_PARAMETER},
      {"creating", volumeC, 8, FILE_OPEN_BY_FILE_ID, FILE_OPEN_IF, STATUS_INVALID_PARAMETER},
      {"option without a root", nullptr, 8, FILE_OPEN_BY_FILE_ID, FILE_OPEN, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenById(c.root, 0x7FFFFFFFFFFFull, &file, c.nameBytes, c.options, c.disposition), c.status);
  }
  // A file handle is no volume to open relative to.
  HANDLE plain = OpenRead(u"D:\\other.txt");
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  // The number opened through volumeD above, so the root handle is the one thing left to refuse.
  EXPECT_EQ(OpenById(plain, onD, &file), STATUS_INVALID_PARAMETER);
  CloseHandle(plain);
  CloseHandle(volumeC);
  CloseHandle(volumeD);
}

TEST_F(NativeFileInfo, QueryArguments) {
  // This handle comes from the Win32 side and not from NtCreateFile; the query has to accept both
  // kinds.
  HANDLE file = OpenRead(u"C:\\data\\sample.bin");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  BYTE buffer[64];
  IO_STATUS_BLOCK io{};
  // Lengths sit on the edge of what each class needs: 40 bytes just hold the basic information and
  // 39 do not, and 16 are too few for the standard information. The last rows have room enough, so
  // the missing pointer or bad handle alone decides.
  struct Case {
    const char* name;
    HANDLE handle;
    IO_STATUS_BLOCK* io;
    void* buffer;
    ULONG length;
    int infoClass;
    NTSTATUS status;
  } cases[] = {
      {"basic, exact size", file, &io, buffer, 40, FileBasicInformation, STATUS_SUCCESS},
      {"basic, short", file, &io, buffer, 39, FileBasicInformation, STATUS_INFO_LENGTH_MISMATCH},
      {"standard, short", file, &io, buffer, 16, FileStandardInformation, STATUS_INFO_LENGTH_MISMATCH},
      {"another class", file, &io, buffer, 64, 9, STATUS_INVALID_INFO_CLASS},
      {"no status block", file, nullptr, buffer, 64, FileBasicInformation, STATUS_INVALID_PARAMETER},
      {"no buffer", file, &io, nullptr, 64, FileBasicInformation, STATUS_INVALID_PARAMETER},
      {"not a handle", INVALID_HANDLE_VALUE, &io, buffer, 64, FileBasicInformation, STATUS_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NtQueryInformationFile(c.handle, c.io, c.buffer, c.length, c.infoClass), c.status);
  }
  // Set after the table so that none of its calls uses the fault up. The next query repeats valid
  // arguments, and the injected Win32 error has to come out as the matching NTSTATUS.
  winsim::test::InjectFault("NtQueryInformationFile", ERROR_ACCESS_DENIED);
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer, 64, FileBasicInformation), STATUS_ACCESS_DENIED);
  CloseHandle(file);
}

TEST_F(NativeFileInfo, EntriesOfNtdll) {
  HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  auto create = reinterpret_cast<NtCreateFileEntry>(GetProcAddress(ntdll, "NtCreateFile"));
  auto query = reinterpret_cast<NtQueryInformationFileEntry>(GetProcAddress(ntdll, "NtQueryInformationFile"));
  // Besides the address this checks the type: the comparison compiles only while the alias above
  // has the same signature as the declared function.
  EXPECT_EQ(create, &NtCreateFile);
  EXPECT_EQ(query, &NtQueryInformationFile);
  EXPECT_EQ(GetProcAddress(ntdll, "NtClose"), reinterpret_cast<FARPROC>(&NtClose));
  // Hiding works on a single entry: the lookup of this name fails while NtCreateFile is still
  // found through the same module handle.
  winsim::test::SetModuleEntryHidden("ntdll", "NtQueryInformationFile", true);
  EXPECT_EQ(GetProcAddress(ntdll, "NtQueryInformationFile"), nullptr);
  EXPECT_EQ(GetProcAddress(ntdll, "NtCreateFile"), reinterpret_cast<FARPROC>(&NtCreateFile));
  FreeLibrary(ntdll);
}

}  // namespace
