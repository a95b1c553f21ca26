// The DNS-protection object as a host gets it from pellan3.dll: made by CreateZorObject for
// either class identifier, judging the configured servers by the cloud's verdicts, and fixing
// them with a backup and a restart of the DNS client.
#include <gtest/gtest.h>

#include "pellan3/DeepScanSettings.h"
#include "pellan3/DnsSafe.h"
#include "scan/library_host.h"
#include "winsim/processctl.h"
#include "winsim/regctl.h"
#include "winsim/registry.h"
#include "suite/zorutil/zorutil_control.h"
#include "winsim/module.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

constexpr char16_t kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

class DnsProtectionLibraryTest : public LibraryHostTest {
 protected:
  void SetUp() override {
    LibraryHostTest::SetUp();
    for (const char* file : {"skycomm2.dll", "deepscan.dll"})
      ASSERT_FALSE(InstallSuiteFile(file, kDeepscanFolder).empty()) << file;
    ASSERT_TRUE(winsim::test::ImportRegistry(
        "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n\"NameServer\"=\"6.6.6.6,8.8.8.8\"\n"));
    winsim::test::SetMachineSetting("skycomm2", "addrverdicts", "6.6.6.6|85;8.8.8.8|20");
    // The list of started processes is emptied so that the restart test can compare it whole with
    // its own two commands.
    winsim::test::ClearStartedProcesses();
  }

  // Reads a text value of the key. A missing key and a missing value give different marker texts,
  // so a failed comparison shows which of the two happened.
  static std::u16string Value(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
    char16_t text[512] = {};
    // One character of the zeroed buffer is held back, so the text ends in a zero even if the
    // value was stored without one.
    DWORD size = sizeof text - sizeof(char16_t);
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::u16string(text) : u"<absent>";
  }
};

TEST_F(DnsProtectionLibraryTest, EitherClassGivesAnObjectThatChecksTheServersAgainstTheCloud) {
  Load();
  for (const CLSID& classId : {kClsidDnsSafe, kClsidDnsSafe2}) {
    void* object = nullptr;
    ASSERT_EQ(createZorObject_(1, &classId, &object), S_OK);
    ASSERT_NE(object, nullptr);
    auto* dns = static_cast<IDnsSafe2*>(object);
    void* again = nullptr;
    // Each identifier is asked for the other one. Getting the same pointer back shows that both
    // name one object and not a pair of linked ones.
    ASSERT_EQ(dns->QueryInterface(classId == kClsidDnsSafe ? kClsidDnsSafe2 : kClsidDnsSafe, &again), S_OK);
    EXPECT_EQ(again, object);
    static_cast<IUnknown*>(again)->Release();
    // The library can create the settings object too, but a DNS object does not answer for that
    // interface.
    EXPECT_EQ(dns->QueryInterface(IID_IDeepScanSettings, &again), E_NOINTERFACE);

    ASSERT_EQ(dns->Init(u"zorsafe", u"nimbus_sweep"), 1u);
    BOOL found = FALSE;
    VARIANT list;
    VariantInit(&list);
    EXPECT_EQ(dns->Check(&found, &list), 1u);
    EXPECT_TRUE(found);
    ASSERT_EQ(list.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(list.bstrVal), u"6.6.6.6");
    VariantClear(&list);
    dns->Uninit();
    // The reference from QueryInterface was given back above, so this drops the last one and the
    // count must reach 0.
    EXPECT_EQ(dns->Release(), 0u);
  }
}

TEST_F(DnsProtectionLibraryTest, FixWritesTheServersWithABackupAndRestartsTheDnsClient) {
  Load();
  void* object = nullptr;
  ASSERT_EQ(createZorObject_(1, &kClsidDnsSafe, &object), S_OK);
  auto* dns = static_cast<IDnsSafe2*>(object);
  ASSERT_EQ(dns->Init(u"zorsafe", u"nimbus_sweep"), 1u);
  // Both outputs may be null when the caller does not want the result; the check still comes
  // before Fix.
  ASSERT_EQ(dns->Check(nullptr, nullptr), 1u);
  ASSERT_EQ(dns->Fix(kDnsFixMalicious | kDnsFixFromText, u"9.9.9.9"), 1u);
  // The malicious address is replaced in its own place and the other server keeps its position.
  EXPECT_EQ(Value(u"NameServer"), u"9.9.9.9,8.8.8.8");
  // The backup holds the list before the fix, a bar, and then the list after it.
  EXPECT_EQ(Value(u"NameServer_bak"), u"6.6.6.6,8.8.8.8|9.9.9.9,8.8.8.8");
  ASSERT_EQ(dns->RestartDnsCache(), 1u);
  std::vector<std::u16string> commands;
  for (const auto& started : winsim::test::StartedProcesses()) commands.push_back(started.commandLine);
  // The order counts: the service has to be stopped before it can be started again.
  EXPECT_EQ(commands, (std::vector<std::u16string>{u"C:\\Windows\\system32\\net.exe stop dnscache",
                                                   u"C:\\Windows\\system32\\net.exe start dnscache"}));
  dns->Release();
}

TEST_F(DnsProtectionLibraryTest, FixReportsToTheUsageStatisticsWhenTheUserAgreed) {
  const std::u16string utility = InstallSuiteFile("Zorutil.dll", kSuiteFolder);
  ASSERT_FALSE(utility.empty());
  // The test holds its own reference to the module, so the reports stored in it can still be read
  // after each fix.
  HMODULE module = LoadLibraryW(utility.c_str());
  ASSERT_NE(module, nullptr);
  auto sent = reinterpret_cast<ZorutilStandinSentReportFunction>(GetProcAddress(module, kZorutilStandinSentReport));
  ASSERT_NE(sent, nullptr);
  Load();
  // One full round with a fresh object. It needs a malicious server in the registry, so the list
  // has to be put back before each further round.
  const auto fixOnce = [&] {
    void* object = nullptr;
    ASSERT_EQ(createZorObject_(1, &kClsidDnsSafe2, &object), S_OK);
    auto* dns = static_cast<IDnsSafe2*>(object);
    ASSERT_EQ(dns->Init(u"zorsafe", u"nimbus_sweep"), 1u);
    ASSERT_EQ(dns->Check(nullptr, nullptr), 1u);
    ASSERT_EQ(dns->Fix(kDnsFixMalicious | kDnsFixFromText, u"9.9.9.9"), 1u);
    dns->Release();
  };
  fixOnce();
  // The first argument is the index of a report, and -1 says that there is none at that index.
  EXPECT_EQ(sent(0, nullptr, 0), -1) << "the user-experience switch is off";

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ZorSuite\\Experience", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD on = 1;
  ASSERT_EQ(RegSetValueExW(key, u"UserExperience", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(winsim::test::ImportRegistry(
      "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n\"NameServer\"=\"6.6.6.6,8.8.8.8\"\n"));
  fixOnce();
  char16_t text[512] = {};
  ASSERT_GT(sent(0, text, 512), 0);
  // In the report d carries the address that was replaced and e the one written instead.
  EXPECT_EQ(std::u16string(text), u"zorsafe|dnsprotect|a=dnsprotect;b=dnsfix;d=6.6.6.6;e=9.9.9.9|20000");
  winsim::test::SetMachineSetting("zorutil", "pairs", "0");
  ASSERT_TRUE(winsim::test::ImportRegistry(
      "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n\"NameServer\"=\"6.6.6.6,8.8.8.8\"\n"));
  fixOnce();
  // Index 0 still holds the report of the second round, so a missing index 1 shows that the third
  // round added none.
  EXPECT_EQ(sent(1, nullptr, 0), -1) << "a refused pair stops the report";
  FreeLibrary(module);
}

TEST_F(DnsProtectionLibraryTest, SettingsIds24And25AnswerTheMaliciousServersOneALine) {
  // This replaces the list from SetUp with three servers, two of them malicious: a verdict of 70
  // is enough, 20 is not.
  ASSERT_TRUE(winsim::test::ImportRegistry(
      "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n\"NameServer\"=\"6.6.6.6,7.7.7.7,8.8.8.8\"\n"));
  winsim::test::SetMachineSetting("skycomm2", "addrverdicts", "6.6.6.6|85;7.7.7.7|70;8.8.8.8|20");
  Load();
  void* object = nullptr;
  ASSERT_EQ(createZorObject_(1, &IID_IDeepScanSettings, &object), S_OK);
  auto* settings = static_cast<IDeepScanSettings*>(object);
  for (unsigned id : {24u, 25u}) {
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(settings->GetValue(id, &value), S_OK) << id;
    ASSERT_EQ(value.vt, VT_BSTR);
    // The addresses keep the order of the registry list, with a line feed between them and none at
    // the end.
    EXPECT_EQ(std::u16string(value.bstrVal), u"6.6.6.6\n7.7.7.7");
    VariantClear(&value);
  }
  // The verdicts change while the settings object lives on, so the next GetValue must judge the
  // servers anew and not repeat its earlier text.
  winsim::test::SetMachineSetting("skycomm2", "addrverdicts", "6.6.6.6|10;7.7.7.7|10");
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(settings->GetValue(24, &value), S_FALSE) << "nothing malicious: no text";
  EXPECT_EQ(value.vt, VT_EMPTY);
}

}  // namespace
}  // namespace pellan3::testing
