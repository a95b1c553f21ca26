// Every wrapper takes the system call while the access library is not bound, and the library's
// entry of the same shape once it is (the stand-in's call record shows which was taken).
#include <functional>
#include <string>

#include "access_fixture.h"
#include "core/Fsapi.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/registry.h"

namespace pellan3::testing {
namespace {

// The same table of cases runs in both states: once with the library installed but unbound, where
// no call may reach it, and once bound, where each case must leave at least one call under its
// entry name.
class WrapperTest : public AccessLayerTest {
 protected:
  void SetUp() override {
    AccessLayerTest::SetUp();
    WriteHostFile("drive_c/data/a.txt", "hello");
    WriteHostFile("drive_c/Windows/zortool.exe", "MZ");
  }

  struct Case {
    const char* entry;                 // the library entry the wrapper must use when bound
    std::function<bool()> works;       // calls the wrapper; true when it gave the expected answer
  };

  // The lambdas capture nothing and open or create what they need themselves, so a case depends on
  // no earlier case, only on the two files written by SetUp.
  std::vector<Case> Cases() {
    return {
        {"FSPathFileExistsW", [] { return FsapiPathFileExists(u"C:\\data\\a.txt") == TRUE; }},
        {"FSPathIsDirectoryW", [] { return FsapiPathIsDirectory(u"C:\\data") != FALSE; }},
        {"FSGetFileAttributesW",
         [] { return (FsapiGetFileAttributes(u"C:\\data") & FILE_ATTRIBUTE_DIRECTORY) != 0; }},
        {"FSGetFileAttributesExW",
         [] {
           WIN32_FILE_ATTRIBUTE_DATA data{};
           // Five is the length of "hello", the content SetUp wrote to a.txt.
           return FsapiGetFileAttributesEx(u"C:\\data\\a.txt", &data) && data.nFileSizeLow == 5;
         }},
        {"FSGetLongPathNameW",
         [] {
           char16_t buffer[MAX_PATH] = {};
           return FsapiGetLongPathName(u"C:\\data\\a.txt", buffer, MAX_PATH) != 0;
         }},
        {"FSSearchPathW",
         [] {
           char16_t buffer[MAX_PATH] = {};
           // The name is given without an extension, so the wrapper must supply both the search
           // folders and the ".exe" for the result to end in zortool.exe.
           return FsapiSearchPath(u"zortool", buffer) != 0 && std::u16string(buffer).ends_with(u"zortool.exe");
         }},
        {"FSFindFirstFileW",
         [] {
           WIN32_FIND_DATAW data{};
           HANDLE find = FsapiFindFirstFile(u"C:\\data\\*.txt", &data);
           if (find == INVALID_HANDLE_VALUE) return false;
           // The find handle is closed before the name is compared; the name stays readable
           // because it lies in the local data and not behind the handle.
           return FsapiFindClose(find) != FALSE && std::u16string(data.cFileName) == u"a.txt";
         }},
        {"FSFindClose",
         [] {
           WIN32_FIND_DATAW data{};
           HANDLE find = FsapiFindFirstFile(u"C:\\data\\*", &data);
           return find != INVALID_HANDLE_VALUE && FsapiFindClose(find) != FALSE;
         }},
        {"FSCreateFileW",
         [] {
           HANDLE file = FsapiCreateFile(u"C:\\data\\a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
           return file != INVALID_HANDLE_VALUE && FsapiCloseHandle(file) != FALSE;
         }},
        {"FSReadFile",
         [] {
           FsapiHandleHolder file(FsapiCreateFile(u"C:\\data\\a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
           // The buffer is zeroed and larger than the file, so the 5 bytes read are followed by a
           // zero and can be compared as a C string.
           char buffer[8] = {};
           DWORD read = 0;
           return FsapiReadFile(file.get(), buffer, 8, &read, nullptr) && read == 5 && std::string(buffer) == "hello";
         }},
        {"FSCloseHandle",
         [] {
           FsapiHandleHolder file(FsapiCreateFile(u"C:\\data\\a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
           // The close being tested is the one made by the holder's destructor as the lambda
           // returns. RunCases reads the call count only after that, so the call is already
           // recorded.
           return file.valid();
         }},
        {"FSDeleteFileW",
         [] {
           // The file is created, and its absence checked afterwards, through plain system calls,
           // so only the deletion itself goes through a wrapper.
           HANDLE file = CreateFileW(u"C:\\data\\gone.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
           CloseHandle(file);
           return FsapiDeleteFile(u"C:\\data\\gone.txt") && GetFileAttributesW(u"C:\\data\\gone.txt") == INVALID_FILE_ATTRIBUTES;
         }},
        {"BRegOpenKeyW",
         [] {
           HKEY key = nullptr;
           return FsapiRegOpenKey(HKEY_LOCAL_MACHINE, u"Software", &key) == ERROR_SUCCESS && RegCloseKey(key) == 0;
         }},
        {"BRegOpenKeyExW",
         [] {
           HKEY key = nullptr;
           // The nonzero third argument sits where the system call takes its options, and the open
           // must succeed in spite of it, whichever route is taken.
           return FsapiRegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", 0x1234, KEY_READ, &key) == ERROR_SUCCESS &&
                  RegCloseKey(key) == 0;
         }},
        {"BRegSetValueExW",
         [] {
           HKEY key = nullptr;
           RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\ZorTest", &key);
           const DWORD value = 7;
           // The 99 is passed in the position of the reserved argument, which the registry API
           // expects to be zero; the write must still succeed. The final 4 is the size in bytes of
           // the DWORD.
           const bool ok = FsapiRegSetValueEx(key, u"v", 99, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) == 0;
           RegCloseKey(key);
           return ok;
         }},
        {"BRegQueryValueExW",
         [] {
           HKEY key = nullptr;
           RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\ZorTest", &key);
           const DWORD value = 9;
           RegSetValueExW(key, u"q", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
           // The size goes in as the buffer's capacity, 4 bytes for a DWORD. The second query
           // below asks for a value that does not exist and must hand back the system's not-found
           // code unchanged.
           DWORD read = 0, size = 4, type = 0;
           const bool ok = FsapiRegQueryValueEx(key, u"q", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size) == 0 &&
                           read == 9 && type == REG_DWORD &&
                           FsapiRegQueryValueEx(key, u"none", nullptr, nullptr, nullptr, &size) == ERROR_FILE_NOT_FOUND;
           RegCloseKey(key);
           return ok;
         }},
        {"BRegDeleteKeyW",
         [] {
           HKEY key = nullptr;
           RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\ZorTest\\Leaf", &key);
           // Only the leaf key is deleted, because RegDeleteKey refuses a key that still has
           // subkeys. Its own handle is closed first.
           RegCloseKey(key);
           return FsapiRegDeleteKey(HKEY_CURRENT_USER, u"Software\\ZorTest\\Leaf") == ERROR_SUCCESS;
         }},
        {"BRegCloseKey",
         [] {
           HKEY key = nullptr;
           // The key is opened by the system call so that the close is the only wrapper call in
           // this case.
           RegOpenKeyW(HKEY_LOCAL_MACHINE, u"Software", &key);
           return FsapiRegCloseKey(key) == ERROR_SUCCESS;
         }},
    };
  }

  // The record is cleared before each case, so calls made by an earlier case cannot satisfy or
  // spoil the check. The bound check asks for at least one call and not exactly one, since a case
  // may use its wrapper twice, as the value query does.
  void RunCases(bool bound) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(c.entry);
      ResetCalls();
      EXPECT_TRUE(c.works());
      if (bound) {
        EXPECT_GE(Calls(c.entry), 1u);
      } else {
        EXPECT_EQ(Calls(c.entry), 0u);
      }
    }
  }
};

TEST_F(WrapperTest, UnboundWrappersTakeTheSystemCalls) {
  ASSERT_FALSE(InstallFsapi().empty());  // installed, readable for its record, but never bound
  RunCases(false);
  // After every wrapper has run, the binding is still unbound: using a wrapper does not bind the
  // library by itself, and no entry can be fetched until something else does.
  EXPECT_EQ(FsapiGetFunction(kFsapiReadFile), nullptr);
  EXPECT_EQ(CFSAPIHelper::Instance().State(), kFsapiUnbound);
}

TEST_F(WrapperTest, BoundWrappersTakeTheLibrarysEntries) {
  InstallAndBind();
  RunCases(true);
}

TEST_F(WrapperTest, FetchedEntriesAreTheLibrarysWhenBound) {
  InstallAndBind();
  using ReadFileEntry = BOOL (*)(HANDLE, LPVOID, DWORD, DWORD*, OVERLAPPED*);
  // The entry comes back untyped, so the caller must cast it to the exact shape of ReadFile; a
  // wrong signature would compile and fail only when called.
  auto read = reinterpret_cast<ReadFileEntry>(FsapiGetFunction(kFsapiReadFile));
  ASSERT_NE(read, nullptr);
  HANDLE file = CreateFileW(u"C:\\data\\a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char buffer[8] = {};
  DWORD got = 0;
  // The file was opened by the system call and the record is cleared here, so the single
  // FSReadFile call counted below comes from the fetched pointer.
  ResetCalls();
  EXPECT_TRUE(read(file, buffer, 8, &got, nullptr));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(Calls("FSReadFile"), 1u);
  CloseHandle(file);
  EXPECT_NE(FsapiGetFunction(kFsapiGetFileSize), nullptr);
  EXPECT_NE(FsapiGetFunction(kFsapiRegOpenKey), nullptr);
  // The entry count is not itself a valid index, so asking for it gives null even when the library
  // is bound.
  EXPECT_EQ(FsapiGetFunction(kFsapiEntryCount), nullptr);
}

}  // namespace
}  // namespace pellan3::testing
