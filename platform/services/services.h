// Public Win32 API of the services area: the service control manager (database in the
// registry under HKLM\SYSTEM\CurrentControlSet\Services), the service program's side
// (dispatcher, control handler, status), and the machine-level calls of the platform.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/wintypes.h"

// ---- Access rights -----------------------------------------------------------------------
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
// The low bits 0x3F are the six manager rights above combined; 0xF0000 adds the standard rights,
// such as delete.
#define SC_MANAGER_ALL_ACCESS 0x000F003F
#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
// The low bits 0x1FF combine the nine service rights above, again with the standard rights in
// 0xF0000.
#define SERVICE_ALL_ACCESS 0x000F01FF

#define SERVICES_ACTIVE_DATABASEW u"ServicesActive"

#ifndef ERROR_SERVICE_DEPENDENCY_DELETED
#define ERROR_SERVICE_DEPENDENCY_DELETED 1075L
#endif

// ---- Types, start types, error control ---------------------------------------------------------
#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
// A mask for testing a type, not a type to store: type & 0x3 is nonzero for either kind of driver.
#define SERVICE_DRIVER (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
// Also a mask, 0x30. The interactive flag 0x100 lies outside it and is combined with one of the
// two process types.
#define SERVICE_WIN32 (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)
#define SERVICE_INTERACTIVE_PROCESS 0x00000100
#define SERVICE_TYPE_ALL 0x000003FF
#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004
#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003
// Leaves a numeric setting as it is in ChangeServiceConfigW. Zero can't serve for that, because it
// is a real value: SERVICE_BOOT_START and SERVICE_ERROR_IGNORE are both 0. String arguments use
// null instead.
#define SERVICE_NO_CHANGE 0xFFFFFFFF

// ---- States, controls, accepted controls -----------------------------------------------------------
#define SERVICE_STOPPED 0x00000001
// States begin at 1, so a zeroed status structure holds no valid state and can't be mistaken for a
// stopped service.
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007
#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006
#define SERVICE_CONTROL_PRESHUTDOWN 0x0000000F
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000E
// These are bits, while the controls above are plain numbers, so one can't be used as the other:
// session change is control 0x0E but bit 0x80. Pause and continue share the single bit 0x2, so a
// service accepts both or neither.
#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080
#define SERVICE_ACCEPT_PRESHUTDOWN 0x00000100
#define SERVICE_RUNS_IN_SYSTEM_PROCESS 0x00000001

// Session-change event types (the dwEventType of SERVICE_CONTROL_SESSIONCHANGE).
#define WTS_CONSOLE_CONNECT 0x1
#define WTS_CONSOLE_DISCONNECT 0x2
#define WTS_REMOTE_CONNECT 0x3
#define WTS_REMOTE_DISCONNECT 0x4
#define WTS_SESSION_LOGON 0x5
#define WTS_SESSION_LOGOFF 0x6
#define WTS_SESSION_LOCK 0x7
#define WTS_SESSION_UNLOCK 0x8

// Travels as the lpEventData of a session-change control, while the WTS_ value travels as its
// dwEventType.
typedef struct tagWTSSESSION_NOTIFICATION {
    DWORD cbSize;
    DWORD dwSessionId;
} WTSSESSION_NOTIFICATION, *PWTSSESSION_NOTIFICATION;

// What a service reports about itself through SetServiceStatus and what ControlService hands back
// to the controlling side.
typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    // Counts only when dwWin32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR.
    DWORD dwServiceSpecificExitCode;
    // Raised by the service during a long pending state to show progress; dwWaitHint is the time
    // in milliseconds it expects until the next change.
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

// The first seven fields repeat SERVICE_STATUS in the same order; keep the two in step. The
// process fields at the end are filled in by the service manager, not by the service.
typedef struct _SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    // Zero while the service is stopped, and different after a restart, so it tells two runs of
    // the same service apart.
    DWORD dwProcessId;
    DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef enum _SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 } SC_STATUS_TYPE;

// The string pointers lead into the caller's own buffer, behind the structure. They are valid only
// as long as that buffer, and the buffer must be larger than sizeof(QUERY_SERVICE_CONFIGW).
typedef struct _QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    // A list of names, each ended by a null, with one more null after the last.
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
} QUERY_SERVICE_CONFIGW, *LPQUERY_SERVICE_CONFIGW;

// ---- Optional configuration (ChangeServiceConfig2W) ---------------------------------------------
#define SERVICE_CONFIG_DESCRIPTION 1
#define SERVICE_CONFIG_FAILURE_ACTIONS 2
#define SERVICE_CONFIG_SERVICE_SID_INFO 5
#define SERVICE_SID_TYPE_NONE 0x00000000
#define SERVICE_SID_TYPE_UNRESTRICTED 0x00000001
#define SERVICE_SID_TYPE_RESTRICTED 0x00000003

typedef struct _SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW, *LPSERVICE_DESCRIPTIONW;

typedef enum _SC_ACTION_TYPE {
    SC_ACTION_NONE = 0,
    SC_ACTION_RESTART = 1,
    SC_ACTION_REBOOT = 2,
    SC_ACTION_RUN_COMMAND = 3,
} SC_ACTION_TYPE;

// In the FailureActions registry value an action takes two DWORDs, type then delay, so the size
// and order of these fields matter to stored data.
typedef struct _SC_ACTION {
    SC_ACTION_TYPE Type;
    // In milliseconds: 60000 restarts the service after one minute.
    DWORD Delay;
} SC_ACTION, *LPSC_ACTION;

typedef struct _SERVICE_FAILURE_ACTIONSW {
    // In seconds, unlike the delays of the actions: 86400 is one day without a failure before the
    // count starts again at zero.
    DWORD dwResetPeriod;
    LPWSTR lpRebootMsg;
    LPWSTR lpCommand;
    // Length of lpsaActions. The first failure takes entry 0, the second entry 1, so {restart,
    // none} restarts the service once and then leaves it stopped.
    DWORD cActions;
    SC_ACTION* lpsaActions;
} SERVICE_FAILURE_ACTIONSW, *LPSERVICE_FAILURE_ACTIONSW;

typedef struct _SERVICE_SID_INFO {
    DWORD dwServiceSidType;
} SERVICE_SID_INFO, *LPSERVICE_SID_INFO;

// ---- The service program's side ------------------------------------------------------------------
typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
// The dispatcher takes an array of these that ends with an entry whose two fields are null; there
// is no separate count.
typedef struct _SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;
// The extended handler returns an error code, so it can refuse a control; the plain
// LPHANDLER_FUNCTION returns nothing and gets neither event data nor context.
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                             LPVOID lpContext);
typedef void(WINAPI* LPHANDLER_FUNCTION)(DWORD dwControl);

// ---- Service control manager -----------------------------------------------------------------------
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
// Fails when the name or the display name is already taken. A null account means LocalSystem. The
// password goes to the LSA secret, not into the service's key.
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                LPCWSTR lpPassword);
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
// Changes just what is given: SERVICE_NO_CHANGE for numbers and null for strings keep the stored
// setting.
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                 DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                 LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                 LPCWSTR lpPassword, LPCWSTR lpDisplayName);
BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);
// With a buffer that is too small it fails with ERROR_INSUFFICIENT_BUFFER and pcbBytesNeeded tells
// the size for a second call.
BOOL WINAPI QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                                LPDWORD pcbBytesNeeded);
// Marks the service for deletion. It disappears once it is stopped and its last handle is closed;
// until then, creating the same name fails.
BOOL WINAPI DeleteService(SC_HANDLE hService);
BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
// Requires the access right that matches the control, and the service must have declared that it
// accepts it. Shutdown and session change are refused here, as they come from the system.
BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                                 DWORD cbBufSize, LPDWORD pcbBytesNeeded);
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);

// Called by the service program and blocks its thread until the program's services have stopped. A
// program that never calls it makes the start time out.
BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                           LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext);
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                         LPHANDLER_FUNCTION lpHandlerProc);
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// ---- Machine level (boot, tools, the logon area) ---------------------------------------------------
namespace kav::core {
// Declared and not included, since references are enough for the functions below.
class CMachine;
}

namespace kav::services {

struct ServiceSummary {
    std::u16string name, displayName, imagePath, account;
    DWORD type = 0, startType = 0;
    SERVICE_STATUS_PROCESS status{};
};
// Every service of the database with its current status.
std::vector<ServiceSummary> ListServices(kav::core::CMachine& machine);

// Starts the automatic services (machine boot, after every area is up).
void StartAutomaticServices(kav::core::CMachine& machine);
// Sends the shutdown control to the running services, newest first, and waits for them to stop.
void StopAllServices(kav::core::CMachine& machine);
// Tells the running services that accept it about a session event (WTS_SESSION_LOGON, ...).
void BroadcastSessionChange(kav::core::CMachine& machine, DWORD eventType, DWORD sessionId);

// Kernel-driver services (types 1 and 2) are loaded and unloaded by the filter manager, which
// installs this seam. Without it, starting a driver service fails with ERROR_NOT_SUPPORTED.
using DriverLoader = std::function<DWORD(kav::core::CMachine& machine, const std::u16string& service,
                                         const std::u16string& imagePath, bool load)>;
// Passing a null loader takes the installed one out, and driver starts fail as before.
void SetDriverLoader(kav::core::CMachine& machine, DriverLoader loader);

}  // namespace kav::services
