// The service control manager of the simulated machine. A service's configuration is its key
// under HKLM\SYSTEM\CurrentControlSet\Services (Type, Start, ErrorControl, ImagePath,
// DisplayName, ObjectName), so seeding the registry seeds services; its run state lives in the
// machine's registry too, so it is shared by every process of the machine. Thread-safe.
#pragma once

#include <string_view>

#include "winsim/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu

#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_ALL_ACCESS 0x000F01FFu
#define DELETE_ACCESS 0x00010000u

#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u

#define SERVICE_BOOT_START 0u
#define SERVICE_SYSTEM_START 1u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_DISABLED 4u

#define SERVICE_ERROR_IGNORE 0u
#define SERVICE_ERROR_NORMAL 1u

#define SERVICE_NO_CHANGE 0xFFFFFFFFu

#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
#define SERVICE_CONTINUE_PENDING 5u
#define SERVICE_PAUSE_PENDING 6u
#define SERVICE_PAUSED 7u

#define SERVICE_CONTROL_STOP 1u
#define SERVICE_CONTROL_PAUSE 2u
#define SERVICE_CONTROL_CONTINUE 3u
#define SERVICE_CONTROL_INTERROGATE 4u

#define SERVICE_ACCEPT_STOP 0x00000001u

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};

// Connects to the machine's manager. `machineName` must be null or empty (the local machine),
// `databaseName` null or "ServicesActive". Null with ERROR_INVALID_NAME (another machine),
// ERROR_DATABASE_DOES_NOT_EXIST (another database).
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);

// A handle to an existing service (name without case). Null with ERROR_INVALID_HANDLE (not a
// manager handle), ERROR_INVALID_NAME (null or empty name), ERROR_SERVICE_DOES_NOT_EXIST (1060).
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);

// Creates the service's key with the given configuration (stopped) and opens it. `binaryPath`
// is required; load order group, tag, dependencies and password are ignored. Null with
// ERROR_INVALID_HANDLE, ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER (null binary path),
// ERROR_SERVICE_EXISTS (1073).
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPath,
                         LPCWSTR loadOrderGroup, DWORD* tagId, LPCWSTR dependencies,
                         LPCWSTR serviceStartName, LPCWSTR password);

// Removes the service's key (the run state goes with it). FALSE with ERROR_INVALID_HANDLE,
// ERROR_SERVICE_MARKED_FOR_DELETE (already deleted through another handle).
BOOL DeleteService(SC_HANDLE service);

// Closes a manager or service handle. FALSE with ERROR_INVALID_HANDLE.
BOOL CloseServiceHandle(SC_HANDLE handle);

// The service's state. Only SC_STATUS_PROCESS_INFO with a buffer of at least 36 bytes.
// *bytesNeeded = 36. FALSE with ERROR_INVALID_HANDLE, ERROR_INVALID_LEVEL (another level),
// ERROR_INSUFFICIENT_BUFFER (122), ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// The configuration: the record followed by its texts in the same buffer. *bytesNeeded holds
// the size the whole answer needs. FALSE with ERROR_INSUFFICIENT_BUFFER (122) when `bufferSize`
// is smaller (a null buffer is a size query), ERROR_INVALID_HANDLE,
// ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize, DWORD* bytesNeeded);

// Starts a stopped service: it becomes SERVICE_RUNNING at once (or what the test control chose).
// FALSE with ERROR_INVALID_HANDLE, ERROR_SERVICE_ALREADY_RUNNING (1056), ERROR_SERVICE_DISABLED
// (1058), ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL StartServiceW(SC_HANDLE service, DWORD argumentCount, LPCWSTR* arguments);

// SERVICE_CONTROL_STOP stops a running or paused service, PAUSE / CONTINUE pause and resume it,
// INTERROGATE only reports. *status gets the state after the control. FALSE with
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (null status), ERROR_SERVICE_NOT_ACTIVE (1062:
// not running), ERROR_INVALID_SERVICE_CONTROL (another code).
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// Changes the configuration values that are not SERVICE_NO_CHANGE / null. FALSE with
// ERROR_INVALID_HANDLE, ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPath, LPCWSTR loadOrderGroup, DWORD* tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);

enum : DWORD {
  ERROR_INVALID_SERVICE_CONTROL = 1052,
  ERROR_DATABASE_DOES_NOT_EXIST = 1065,
  ERROR_INVALID_LEVEL = 124,
};

namespace winsim::test {
// Sets the run state of an existing service (SERVICE_STOPPED ... SERVICE_PAUSED), as if it had
// moved there by itself; false when the service does not exist.
bool SetServiceState(std::u16string_view serviceName, DWORD state);
}  // namespace winsim::test

// ---- Enumeration ---------------------------------------------------------------------------------
#define SERVICE_ACTIVE 0x00000001u
#define SERVICE_INACTIVE 0x00000002u
#define SERVICE_STATE_ALL 0x00000003u
enum SC_ENUM_TYPE { SC_ENUM_PROCESS_INFO = 0 };

struct ENUM_SERVICE_STATUS_PROCESSW {
  LPWSTR lpServiceName;
  LPWSTR lpDisplayName;
  SERVICE_STATUS_PROCESS ServiceStatusProcess;
};

// The services whose Type shares a bit with `serviceType` and whose state matches `serviceState`
// (active: not stopped), in the order of their keys; with `groupName` only those of that load
// order group (without case; "" the services of no group). The records are followed by their
// texts in the same buffer. FALSE with ERROR_MORE_DATA (234) when `bufferSize` is too small
// (*bytesNeeded: the size the whole answer needs, *servicesReturned 0); ERROR_INVALID_HANDLE
// (not a manager handle); ERROR_INVALID_LEVEL; ERROR_INVALID_PARAMETER (null out pointers, no
// type or state bit). The resume handle is not supported (must be null or 0).
BOOL EnumServicesStatusExW(SC_HANDLE manager, SC_ENUM_TYPE infoLevel, DWORD serviceType, DWORD serviceState,
                           BYTE* services, DWORD bufferSize, DWORD* bytesNeeded, DWORD* servicesReturned,
                           DWORD* resumeHandle, LPCWSTR groupName);
