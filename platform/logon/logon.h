// Public API of the logon area: sessions and their logon and logoff steps (Winlogon, the
// profile service, the shell), the terminal-services calls (WTS*), the profile folders
// (userenv), and process creation for the machine's sessions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/wintypes.h"

typedef PVOID PSID;

// ---- Terminal services -----------------------------------------------------------------------
#define WTS_CURRENT_SERVER_HANDLE ((HANDLE) nullptr)
#define WTS_CURRENT_SESSION ((DWORD)-1)
#define WTS_PROTOCOL_TYPE_CONSOLE 0
#define WTS_PROTOCOL_TYPE_ICA 1
#define WTS_PROTOCOL_TYPE_RDP 2

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef enum _WTS_INFO_CLASS {
    WTSInitialProgram,
    WTSApplicationName,
    WTSWorkingDirectory,
    WTSOEMId,
    WTSSessionId,
    WTSUserName,
    WTSWinStationName,
    WTSDomainName,
    WTSConnectState,
    WTSClientBuildNumber,
    WTSClientName,
    WTSClientDirectory,
    WTSClientProductId,
    WTSClientHardwareId,
    WTSClientAddress,
    WTSClientDisplay,
    WTSClientProtocolType,
    WTSIdleTime,
    WTSLogonTime,
    WTSIncomingBytes,
    WTSOutgoingBytes,
    WTSIncomingFrames,
    WTSOutgoingFrames,
    WTSClientInfo,
    WTSSessionInfo,
    WTSSessionInfoEx,
    WTSConfigInfo,
    WTSValidationInfo,
    WTSSessionAddressV4,
    WTSIsRemoteSession
} WTS_INFO_CLASS;

typedef struct _WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

typedef struct _WTS_PROCESS_INFOW {
    DWORD SessionId;
    DWORD ProcessId;
    LPWSTR pProcessName;
    PSID pUserSid;
} WTS_PROCESS_INFOW, *PWTS_PROCESS_INFOW;

// hServer must be WTS_CURRENT_SERVER_HANDLE. While the terminal service is down every call
// fails with RPC_S_INVALID_BINDING (1702).
BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                  PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount);
BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                        LPWSTR* ppBuffer, DWORD* pBytesReturned);
// Needs SeTcbPrivilege (LocalSystem); ERROR_NO_TOKEN when nobody is logged on in the session.
BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);
BOOL WINAPI WTSEnumerateProcessesW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                   PWTS_PROCESS_INFOW* ppProcessInfo, DWORD* pCount);
void WINAPI WTSFreeMemory(PVOID pMemory);
DWORD WINAPI WTSGetActiveConsoleSessionId();

// ---- Profiles (userenv) ------------------------------------------------------------------------
// Sizes are in characters including the terminator; a short buffer fails with 122 and the size.
BOOL WINAPI GetProfilesDirectoryW(LPWSTR lpProfileDir, LPDWORD lpcchSize);
BOOL WINAPI GetDefaultUserProfileDirectoryW(LPWSTR lpProfileDir, LPDWORD lpcchSize);
BOOL WINAPI GetUserProfileDirectoryW(HANDLE hToken, LPWSTR lpProfileDir, LPDWORD lpcchSize);
// The user's environment: the machine's variables, the profile's folders, HKU\<SID>\Environment and
// Volatile Environment. A null token gives the machine's own. The block is freed with
// DestroyEnvironmentBlock.
BOOL WINAPI CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment);
// dwSize in characters; a short buffer fails with ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI ExpandEnvironmentStringsForUserW(HANDLE hToken, LPCWSTR lpSrc, LPWSTR lpDest, DWORD dwSize);

// ---- Processes -----------------------------------------------------------------------------------
#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_NO_WINDOW 0x08000000
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define DETACHED_PROCESS 0x00000008
#define NORMAL_PRIORITY_CLASS 0x00000020
#define STARTF_USESHOWWINDOW 0x00000001

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Programs of the project (a module descriptor in the machine, or a mapped module) start as
// emulated processes of the machine; other programs whose file exists run as Linux processes.
// The new process gets the caller's process token (or hToken) and the token's session.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                           LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
BOOL WINAPI CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                 LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                 LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                 DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                 LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
// 0 once the process waits for input (GetMessageW, PeekMessageW on an empty queue) or once the
// machine's [processes] InputIdleDelayMs has passed since it started (0, the default: at once);
// WAIT_TIMEOUT when dwMilliseconds pass first, on the machine clock; WAIT_FAILED for a bad handle
// or a process that ended before it was idle.
DWORD WINAPI WaitForInputIdle(HANDLE hProcess, DWORD dwMilliseconds);
BOOL WINAPI EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded);

// ---- Machine level: sessions and their steps ---------------------------------------------------------
namespace kav::core {
class CMachine;
class KObject;
}  // namespace kav::core

namespace kav::logon {

struct LogonRequest {
    std::u16string user;
    std::u16string domain;                         // empty: the machine's own accounts
    std::u16string password;                       // checked with LogonUserW unless empty and `trusted`
    bool trusted = false;                          // tools and tests may log on without a password
    bool remote = false;                           // a remote session rather than the console
    DWORD remoteProtocol = WTS_PROTOCOL_TYPE_RDP;  // or WTS_PROTOCOL_TYPE_ICA for the other protocol
    std::u16string clientName;
    std::u16string initialProgram;
};

struct SessionInfo {
    DWORD id = 0;
    std::u16string user, domain, clientName, winStation, userSid, profilePath;
    DWORD protocol = WTS_PROTOCOL_TYPE_CONSOLE;
    WTS_CONNECTSTATE_CLASS state = WTSDown;
    bool profileLoaded = false;
    DWORD shellProcessId = 0;
};

enum class NotifyEvent { Logon, Logoff };
// Which subscribers a delivery reaches, by their place around "Profiles" in Winlogon's lists.
enum class NotifyPhase { BeforeProfiles, AfterProfiles, All };

// A whole logon, in Windows' order: session, token, logon notification to the subscribers listed
// before "Profiles", the profile, the rest of the notification, Volatile Environment, the shell.
DWORD Logon(kav::core::CMachine& machine, const LogonRequest& request, DWORD* sessionId);
// A whole logoff: the session's processes end, subscribers listed before "Profiles" are told,
// the hives are flushed and unloaded, the rest are told, the session ends.
DWORD Logoff(kav::core::CMachine& machine, DWORD sessionId);

// The steps, one call each, so tests can run them in other orders.
DWORD CreateSession(kav::core::CMachine& machine, const LogonRequest& request, DWORD* sessionId);
DWORD AuthenticateSession(kav::core::CMachine& machine, DWORD sessionId, const LogonRequest& request);
DWORD NotifySubscribers(kav::core::CMachine& machine, DWORD sessionId, NotifyEvent event, NotifyPhase phase);
DWORD LoadProfile(kav::core::CMachine& machine, DWORD sessionId);
DWORD WriteVolatileEnvironment(kav::core::CMachine& machine, DWORD sessionId);
DWORD StartShell(kav::core::CMachine& machine, DWORD sessionId);
DWORD EndSessionProcesses(kav::core::CMachine& machine, DWORD sessionId);
// Flushes and unloads HKU\<SID> and HKU\<SID>_Classes. A hive still in use stays loaded, as on
// Windows: the profile service reports it in the event log and the logoff goes on.
DWORD UnloadProfile(kav::core::CMachine& machine, DWORD sessionId);
DWORD EndSession(kav::core::CMachine& machine, DWORD sessionId);

std::vector<SessionInfo> ListSessions(kav::core::CMachine& machine);
// The session the user is logged on in (the newest), or ERROR_NO_SUCH_LOGON_SESSION.
DWORD FindUserSession(kav::core::CMachine& machine, const std::u16string& user, DWORD* sessionId);
// The primary token of a session's user (for tools that run programs as the user).
DWORD SessionToken(kav::core::CMachine& machine, DWORD sessionId, std::shared_ptr<kav::core::KObject>& token);
void EndAllSessions(kav::core::CMachine& machine);
// Takes the terminal service down or brings it up ("Global\TermSrvReadyEvent" follows).
void SetTerminalServiceRunning(kav::core::CMachine& machine, bool running);

}  // namespace kav::logon
