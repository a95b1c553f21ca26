// The deep-scan main service "vuridized": registered at the end of a controller's initialisation
// when the suite's main-service program is present and trusted, removed at un-initialisation.
#include <string>

#include "core/Fsapi.h"
#include "core/LocalisedTexts.h"
#include "core/OsVersion.h"
#include "core/PathTests.h"
#include "core/SelfModule.h"
#include "core/ServiceUtils.h"
#include "core/TrustedLoad.h"
#include "scan/MainController.h"
#include "winsim/file.h"
#include "winsim/registry.h"
#include "winsim/strings.h"

namespace pellan3 {

namespace {

// The longest program path the service is registered with.
constexpr std::size_t kMaxServicePathLength = 255;

std::u16string MainProgramPath() { return SelfModuleRelativePath(kDeepScanMainProgram); }

bool FileExists(const std::u16string& path) {
  return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && winsim::CompareNoCase(std::u16string_view(text).substr(0, prefix.size()), prefix) == 0;
}

// Whether a registered command line runs `wanted` (separators normalised on both sides): in the
// quoted form written now ("\"path\" /srv") or the old unquoted one ("path /srv"); either way the
// path must be followed by a space or a tab, so "path.bak" or "path2" never match.
bool CommandLineRunsProgram(const std::u16string& configured, const std::u16string& wanted) {
  const auto followedByBlank = [&configured](std::size_t at) {
    return configured.size() > at && (configured[at] == u' ' || configured[at] == u'\t');
  };
  const std::u16string quoted = u"\"" + wanted + u"\"";
  if (StartsWithNoCase(configured, quoted)) return followedByBlank(quoted.size());
  return StartsWithNoCase(configured, wanted) && followedByBlank(wanted.size());
}

// The service's description value, as the service manager keeps it in the service's key.
void SetServiceDescription(const std::u16string& text) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeepScanServiceKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegSetValueExW(key, u"Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
}

}  // namespace

DWORD CMainController::IsDeepScanMainTrusted() {
  const std::u16string path = MainProgramPath();
  return FileExists(path) && QueryFileTrust(path.c_str()) != 0 ? 1 : 0;
}

DWORD CMainController::CanInstallMainService() {
  if (IsOsWindowsXp()) return 0;
  if (IsDeepScanMainTrusted() == 0) return 0;
  return HasVuRidiZedFeature(MainProgramPath().c_str()) ? 1 : 0;
}

SC_HANDLE CMainController::CreateDeepScanService(LPCWSTR commandLine, bool keyDeleted) {
  SC_HANDLE service = CreateServiceW(serviceManager_, kDeepScanServiceName, kDeepScanServiceName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     commandLine, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service != nullptr || keyDeleted) return service;
  // A half-removed registration can block the creation: clear its key and try once more.
  FsapiRegDeleteTree(HKEY_LOCAL_MACHINE, kDeepScanServiceKey);
  return CreateServiceW(serviceManager_, kDeepScanServiceName, u"this is vuridized", SERVICE_ALL_ACCESS,
                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, commandLine,
                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

DWORD CMainController::InstallMainService() {
  if (CanInstallMainService() == 0 || SelfModuleFileName().empty()) return 0;
  const std::u16string program = SelfModuleRelativePath(u"..\\..\\deepscan\\raruvi.exe");
  if (program.size() > kMaxServicePathLength || QueryFileTrust(program.c_str()) == 0) return 0;
  std::u16string wanted = program;
  NormalizePathSeparators(wanted);
  // Quoted, so that a path with spaces cannot be read as another program plus arguments.
  const std::u16string commandLine = u"\"" + program + u"\" /srv";

  if (serviceManager_ == nullptr) serviceManager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (serviceManager_ == nullptr) return 0;
  if (deepScanService_ != nullptr) CloseServiceHandle(deepScanService_);
  deepScanService_ = nullptr;

  SC_HANDLE service = OpenServiceW(serviceManager_, kDeepScanServiceName, SERVICE_ALL_ACCESS);
  bool keyDeleted = false;
  if (service != nullptr) {
    SERVICE_STATUS status = {};
    const bool queried = QueryServiceStatus(service, &status) != FALSE;
    if (!queried || (status.dwServiceType != SERVICE_WIN32_OWN_PROCESS &&
                     status.dwServiceType != SERVICE_WIN32_SHARE_PROCESS)) {
      CloseServiceHandle(service);
      service = nullptr;
      FsapiRegDeleteTree(HKEY_LOCAL_MACHINE, kDeepScanServiceKey);
      keyDeleted = true;
    } else {
      if (IsServiceNotStopped(service)) {
        SERVICE_STATUS after = {};
        ControlService(service, SERVICE_CONTROL_STOP, &after);
      }
      std::u16string configured;
      QueryServiceBinaryPath(configured, service);
      NormalizePathSeparators(configured);
      if (!CommandLineRunsProgram(configured, wanted) || QueryFileTrust(program.c_str()) == 0) {
        DeleteService(service);
        CloseServiceHandle(service);
        service = nullptr;
      }
    }
  }
  if (service == nullptr) service = CreateDeepScanService(commandLine.c_str(), keyDeleted);
  if (service == nullptr) return 0;
  SetServiceDescription(GetLangText().GetString(kDeepScanDescriptionTextId));
  deepScanService_ = service;
  return 1;
}

DWORD CMainController::RemoveMainService() {
  if (CanInstallMainService() == 0) return 0;
  DWORD result = 0;
  if (deepScanService_ != nullptr) {
    result = DeleteService(deepScanService_) != FALSE ? 1 : 0;
    CloseServiceHandle(deepScanService_);
    deepScanService_ = nullptr;
  }
  if (serviceManager_ != nullptr) CloseServiceHandle(serviceManager_);
  serviceManager_ = nullptr;
  return result;
}

}  // namespace pellan3
