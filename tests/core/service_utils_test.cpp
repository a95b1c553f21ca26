// Service state and path queries, the deep-scan feature check and the read-write key helper.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/RegistryUtils.h"
#include "core/ServiceUtils.h"
#include "pebuilder/PeBuilder.h"
#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/service.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// Gives each test a demand-start service on the simulated machine, with the manager and service
// handles open. The base class is set up first and torn down last, so the handles are used and
// closed while its machine is in place.
class ServiceUtilsTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The command line has quotes, spaces and an argument, so the path test can tell whether the
    // text comes back whole.
    service_ = CreateServiceW(manager_, u"ZorDeepScan", u"Deep scan", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              u"\"C:\\Program Files (x86)\\ZorSuite\\ZorDeep.exe\" -service", nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
    MachineTest::TearDown();
  }
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// A pending or paused service counts as not stopped, and so does one whose state cannot be read.
TEST_F(ServiceUtilsTest, NotStoppedUnlessTheStateSaysStopped) {
  struct Case {
    DWORD state;
    bool notStopped;
  } cases[] = {
      {SERVICE_STOPPED, false},      {SERVICE_RUNNING, true}, {SERVICE_START_PENDING, true},
      {SERVICE_STOP_PENDING, true},  {SERVICE_PAUSED, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(winsim::test::SetServiceState(u"ZorDeepScan", c.state));
    EXPECT_EQ(IsServiceNotStopped(service_), c.notStopped) << c.state;
  }
  EXPECT_TRUE(IsServiceNotStopped(nullptr));
  ASSERT_TRUE(winsim::test::SetServiceState(u"ZorDeepScan", SERVICE_STOPPED));
  // The service is stopped at this point, so a working query would give false. The true below can
  // only come from the failed query.
  winsim::test::InjectFault("QueryServiceStatusEx", ERROR_ACCESS_DENIED);
  EXPECT_TRUE(IsServiceNotStopped(service_));
}

TEST_F(ServiceUtilsTest, BinaryPath) {
  // The stale text shows that the function replaces the old content, on success with the full
  // command line and on failure with an empty text.
  std::u16string path = u"stale";
  QueryServiceBinaryPath(path, service_);
  EXPECT_EQ(path, u"\"C:\\Program Files (x86)\\ZorSuite\\ZorDeep.exe\" -service");
  QueryServiceBinaryPath(path, nullptr);
  EXPECT_TRUE(path.empty());
  struct Fault {
    DWORD error;
    // The number of QueryServiceConfigW calls let through before the fault. With 0 the first query
    // fails; with 1 the first one runs as usual and the next fails.
    int skip;
  } faults[] = {{ERROR_ACCESS_DENIED, 0}, {ERROR_INSUFFICIENT_BUFFER, 1}, {ERROR_ACCESS_DENIED, 1}};
  for (const Fault& f : faults) {
    path = u"stale";
    winsim::test::InjectFault("QueryServiceConfigW", f.error, 1, f.skip);
    QueryServiceBinaryPath(path, service_);
    EXPECT_TRUE(path.empty()) << f.error << " after " << f.skip;
    // A fault that was not used up would otherwise reach into the next row.
    winsim::test::ClearFaults();
  }
}

// The feature text is a comma-separated list. An entry matches whole, without regard to case or to
// blanks around it, so alphavuridized does not count.
TEST_F(ServiceUtilsTest, FeatureResource) {
  using namespace std::string_literals;
  struct Case {
    const char* file;
    std::string feature;  // empty: no FEATURE resource
    bool expected;
  } cases[] = {
      {"three.exe", "alpha, VuRidiZed ,gamma", true},
      {"one.exe", "vuridized", true},
      {"other.exe", "alpha,beta", false},
      {"joined.exe", "alphavuridized", false},
      {"cut.exe", "alpha\0,vuridized"s, false},  // the text ends at its first zero byte
      {"none.exe", "", false},
  };
  for (const Case& c : cases) {
    pe::PeBuilder builder;
    builder.AddSection(".text", pe::Bytes(16, 0));
    if (!c.feature.empty()) {
      builder.AddResource(pe::ResourceName::Named(u"FEATURE"), pe::ResourceName::Named(u"FEATURE"), 0,
                          pe::Bytes(c.feature.begin(), c.feature.end()));
    } else {
      // The file still gets a resource, just not a FEATURE one, so the lookup fails on the missing
      // name and not on a missing resource section.
      builder.AddResource(pe::ResourceName::Id(10), pe::ResourceName::Id(1), 0, pe::Bytes{1, 2});
    }
    const pe::Bytes image = builder.Build();
    WriteHostFile(std::string("drive_c/svc/") + c.file, std::string(image.begin(), image.end()));
    // Widens the name unit by unit, which is enough because the file names are ASCII.
    const std::u16string path = u"C:\\svc\\" + std::u16string(c.file, c.file + std::strlen(c.file));
    EXPECT_EQ(HasVuRidiZedFeature(path.c_str()), c.expected) << c.file;
  }
  EXPECT_FALSE(HasVuRidiZedFeature(nullptr));
  EXPECT_FALSE(HasVuRidiZedFeature(u"C:\\svc\\missing.exe"));
}

TEST_F(ServiceUtilsTest, CreateKeyReadWrite) {
  HKEY key = nullptr;
  // The counter starts at zero here, so the check below shows that the refused arguments did not
  // reach RegCreateKeyExW.
  winsim::test::ResetCallCounts();
  // An empty and a null subkey are both refused with ERROR_BADKEY, so the helper does not hand
  // back the root itself.
  EXPECT_EQ(RegCreateKeyReadWrite(HKEY_LOCAL_MACHINE, u"", 0, &key), static_cast<LSTATUS>(ERROR_BADKEY));
  EXPECT_EQ(RegCreateKeyReadWrite(HKEY_LOCAL_MACHINE, nullptr, 0, &key), static_cast<LSTATUS>(ERROR_BADKEY));
  EXPECT_EQ(RegCreateKeyReadWrite(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zor", 0, nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(winsim::test::CallCount("RegCreateKeyExW"), 0u);
  EXPECT_EQ(key, nullptr);

  ASSERT_EQ(RegCreateKeyReadWrite(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zor\\Test", 0, &key), ERROR_SUCCESS);
  // Writing a value and reading it back through the same handle shows that the key was opened with
  // both rights.
  const DWORD value = 5;
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  DWORD read = 0, size = sizeof read;
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
  EXPECT_EQ(read, 5u);
  RegCloseKey(key);
  // A failure of the system call comes back to the caller with its own error code.
  winsim::test::InjectFault("RegCreateKeyExW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyReadWrite(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zor\\Test", 0, &key),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace pellan3::testing
