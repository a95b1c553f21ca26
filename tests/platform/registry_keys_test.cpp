// Registry keys: error codes, names without case, enumeration order, roots, rights, deletion.
#include <functional>

#include "platform/registry_support.h"
#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/machine.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

using namespace registry_test;

// Checks the winsim registry calls against the return codes, names and ordering each test expects.
// SetUp builds the same small state for every test: Software\Test\Parent under HKEY_CURRENT_USER,
// with one subkey, Child, and one value, Number = 7. The tests count on exactly that content, for
// instance when index 1 is expected to lie past the end. They work on it through parent_, which
// has full access, or through extra handles held in Key objects that close themselves, and mostly
// read results back with the helpers of registry_test.
class RegistryKeys : public pellan3::testing::MachineTest {
 protected:
  // The base fixture is set up first and torn down last, so parent_ is opened and closed while the
  // base is in place.
  void SetUp() override {
    MachineTest::SetUp();
    // Creating Child also creates Parent on the way, so the CreateKey call for Parent below only
    // opens it.
    parent_ = CreateKey(HKEY_CURRENT_USER, u"Software\\Test\\Parent\\Child");
    RegCloseKey(parent_);
    parent_ = CreateKey(HKEY_CURRENT_USER, u"Software\\Test\\Parent");
    // Tests read this 7 back to prove that another handle or path reaches the same key, or that a
    // refused write changed nothing.
    ASSERT_EQ(SetDword(parent_, u"Number", 7), ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(parent_);
    MachineTest::TearDown();
  }
  // Owned by the fixture and closed in TearDown, so a test must not close it, nor any copy of it
  // that a call hands back.
  HKEY parent_ = nullptr;
};

// Every row expects a failure, so no row should change the state that the rows after it rely on.
// Keep that in mind when adding one: a call that succeeds could move the enumeration indexes or
// remove Parent.
TEST_F(RegistryKeys, ErrorCodesFollowWindows) {
  const HKEY bogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7654));
  struct Case {
    const char* what;
    // The call is wrapped, not made while the table is built, so it runs in the loop below, where
    // its result can be reported with `what`.
    std::function<LSTATUS()> call;
    LSTATUS expected;
  };
  const Case cases[] = {
      {"open a missing key", [] { Key k; return RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nope", 0, KEY_READ, k.put()); },
       ERROR_FILE_NOT_FOUND},
      {"open below a missing key", [] { Key k; return RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nope\\Deeper", 0, KEY_READ, k.put()); },
       ERROR_FILE_NOT_FOUND},
      {"query a missing value", [&] { return RegQueryValueExW(parent_, u"Nope", nullptr, nullptr, nullptr, nullptr); },
       ERROR_FILE_NOT_FOUND},
      {"delete a missing value", [&] { return RegDeleteValueW(parent_, u"Nope"); }, ERROR_FILE_NOT_FOUND},
      {"delete a missing key", [&] { return RegDeleteKeyW(parent_, u"Nope"); }, ERROR_FILE_NOT_FOUND},
      {"query into a small buffer",
       [&] {
         // Number is a DWORD and needs four bytes, so two are too few.
         BYTE small[2];
         DWORD size = sizeof small;
         return RegQueryValueExW(parent_, u"Number", nullptr, nullptr, small, &size);
       },
       ERROR_MORE_DATA},
      {"delete a key with subkeys", [] { return RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Test\\Parent"); },
       ERROR_ACCESS_DENIED},
      {"delete a root's key", [] { return RegDeleteKeyW(HKEY_CURRENT_USER, u""); }, ERROR_ACCESS_DENIED},
      {"create directly below HKLM", [] { Key k; return RegCreateKeyW(HKEY_LOCAL_MACHINE, u"NewHive", k.put()); },
       ERROR_ACCESS_DENIED},
      {"query through a bad handle", [&] { return RegQueryValueExW(bogus, u"Number", nullptr, nullptr, nullptr, nullptr); },
       ERROR_INVALID_HANDLE},
      {"open below a bad handle", [&] { Key k; return RegOpenKeyExW(bogus, u"x", 0, KEY_READ, k.put()); },
       ERROR_INVALID_HANDLE},
      {"close a bad handle", [&] { return RegCloseKey(bogus); }, ERROR_INVALID_HANDLE},
      {"close a null handle", [] { return RegCloseKey(nullptr); }, ERROR_INVALID_HANDLE},
      {"set through a bad handle", [&] { return SetDword(bogus, u"x", 1); }, ERROR_INVALID_HANDLE},
      {"performance data root", [] { Key k; return RegOpenKeyExW(HKEY_PERFORMANCE_DATA, u"x", 0, KEY_READ, k.put()); },
       ERROR_INVALID_HANDLE},
      {"enumerate subkeys past the end",
       [&] {
         char16_t name[64];
         // Child is at index 0, so 1 is the first index past the end. The buffer is roomy, which
         // rules out ERROR_MORE_DATA as the answer.
         DWORD size = 64;
         return RegEnumKeyExW(parent_, 1, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_NO_MORE_ITEMS},
      {"enumerate values past the end",
       [&] {
         char16_t name[64];
         // Number is the only value, at index 0, so 1 is again the first index past the end.
         DWORD size = 64;
         return RegEnumValueW(parent_, 1, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_NO_MORE_ITEMS},
      {"subkey with a leading backslash", [] { Key k; return RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, k.put()); },
       ERROR_BAD_PATHNAME},
      {"null result pointer", [] { return RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"null data with a size", [&] { return RegSetValueExW(parent_, u"x", 0, REG_BINARY, nullptr, 4); }, ERROR_NOACCESS},
      {"both views at once",
       [] { Key k; return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, k.put()); },
       ERROR_INVALID_PARAMETER},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's text tells which call it
  // was.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

TEST_F(RegistryKeys, BuffersTooSmallAnswerMoreDataWithTheNeededSize) {
  // Values enumerate in creation order, so Text lands at index 1, behind Number. The enumeration
  // calls below use that index.
  ASSERT_EQ(SetBytes(parent_, u"Text", REG_SZ, TextBytes(u"hello")), ERROR_SUCCESS);
  BYTE data[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  DWORD size = sizeof data, type = 0;
  EXPECT_EQ(RegQueryValueExW(parent_, u"Text", nullptr, &type, data, &size), ERROR_MORE_DATA);
  // Sizes of data are in bytes: (5 + 1) units of 2 bytes make 12, against the 4 offered.
  EXPECT_EQ(size, 12u);  // five units and the stored terminator
  EXPECT_EQ(type, REG_SZ);

  char16_t name[4];
  DWORD nameSize = 4;  // "Text" needs 5 units with its terminator
  size = sizeof data;
  EXPECT_EQ(RegEnumValueW(parent_, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  char16_t bigName[16];
  // Name sizes are in UTF-16 units and are both input and output, so the count is set again before
  // each call.
  nameSize = 16;
  size = sizeof data;
  // Here the name fits and only the data does not. The call still fails, yet it delivers the name,
  // its length without the terminator (4) and the 12 bytes the data needs.
  EXPECT_EQ(RegEnumValueW(parent_, 1, bigName, &nameSize, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(std::u16string(bigName, nameSize), u"Text");
  EXPECT_EQ(size, 12u);

  DWORD keySize = 5;  // "Child" needs 6
  EXPECT_EQ(RegEnumKeyExW(parent_, 0, bigName, &keySize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // RegEnumKeyW takes its size by value and can't report a length. Sizes 5 and 6 pin the exact
  // limit for "Child" plus terminator, and the name is then read up to its terminator.
  EXPECT_EQ(RegEnumKeyW(parent_, 0, bigName, 5), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKeyW(parent_, 0, bigName, 6), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(bigName), u"Child");
}

// An open handle does not keep a key from being deleted. It stays a valid handle, but calls that
// use the key through it answer ERROR_KEY_DELETED.
TEST_F(RegistryKeys, HandleOfADeletedKeyAnswersKeyDeleted) {
  Key child(CreateKey(HKEY_CURRENT_USER, u"Software\\Test\\Parent\\Child"));
  ASSERT_EQ(SetDword(child.get(), u"v", 1), ERROR_SUCCESS);
  // The value inside does not block the deletion; only subkeys would, as the error table shows.
  // The upper-case name finds Child all the same.
  ASSERT_EQ(RegDeleteKeyW(parent_, u"CHILD"), ERROR_SUCCESS);

  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(child.get(), u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(child.get(), u"v", 2), ERROR_KEY_DELETED);
  Key below;
  EXPECT_EQ(RegCreateKeyW(child.get(), u"Below", below.put()), ERROR_KEY_DELETED);
  // A new key of the same name is another key: the old handle stays dead.
  Key again(CreateKey(HKEY_CURRENT_USER, u"Software\\Test\\Parent\\Child"));
  EXPECT_EQ(RegQueryValueExW(child.get(), u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // The new key answers "value not found" where the old handle answers "key deleted": it is alive
  // and did not inherit v.
  EXPECT_EQ(RegQueryValueExW(again.get(), u"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Closing still succeeds after the key is gone. The handle is closed by hand to check that, so
  // the member is then set to null, or ~Key would close it a second time.
  EXPECT_EQ(RegCloseKey(*child.put()), ERROR_SUCCESS);
  *child.put() = nullptr;
}

// A name keeps the spelling it was created with; later calls in another case find the same key or
// value without renaming it.
TEST_F(RegistryKeys, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  Key mixed(CreateKey(HKEY_CURRENT_USER, u"Software\\MixedCase\\SubKey"));
  ASSERT_EQ(SetDword(mixed.get(), u"ValueName", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(mixed.get(), u"VALUENAME", 2), ERROR_SUCCESS);  // the same value

  Key upper;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase\\SUBKEY", 0, KEY_READ, upper.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadDword(upper.get(), u"valuename"), 2u);
  // Comparing the whole list proves two things: the second write added no value, and it did not
  // change the spelling to VALUENAME.
  EXPECT_EQ(ValueNames(upper.get()), std::vector<std::u16string>{u"ValueName"});

  Key software;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\MIXEDCASE", 0, KEY_READ, software.put()), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(software.get()), std::vector<std::u16string>{u"SubKey"});

  // Zero is neither of the two disposition codes, so the check below can only pass if the call
  // wrote a result.
  DWORD disposition = 0;
  Key same;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\MIXEDCASE\\subkey", 0, nullptr, 0, KEY_READ, nullptr,
                            same.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

TEST_F(RegistryKeys, EnumerationIsSortedWithoutCaseAndValuesKeepCreationOrder) {
  Key key(CreateKey(HKEY_CURRENT_USER, u"Software\\Order"));
  // The creation order differs from the expected order. The telling name is _under: folded to
  // lower case, letters start at 0x61 and '_' would come first instead of last. Each temporary Key
  // closes its handle at the end of the statement.
  for (const char16_t* name : {u"beta", u"Alpha", u"gamma", u"_under", u"Delta", u"alpha2"})
    Key(CreateKey(key.get(), name));
  // Upper-cased comparison: '_' (0x5F) sorts after the letters.
  EXPECT_EQ(SubkeyNames(key.get()),
            (std::vector<std::u16string>{u"Alpha", u"alpha2", u"beta", u"Delta", u"gamma", u"_under"}));
  // The empty name is the key's default value. It takes its place in creation order like the
  // others and is not moved to the front.
  for (const char16_t* name : {u"z", u"a", u"M", u""}) ASSERT_EQ(SetDword(key.get(), name, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.get(), u"A", 2), ERROR_SUCCESS);  // replacing keeps the place
  EXPECT_EQ(ValueNames(key.get()), (std::vector<std::u16string>{u"z", u"a", u"M", u""}));
  // Unlike replacing, deleting gives up the place: a written again goes to the end of the list.
  ASSERT_EQ(RegDeleteValueW(key.get(), u"a"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.get(), u"a", 3), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key.get()), (std::vector<std::u16string>{u"z", u"M", u"", u"a"}));
}

TEST_F(RegistryKeys, CreateReportsDispositionAndMakesTheWholePath) {
  DWORD disposition = 0;
  Key deep;
  // HKLM\Software can be redirected by view, so each call in this test names the 64-bit view.
  // Mixing views could look for the key in a different place from where it was made.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A\\B\\C", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, deep.put(), &disposition),
            ERROR_SUCCESS);
  // The disposition speaks of the last key in the path, C, though A and B were missing too.
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\A\\B", KEY_WOW64_64KEY));
  Key again;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A\\B\\C", 0, nullptr, 0, KEY_READ | KEY_WOW64_64KEY,
                            nullptr, again.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // A trailing backslash names the same key.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\A\\B\\C\\", KEY_WOW64_64KEY));
}

// RegOpenKeyW with a null or empty subkey returns the handle it was given, not a new one. That is
// why `same` is a plain HKEY: closing it would close parent_, and TearDown would then close it
// again.
TEST_F(RegistryKeys, OpenKeyWithoutSubkeyGivesBackTheSameHandle) {
  HKEY same = nullptr;
  ASSERT_EQ(RegOpenKeyW(parent_, nullptr, &same), ERROR_SUCCESS);
  EXPECT_EQ(same, parent_);
  ASSERT_EQ(RegOpenKeyW(parent_, u"", &same), ERROR_SUCCESS);
  EXPECT_EQ(same, parent_);
  Key fresh;
  // The Ex form opens a separate handle to the same key even for an empty subkey, so this one has
  // an owner that closes it.
  ASSERT_EQ(RegOpenKeyExW(parent_, u"", 0, KEY_READ, fresh.put()), ERROR_SUCCESS);
  EXPECT_NE(fresh.get(), parent_);
  EXPECT_EQ(ReadDword(fresh.get(), u"Number"), 7u);
}

// Some roots are only other names for keys below HKEY_USERS or HKEY_LOCAL_MACHINE, so what is
// written through one name must be found through the other.
TEST_F(RegistryKeys, RootsNameTheirKeys) {
  const std::string sid = winsim::MachineSettingOr("machine", "usersid", "");
  // HKEY_CURRENT_USER is the key below HKEY_USERS named after the user's SID, so this path leads
  // to the fixture's Parent.
  const std::u16string userPath = winsim::Utf8ToUtf16(sid) + u"\\Software\\Test\\Parent";
  Key viaUsers;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, userPath.c_str(), 0, KEY_READ, viaUsers.put()), ERROR_SUCCESS);
  EXPECT_EQ(ReadDword(viaUsers.get(), u"Number"), 7u);

  Key classes(CreateKey(HKEY_CLASSES_ROOT, u".zor"));
  // A null name writes the default value, and the empty name used below reads the same one.
  ASSERT_EQ(SetBytes(classes.get(), nullptr, REG_SZ, TextBytes(u"ZorFile")), ERROR_SUCCESS);
  Key viaMachine;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.ZOR", 0, KEY_READ, viaMachine.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadBytes(viaMachine.get(), u""), TextBytes(u"ZorFile"));

  Key config(CreateKey(HKEY_CURRENT_CONFIG, u"Software\\Fonts"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE,
                        u"System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts"));
  // Roots need no closing.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryKeys, HandlesOnlyCarryTheRightsTheyWereOpenedWith) {
  Key readOnly;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Parent", 0, KEY_READ, readOnly.put()), ERROR_SUCCESS);
  // KEY_READ includes neither the right to set values nor the right to create subkeys, so set,
  // delete and create are all refused.
  EXPECT_EQ(SetDword(readOnly.get(), u"Number", 8), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(readOnly.get(), u"Number"), ERROR_ACCESS_DENIED);
  Key child;
  EXPECT_EQ(RegCreateKeyW(readOnly.get(), u"NewChild", child.put()), ERROR_ACCESS_DENIED);
  Key existing;
  EXPECT_EQ(RegCreateKeyExW(readOnly.get(), u"Child", 0, nullptr, 0, KEY_READ, nullptr, existing.put(), nullptr),
            ERROR_SUCCESS)
      << "opening an existing key through create needs no create right";
  // Still 7, so the refused calls had no effect.
  EXPECT_EQ(ReadDword(readOnly.get(), u"Number"), 7u);

  Key writeOnly;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Parent", 0, KEY_SET_VALUE, writeOnly.put()),
            ERROR_SUCCESS);
  DWORD size = 4;
  // Even asking for the size alone needs the query right, which KEY_SET_VALUE does not bring.
  EXPECT_EQ(RegQueryValueExW(writeOnly.get(), u"Number", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  char16_t name[32];
  DWORD nameSize = 32;
  EXPECT_EQ(RegEnumKeyExW(writeOnly.get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetDword(writeOnly.get(), u"Number", 9), ERROR_SUCCESS);

  Key generic;
  // GENERIC_READ has to be translated to the registry's own read rights: reading works and sees
  // the 9 just written, while writing is refused.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Parent", 0, GENERIC_READ, generic.put()), ERROR_SUCCESS);
  EXPECT_EQ(ReadDword(generic.get(), u"Number"), 9u);
  EXPECT_EQ(SetDword(generic.get(), u"Number", 1), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryKeys, DeleteTreeRemovesEverythingBelow) {
  // This handle to the deepest key stays open, to show later what a tree deletion does to handles
  // below the top.
  Key branch(CreateKey(HKEY_CURRENT_USER, u"Software\\Tree\\A\\B"));
  ASSERT_EQ(SetDword(branch.get(), u"v", 1), ERROR_SUCCESS);
  Key top(CreateKey(HKEY_CURRENT_USER, u"Software\\Tree"));
  ASSERT_EQ(SetDword(top.get(), u"w", 1), ERROR_SUCCESS);

  // Null subkey: the key stays, its contents go.
  ASSERT_EQ(RegDeleteTreeW(top.get(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(top.get()).empty());
  EXPECT_TRUE(ValueNames(top.get()).empty());
  // B went with the tree, so its handle is dead, while top is still usable because its key was
  // kept.
  EXPECT_EQ(SetDword(branch.get(), u"v", 2), ERROR_KEY_DELETED);

  Key(CreateKey(HKEY_CURRENT_USER, u"Software\\Tree\\X\\Y"));
  // Unlike RegDeleteTreeW with a null subkey, this removes Tree itself too. It was refilled with
  // X\Y so that there is a subtree to remove.
  ASSERT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Tree"), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Tree"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Tree"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryKeys, QueryInfoKeyCountsAndMeasures) {
  Key key(CreateKey(HKEY_CURRENT_USER, u"Software\\Info"));
  Key(CreateKey(key.get(), u"Short"));
  Key(CreateKey(key.get(), u"MuchLongerName"));
  ASSERT_EQ(SetDword(key.get(), u"n", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(key.get(), u"LongValueName", REG_BINARY, std::vector<BYTE>(40, 1)), ERROR_SUCCESS);
  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxData = 0, classSize = 8;
  // The junk text and the non-zero size show that the call really writes an empty class, rather
  // than leaving the buffer alone.
  char16_t keyClass[8] = u"junk";
  FILETIME lastWrite{};
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), keyClass, &classSize, nullptr, &subKeys, &maxSubKey, nullptr, &values,
                             &maxName, &maxData, nullptr, &lastWrite),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 2u);
  // Name lengths are in characters without the terminator: 14 for MuchLongerName, 13 for
  // LongValueName. Data is measured in bytes, where the 40-byte blob beats the 4-byte DWORD.
  EXPECT_EQ(maxSubKey, 14u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 13u);
  EXPECT_EQ(maxData, 40u);
  EXPECT_EQ(classSize, 0u);
  EXPECT_EQ(keyClass[0], 0);
  // A time left at zero would mean 1601, so being later than 1970 shows that a real time was
  // stored.
  EXPECT_GT(winsim::FileTimeToU64(lastWrite), winsim::kFileTimeUnixEpoch);
  EXPECT_EQ(RegFlushKey(key.get()), ERROR_SUCCESS);
}

TEST_F(RegistryKeys, InjectedFaultsFailTheNamedCallOnly) {
  // The fault is used up by one call: the same open fails first and then succeeds.
  winsim::test::InjectFault("RegOpenKeyExW", ERROR_ACCESS_DENIED);
  Key key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test", 0, KEY_READ, key.put()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test", 0, KEY_READ, key.put()), ERROR_SUCCESS);

  // A shell helper built on the registry is counted once, under its own name.
  winsim::test::ResetCallCounts();
  DWORD value = 0, size = sizeof value;
  EXPECT_EQ(SHGetValueW(HKEY_CURRENT_USER, u"Software\\Test\\Parent", u"Number", nullptr, &value, &size), ERROR_SUCCESS);
  EXPECT_EQ(winsim::test::CallCount("SHGetValueW"), 1u);
  EXPECT_EQ(winsim::test::CallCount("RegOpenKeyExW"), 0u);
  EXPECT_EQ(winsim::test::CallCount("RegQueryValueExW"), 0u);
}

}  // namespace
