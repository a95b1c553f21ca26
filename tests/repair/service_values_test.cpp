// The service key's values through the ordinary calls and through the engine host, and the
// restore that writes the engine host's view back where the ordinary view differs. The engine
// host resolves CurrentControlSet through SYSTEM\Select, so a service key under the control set
// it names can differ from the ordinary one.
#include <gtest/gtest.h>

#include <string>

#include "core/Fsapi.h"
#include "engine_library_fixture.h"
#include "repair/EngineHost.h"
#include "repair/ServiceValues.h"
#include "winsim/registry.h"

namespace pellan3::testing {
namespace {

// Each test starts with the engine host library installed and SYSTEM\Select naming control set 2.
// CurrentControlSet and ControlSet002 are separate keys here, so a test can give the two views
// different values for the same service.
class ServiceValuesTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    // The host is reset before and after each test, so what one test made it load or resolve
    // doesn't carry into the next.
    ResetEngineHost();
    ASSERT_FALSE(InstallSuiteFile("enghost.dll", kDeepscanFolder).empty());
    HKEY key = Key(u"SYSTEM\\Select");
    // Current = 2 makes the engine host read ControlSet002, the path that Service() writes when
    // engineHostView is true. The two must change together.
    Dword(key, u"Current", 2);
    RegCloseKey(key);
  }
  void TearDown() override {
    ResetEngineHost();
    EngineLibraryTest::TearDown();
  }
  // Opens the key, creating it when absent. The caller owns the handle and closes it. A failure is
  // only recorded, since ASSERT can't be used in a function that returns a value, so the caller
  // then goes on with a null handle.
  static HKEY Key(const std::u16string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  static void Dword(HKEY key, const char16_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  }
  static void Text(HKEY key, const char16_t* name, const std::u16string& value, DWORD type = REG_EXPAND_SZ) {
    // The size is in bytes and counts the terminator: a text of 3 units is written as (3 + 1) * 2
    // = 8 bytes.
    RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
  }
  // A service key in the ordinary view (CurrentControlSet) or the engine host's (ControlSet002).
  static void Service(bool engineHostView, const std::u16string& image, DWORD type, DWORD start, bool withStart = true) {
    HKEY key = Key(std::u16string(engineHostView ? u"SYSTEM\\ControlSet002" : u"SYSTEM\\CurrentControlSet") +
                   u"\\Services\\drv");
    Text(key, u"ImagePath", image);
    Dword(key, u"Type", type);
    // Leaving Start out doesn't remove one already in the key. A caller that needs it absent has
    // to delete the key first, as RestoreCases does.
    if (withStart) Dword(key, u"Start", start);
    RegCloseKey(key);
  }
  static RegistryValueMap Ordinary() {
    RegistryValueMap map;
    int opened = 0;
    // The plain listing goes through the function in slot 0, so the slot is filled before the
    // call. The access library's listing has slot 1, which its own test fills.
    SetListingSlot(0, &FsapiRegEnumValue);
    EnumKeyValuesPlain(u"SYSTEM\\CurrentControlSet\\Services\\drv", &map, &opened);
    return map;
  }
};

// Numbers arrive in Number and plain strings in Text. For the other types Text holds only a type
// name and not the data. The map's keys are in lower case, whatever the case of the value's name.
TEST_F(ServiceValuesTest, ValuesByTypeAndName) {
  HKEY key = Key(u"SYSTEM\\CurrentControlSet\\Services\\drv");
  Text(key, u"ImagePath", u"\\??\\C:\\drv.sys");
  Dword(key, u"Type", 1);
  const ULONGLONG big = 0x1122334455667788ull;
  RegSetValueExW(key, u"Big", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&big), 8);
  // The literal's own terminator follows the written one, giving a, 0, b, 0, 0: five units, with
  // the double zero that ends a REG_MULTI_SZ.
  const char16_t multi[] = u"a\0b\0";
  RegSetValueExW(key, u"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
  const BYTE blob[3000] = {};
  RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob, sizeof blob);
  RegSetValueExW(key, u"Empty", 0, REG_NONE, nullptr, 0);
  Text(key, std::u16string(300, u'L').c_str(), u"long name");  // too long for the listing's buffer
  Dword(key, u"zLast", 9);
  RegCloseKey(key);
  const RegistryValueMap map = Ordinary();
  EXPECT_EQ(map.at(u"imagepath").Text, u"\\??\\C:\\drv.sys");
  EXPECT_EQ(map.at(u"imagepath").Type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(map.at(u"type").Number, 1u);
  EXPECT_EQ(map.at(u"big").Number, big);
  EXPECT_EQ(map.at(u"multi").Text, u"REG_MULTI_SZ");
  EXPECT_EQ(map.at(u"blob").Text, u"REG_BINARY");
  EXPECT_EQ(map.at(u"empty").Text, u"UnknownType");
  EXPECT_EQ(map.at(u"zlast").Number, 9u);  // the over-long name before it hides nothing
  EXPECT_EQ(map.count(std::u16string(300, u'l')), 0u);
}

// The names run from vA00 to vL99 (1199 / 100 = 11, the letter L), all different even in lower
// case. The map's size is therefore the number of values listed and isn't reduced by names that
// fall together.
TEST_F(ServiceValuesTest, AtMostAThousandValuesAreListed) {
  HKEY key = Key(u"SYSTEM\\CurrentControlSet\\Services\\drv");
  for (int i = 0; i < 1200; ++i) Dword(key, (u"v" + std::u16string(1, static_cast<char16_t>(u'A' + i / 100)) +
                                              std::u16string(1, static_cast<char16_t>(u'0' + i / 10 % 10)) +
                                              std::u16string(1, static_cast<char16_t>(u'0' + i % 10))).c_str(), i);
  RegCloseKey(key);
  EXPECT_EQ(Ordinary().size(), 1000u);
}

TEST_F(ServiceValuesTest, TheEngineHostViewFollowsSelect) {
  Service(false, u"\\??\\C:\\ordinary.sys", 1, 3);
  Service(true, u"\\??\\C:\\hidden.sys", 1, 0);
  RegistryValueMap map;
  int opened = 0;
  // The path says CurrentControlSet, yet the values come from ControlSet002: hidden.sys and start
  // 0, not ordinary.sys and 3.
  EXPECT_EQ(EnumKeyValuesLowLevel(u"SYSTEM\\CurrentControlSet\\Services\\drv", &map, false, &opened), 1);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(map.at(u"imagepath").Text, u"\\??\\C:\\hidden.sys");
  EXPECT_EQ(map.at(u"start").Number, 0u);
  RegistryValueMap none;
  // With the third argument true the key is only opened: the result is 0 and the map stays empty
  // although the key has values.
  EXPECT_EQ(EnumKeyValuesLowLevel(u"SYSTEM\\CurrentControlSet\\Services\\drv", &none, true, &opened), 0);
  EXPECT_TRUE(none.empty());
}

// Each row fills both views, runs the restore for one listed name and reads the ordinary view
// back. Image path and start are judged separately, so a row can change one and keep the other.
TEST_F(ServiceValuesTest, RestoreCases) {
  struct Case {
    const char* name;
    std::u16string ordinaryImage;
    DWORD ordinaryStart;
    std::u16string hostImage;
    DWORD hostStart;
    // When false, Start is left out of the host's key and hostStart is ignored.
    bool hostHasStart;
    std::u16string listed;
    std::u16string image;  // the ordinary view afterwards
    DWORD start;
  };
  const Case cases[] = {
      {"a different image path is written back", u"\\??\\C:\\a.sys", 3, u"\\??\\C:\\b.sys", 3, true, u"drv",
       u"\\??\\C:\\b.sys", 3},
      {"a different start is written back", u"\\??\\C:\\a.sys", 4, u"\\??\\C:\\a.sys", 1, true, u"drv",
       u"\\??\\C:\\a.sys", 1},
      {"paths differing in case only write nothing", u"\\??\\C:\\A.SYS", 4, u"\\??\\c:\\a.sys", 4, true, u"drv",
       u"\\??\\C:\\A.SYS", 4},
      {"no start in the host view: never written", u"\\??\\C:\\a.sys", 4, u"\\??\\C:\\b.sys", 0, false, u"drv",
       u"\\??\\C:\\b.sys", 4},
      {"blanks around the name are trimmed", u"\\??\\C:\\a.sys", 3, u"\\??\\C:\\b.sys", 3, true, u"  drv \t",
       u"\\??\\C:\\b.sys", 3},
      {"a slash makes the name a path: skipped", u"\\??\\C:\\a.sys", 3, u"\\??\\C:\\b.sys", 3, true, u"x/drv",
       u"\\??\\C:\\a.sys", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the row with no start in the host view would still find the 4 written by the
    // row before it. The ordinary key needs no such step, because Service() rewrites all three of
    // its values in every row.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet002\\Services\\drv");
    Service(false, c.ordinaryImage, 1, c.ordinaryStart);
    Service(true, c.hostImage, 1, c.hostStart, c.hostHasStart);
    RestoreServiceValues({c.listed});
    const RegistryValueMap after = Ordinary();
    EXPECT_EQ(after.at(u"imagepath").Text, c.image);
    EXPECT_EQ(after.at(u"start").Number, c.start);
    // The single-value reader has to agree with the listing, also in the rows where nothing was
    // written.
    EXPECT_EQ(ReadServiceImagePath(u"drv"), c.image);
  }
}

// A multi-string is not taken as a path, not even its first part "a". An empty service name gives
// an empty path too.
TEST_F(ServiceValuesTest, ImagePathOfAMultiStringIsEmpty) {
  HKEY key = Key(u"SYSTEM\\CurrentControlSet\\Services\\multi");
  const char16_t multi[] = u"a\0b\0";
  RegSetValueExW(key, u"ImagePath", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
  RegCloseKey(key);
  EXPECT_EQ(ReadServiceImagePath(u"multi"), u"");
  EXPECT_EQ(ReadServiceImagePath(u""), u"");
}

TEST_F(ServiceValuesTest, TheAccessLibraryListingUsesItsOwnSlotAndOpenOnlyListsNothing) {
  Service(false, u"\\??\\C:\\a.sys", 1, 3);
  SetListingSlot(1, &FsapiRegEnumValue);
  RegistryValueMap map;
  int opened = 0;
  // Open-only tells that the key exists through opened = 1, while the result stays 0 and nothing
  // is listed.
  EXPECT_EQ(EnumKeyValuesAccessLibrary(u"SYSTEM\\CurrentControlSet\\Services\\drv", &map, true, &opened), 0);
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(EnumKeyValuesAccessLibrary(u"SYSTEM\\CurrentControlSet\\Services\\drv", &map, false, &opened), 1);
  EXPECT_EQ(map.at(u"start").Number, 3u);
  // The calls before left 1 here. Cleared, it shows that a key that can't be opened doesn't report
  // itself as opened.
  opened = 0;
  EXPECT_EQ(EnumKeyValuesAccessLibrary(u"SYSTEM\\Absent", &map, false, &opened), 0);
  EXPECT_EQ(opened, 0);
}

TEST_F(ServiceValuesTest, DescramblingShiftsLettersAndDigitsByTheKey) {
  // Key "pellan3Zrz1": position 0 shifts by 'p' (112), position 1 by 'e' (101), position 2 by 'l'.
  char16_t slot[16] = {u'A', u'a', u'5', u'-', 0};
  DescrambleWideName(slot);
  // Letters wrap within their case and digits within ten: 112 % 26 = 8 turns A into I, 101 % 26 =
  // 23 turns a into x, and (5 + 108) % 10 = 3 turns 5 into 3. Other characters, such as the
  // hyphen, stay as they are.
  EXPECT_EQ(slot[0], u'A' + 112 % 26);
  EXPECT_EQ(slot[1], u'a' + 101 % 26);
  EXPECT_EQ(slot[2], u'0' + (5 + 108) % 10);
  EXPECT_EQ(slot[3], u'-');
  EXPECT_EQ(slot[4], 0);
}

TEST_F(ServiceValuesTest, RedirectionGuardTakesTheEntrysAnswerAndRevertsOnce) {
  Wow64FsRedirectionGuard guard;
  EXPECT_EQ(DisableWow64FsRedirection(&guard), 1u);  // the test machine runs this process under WOW64
  EXPECT_EQ(DisableWow64FsRedirection(&guard), 1u);  // already disabled: no second call
  RevertWow64FsRedirection(&guard);
  EXPECT_EQ(guard.disabled, 0u);
  EXPECT_EQ(guard.oldValue, nullptr);
  // Hidden only after the first guard has been reverted. The second half uses a new guard, since
  // one that is already disabled would answer 1 without looking for the entry.
  winsim::test::SetModuleEntryHidden("kernel32.dll", "Wow64DisableWow64FsRedirection", true);
  Wow64FsRedirectionGuard absent;
  EXPECT_EQ(DisableWow64FsRedirection(&absent), 0u);  // no entry: redirection stays on
}

}  // namespace
}  // namespace pellan3::testing
