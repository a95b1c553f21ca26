// The configuration object's one load: which settings file is read, the key table's defaults and
// values, the enterprise and edition overrides, and the failure record.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "core/ModErrMgr.h"
#include "settings_test_support.h"

namespace pellan3::testing {
namespace {

using Field = int CBlackWhiteRuleTypes::*;

// The number keys of the key table: relative path below "//dsconfig/", field, default.
struct NumberKey {
  // A slash leads to an element inside another one, as in "vyxfilter/enable".
  const char* path;
  // A pointer to a member, so one loop can check all keys through settings.*key.field.
  Field field;
  int defaultValue;
};
// The position of a row sets its test value, so the loops that write and check the numbers must
// both run in table order. A row may be inserted anywhere, as long as there are fewer than 100;
// beyond that the bases 100, 200 and 300 would overlap.
const NumberKey kNumberKeys[] = {
    {"sdmfind", &CBlackWhiteRuleTypes::sdmfind, 20},
    {"sdmfiles", &CBlackWhiteRuleTypes::sdmfiles, 5},
    {"sdmfolders", &CBlackWhiteRuleTypes::sdmfolders, 5},
    {"enablehjsysdll", &CBlackWhiteRuleTypes::enablehjsysdll, 1},
    {"enablevyxsign", &CBlackWhiteRuleTypes::enablevyxsign, 1},
    {"enablembr", &CBlackWhiteRuleTypes::enablembr, 1},
    {"enabledevt", &CBlackWhiteRuleTypes::enabledevt, 0},
    {"devt", &CBlackWhiteRuleTypes::devtLimit, 0},
    {"vyxfilter/enable", &CBlackWhiteRuleTypes::vyxFilter, 0},
    {"scanbigfilevyx", &CBlackWhiteRuleTypes::scanbigfilevyx, 0},
    {"scannonpe/enable", &CBlackWhiteRuleTypes::scanNonPe, 0},
    {"udiskeng/enable", &CBlackWhiteRuleTypes::udiskEngine, 1},
    {"kfinterval", &CBlackWhiteRuleTypes::kfinterval, 2},
    {"entdisablescanflg", &CBlackWhiteRuleTypes::entdisablescanflg, 0},
    {"disable40safe", &CBlackWhiteRuleTypes::disable40safe, 0},
};

// Every number key with the value base + its row, optionally below an override node.
std::string NumberBody(int base, const char* node = nullptr) {
  std::string body;
  int row = 0;
  // Different values for the keys reveal two fields read from each other's element. With base 100,
  // sdmfind gets 100, sdmfiles 101 and disable40safe, the last row, 114.
  for (const NumberKey& key : kNumberKeys) body += Element(key.path, std::to_string(base + row++));
  if (node == nullptr) return body;
  return "<" + std::string(node) + ">" + body + "</" + node + ">";
}

DWORD ThreadError(DWORD* detail) { return CDSModErrMgr::Instance().GetThreadError(detail); }

class SettingsLoadTest : public SettingsTest {};

TEST_F(SettingsLoadTest, WithoutSettingsFileEveryKeyKeepsItsDefaultAndTheLoadFails) {
  CBlackWhiteRuleTypes& settings = Settings();
  // Defaults differ between keys, so a load that merely zeroed the fields would fail here, for
  // instance at sdmfind with its 20.
  for (const NumberKey& key : kNumberKeys) EXPECT_EQ(settings.*key.field, key.defaultValue) << key.path;
  EXPECT_EQ(settings.loadFailed, 1);
  // Set even though the load failed: it says that the load has run, not that it worked. loadFailed
  // carries the result.
  EXPECT_EQ(settings.loaded, 1);
  DWORD detail = 0;
  EXPECT_EQ(ThreadError(&detail), kSettingsLoadError);
  EXPECT_EQ(detail, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(settings.qupipsTexts.empty());
  EXPECT_TRUE(settings.dnsServers.empty());
  EXPECT_TRUE(settings.nonPePassRules.empty());
  // With no rules loaded, both system questions answer no.
  EXPECT_EQ(settings.IsAtsSupportedOs(), 0);
  EXPECT_EQ(settings.IsTdwsSupportedOs(), 0);
}

TEST_F(SettingsLoadTest, EveryNumberKeyIsReadFromTheFile) {
  WriteOwnSettings(NumberBody(100));
  CBlackWhiteRuleTypes& settings = Settings();
  EXPECT_EQ(settings.loadFailed, 0);
  int row = 0;
  for (const NumberKey& key : kNumberKeys) EXPECT_EQ(settings.*key.field, 100 + row++) << key.path;
}

TEST_F(SettingsLoadTest, NumberTexts) {
  struct Case {
    const char* element;
    int expected;
  } const cases[] = {
      {"<sdmfind></sdmfind>", 0},       {"<sdmfind>abc</sdmfind>", 0}, {"<sdmfind>  -7x</sdmfind>", -7},
      {"<sdmfind>+12</sdmfind>", 12},   {"<other>3</other>", 20},      {"<sdmfind>9</sdmfind><sdmfind>4</sdmfind>", 9},
  };
  // An element without digits gives 0, while a missing element leaves the default 20. Reading
  // stops at the first character that is not a digit, so "  -7x" gives -7, and of two equal
  // elements the first counts.
  for (const Case& c : cases) {
    // The previous case has already loaded the settings, and they would not be read again without
    // this.
    CBlackWhiteRuleTypes::ResetForTesting();
    WriteOwnSettings(c.element);
    EXPECT_EQ(Settings().sdmfind, c.expected) << c.element;
  }
}

// Which source of the values wins for each kind of installation.
enum class Source { kPlain, kEnterprise, kMerrow };
// The first group of fields describes the installation and the file, and the last three say which
// values must win and how the installation must be classified.
struct OverrideCase {
  const char* name;
  const char* clientFile;  // created in the suite folder, or null
  int infoVersion;         // ZtEntInfo.dll's version; -1 without the library
  bool entNode;
  bool merrowNode;
  Source expected;
  int enterprisePresent;
  int merrow;
};

TEST_F(SettingsLoadTest, EnterpriseAndEditionOverrides) {
  // The client program or the information library makes an installation an enterprise one, and
  // version 2 of the library makes it the merrow edition. That edition looks in merrownode alone:
  // without it the plain values serve, even if entnode is there. Without an enterprise client
  // neither node counts.
  const OverrideCase cases[] = {
      {"no enterprise client", nullptr, -1, true, true, Source::kPlain, 0, 0},
      {"64-bit client", "ZorEntClient64.exe", -1, true, true, Source::kEnterprise, 1, 0},
      {"32-bit client", "ZorEntClient.exe", -1, true, false, Source::kEnterprise, 1, 0},
      {"client without entnode", "ZorEntClient64.exe", -1, false, true, Source::kPlain, 1, 0},
      {"information library, version 1", nullptr, 1, true, true, Source::kEnterprise, 1, 0},
      {"merrow edition", nullptr, 2, true, true, Source::kMerrow, 1, 1},
      {"merrow edition ignores entnode", nullptr, 2, true, false, Source::kPlain, 1, 1},
  };
  for (const OverrideCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Run by hand so that each case starts from an empty installation. The framework's own
    // TearDown then closes the last round.
    TearDown();
    SetUp();
    if (c.clientFile != nullptr) WritePlainFile(kSuiteFolder, winsim::Utf8ToUtf16(c.clientFile), "MZ");
    if (c.infoVersion >= 0) InstallEnterpriseInfo(c.infoVersion);
    // The plain values are always in the file, so an override that is wrongly skipped shows up as
    // 100 and more instead of as a default.
    std::string body = NumberBody(100);
    if (c.entNode) body += NumberBody(200, "entnode");
    if (c.merrowNode) body += NumberBody(300, "merrownode");
    WriteOwnSettings(body);

    CBlackWhiteRuleTypes& settings = Settings();
    EXPECT_EQ(settings.enterpriseClientPresent, c.enterprisePresent);
    EXPECT_EQ(settings.IsMerrowEnterprise(), c.merrow);
    const int base = c.expected == Source::kPlain ? 100 : c.expected == Source::kEnterprise ? 200 : 300;
    int row = 0;
    for (const NumberKey& key : kNumberKeys) EXPECT_EQ(settings.*key.field, base + row++) << key.path;
    // Filled with ones to show that the call writes the mask in either case. entdisablescanflg is
    // row 13, so the 64-bit client case gives 213, the merrow case 313, and the case without a
    // client 0.
    DWORD mask = 0xFFFF;
    EXPECT_EQ(settings.GetEntDisableScanFlag(&mask), c.enterprisePresent);
    EXPECT_EQ(mask, c.enterprisePresent ? static_cast<DWORD>(settings.entdisablescanflg) : 0u);
  }
}

TEST_F(SettingsLoadTest, EnterpriseInformationLibraryWithoutItsEntryCountsAsPresent) {
  // Version 2 would mean the merrow edition, but with the entry hidden the version cannot be
  // asked. The installation then counts as an ordinary enterprise one, so entnode wins with 200.
  InstallEnterpriseInfo(2);
  winsim::test::SetModuleEntryHidden("ZtEntInfo.dll", "GetEntVersion", true);
  WriteOwnSettings(NumberBody(100) + NumberBody(200, "entnode") + NumberBody(300, "merrownode"));
  CBlackWhiteRuleTypes& settings = Settings();
  EXPECT_EQ(settings.enterpriseClientPresent, 1);
  EXPECT_EQ(settings.IsMerrowEnterprise(), 0);
  EXPECT_EQ(settings.sdmfind, 200);
  // The library was loaded for the question only.
  EXPECT_EQ(GetModuleHandleW((std::u16string(kDeepscanFolder) + u"\\ZtEntInfo.dll").c_str()), nullptr);
}

TEST_F(SettingsLoadTest, XPathForOverridesOnlyKeysBelowTheSettingsRoot) {
  WritePlainFile(kSuiteFolder, u"ZorEntClient64.exe", "MZ");
  // Both values are present, so the 1 expected at the end must come from below entnode.
  WriteOwnSettings("<entnode><sdmfind>1</sdmfind></entnode><sdmfind>2</sdmfind>");
  CBlackWhiteRuleTypes& settings = Settings();
  // With null as the first argument a path comes back unchanged even though the enterprise client
  // is present, and a null path gives empty text.
  EXPECT_EQ(settings.XPathFor(nullptr, nullptr), u"");
  EXPECT_EQ(settings.XPathFor(nullptr, u"//dsconfig/sdmfind"), u"//dsconfig/sdmfind");
  EXPECT_EQ(settings.XPathFor(nullptr, u"/dsconfig/sdmfind"), u"/dsconfig/sdmfind");
  EXPECT_EQ(settings.sdmfind, 1);
}

// Where each of the two settings files lies (own = beside the library, loc = localised folder;
// the number is its sdmfind, 0 = absent) and which value is read.
struct PlacementCase {
  const char* name;
  // The four numbers differ within a case, so the value read tells which copy was opened.
  int ownPlain, ownOverride, locPlain, locOverride;
  int expected;
};

TEST_F(SettingsLoadTest, OverrideFileWinsWhereverEachIsFound) {
  // The file name decides first and the folder second: an override file beats a plain one in
  // either folder, and between two files of the same name the localised copy wins. So 3 beside the
  // library loses to 1 in the localised folder, and 4 loses to 2.
  const PlacementCase cases[] = {
      {"both beside the library", 1, 2, 0, 0, 2},
      {"override localised, plain beside", 1, 0, 0, 2, 2},
      {"plain localised, override beside", 0, 2, 1, 0, 2},
      {"only plain beside", 1, 0, 0, 0, 1},
      {"only plain localised", 0, 0, 1, 0, 1},
      {"localised copy before the own one", 3, 0, 1, 0, 1},
      {"localised override before the own one", 0, 4, 0, 2, 2},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    InstallLocalisation();
    // A value of 0 writes nothing, which is how a case leaves a file out.
    const auto place = [this](std::u16string_view folder, std::u16string_view name, int value) {
      if (value != 0) WriteFile(folder, name, SettingsXml(Element("sdmfind", std::to_string(value))));
    };
    place(kDeepscanFolder, kSettingsFileName, c.ownPlain);
    place(kDeepscanFolder, kSettingsOverrideFileName, c.ownOverride);
    place(kLocalisedDataFolder, kSettingsFileName, c.locPlain);
    place(kLocalisedDataFolder, kSettingsOverrideFileName, c.locOverride);
    EXPECT_EQ(Settings().sdmfind, c.expected);
    EXPECT_EQ(Settings().loadFailed, 0);
  }
}

TEST_F(SettingsLoadTest, AnOverrideFileThatDoesNotOpenFallsBackToThePlainOne) {
  // Written as bare XML through WritePlainFile, not through WriteFile as in the other tests, so it
  // exists but does not open as a settings file.
  WritePlainFile(kDeepscanFolder, kSettingsOverrideFileName, SettingsXml("<sdmfind>9</sdmfind>"));
  WriteOwnSettings("<sdmfind>7</sdmfind>");
  EXPECT_EQ(Settings().sdmfind, 7);
  EXPECT_EQ(Settings().loadFailed, 0);
}

TEST_F(SettingsLoadTest, CompressedSettingsFileLoads) {
  WriteFile(kDeepscanFolder, kSettingsOverrideFileName, SettingsXml("<sdmfind>8</sdmfind>"),
            {settingspack::SettingsFileKind::kSettings, true});
  // No plain file was written, so 8 can come only from the override file and not from a fallback.
  EXPECT_EQ(Settings().sdmfind, 8);
}

TEST_F(SettingsLoadTest, AnOverrideFileThatDoesNotParseFailsTheLoad) {
  // The closing dsconfig tag is missing. This file opens and then fails to parse, and at that
  // point the plain file is no longer tried: sdmfind stays 20 and does not become 7.
  WriteFile(kDeepscanFolder, kSettingsOverrideFileName, "<dsconfig><sdmfind>9</sdmfind>");
  WriteOwnSettings("<sdmfind>7</sdmfind>");
  CBlackWhiteRuleTypes& settings = Settings();
  EXPECT_EQ(settings.sdmfind, 20);
  EXPECT_EQ(settings.loadFailed, 1);
  DWORD detail = 0;
  EXPECT_EQ(ThreadError(&detail), kSettingsLoadError);
  // S_FALSE counts as success for the usual HRESULT macros, so the failure has to be read from the
  // error code or loadFailed and not from this detail.
  EXPECT_EQ(detail, static_cast<DWORD>(S_FALSE));
}

TEST_F(SettingsLoadTest, WithoutTheXmlObjectTheLoadFailsWithTheCreationResult) {
  WriteOwnSettings("<sdmfind>7</sdmfind>");
  // Unloading removes what is already in the process, and hiding both modules then keeps them from
  // being found again. The settings file itself is fine, so the failure lies with the XML object
  // alone.
  BaseLibraryUnload();
  winsim::test::SetModuleHidden("zorbase.dll", true);
  winsim::test::SetModuleHidden("zorconf.dll", true);
  CBlackWhiteRuleTypes& settings = Settings();
  EXPECT_EQ(settings.loadFailed, 1);
  EXPECT_EQ(settings.sdmfind, 20);
  DWORD detail = 0;
  EXPECT_EQ(ThreadError(&detail), kSettingsLoadError);
  EXPECT_EQ(detail, static_cast<DWORD>(E_NOTIMPL));
}

TEST_F(SettingsLoadTest, AFailedLoadIsNotRetried) {
  EXPECT_EQ(Settings().loadFailed, 1);
  // A good file now exists, but the failed load counts as done, so the defaults remain until the
  // object is reset.
  WriteOwnSettings("<sdmfind>7</sdmfind>");
  EXPECT_EQ(Settings().loadFailed, 1);
  EXPECT_EQ(Settings().sdmfind, 20);
  Settings().Load();  // a second run returns at once
  EXPECT_EQ(Settings().sdmfind, 20);
}

TEST_F(SettingsLoadTest, ConcurrentFirstCallersAllSeeTheOneLoad) {
  WriteOwnSettings("<sdmfind>7</sdmfind><qupips><ip>10.0.0.1</ip></qupips>");
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen] {
      CBlackWhiteRuleTypes& settings = CBlackWhiteRuleTypes::Instance();
      // Checks a number and a list, which are read from different elements. A thread let through
      // before the load had finished could miss one of them and would not be counted.
      if (settings.sdmfind == 7 && settings.qupipsTexts.size() == 1) ++seen;
    });
  }
  // Joining first makes the count final before it is compared.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(seen.load(), 8);
}

TEST_F(SettingsLoadTest, NameServerFileWinsOverTheSettingsList) {
  WriteOwnDnsList({"1.1.1.1", "2.2.2.0/24"});
  WriteOwnSettings("<bdns><ip>9.9.9.9</ip></bdns>");
  CBlackWhiteRuleTypes& settings = Settings();
  EXPECT_EQ(settings.dnsServers, (std::vector<std::u16string>{u"1.1.1.1", u"2.2.2.0/24"}));
  EXPECT_EQ(settings.dnsServerSegments.size(), 2u);
  std::u16string text;
  EXPECT_EQ(settings.GetDnsListText(&text), 1);
  // Each entry is followed by a line feed, the last one included.
  EXPECT_EQ(text, u"1.1.1.1\n2.2.2.0/24\n");
  DWORD detail = 0;
  // Nothing is recorded when the name-server file is found, in contrast to the next test, where
  // the load succeeds and still leaves an error behind.
  EXPECT_EQ(ThreadError(&detail), 0u);
}

TEST_F(SettingsLoadTest, WithoutNameServerFileTheSettingsListIsUsedAndTheLoadSucceeds) {
  WriteOwnSettings("<bdns><ip>9.9.9.9</ip><ip>not an address</ip><ip>!10.0.0.1</ip></bdns>");
  CBlackWhiteRuleTypes& settings = Settings();
  EXPECT_EQ(settings.loadFailed, 0);
  EXPECT_EQ(settings.dnsServers, (std::vector<std::u16string>{u"9.9.9.9", u"not an address", u"!10.0.0.1"}));
  ASSERT_EQ(settings.dnsServerSegments.size(), 2u);  // the text that does not parse has no segment
  EXPECT_TRUE(settings.dnsServerSegments[1]->IsNegated());
  // The missing name-server file was recorded, but did not fail the load.
  DWORD detail = 0;
  // A recorded error alone does not mean that the settings failed to load; loadFailed is 0 here.
  EXPECT_EQ(ThreadError(&detail), kSettingsLoadError);
  EXPECT_EQ(detail, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SettingsLoadTest, NoDnsListAnywhereGivesNoText) {
  WriteOwnSettings("");
  std::u16string text = u"old";
  EXPECT_EQ(Settings().GetDnsListText(&text), 0);
  // The old text is cleared even though the answer is 0.
  EXPECT_EQ(text, u"");
}

TEST_F(SettingsLoadTest, IridsAreReadOnlyWithTheLocalisationLibraryAndNeverOverridden) {
  const std::string body = "<irids>5, 7_9</irids><entnode><irids>6</irids></entnode>";
  {
    SCOPED_TRACE("URL list flag 0");
    WriteOwnSettings(body);
    CBlackWhiteRuleTypes& settings = Settings();
    EXPECT_TRUE(settings.iridsIds.Empty());
    // With the flag at 0 the ids in the file are not read, and the question is then answered yes
    // for any of these ids, including 12345, which is listed nowhere.
    for (DWORD id : {0u, 5u, 6u, 12345u}) EXPECT_EQ(settings.IsInIrids(id), 1) << id;
  }
  // The settings and the URL list have both loaded by now, so the localisation library would come
  // too late without a new start.
  TearDown();
  SetUp();
  {
    SCOPED_TRACE("URL list flag 1, enterprise client present");
    InstallLocalisation();
    WritePlainFile(kSuiteFolder, u"ZorEntClient64.exe", "MZ");
    WriteOwnSettings(body);
    CBlackWhiteRuleTypes& settings = Settings();
    // Checked first because the answers below have this meaning only with the flag at 1.
    ASSERT_EQ(CServerUrls::Instance().GetFlag(), 1);
    // 6 stands only below entnode and must answer 0 although the enterprise client is present,
    // which shows that this key is not overridden. 5 and the range 7 to 9 come from the plain
    // element.
    const std::pair<DWORD, int> expected[] = {{5, 1}, {6, 0}, {7, 1}, {9, 1}, {10, 0}, {0, 0}};
    for (const auto& [id, in] : expected) EXPECT_EQ(settings.IsInIrids(id), in) << id;
  }
}

}  // namespace
}  // namespace pellan3::testing
