// Windows file protection ("Sfc.dll") and the catalog look-up ("wintrust.dll") of the simulated
// machine, reached as the callers reach them: loaded by name or path and looked up by entry name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/modulectl.h"
#include "winsim/module.h"
#include "winsim/sfc.h"
#include "winsim/sysdir.h"
#include "winsim/testctl.h"
#include "winsim/wintrust.h"

namespace {

using pellan3::testing::MachineTest;

// Checks two system modules against lists that the tests place in the simulated machine: protected
// files by path and catalogs by digest. SystemFolder supplies the path prefix, so the file
// protection tests work with the machine's own folder. SfcTest binds the entry by full path or
// calls it directly, and both ways use the same list. CatalogTest fills its table in SetUp and
// follows the order the calls need: acquire an admin context, enumerate catalogs, read their info,
// release. Open contexts are counted against the numbers taken when the fixture was built.
std::u16string SystemFolder() {
  WCHAR buffer[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  return std::u16string(buffer, n);
}

class SfcTest : public MachineTest {
 protected:
  void TearDown() override {
    // Several tests hide modules or entries, so this must run even when an assertion ended the
    // test early.
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
  using SfcFunction = BOOL (*)(HANDLE, LPCWSTR);
  // The entry as a caller binds it: "Sfc.dll" loaded by its full path in the system folder.
  SfcFunction Bind() {
    HMODULE sfc = LoadLibraryW((SystemFolder() + u"\\Sfc.dll").c_str());
    // Null stands for a missing module as well as a missing entry; the last error tells which of
    // the two it was.
    if (sfc == nullptr) return nullptr;
    return reinterpret_cast<SfcFunction>(GetProcAddress(sfc, "SfcIsFileProtected"));
  }
};

TEST_F(SfcTest, AnswersFromTheProtectedList) {
  const std::u16string kernel = SystemFolder() + u"\\kernel32.dll";
  winsim::test::SetSfcProtectedFiles({kernel, u"C:\\Windows\\explorer.exe"});
  SfcFunction isProtected = Bind();
  ASSERT_NE(isProtected, nullptr);
  struct Case {
    const char* what;
    HANDLE rpc;
    std::u16string path;
    // A u16string can't be null, so this flag chooses between passing the path and passing a null
    // pointer.
    bool pass;
    BOOL protectedFile;
    DWORD error;
  };
  // Paths match as a whole and without regard to case: the folder of a listed file is not itself
  // protected. An empty path, a null path and a non-null first argument are parameter errors, even
  // when the file is listed.
  const Case cases[] = {
      {"listed", nullptr, kernel, true, TRUE, 0},
      {"listed, other case", nullptr, u"c:\\WINDOWS\\Explorer.EXE", true, TRUE, 0},
      {"not listed", nullptr, SystemFolder() + u"\\kernel33.dll", true, FALSE, ERROR_FILE_NOT_FOUND},
      {"a prefix of a listed path", nullptr, SystemFolder(), true, FALSE, ERROR_FILE_NOT_FOUND},
      {"empty path", nullptr, u"", true, FALSE, ERROR_INVALID_PARAMETER},
      {"null path", nullptr, u"", false, FALSE, ERROR_INVALID_PARAMETER},
      {"remote machine", reinterpret_cast<HANDLE>(1), kernel, true, FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Clearing the error first keeps the value left by one case from satisfying the next.
    SetLastError(0);
    EXPECT_EQ(isProtected(c.rpc, c.pass ? c.path.c_str() : nullptr), c.protectedFile) << c.what;
    if (!c.protectedFile) {
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
  }
}

TEST_F(SfcTest, ListIsReplacedWholeAndAnEmptyListProtectsNothing) {
  const std::u16string kernel = SystemFolder() + u"\\kernel32.dll";
  const std::u16string user = SystemFolder() + u"\\user32.dll";
  EXPECT_FALSE(SfcIsFileProtected(nullptr, kernel.c_str()));  // a new machine has no list
  winsim::test::SetSfcProtectedFiles({kernel});
  EXPECT_TRUE(SfcIsFileProtected(nullptr, kernel.c_str()));
  // Setting a list drops the old one, so kernel32.dll loses its protection when user32.dll gains
  // it.
  winsim::test::SetSfcProtectedFiles({user});
  EXPECT_FALSE(SfcIsFileProtected(nullptr, kernel.c_str()));
  EXPECT_TRUE(SfcIsFileProtected(nullptr, user.c_str()));
  winsim::test::SetSfcProtectedFiles({});
  EXPECT_FALSE(SfcIsFileProtected(nullptr, user.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SfcTest, LoadsByNameAndPathAndEntryOrModuleCanBeAbsent) {
  // A bare name and a full path in another case give the same module handle.
  EXPECT_EQ(LoadLibraryW(u"sfc"), LoadLibraryW((SystemFolder() + u"\\SFC.DLL").c_str()));
  ASSERT_NE(Bind(), nullptr);
  winsim::test::SetModuleEntryHidden("Sfc.dll", "SfcIsFileProtected", true);
  EXPECT_EQ(Bind(), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // The entry is shown again before the module is hidden, so each of the two failures is tested on
  // its own.
  winsim::test::SetModuleEntryHidden("Sfc.dll", "SfcIsFileProtected", false);
  EXPECT_NE(Bind(), nullptr);
  winsim::test::SetModuleHidden("Sfc.dll", true);
  EXPECT_EQ(LoadLibraryW(u"Sfc.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(SfcTest, InjectedFaultFailsTheCall) {
  const std::u16string kernel = SystemFolder() + u"\\kernel32.dll";
  winsim::test::SetSfcProtectedFiles({kernel});
  // The fault is used up by one call: the first query fails with the injected error, and the
  // second succeeds before ClearFaults runs.
  winsim::test::InjectFault("SfcIsFileProtected", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SfcIsFileProtected(nullptr, kernel.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(SfcIsFileProtected(nullptr, kernel.c_str()));
  winsim::test::ClearFaults();
}

// ---- Catalogs ----------------------------------------------------------------------------------

std::vector<BYTE> Digest(std::size_t length, BYTE seed) {
  std::vector<BYTE> d(length);
  // The cast keeps the low 8 bits: with seed 3 the bytes run 3, 20, 37 and so on, and at index 15
  // the sum 3 + 255 = 258 wraps to 2. Different seeds thus give different digests of the same
  // length.
  for (std::size_t i = 0; i < length; ++i) d[i] = static_cast<BYTE>(seed + 17 * i);
  return d;
}

// Gives each test a table of four rows in which one digest appears twice, with another digest
// between the two, so that enumeration has to skip a row. The digests are members built before
// SetUp runs, which is why SetUp can put them in the table.
class CatalogTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    winsim::test::SetCatalogTable({
        {sha1_, u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\first.cat"},
        {other_, u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\other.cat"},
        {sha1_, u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\second.cat"},
        {sha256_, u"C:\\Windows\\System32\\CatRoot2\\modern.cat"},
    });
  }
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }
  static std::u16string CatalogOf(HCATINFO catalog) {
    CATALOG_INFO info{};
    // The call checks this size field, so it must be set beforehand. A failed call gives a marker
    // text that equals no catalog path, and the comparison in the test then fails visibly.
    info.cbStruct = sizeof info;
    if (!CryptCATCatalogInfoFromContext(catalog, &info, 0)) return u"<no info>";
    return info.wszCatalogFile;
  }
  // The context counts of this process when the test began; other tests' leaks are not ours.
  const std::size_t admins0_ = winsim::test::OpenCatalogAdminContexts();
  const std::size_t catalogs0_ = winsim::test::OpenCatalogContexts();
  // The lengths are those of real SHA-1 and SHA-256 digests, 20 and 32 bytes.
  const std::vector<BYTE> sha1_ = Digest(20, 3);
  const std::vector<BYTE> other_ = Digest(20, 9);
  const std::vector<BYTE> sha256_ = Digest(32, 5);
};

TEST_F(CatalogTest, FindsEveryCatalogOfADigestInTableOrder) {
  HCATADMIN admin = nullptr;
  ASSERT_TRUE(CryptCATAdminAcquireContext(&admin, nullptr, 0));
  ASSERT_NE(admin, nullptr);
  // With no previous context the search starts at the top of the table.
  HCATINFO catalog = CryptCATAdminEnumCatalogFromHash(admin, sha1_.data(), 20, 0, nullptr);
  ASSERT_NE(catalog, nullptr);
  EXPECT_EQ(CatalogOf(catalog), u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\first.cat");
  HCATINFO previous = catalog;
  // Passing the previous context continues after it and also releases it, so the old handle must
  // not be used or released again.
  catalog = CryptCATAdminEnumCatalogFromHash(admin, sha1_.data(), 20, 0, &previous);
  ASSERT_NE(catalog, nullptr);
  EXPECT_EQ(CatalogOf(catalog), u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\second.cat");
  EXPECT_EQ(winsim::test::OpenCatalogContexts(), catalogs0_ + 1) << "the previous context is released";
  previous = catalog;
  SetLastError(0);
  // The search past the last match returns null but still releases the context passed in. The
  // count is therefore back at its start without an explicit release, and a caller that loops to
  // the end has nothing left to free.
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, sha1_.data(), 20, 0, &previous), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(winsim::test::OpenCatalogContexts(), catalogs0_);
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
  EXPECT_EQ(winsim::test::OpenCatalogAdminContexts(), admins0_);
}

TEST_F(CatalogTest, LooksUpByTheWholeDigestWithEitherAlgorithm) {
  HCATADMIN sha1Admin = nullptr;
  HCATADMIN sha256Admin = nullptr;
  // A null algorithm name gives a context that is used here with the 20-byte digests; SHA-256 has
  // to be named.
  ASSERT_TRUE(CryptCATAdminAcquireContext2(&sha1Admin, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(CryptCATAdminAcquireContext2(&sha256Admin, nullptr, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
  struct Case {
    const char* what;
    HCATADMIN admin;
    std::vector<BYTE> digest;
    const char16_t* catalog;  // null: not found
  };
  std::vector<BYTE> changed = sha1_;
  // Index 19 is the last of 20 bytes, so a comparison that stopped early would wrongly find the
  // first catalog.
  changed[19] ^= 1;
  // The prefix case passes the first 20 bytes of a listed 32-byte digest, which must not match:
  // length counts as well as content.
  const Case cases[] = {
      {"SHA-1 digest", sha1Admin, sha1_, u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\first.cat"},
      {"SHA-256 digest", sha256Admin, sha256_, u"C:\\Windows\\System32\\CatRoot2\\modern.cat"},
      {"last byte differs", sha1Admin, changed, nullptr},
      {"a prefix of a listed digest", sha256Admin, std::vector<BYTE>(sha256_.begin(), sha256_.begin() + 20), nullptr},
      {"unlisted", sha1Admin, Digest(20, 77), nullptr},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    HCATINFO catalog = CryptCATAdminEnumCatalogFromHash(c.admin, c.digest.data(),
                                                        static_cast<DWORD>(c.digest.size()), 0, nullptr);
    // A digest without a catalog opens no context, so there is nothing to release before moving
    // on.
    if (c.catalog == nullptr) {
      EXPECT_EQ(catalog, nullptr) << c.what;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND)) << c.what;
      continue;
    }
    ASSERT_NE(catalog, nullptr) << c.what;
    EXPECT_EQ(CatalogOf(catalog), c.catalog) << c.what;
    // The search was not continued, so the context has to be released by hand, and with the admin
    // it came from.
    EXPECT_TRUE(CryptCATAdminReleaseCatalogContext(c.admin, catalog, 0)) << c.what;
  }
  EXPECT_EQ(winsim::test::OpenCatalogContexts(), catalogs0_);
  EXPECT_TRUE(CryptCATAdminReleaseContext(sha1Admin, 0));
  EXPECT_TRUE(CryptCATAdminReleaseContext(sha256Admin, 0));
}

TEST_F(CatalogTest, ReleasedAndForeignContextsAreRefused) {
  HCATADMIN admin = nullptr;
  HCATADMIN otherAdmin = nullptr;
  ASSERT_TRUE(CryptCATAdminAcquireContext(&admin, nullptr, 0));
  ASSERT_TRUE(CryptCATAdminAcquireContext(&otherAdmin, nullptr, 0));
  HCATINFO catalog = CryptCATAdminEnumCatalogFromHash(admin, sha1_.data(), 20, 0, nullptr);
  HCATINFO kept = CryptCATAdminEnumCatalogFromHash(admin, other_.data(), 20, 0, nullptr);
  ASSERT_NE(catalog, nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(winsim::test::OpenCatalogContexts(), catalogs0_ + 2);

  // The argument is evaluated before the body runs, so GetLastError here sees the error of the
  // call that was passed in.
  auto refused = [](BOOL result) { return !result && GetLastError() == static_cast<DWORD>(ERROR_INVALID_PARAMETER); };
  EXPECT_TRUE(refused(CryptCATAdminReleaseCatalogContext(otherAdmin, catalog, 0))) << "another admin's catalog";
  // The enumeration takes a pointer to the previous context, so a copy is passed and the handle in
  // "catalog" stays intact for the steps below.
  HCATINFO foreign = catalog;
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(otherAdmin, sha1_.data(), 20, 0, &foreign), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // This release succeeds, which shows that the two refused calls above left the context open.
  EXPECT_TRUE(CryptCATAdminReleaseCatalogContext(admin, catalog, 0));
  EXPECT_TRUE(refused(CryptCATAdminReleaseCatalogContext(admin, catalog, 0))) << "released twice";
  CATALOG_INFO info{};
  // The size is right here, so the refusal is due to the released context alone.
  info.cbStruct = sizeof info;
  EXPECT_TRUE(refused(CryptCATCatalogInfoFromContext(catalog, &info, 0))) << "released catalog";
  // Now the context is still open and the size field is too small, so the size alone causes the
  // refusal.
  info.cbStruct = sizeof(DWORD);
  EXPECT_TRUE(refused(CryptCATCatalogInfoFromContext(kept, &info, 0))) << "size field not set";
  EXPECT_TRUE(refused(CryptCATCatalogInfoFromContext(kept, nullptr, 0))) << "no info";

  // Releasing the admin context takes its remaining catalogs with it.
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
  // Of the two open contexts one was released above, and the other goes with its admin, so the
  // count returns to its start.
  EXPECT_EQ(winsim::test::OpenCatalogContexts(), catalogs0_);
  EXPECT_TRUE(refused(CryptCATAdminReleaseContext(admin, 0))) << "admin released twice";
  // A released admin is refused even with a digest that is in the table, and the error differs
  // from the one for a digest not found.
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, sha1_.data(), 20, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CryptCATAdminReleaseContext(otherAdmin, 0));
  EXPECT_EQ(winsim::test::OpenCatalogAdminContexts(), admins0_);
}

TEST_F(CatalogTest, BadArgumentsAreRefused) {
  HCATADMIN admin = nullptr;
  EXPECT_FALSE(CryptCATAdminAcquireContext(nullptr, nullptr, 0));
  // A non-zero flags value is refused, as are a null output pointer and an algorithm name that is
  // not supported.
  EXPECT_FALSE(CryptCATAdminAcquireContext(&admin, nullptr, 1));
  EXPECT_FALSE(CryptCATAdminAcquireContext2(&admin, nullptr, u"MD5", nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // None of the refused calls may leave an admin context behind.
  EXPECT_EQ(winsim::test::OpenCatalogAdminContexts(), admins0_);
  ASSERT_TRUE(CryptCATAdminAcquireContext(&admin, nullptr, 0));
  // A null digest and a zero length are parameter errors, not searches that find nothing.
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, nullptr, 20, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, sha1_.data(), 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
}

TEST_F(CatalogTest, EmptyOrMalformedTableFindsNothing) {
  // The first three lines are skipped: one digest is not hexadecimal, one has an odd count of
  // seven digits, and one has no path. The fourth must still be found, so a bad line does not end
  // the reading of the table.
  WriteHostFile("catalogs.txt", "zz00 C:\\bad.cat\n0102030\tC:\\odd.cat\n" "0A0B\n" "0a0b  C:\\ok.cat\r\n");
  HCATADMIN admin = nullptr;
  ASSERT_TRUE(CryptCATAdminAcquireContext(&admin, nullptr, 0));
  // Two bytes are enough for a match, so the look-up does not insist on the length of a real
  // digest.
  const BYTE good[] = {0x0A, 0x0B};
  HCATINFO catalog = CryptCATAdminEnumCatalogFromHash(admin, good, 2, 0, nullptr);
  ASSERT_NE(catalog, nullptr) << "lower-case digest, spaces and CRLF are accepted";
  EXPECT_EQ(CatalogOf(catalog), u"C:\\ok.cat");
  // An empty table gives the same error as an unlisted digest, so callers need no special case for
  // it.
  winsim::test::SetCatalogTable({});
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, sha1_.data(), 20, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  // The catalog found above was never released by itself; it goes with the admin context.
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
}

TEST_F(CatalogTest, EntriesAreReachedThroughWintrustAndCanBeAbsent) {
  HMODULE wintrust = LoadLibraryW(u"wintrust.dll");
  ASSERT_NE(wintrust, nullptr);
  for (const char* entry : {"CryptCATAdminAcquireContext", "CryptCATAdminAcquireContext2",
                            "CryptCATAdminEnumCatalogFromHash", "CryptCATCatalogInfoFromContext",
                            "CryptCATAdminReleaseCatalogContext", "CryptCATAdminReleaseContext"}) {
    EXPECT_NE(GetProcAddress(wintrust, entry), nullptr) << entry;
  }
  using AcquireFunction = BOOL (*)(HCATADMIN*, const GUID*, DWORD);
  // The pointer type must repeat the parameters of the real function, because the cast is not
  // checked by the compiler.
  auto acquire = reinterpret_cast<AcquireFunction>(GetProcAddress(wintrust, "CryptCATAdminAcquireContext"));
  HCATADMIN admin = nullptr;
  ASSERT_TRUE(acquire(&admin, nullptr, 0));
  // A context acquired through the looked-up entry is released by the direct call, so both share
  // one set of contexts.
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
  // Hiding the newer entry leaves the older one in place, the situation in which a caller has to
  // fall back to it.
  winsim::test::SetModuleEntryHidden("wintrust.dll", "CryptCATAdminAcquireContext2", true);
  EXPECT_EQ(GetProcAddress(wintrust, "CryptCATAdminAcquireContext2"), nullptr);
  EXPECT_NE(GetProcAddress(wintrust, "CryptCATAdminAcquireContext"), nullptr);
}

}  // namespace
