// File operations built only on the wrappers: the package-header test, the existence test, the
// last-write time and the recursive registry delete, unbound and through the library.
#include <string>

#include "access_fixture.h"
#include "core/Fsapi.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/registry.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

using FileOpsTest = AccessLayerTest;

TEST_F(FileOpsTest, CrxHeaderNeedsFourBytesRead) {
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT expected;
  };
  // "Cr" and "Cr2" are correct as far as they go but too short, while "Cr25xxxx" is long enough
  // and differs in the fourth byte. So both the length read and all four bytes have to be checked.
  const Case cases[] = {
      {"package.crx", std::string("Cr24") + std::string(40, 'x'), S_OK},
      {"exact.crx", "Cr24", S_OK},
      {"short.crx", "Cr", E_FAIL},
      {"three.crx", "Cr2", E_FAIL},
      {"other.crx", "Cr25xxxx", E_FAIL},
      {"zip.crx", "PK\x03\x04", E_FAIL},
      {"empty.crx", "", E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(std::string("drive_c/pkg/") + c.name, c.bytes);
    const std::u16string path = u"C:\\pkg\\" + winsim::Utf8ToUtf16(c.name);
    EXPECT_EQ(IsCrxPackageFile(path.c_str()), c.expected);
  }
  // A null path is an argument error and differs from a file that cannot be opened, which gives
  // E_FAIL like a wrong header.
  EXPECT_EQ(IsCrxPackageFile(nullptr), E_INVALIDARG);
  EXPECT_EQ(IsCrxPackageFile(u"C:\\pkg\\missing.crx"), E_FAIL);
  EXPECT_EQ(GetFileAttributesW(u"C:\\pkg\\missing.crx"), INVALID_FILE_ATTRIBUTES) << "nothing is created";
}

TEST_F(FileOpsTest, CrxHeaderIsReadAndClosedThroughTheLibraryWhenBound) {
  InstallAndBind();
  WriteHostFile("drive_c/pkg/a.crx", "Cr24abcd");
  // Clearing the record after the binding leaves just the calls of the one header test to be
  // counted.
  ResetCalls();
  EXPECT_EQ(IsCrxPackageFile(u"C:\\pkg\\a.crx"), S_OK);
  EXPECT_EQ(Calls("FSCreateFileW"), 1u);
  EXPECT_EQ(Calls("FSReadFile"), 1u);
  EXPECT_EQ(Calls("FSCloseHandle"), 1u);
}

TEST_F(FileOpsTest, ExistingFileIsAFileNotAFolder) {
  WriteHostFile("drive_c/data/a.txt", "x");
  EXPECT_TRUE(IsExistingFile(u"C:\\data\\a.txt"));
  // The folder exists too, so a test for mere existence would wrongly accept it.
  EXPECT_FALSE(IsExistingFile(u"C:\\data"));
  EXPECT_FALSE(IsExistingFile(u"C:\\data\\b.txt"));
  EXPECT_FALSE(IsExistingFile(u""));
  EXPECT_FALSE(IsExistingFile(nullptr));
}

TEST_F(FileOpsTest, LastWriteTimeLowHalf) {
  WriteHostFile("drive_c/data/a.txt", "x");
  HANDLE file = CreateFileW(u"C:\\data\\a.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The two halves are different, so returning the high one by mistake would fail the comparison.
  FILETIME written{0x12345670u, 0x01D00000u};
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
  // This handle has write access and is closed before the function opens the same path.
  CloseHandle(file);
  DWORD low = 0;
  ASSERT_TRUE(GetFileLastWriteTimeLow(u"C:\\data\\a.txt", &low));
  EXPECT_EQ(low, written.dwLowDateTime);
  EXPECT_FALSE(GetFileLastWriteTimeLow(u"C:\\data\\none.txt", &low));
  EXPECT_FALSE(GetFileLastWriteTimeLow(nullptr, &low));
}

class RegistryTreeTest : public AccessLayerTest {
 protected:
  // RegCreateKeyW also creates missing parent keys, so the path ending in A1\A11 makes every level
  // above it. The value means the delete has to cope with keys that are not empty.
  static void Create(const char16_t* path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, path, &key), ERROR_SUCCESS);
    const DWORD value = 1;
    RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
  }
  static bool Exists(const char16_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // Both tests run this same body, so the result must not depend on whether the library is bound.
  // "Keep" is a sibling of the tree and shows that the delete stays inside it.
  void DeletesNestedTree() {
    Create(u"Software\\Tree\\A\\A1\\A11");
    Create(u"Software\\Tree\\A\\A2");
    Create(u"Software\\Tree\\B");
    Create(u"Software\\Keep");
    EXPECT_EQ(FsapiRegDeleteTree(HKEY_CURRENT_USER, u"Software\\Tree"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(u"Software\\Tree"));
    EXPECT_TRUE(Exists(u"Software\\Keep"));
    EXPECT_EQ(FsapiRegDeleteTree(HKEY_CURRENT_USER, u"Software\\Tree"), ERROR_FILE_NOT_FOUND);
  }
};

TEST_F(RegistryTreeTest, RemovesTheWholeTreeWithSystemCalls) { DeletesNestedTree(); }

TEST_F(RegistryTreeTest, RemovesTheWholeTreeThroughTheLibrary) {
  InstallAndBind();
  ResetCalls();
  DeletesNestedTree();
  // The tree has six keys: Tree, A, A1, A11, A2 and B. Three of them, Tree, A and A1, have subkeys
  // to enumerate. Both bounds are lower limits, so extra enumeration calls do not fail the test.
  EXPECT_GE(Calls("BRegEnumKeyExW"), 3u);
  EXPECT_GE(Calls("BRegDeleteKeyW"), 5u);
  // Every opened key is closed; the failed open of the tree that is gone has nothing to close.
  EXPECT_EQ(Calls("BRegOpenKeyExW"), Calls("BRegCloseKey") + 1);
}

}  // namespace
}  // namespace pellan3::testing
