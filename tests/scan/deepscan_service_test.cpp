// The deep-scan main service "vuridized" against the simulated service manager: when it may be
// registered (the main-service program with its "FEATURE" resource), and what an existing
// registration becomes (absent, wrong type, matching and running, foreign path, creation failing
// then the retry), and its removal.
#include <string>

#include "core/ServiceUtils.h"
#include "pebuilder/PeBuilder.h"
#include "scan/controller_doubles.h"
#include "winsim/registry.h"
#include "winsim/service.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

const std::u16string kProgram = std::u16string(kDeepscanFolder) + u"\\RARuvi.exe";
// The command line written names the program as the library builds its path.
const std::u16string kCommandLine = u"\"" + std::u16string(kDeepscanFolder) + u"\\raruvi.exe\" /srv";

class DeepScanServiceTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    winsim::test::ClearFaults();
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    ControllerTest::TearDown();
  }
  // The main-service program, a PE file whose "FEATURE" resource holds `feature`.
  void WriteProgram(const std::string& feature) {
    pe::PeBuilder builder;
    builder.AddSection(".text", pe::Bytes(16, 0));
    builder.AddResource(pe::ResourceName::Named(u"FEATURE"), pe::ResourceName::Named(u"FEATURE"), 0,
                        pe::Bytes(feature.begin(), feature.end()));
    const pe::Bytes image = builder.Build();
    WriteHostFile("drive_c/Program Files (x86)/ZorSuite/deepscan/RARuvi.exe", std::string(image.begin(), image.end()));
  }
  void Register(DWORD type, const std::u16string& commandLine) {
    SC_HANDLE service = CreateServiceW(manager_, kDeepScanServiceName, u"old", SERVICE_ALL_ACCESS, type,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
  }
  // The registration now: its command line and display name; false when there is none.
  bool Registered(std::u16string* commandLine, std::u16string* displayName = nullptr, DWORD* state = nullptr) {
    SC_HANDLE service = OpenServiceW(manager_, kDeepScanServiceName, SERVICE_ALL_ACCESS);
    if (service == nullptr) return false;
    QueryServiceBinaryPath(*commandLine, service);
    if (displayName != nullptr) {
      DWORD needed = 0;
      QueryServiceConfigW(service, nullptr, 0, &needed);
      std::vector<BYTE> buffer(needed);
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      if (QueryServiceConfigW(service, config, needed, &needed) && config->lpDisplayName != nullptr)
        *displayName = config->lpDisplayName;
    }
    if (state != nullptr) {
      SERVICE_STATUS status = {};
      QueryServiceStatus(service, &status);
      *state = status.dwCurrentState;
    }
    CloseServiceHandle(service);
    return true;
  }

  SC_HANDLE manager_ = nullptr;
};

TEST_F(DeepScanServiceTest, TheProgramDecidesWhetherTheServiceMayBeRegistered) {
  std::u16string line;
  EXPECT_EQ(CMainController::CanInstallMainService(), 0u);  // no program
  EXPECT_EQ(controller_->InstallMainService(), 0u);
  EXPECT_FALSE(Registered(&line));
  WriteProgram("alpha,beta");
  EXPECT_EQ(CMainController::IsDeepScanMainTrusted(), 1u);
  EXPECT_EQ(CMainController::CanInstallMainService(), 0u);  // no "vuridized" feature
  EXPECT_EQ(controller_->InstallMainService(), 0u);
  EXPECT_FALSE(Registered(&line));
  WriteProgram("alpha, vuridized");
  EXPECT_EQ(CMainController::CanInstallMainService(), 1u);
}

TEST_F(DeepScanServiceTest, AbsentServiceIsCreatedWithTheQuotedCommandLine) {
  WriteProgram("vuridized");
  EXPECT_EQ(controller_->InstallMainService(), 1u);
  std::u16string line, name;
  ASSERT_TRUE(Registered(&line, &name));
  EXPECT_EQ(line, kCommandLine);
  EXPECT_EQ(name, u"vuridized");
  // Its description is the localised text of the service.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeepScanServiceKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Description", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  RegCloseKey(key);
  // Removal deletes it.
  EXPECT_EQ(controller_->RemoveMainService(), 1u);
  EXPECT_FALSE(Registered(&line));
}

struct ExistingCase {
  const char* name;
  DWORD type;
  std::u16string commandLine;
  bool running;
  bool kept;  // the old registration stays (its command line unchanged)
};

TEST_F(DeepScanServiceTest, ExistingRegistrations) {
  WriteProgram("vuridized");
  const ExistingCase cases[] = {
      {"matching, quoted, running", SERVICE_WIN32_OWN_PROCESS, u"\"" + kProgram + u"\" /srv", true, true},
      {"matching, old unquoted form", SERVICE_WIN32_SHARE_PROCESS, kProgram + u" /srv", false, true},
      {"matching with a tab", SERVICE_WIN32_OWN_PROCESS, kProgram + u"\t/srv", false, true},
      {"matching with forward slashes", SERVICE_WIN32_OWN_PROCESS,
       u"\"C:/Program Files (x86)/ZorSuite/deepscan/rarUVI.exe\" /srv", false, true},
      {"foreign program", SERVICE_WIN32_OWN_PROCESS, u"C:\\evil\\other.exe /srv", true, false},
      {"same prefix, other file", SERVICE_WIN32_OWN_PROCESS, kProgram + u".bak /srv", false, false},
      {"no arguments", SERVICE_WIN32_OWN_PROCESS, kProgram, false, false},
      {"wrong type", SERVICE_KERNEL_DRIVER, kCommandLine, false, false},
  };
  for (const ExistingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Register(c.type, c.commandLine));
    if (c.running) {
      ASSERT_TRUE(winsim::test::SetServiceState(kDeepScanServiceName, SERVICE_RUNNING));
    }
    EXPECT_EQ(controller_->InstallMainService(), 1u);
    std::u16string line, name;
    DWORD state = 0;
    ASSERT_TRUE(Registered(&line, &name, &state));
    EXPECT_EQ(state, static_cast<DWORD>(SERVICE_STOPPED));  // a kept running service is stopped
    if (c.kept) {
      EXPECT_EQ(line, c.commandLine);
      EXPECT_EQ(name, u"old");
    } else {
      EXPECT_EQ(line, kCommandLine);
      EXPECT_EQ(name, u"vuridized");
    }
    EXPECT_EQ(controller_->RemoveMainService(), 1u);
    EXPECT_FALSE(Registered(&line));
  }
}

TEST_F(DeepScanServiceTest, CreationFailingThenTheRetry) {
  WriteProgram("vuridized");
  winsim::test::InjectFault("CreateServiceW", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(controller_->InstallMainService(), 1u);
  std::u16string line, name;
  ASSERT_TRUE(Registered(&line, &name));
  EXPECT_EQ(name, u"this is vuridized");
  EXPECT_EQ(line, kCommandLine);
  EXPECT_EQ(controller_->RemoveMainService(), 1u);

  // Both attempts failing: nothing is registered.
  winsim::test::InjectFault("CreateServiceW", ERROR_ACCESS_DENIED, 2);
  EXPECT_EQ(controller_->InstallMainService(), 0u);
  EXPECT_FALSE(Registered(&line));

  // After a wrong-type registration was cleared, a failing creation is not retried.
  ASSERT_NO_FATAL_FAILURE(Register(SERVICE_KERNEL_DRIVER, kCommandLine));
  winsim::test::ResetCallCounts();
  winsim::test::InjectFault("CreateServiceW", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(controller_->InstallMainService(), 0u);
  EXPECT_EQ(winsim::test::CallCount("CreateServiceW"), 1u);
  EXPECT_FALSE(Registered(&line));
}

}  // namespace
}  // namespace pellan3::testing
