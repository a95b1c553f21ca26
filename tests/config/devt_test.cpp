// The new-device report kept in the registry: the BIOS facts and the configured match strings, the
// disk's power-on hours against the limit, the fingerprint of the BIOS text, and the report count.
#include <optional>
#include <string>

#include "config/BiosFacts.h"
#include "config/network_test_support.h"
#include "winsim/diskctl.h"
#include "winsim/registry.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// MD5 of the UTF-16LE bytes of "Contoso Ltd.ZX-900 BoardBIOS 2.1", the three texts below joined.
constexpr char16_t kBiosFingerprint[] = u"25c7534e30198bb4728f1114e1caa001";

class DevtTest : public NetworkConfigTest {
 protected:
  void SetUp() override {
    NetworkConfigTest::SetUp();
    Arrange();
  }
  // The machine and configuration every case starts from.
  void Arrange() {
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, kBiosRegistryKey);
    SHDeleteValueW(HKEY_LOCAL_MACHINE, kScanRegistryKey, u"devt");
    winsim::test::RemovePhysicalDrive(0);
    SetBiosText(u"BIOSVendor", u"Contoso Ltd.");
    SetBiosDword(u"BiosMajorRelease", 2);  // not a text: not part of the facts
    SetBiosText(u"BaseBoardProduct", u"ZX-900 Board");
    SetBiosText(u"BIOSVersion", u"BIOS 2.1");
    SetScanDword(u"netCheck", 1);
    config_.enabledevt = 1;
    config_.devtLimit = 5000;
    config_.biosMatchStrings = {u"Fabrikam", u"zx-900"};  // matches in other letter case
    config_.pendingDeviceHours = 0;
    config_.deviceFingerprint.clear();
  }
  static void SetBiosText(const char16_t* name, const std::u16string& text) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kBiosRegistryKey, name, REG_SZ, text.c_str(),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
  }
  static void SetBiosDword(const char16_t* name, DWORD value) {
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kBiosRegistryKey, name, REG_DWORD, &value, sizeof(value)),
              ERROR_SUCCESS);
  }
  static void RemoveBiosKey() { ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, kBiosRegistryKey), ERROR_SUCCESS); }

  CBlackWhiteRuleTypes config_;
};

TEST_F(DevtTest, BiosFactsAreTheTextValuesJoinedInOrder) {
  EXPECT_EQ(ReadBiosRegistry(), u"Contoso Ltd.ZX-900 BoardBIOS 2.1");
  RemoveBiosKey();
  EXPECT_EQ(ReadBiosRegistry(), u"");
}

TEST_F(DevtTest, BiosTextsAreReadWithOrWithoutTerminator) {
  RemoveBiosKey();
  const std::u16string unterminated = u"NoZero";
  ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, kBiosRegistryKey, u"A", REG_SZ, unterminated.data(),
                        static_cast<DWORD>(unterminated.size() * sizeof(char16_t))),
            ERROR_SUCCESS);
  SetBiosText(u"B", u"+Zero");
  // Data longer than 520 bytes is not read; the value is skipped.
  SetBiosText(u"C", std::u16string(300, u'x'));
  SetBiosText(u"D", u"!");
  EXPECT_EQ(ReadBiosRegistry(), u"NoZero+Zero!");
}

// Decisions taken before the disk is asked: nothing pending, and what is written.
struct EarlyCase {
  const char* name;
  void (*arrange)(CBlackWhiteRuleTypes*);
  std::optional<DWORD> devtAfter;
};

TEST_F(DevtTest, EarlyAnswersAreZero) {
  const EarlyCase cases[] = {
      {"reports disabled", [](CBlackWhiteRuleTypes* c) { c->enabledevt = 0; }, std::nullopt},
      {"no limit", [](CBlackWhiteRuleTypes* c) { c->devtLimit = 0; }, std::nullopt},
      {"netCheck 0", [](CBlackWhiteRuleTypes*) { SetScanDword(u"netCheck", 0); }, std::nullopt},
      {"two reports done", [](CBlackWhiteRuleTypes*) { SetScanDword(u"devt", 2); }, 2u},
      {"not judgeable", [](CBlackWhiteRuleTypes*) { SetScanDword(u"devt", 10); }, 10u},
      {"no BIOS key", [](CBlackWhiteRuleTypes*) { RemoveBiosKey(); }, 10u},
      {"no BIOS text",
       [](CBlackWhiteRuleTypes*) {
         RemoveBiosKey();
         SetBiosDword(u"Only", 1);
       },
       10u},
      {"no match string occurs",
       [](CBlackWhiteRuleTypes* c) { c->biosMatchStrings = {u"Fabrikam"}; }, std::nullopt},
      {"no match strings", [](CBlackWhiteRuleTypes* c) { c->biosMatchStrings.clear(); }, std::nullopt},
  };
  for (const EarlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Arrange();
    c.arrange(&config_);
    EXPECT_EQ(config_.UpdateDevt(), 0u);
    EXPECT_EQ(ScanDword(u"devt"), c.devtAfter);
    std::u16string fingerprint = u"unchanged";
    EXPECT_EQ(config_.GetDevtAndFingerprint(&fingerprint), 0u);
    EXPECT_EQ(fingerprint, u"");
  }
}

TEST_F(DevtTest, FingerprintIsTheMd5OfTheBiosText) {
  config_.ComputeDevtFingerprint();  // nothing pending: nothing computed
  EXPECT_EQ(config_.deviceFingerprint, u"");
  config_.pendingDeviceHours = 77;
  config_.ComputeDevtFingerprint();
  std::u16string fingerprint;
  EXPECT_EQ(config_.GetDevtAndFingerprint(&fingerprint), 77u);
  EXPECT_EQ(fingerprint, kBiosFingerprint);
  // An empty BIOS text keeps the fingerprint there was.
  RemoveBiosKey();
  config_.ComputeDevtFingerprint();
  EXPECT_EQ(config_.deviceFingerprint, kBiosFingerprint);
}

TEST_F(DevtTest, CommitCountsOnlyPendingReports) {
  config_.CommitDevtIncrement();
  EXPECT_EQ(ScanDword(u"devt"), std::nullopt);
  config_.pendingDeviceHours = 12;
  config_.CommitDevtIncrement();
  EXPECT_EQ(config_.pendingDeviceHours, 0u);
  EXPECT_EQ(ScanDword(u"devt"), 1u);
  config_.CommitDevtIncrement();  // cleared: not counted twice
  EXPECT_EQ(ScanDword(u"devt"), 1u);
}

// Physical drive 0 (behind C:) reporting `hours` as attribute 9.
void SetDiskHours(ULONGLONG hours) {
  winsim::test::PhysicalDriveSpec drive;
  drive.attributes = {{1, 0}, {9, hours}, {194, 35}};
  winsim::test::SetPhysicalDrive(0, drive);
}

TEST_F(DevtTest, HoursOutsideTheLimitAreNotReported) {
  for (ULONGLONG hours : {0ull, 5001ull}) {
    SCOPED_TRACE(hours);
    Arrange();
    SetDiskHours(hours);
    EXPECT_EQ(config_.UpdateDevt(), 0u);
    EXPECT_EQ(ScanDword(u"devt"), std::nullopt);
    EXPECT_EQ(config_.pendingDeviceHours, 0u);
    EXPECT_EQ(config_.deviceFingerprint, u"");
  }
}

TEST_F(DevtTest, UnreadableDiskMarksTheDeviceForGood) {
  // No physical drive behind C: at all.
  EXPECT_EQ(config_.UpdateDevt(), 0u);
  EXPECT_EQ(ScanDword(u"devt"), 10u);
  SetDiskHours(100);
  EXPECT_EQ(config_.UpdateDevt(), 0u);
}

TEST_F(DevtTest, PendingHoursAreReportedWithTheFingerprint) {
  SetDiskHours(5000);  // the limit itself is still reported
  EXPECT_EQ(config_.UpdateDevt(), 5000u);
  std::u16string fingerprint;
  EXPECT_EQ(config_.GetDevtAndFingerprint(&fingerprint), 5000u);
  EXPECT_EQ(fingerprint, kBiosFingerprint);
  EXPECT_EQ(ScanDword(u"devt"), std::nullopt);  // nothing counted before the report is committed
  // While pending, the disk is not asked again.
  winsim::test::ResetCallCounts();
  SetDiskHours(1);
  EXPECT_EQ(config_.UpdateDevt(), 5000u);
  EXPECT_EQ(winsim::test::CallCount("SMART_RCV_DRIVE_DATA"), 0u);
}

TEST_F(DevtTest, TwoReportsEndReporting) {
  SetDiskHours(321);
  for (DWORD report = 1; report <= 2; ++report) {
    EXPECT_EQ(config_.UpdateDevt(), 321u) << report;
    config_.CommitDevtIncrement();
    EXPECT_EQ(ScanDword(u"devt"), report);
    EXPECT_EQ(config_.GetDevtAndFingerprint(nullptr), 0u);
  }
  EXPECT_EQ(config_.UpdateDevt(), 0u);
  EXPECT_EQ(config_.UpdateDevt(), 0u);
  EXPECT_EQ(ScanDword(u"devt"), 2u);
}

}  // namespace
}  // namespace pellan3::testing
