// The global settings object: each value id's result code and VARIANT, the facts behind them
// (language, WOW64, configuration fields, files next to the library), and the IUnknown rules.
#include <string>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "config/GlobalSettings.h"
#include "core/Wow64Helper.h"
#include "core/base_library_support.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

constexpr LONG kSentinel = 0x5EED;
const std::string kDeepscan = "drive_c/Program Files (x86)/ZorSuite/deepscan/";

class GlobalSettingsTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    CBlackWhiteRuleTypes::ResetForTesting();
    SetWow64(false);
  }
  void TearDown() override {
    CBlackWhiteRuleTypes::ResetForTesting();
    CWow64Helper::Instance().Refresh();
    BaseLibraryTest::TearDown();
  }
  static void SetWow64(bool wow64) {
    winsim::test::SetMachineSetting("machine", "wow64", wow64 ? "1" : "0");
    CWow64Helper::Instance().Refresh();
  }
  // The configuration object the settings object reads (its load, with no settings file, fails).
  static CBlackWhiteRuleTypes& Config() { return CBlackWhiteRuleTypes::Instance(); }

  // A VARIANT holding the sentinel, to see whether an answer touched it.
  static VARIANT Sentinel() {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = kSentinel;
    return value;
  }
  static bool IsSentinel(const VARIANT& value) { return value.vt == VT_I4 && value.lVal == kSentinel; }

  // The VT_BOOL answer for `id` (expected with S_OK and one of the two Boolean values).
  static bool BoolValue(unsigned id) {
    VARIANT value = Sentinel();
    EXPECT_EQ(GetGlobalSettings().GetValue(id, &value), S_OK) << "id " << id;
    EXPECT_EQ(value.vt, VT_BOOL) << "id " << id;
    EXPECT_TRUE(value.boolVal == VARIANT_TRUE || value.boolVal == VARIANT_FALSE) << "id " << id;
    return value.boolVal == VARIANT_TRUE;
  }
  // The text of a VT_BSTR answer (freed here); "<hr>" texts mark other outcomes.
  static std::u16string Text(unsigned id) {
    VARIANT value = Sentinel();
    HRESULT hr = GetGlobalSettings().GetValue(id, &value);
    if (hr != S_OK) return u"<failed>";
    if (value.vt != VT_BSTR) return u"<not a text>";
    std::u16string text(value.bstrVal, SysStringLen(value.bstrVal));
    VariantClear(&value);
    return text;
  }
};

// What each id answers on a machine with nothing installed next to the library and no settings
// file (the configuration keeps its defaults and records the failed load).
struct IdCase {
  unsigned id;
  HRESULT result;
  VARTYPE type;  // VT_I4: the sentinel is left as it was
  VARIANT_BOOL flag;
};

TEST_F(GlobalSettingsTest, EveryIdOnABareMachine) {
  const IdCase cases[] = {
      {0, E_FAIL, VT_I4, 0},           {1, S_OK, VT_BOOL, VARIANT_TRUE},  {2, E_FAIL, VT_I4, 0},
      {3, E_FAIL, VT_I4, 0},           {4, E_FAIL, VT_I4, 0},             {5, S_OK, VT_BOOL, VARIANT_FALSE},
      {6, E_FAIL, VT_I4, 0},           {7, E_FAIL, VT_I4, 0},             {8, S_OK, VT_I4, 0},
      {9, S_OK, VT_I4, 0},             {10, S_OK, VT_I4, 0},              {11, S_OK, VT_I4, 0},
      {12, S_OK, VT_BOOL, VARIANT_TRUE},  // the machine's system language is 2052
      {13, S_OK, VT_BOOL, VARIANT_TRUE},  // not WOW64, 2052, enablehjsysdll defaults to 1
      {14, S_OK, VT_BSTR, 0},          {15, E_FAIL, VT_I4, 0},            {16, S_OK, VT_BOOL, VARIANT_FALSE},
      {17, S_OK, VT_BOOL, VARIANT_FALSE}, {18, S_OK, VT_BOOL, VARIANT_TRUE}, {19, S_OK, VT_BOOL, VARIANT_TRUE},
      {20, S_OK, VT_BOOL, VARIANT_TRUE},  {21, S_OK, VT_BOOL, VARIANT_FALSE},
      {22, S_OK, VT_BOOL, VARIANT_FALSE},  // no settings file
      {23, E_FAIL, VT_I4, 0},          // no DNS servers
      {24, E_FAIL, VT_I4, 0},          {25, E_FAIL, VT_I4, 0},  // no DNS check source here
      {26, E_FAIL, VT_I4, 0},
      {1000, E_FAIL, VT_I4, 0},
  };
  for (const IdCase& c : cases) {
    VARIANT value = Sentinel();
    EXPECT_EQ(GetGlobalSettings().GetValue(c.id, &value), c.result) << "id " << c.id;
    if (c.type == VT_I4) {
      EXPECT_TRUE(IsSentinel(value)) << "id " << c.id;
      continue;
    }
    EXPECT_EQ(value.vt, c.type) << "id " << c.id;
    if (c.type == VT_BOOL) {
      EXPECT_EQ(value.boolVal, c.flag) << "id " << c.id;
    }
    if (c.type == VT_BSTR) {
      EXPECT_EQ(SysStringLen(value.bstrVal), 0u) << "id " << c.id;
      VariantClear(&value);
    }
  }
}

TEST_F(GlobalSettingsTest, LanguageWow64AndHookSwitch) {
  struct Case {
    const char* language;
    bool wow64;
    int enablehjsysdll;
    bool id12;
    bool id13;
  };
  const Case cases[] = {
      {"2052", false, 1, true, true},  {"2052", true, 1, true, false}, {"2052", false, 0, true, false},
      {"1033", false, 1, false, false},
  };
  for (const Case& c : cases) {
    winsim::test::SetMachineSetting("machine", "systemlanguage", c.language);
    SetWow64(c.wow64);
    Config().enablehjsysdll = c.enablehjsysdll;
    EXPECT_EQ(BoolValue(12), c.id12) << c.language << " wow64 " << c.wow64;
    EXPECT_EQ(BoolValue(13), c.id13) << c.language << " wow64 " << c.wow64 << " hj " << c.enablehjsysdll;
  }
}

TEST_F(GlobalSettingsTest, SwitchesFollowTheConfiguration) {
  Config().enablevyxsign = 0;
  Config().enablembr = 7;
  Config().loadFailed = 0;
  EXPECT_FALSE(BoolValue(18));
  EXPECT_TRUE(BoolValue(19));
  EXPECT_TRUE(BoolValue(22));
}

TEST_F(GlobalSettingsTest, QupipsEntriesOnePerLine) {
  EXPECT_EQ(Text(14), u"");
  Config().qupipsTexts = {u"10.0.0.1", u"192.168.7.9"};
  EXPECT_EQ(Text(14), u"10.0.0.1\n192.168.7.9\n");
}

TEST_F(GlobalSettingsTest, DnsServersOnePerLine) {
  Config().dnsServers = {u"8.8.8.8", u"1.1.1.1"};
  EXPECT_EQ(Text(23), u"8.8.8.8\n1.1.1.1\n");
}

TEST_F(GlobalSettingsTest, OutsideEngineNeedsAllFiveFiles) {
  const std::vector<std::string> files = {
      "OutEng/OutEngImp.dll",       "OutEng/oeapi/oeapi3.dll",       "OutEng/oeapi/OUTENG.KEY",
      "OutEng/oeapi/oebase000.vdf", "OutEng/oeapi/oebase001.vdf",
  };
  for (const std::string& file : files) WriteHostFile(kDeepscan + file, "x");
  EXPECT_TRUE(BoolValue(17));
  // Each file missing on its own makes it false, also when only later ones are there.
  for (const std::string& missing : files) {
    const std::string host = HostPath(kDeepscan + missing);
    ASSERT_EQ(std::rename(host.c_str(), (host + ".away").c_str()), 0);
    EXPECT_FALSE(BoolValue(17)) << missing;
    ASSERT_EQ(std::rename((host + ".away").c_str(), host.c_str()), 0);
  }
}

TEST_F(GlobalSettingsTest, RemovableDiskEngineFileAndSwitch) {
  EXPECT_FALSE(BoolValue(21));
  WriteHostFile("drive_c/Program Files (x86)/ZorSuite/shieldmon/UDiskScanEngine.dll", "x");
  EXPECT_TRUE(BoolValue(21));
  Config().udiskEngine = 0;
  EXPECT_FALSE(BoolValue(21));
}

TEST_F(GlobalSettingsTest, NoSetter) {
  VARIANT value = Sentinel();
  for (unsigned id : {0u, 1u, 14u, 25u}) EXPECT_EQ(GetGlobalSettings().SetValue(id, value), E_FAIL);
}

TEST_F(GlobalSettingsTest, QueryInterfaceRules) {
  IDeepScanSettings& settings = GetGlobalSettings();
  void* object = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(settings.QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  EXPECT_EQ(settings.QueryInterface(IID_IUnknown, &object), S_OK);
  EXPECT_EQ(object, static_cast<void*>(&settings));
  object = nullptr;
  EXPECT_EQ(settings.QueryInterface(IID_IDeepScanSettings, &object), S_OK);
  EXPECT_EQ(object, static_cast<void*>(&settings));
  // Another interface, even one differing only in its last byte, is E_FAIL with the out untouched.
  IID almost = IID_IDeepScanSettings;
  almost.Data4[7] ^= 1;
  object = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(settings.QueryInterface(almost, &object), E_FAIL);
  EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
}

TEST_F(GlobalSettingsTest, ReferenceCountingCountsNothing) {
  IDeepScanSettings& settings = GetGlobalSettings();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(settings.AddRef(), 42u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(settings.Release(), 42u);
  EXPECT_EQ(BoolValue(1), true);  // still there
}

TEST_F(GlobalSettingsTest, SlotOrderOfTheInterface) {
  // Callers in other modules call by slot: 3 GetValue, 4 SetValue.
  using GetValueSlot = HRESULT (*)(IDeepScanSettings*, unsigned, VARIANT*);
  IDeepScanSettings* settings = &GetGlobalSettings();
  auto table = *reinterpret_cast<void* const* const*>(settings);
  VARIANT value = Sentinel();
  EXPECT_EQ(reinterpret_cast<GetValueSlot>(table[3])(settings, 1, &value), S_OK);
  EXPECT_EQ(value.vt, VT_BOOL);
}

}  // namespace
}  // namespace pellan3::testing
