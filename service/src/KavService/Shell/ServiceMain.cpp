// The service's life: start in the documented order, control handling, the main wait and the
// orderly stop. Every path out of a start that reported START_PENDING reports STOPPED once.
#include "Shell/ServiceMain.h"

#include <cstring>

#include "Common/ErrorText.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/ProfileVariables.h"
#include "CpsEngine/CpsUserData.h"
#include "Features/CEIPReport.h"
#include "Features/CEIPThread.h"
#include "Logon/LogonDispatcher.h"
#include "SessionState/PerfmonSharedMemory.h"
#include "Shell/ComServer.h"
#include "Shell/KavResetProfileTask.h"
#include "Shell/WorkerThreads.h"
#include "Streaming/DriverChangeRecord.h"
#include "Streaming/JitSupport.h"
#include "Streaming/MidSessionSync.h"

CString g_sServiceDisplayName;
HANDLE g_hMaintenanceThread = nullptr;

namespace {
constexpr DWORD kNotificationBlockSize = 120;
constexpr size_t kLogonCallbackOffset = 32;
constexpr size_t kLogoffCallbackOffset = 88;
constexpr DWORD kStopWaitHintMs = 2000;
constexpr DWORD kMaintenanceStopWaitMs = 5000;
constexpr DWORD kThreadWaitStepMs = 1000;
// Upper bound of the whole wait for registered threads at shutdown: a thread that never ends
// must not keep the service in STOP_PENDING for ever.
constexpr DWORD kThreadWaitMaxSteps = 120;
constexpr DWORD kPausePollMs = 500;

SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE g_hStatus = nullptr;
PVOID g_hNotifyServer = nullptr;
HANDLE g_hPauseEvent = nullptr;
volatile LONG g_bNotifySubscribed = 0;
volatile LONG g_bStoppedReported = 0;
volatile LONG g_bStopWithoutEvent = 0;
HANDLE g_hStopWithoutEventThread = nullptr;

typedef DWORD(WINAPI* SysNotifyStartServerFn)(LPCSTR, DWORD, PVOID, DWORD, PVOID*);
typedef DWORD(WINAPI* SysNotifyStopServerFn)(PVOID*);

CString LastErrorText() {
    return GetErrorMessageText(GetLastError());
}

// The mid-session write-back's export of the user's cross-platform changes; streaming cannot
// reach the settings engine, a peer layer, itself.
DWORD ExportCpsChangesMidSession(CJitThreadInfo* pState, KavUserStore* pStore) {
    CpsUserData* pCps = CpsUserData::For(pState);
    if (!pCps || !pCps->IsActive()) return ERROR_SUCCESS;
    return pCps->ProcessChangedFiles(pStore, pState, 0, nullptr);
}

void ReportSimpleEvent(WORD nType, DWORD nEventId) {
    HANDLE hSource = KavConfig::GetInstance().GetEventSource();
    if (hSource) ReportEventW(hSource, nType, 0, nEventId, nullptr, 0, 0, nullptr, nullptr);
}

void ReportStopped(DWORD nExitCode) {
    if (InterlockedExchange(&g_bStoppedReported, 1)) return;
    vhmSetServiceStatus(SERVICE_STOPPED, 0, 0, nExitCode, 0);
}

// Ends the Winlogon subscription when it is active; logs as the shutdown does.
void StopNotificationServer() {
    if (!InterlockedExchange(&g_bNotifySubscribed, 0)) return;
    HMODULE hLib = LoadLibraryW(TEXT("Sysntfy.dll"));
    if (!hLib) {
        LogError(TEXT("vhmShutdown: LoadLibrary failed with: ") + LastErrorText());
        return;
    }
    auto pfnStop = reinterpret_cast<SysNotifyStopServerFn>(GetProcAddress(hLib, "SysNotifyStopServer"));
    if (!pfnStop) {
        LogError(TEXT("vhmShutdown: GetProcAddress failed with: ") + LastErrorText());
        return;
    }
    pfnStop(&g_hNotifyServer);
    LogInfo(TEXT("vhmShutdown: Unregistered service."));
}

// Starts a worker thread through the runtime; null with the creation's error on failure.
HANDLE StartThread(unsigned(WINAPI* pfn)(void*), unsigned* pnId) {
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, pfn, nullptr, 0, pnId));
}

// The stop event could not be set, so nothing wakes the main wait: the stop runs on a thread of
// its own, with the event's error as the exit code, and reports STOPPED only once the threads
// have ended or their bounded wait gave up. The control handler must return at once.
unsigned WINAPI StopWithoutEventThread(void* pReason) {
    vhmShutdown(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(pReason)));
    return 0;
}

void StopWithoutEvent(DWORD nError) {
    if (InterlockedExchange(&g_bStopWithoutEvent, 1)) return;
    void* pReason = reinterpret_cast<void*>(static_cast<UINT_PTR>(nError ? nError : ERROR_INVALID_HANDLE));
    g_hStopWithoutEventThread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, StopWithoutEventThread, pReason, 0, nullptr));
    if (g_hStopWithoutEventThread) return;
    // Without a thread the threads cannot be awaited: the stop is reported as the error it is.
    LogError(TEXT("vhmCtrlHandler: Could not start the stop without the stop event: ") + LastErrorText());
    ReportStopped(nError);
}

// Waits for every registered thread, 64 handles at a time, one second per step, reporting
// STOP_PENDING with a rising checkpoint after each time-out, and logs whether all of them ended
// or the wait gave up.
void WaitForServiceThreads(DWORD nReason) {
    DWORD nCheckPoint = 0;
    INT_PTR nFirst = 0;
    while (nFirst < g_aServiceThreads.GetSize() && nCheckPoint < kThreadWaitMaxSteps) {
        INT_PTR nLeft = g_aServiceThreads.GetSize() - nFirst;
        DWORD nCount = static_cast<DWORD>(nLeft < MAXIMUM_WAIT_OBJECTS ? nLeft : MAXIMUM_WAIT_OBJECTS);
        DWORD rc = WaitForMultipleObjects(nCount, &g_aServiceThreads[nFirst], TRUE, kThreadWaitStepMs);
        if (rc != WAIT_TIMEOUT) {
            nFirst += nCount;
            continue;
        }
        ++nCheckPoint;
        vhmSetServiceStatus(SERVICE_STOP_PENDING, nCheckPoint, kStopWaitHintMs, nReason, 0);
        if ((nCheckPoint + 1) % 10 == 0) LogInfo(TEXT("vhmShutdown: Waiting for all threads to end..."));
    }
    if (nFirst >= g_aServiceThreads.GetSize())
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   TEXT("vhmShutdown: All service threads ended."));
    else
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   Formatted(TEXT("vhmShutdown: Gave up waiting for the service threads after %u seconds."),
                             kThreadWaitMaxSteps * kThreadWaitStepMs / 1000));
}

// The streaming values of the usage report, from the streaming singleton.
void CeipStreamingFactsOfJit(CeipStreamingFacts* pFacts) {
    CJitSupport& jit = CJitSupport::GetInstance();
    pFacts->nJitEnabled = jit.JitAvailable() && jit.PSEnabled ? 1 : 0;
    pFacts->nAlwaysCache = jit.PSAlwaysCache;
    pFacts->nAlwaysCacheSize = jit.PSAlwaysCacheSize;
    pFacts->nMidSessionWriteBack = jit.PSMidSessionWriteBack;
    pFacts->nMidSessionWriteBackReg = jit.PSMidSessionWriteBackReg;
    pFacts->nPendingLockTimeout = jit.PSPendingLockTimeout;
}

}  // namespace

// ---- status ---------------------------------------------------------------------------------------

void vhmSetServiceStatusHandle(SERVICE_STATUS_HANDLE hStatus) {
    g_hStatus = hStatus;
}

DWORD vhmGetServiceState() {
    return g_status.dwCurrentState;
}

SERVICE_STATUS vhmGetServiceStatus() {
    return g_status;
}

void vhmSetServiceStatus(DWORD nState, DWORD nCheckPoint, DWORD nWaitHint, DWORD nWin32ExitCode,
                         DWORD nServiceExitCode) {
    // A new start may report STOPPED again once.
    if (nState == SERVICE_START_PENDING) InterlockedExchange(&g_bStoppedReported, 0);
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = nState;
    if (nState == SERVICE_START_PENDING)
        status.dwControlsAccepted = 0;
    else
        status.dwControlsAccepted = IsWindowsXPOrLater() ? 0x87 : 0x7;
    status.dwWin32ExitCode = nWin32ExitCode;
    status.dwServiceSpecificExitCode = nServiceExitCode;
    status.dwCheckPoint = nCheckPoint;
    status.dwWaitHint = nWaitHint;
    g_status = status;
    if (!SetServiceStatus(g_hStatus, &status))
        LogError(TEXT("SetServiceStatus failed with: ") + LastErrorText());
}

// ---- Winlogon callbacks ---------------------------------------------------------------------------

DWORD WINAPI vhmLogonNotification(PVOID, PVOID pData) {
    g_pTlsUserData = nullptr;
    DWORD nSessionId = 0;
    if (pData) std::memcpy(&nSessionId, static_cast<const BYTE*>(pData) + 8, sizeof(nSessionId));
    CLogonResetTasks resets;
    DispatchLogonLogoff(1, nSessionId, &resets);
    return 0;
}

DWORD WINAPI vhmLogoffNotification(PVOID, PVOID pData) {
    g_pTlsUserData = nullptr;
    DWORD nSessionId = 0;
    if (pData) std::memcpy(&nSessionId, static_cast<const BYTE*>(pData) + 8, sizeof(nSessionId));
    DispatchLogonLogoff(0, nSessionId);
    return 0;
}

// ---- start ----------------------------------------------------------------------------------------

DWORD vhmInitialization(DWORD, LPWSTR*) {
    KavConfig& config = KavConfig::GetInstance();
    if (config.GetOSName().IsEmpty()) {
        LogError(
            TEXT("vhmInitialization: Failed to determine the version of Windows this server is running or an "
                 "unspported version. Unable to continue."));
        return 10;
    }
    HANDLE hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hPauseEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A send event a user made first would let the user start the report's sender at will.
    HANDLE hSend = CreateOwnNamedEvent(nullptr, FALSE, FALSE, g_sCeipSendEventName);
    if (!hStop || !g_hPauseEvent) {
        DWORD rc = GetLastError();
        LogError(TEXT("vhmInitialization: CreateEvent failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    config.SetStopEvent(hStop);
    config.SetCEIPSendEvent(hSend);
    SetCeipStreamingFactsSource(&CeipStreamingFactsOfJit);

    DWORD rc = SetPrivilege(SE_BACKUP_NAME, kEnable, kLogFailure, kQuietSuccess);
    if (rc == ERROR_SUCCESS) rc = SetPrivilege(SE_RESTORE_NAME, kEnable, kLogFailure, kQuietSuccess);
    if (rc != ERROR_SUCCESS) return rc;

    HANDLE hSource = RegisterEventSourceW(nullptr, KAV_EVENT_SOURCE);
    if (!hSource) {
        rc = GetLastError();
        LogError(TEXT("vhmInitialization: RegisterEventSource failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    config.SetEventSource(hSource);

    config.Reload();

    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        LogError(TEXT("vhmInitialization: CoInitialize failed with: ") + GetErrorMessageText(hr));
        return hr;
    }
    IDirectorySearch* pSearch = nullptr;
    if (SUCCEEDED(ADsOpenObject(TEXT("LDAP://"), nullptr, nullptr, ADS_SECURE_AUTHENTICATION,
                                IID_IDirectorySearch, reinterpret_cast<void**>(&pSearch))) &&
        pSearch)
        pSearch->Release();
    LogInfo(TEXT("vhmInitialization: Successfully initialized the LDAP provider."));
    CoUninitialize();

    if (config.GetOSVersionInfo().dwMajorVersion < 6) {
        LogInfo(TEXT("vhmInitialization: Unsupported version of Windows."));
        return ERROR_OLD_WIN_VERSION;
    }
    rc = SetPrivilege(SE_IMPERSONATE_NAME, kEnable, kLogFailure, kQuietSuccess);
    if (rc != ERROR_SUCCESS) return rc;

    HMODULE hNotify = LoadLibraryW(TEXT("Sysntfy.dll"));
    if (!hNotify) {
        rc = GetLastError();
        LogError(TEXT("vhmInitialization: LoadLibrary failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    auto pfnStart = reinterpret_cast<SysNotifyStartServerFn>(GetProcAddress(hNotify, "SysNotifyStartServer"));
    if (!pfnStart) {
        rc = GetLastError();
        LogError(TEXT("vhmInitialization: GetProcAddress failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    BYTE block[kNotificationBlockSize] = {};
    DWORD nVersion = 1;
    auto pfnLogon = &vhmLogonNotification;
    auto pfnLogoff = &vhmLogoffNotification;
    std::memcpy(block, &nVersion, sizeof(nVersion));
    std::memcpy(block + kLogonCallbackOffset, &pfnLogon, sizeof(pfnLogon));
    std::memcpy(block + kLogoffCallbackOffset, &pfnLogoff, sizeof(pfnLogoff));
    rc = pfnStart(KAV_NOTIFY_SUBSCRIBER, kNotificationBlockSize, block, 0, &g_hNotifyServer);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("vhmInitialization: Registering service failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    InterlockedExchange(&g_bNotifySubscribed, 1);
    LogInfo(TEXT("vhmInitialization: Registering service succeeded."));

    LoadV2ResourceStrings();

    DWORD nLength = 0;
    GetProfilesDirectoryW(nullptr, &nLength);
    CString sProfiles;
    if (nLength == 0 || !GetProfilesDirectoryW(sProfiles.GetBuffer(nLength), &nLength)) {
        rc = GetLastError();
        sProfiles.ReleaseBuffer(0);
        LogError(TEXT("vhmInitialization: GetProfilesDirectory failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    sProfiles.ReleaseBuffer();
    config.SetProfilesDirectory(sProfiles);
    LogInfo(TEXT("vhmInitialization: Resolved the user profiles directory to: <") + sProfiles + TEXT(">."));
    if (CheckProfilesWillBeMonitored(sProfiles) == 10) return 10;
    return ERROR_SUCCESS;
}

void WINAPI vhmMain(DWORD argc, LPWSTR* argv) {
    g_bReadingConfiguration = 1;
    LogInfo(TEXT("Entering vhmMain..."));
    SERVICE_STATUS_HANDLE hStatus = RegisterServiceCtrlHandlerExW(KAV_SERVICE_NAME, vhmCtrlHandler, nullptr);
    if (!hStatus) {
        LogError(TEXT("vhmMain: RegisterServiceCtrlHandlerEx failed with: ") + LastErrorText());
        g_bReadingConfiguration = 0;
        return;
    }
    vhmSetServiceStatusHandle(hStatus);
    vhmSetServiceStatus(SERVICE_START_PENDING, 0, 0, 0, 0);

    DWORD rc = vhmInitialization(argc, argv);
    if (rc != ERROR_SUCCESS) {
        // A subscription made before the failure must not outlive the service.
        StopNotificationServer();
        ReportStopped(rc);
        g_bReadingConfiguration = 0;
        return;
    }
    vhmSetServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);

    KavConfig& config = KavConfig::GetInstance();
    // Streaming starts here: from now on the file wrappers' own changes reach the change queues.
    StartOwnChangeRecording();
    SetMidSessionCpsExport(ExportCpsChangesMidSession);
    unsigned nId = 0;
    HANDLE hThread = StartThread(KAVJITDriverLoadThread, &nId);
    if (hThread)
        RegisterServiceThread(hThread);
    else
        LogError(TEXT("vhmMain: Jit driver load thread failed to start: ") + LastErrorText());
    ReportSimpleEvent(EVENTLOG_INFORMATION_TYPE, 6);

    rc = SetupPerfmonSharedMemory();
    if (rc != ERROR_SUCCESS)
        LogError(TEXT("Perfmon Performance Extension setup failed with: ") + GetErrorMessageText(rc));
    else
        LogMessage(LOG_CLASS_ESSENTIAL, 0x11, TEXT("Perfmon Performance Extension setup completed"));

    struct Step {
        unsigned(WINAPI* pfn)(void*);
        LPCWSTR pszStarted;
        LPCWSTR pszFailed;
    };
    const Step early[] = {
        {RefreshPolicy, TEXT("vhmMain: Started thread for group policy notifications. TID: %d"),
         TEXT("vhmMain: _beginthreadex for policy refresh thread failed with: ")},
        {CEIPThread, TEXT("vhmMain: Started thread for send CEIP log. TID: %d"),
         TEXT("vhmMain: _beginthreadex for CEIP send thread failed with: ")},
    };
    for (const Step& step : early) {
        hThread = StartThread(step.pfn, &nId);
        if (!hThread) {
            vhmFatalError(step.pszFailed, GetLastError());
            g_bReadingConfiguration = 0;
            return;
        }
        LogInfo(Formatted(step.pszStarted, nId));
        RegisterServiceThread(hThread);
    }

    RestorePendingProfileDeletes();
    InterlockedExchange(&g_bServiceReady, 1);

    g_hMaintenanceThread = StartThread(PeriodicMaintenance, &nId);
    if (!g_hMaintenanceThread) {
        vhmFatalError(TEXT("vhmMain: _beginthreadex for maintenance thread failed with: "), GetLastError());
        g_bReadingConfiguration = 0;
        return;
    }
    LogInfo(Formatted(TEXT("vhmMain: Started thread for periodic maintenance. TID: %d"), nId));

    hThread = StartThread(ComServerThread, &nId);
    if (!hThread) {
        vhmFatalError(TEXT("vhmMain: _beginthreadex for COM server thread failed with: "), GetLastError());
        g_bReadingConfiguration = 0;
        return;
    }
    RegisterServiceThread(hThread);
    LogInfo(Formatted(TEXT("vhmMain: Started thread for COM server. TID: %d"), nId));

    SetLogFlushImmediately(FALSE);
    g_bReadingConfiguration = 0;

    while (true) {
        if (vhmGetServiceState() == SERVICE_PAUSED) {
            // The shutdown control sets the stop event without leaving PAUSED: watch the event
            // too, or a system shutdown of a paused service would never stop it.
            DWORD wait = WaitForSingleObject(config.GetStopEvent(), kPausePollMs);
            if (wait != WAIT_OBJECT_0) {
                if (wait != WAIT_TIMEOUT) Sleep(kPausePollMs);
                continue;
            }
        }
        DWORD result = vhmHandleVistaSCMEvents();
        if (result == 0 || result == 0xFFFFFFFF) break;
    }
    (void)config;
}

// ---- control --------------------------------------------------------------------------------------

DWORD WINAPI vhmCtrlHandler(DWORD nControl, DWORD, LPVOID pEventData, LPVOID) {
    KavConfig& config = KavConfig::GetInstance();
    switch (nControl) {
        case SERVICE_CONTROL_STOP:
            LogInfo(TEXT("vhmCtrlHandler: Receiving control event: Stop"));
            vhmSetServiceStatus(SERVICE_STOP_PENDING, 0, 0, 0, 0);
            if (!SetEvent(config.GetStopEvent())) {
                DWORD nError = GetLastError();
                LogError(TEXT("SetEvent failed with: ") + GetErrorMessageText(nError));
                StopWithoutEvent(nError);
            }
            break;
        case SERVICE_CONTROL_PAUSE:
            LogInfo(TEXT("vhmCtrlHandler: Receiving control event: Pause"));
            vhmSetServiceStatus(SERVICE_PAUSED, 0, 0, 0, 0);
            if (!SetEvent(g_hPauseEvent))
                LogError(TEXT("vhmCtrlHandler: SetEvent failed with: ") + LastErrorText());
            break;
        case SERVICE_CONTROL_CONTINUE:
            LogInfo(TEXT("vhmCtrlHandler: Receiving control event: Continue"));
            vhmSetServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);
            LogInfo(
                TEXT("vhmControlHandler: Got control event SERVICE_CONTROL_CONTINUE. Service state set to "
                     "running."));
            break;
        case SERVICE_CONTROL_INTERROGATE:
            vhmSetServiceStatus(vhmGetServiceState(), 0, 0, 0, 0);
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            LogInfo(TEXT("vhmCtrlHandler: Receiving control event: Shutting down"));
            config.SetServiceStopping(TRUE);
            if (!SetEvent(config.GetStopEvent())) {
                DWORD nError = GetLastError();
                LogError(TEXT("SetEvent failed with: ") + GetErrorMessageText(nError));
                StopWithoutEvent(nError);
            }
            break;
        case SERVICE_CONTROL_SESSIONCHANGE: {
            // Logons and logoffs arrive through Winlogon; the session change is only noted.
            DWORD nSession = pEventData ? static_cast<WTSSESSION_NOTIFICATION*>(pEventData)->dwSessionId : 0;
            (void)nSession;
            break;
        }
        default:
            LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                       Formatted(TEXT("Unrecognized opcode <%d> in vhmCtrlHandler."), nControl));
            break;
    }
    return 0;
}

DWORD vhmHandleVistaSCMEvents() {
    HANDLE handles[2] = {KavConfig::GetInstance().GetStopEvent(), g_hPauseEvent};
    DWORD rc = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (rc == WAIT_OBJECT_0) {
        LogInfo(TEXT("vhmMain: Received a stop event. Shutting down..."));
        vhmShutdown(0);
        return 0;
    }
    if (rc == WAIT_OBJECT_0 + 1) {
        LogInfo(TEXT("vhmMain: Received a pause event. Cleaning up..."));
        ResetEvent(g_hPauseEvent);
        return 1;
    }
    vhmFatalError(TEXT("vhmMain: WaitForMultipleObjects failed with: "), GetLastError());
    return 0xFFFFFFFF;
}

// ---- stop -----------------------------------------------------------------------------------------

void vhmShutdown(DWORD nReason) {
    KavConfig& config = KavConfig::GetInstance();
    vhmSetServiceStatus(SERVICE_STOP_PENDING, 0, kStopWaitHintMs, nReason, 0);
    SetLogFlushImmediately(TRUE);
    if (config.GetOSVersionInfo().dwMajorVersion >= 6) StopNotificationServer();
    SavePendingProfileDeletes();
    if (nReason != 0 && config.GetStopEvent() && !SetEvent(config.GetStopEvent()))
        LogError(TEXT("SetEvent failed with: ") + LastErrorText());
    ComSupport_PostQuit();

    if (g_hMaintenanceThread) {
        DWORD rc = WaitForSingleObject(g_hMaintenanceThread, kMaintenanceStopWaitMs);
        if (rc == WAIT_OBJECT_0) {
            CloseHandle(g_hMaintenanceThread);
            g_hMaintenanceThread = nullptr;
        } else if (rc == WAIT_TIMEOUT) {
            LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_INFORMATION,
                       TEXT("vhmShutdown: Waiting for Maintenance thread to end timed out."));
        } else {
            DWORD nError = GetLastError();
            LogError(Formatted(
                TEXT("vhmShutdown: Waiting for Maintenance thread to end failed. Error: 0x%x, <%s>"), nError,
                (LPCWSTR)GetErrorMessageText(nError)));
        }
    }

    CSingleLock lock(&g_csServiceThreads);
    if (lock.Lock()) {
        WaitForServiceThreads(nReason);
        for (INT_PTR i = 0; i < g_aServiceThreads.GetSize(); ++i) {
            DWORD nExit = 0;
            HANDLE hThread = g_aServiceThreads[i];
            if (!hThread || !GetExitCodeThread(hThread, &nExit)) continue;
            if (nExit != STILL_ACTIVE) {
                CloseHandle(hThread);
                g_aServiceThreads[i] = nullptr;
            } else {
                LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                           Formatted(TEXT("vhmShutdown: Thread number <%d> is still active. Handle: <%p>"),
                                     static_cast<int>(i), hThread));
            }
        }
        // Closed handles leave the table so that nothing waits on them again.
        for (INT_PTR i = g_aServiceThreads.GetSize() - 1; i >= 0; --i)
            if (!g_aServiceThreads[i]) g_aServiceThreads.RemoveAt(i);
        lock.Unlock();
    }

    ShutdownPerfmonSharedMemory();
    LogMessage(LOG_CLASS_INFORMATION, 0x11, TEXT("vhmShutdown: Perfmon performance extension shut down"));
    ReportSimpleEvent(EVENTLOG_INFORMATION_TYPE, 7);
    if (HANDLE hSource = config.GetEventSource()) {
        DeregisterEventSource(hSource);
        config.SetEventSource(nullptr);
    }
    CJitSupport::GetInstance().ClosingDown();
    StopOwnChangeRecording();
    ReportStopped(nReason);
}

void vhmJoinStopWithoutEvent() {
    if (!g_hStopWithoutEventThread) return;
    WaitForSingleObject(g_hStopWithoutEventThread, INFINITE);
    CloseHandle(g_hStopWithoutEventThread);
    g_hStopWithoutEventThread = nullptr;
    InterlockedExchange(&g_bStopWithoutEvent, 0);
}

void vhmFatalError(const CString& sMessage, DWORD nCode) {
    if (!sMessage.IsEmpty()) LogError(sMessage + GetErrorMessageText(nCode));
    vhmShutdown(nCode);
}

// ---- profiles folder check ------------------------------------------------------------------------

DWORD EnumerateAllVolumes(CStringArray& volumes) {
    volumes.RemoveAll();
    WCHAR szName[520];
    HANDLE hFind = FindFirstVolumeW(szName, 520);
    if (hFind == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        LogError(Formatted(TEXT("%S: Failed to enumerate drive volumes. FindFirstVolume returned 0x%x: %s"),
                           "EnumerateAllVolumes", rc, (LPCWSTR)GetErrorMessageText(rc)));
        return rc;
    }
    DWORD rc = ERROR_SUCCESS;
    do {
        szName[519] = 0;
        CString sName(szName);
        if (sName.Left(4) == TEXT("\\\\?\\") && sName.Right(1) == TEXT("\\")) volumes.Add(sName);
    } while (FindNextVolumeW(hFind, szName, 520));
    rc = GetLastError();
    FindVolumeClose(hFind);
    if (rc == ERROR_NO_MORE_FILES) return ERROR_SUCCESS;
    LogError(Formatted(TEXT("%S: Failed to enumerate drive volumes. FindNextVolume returned 0x%x: %s"),
                       "EnumerateAllVolumes", rc, (LPCWSTR)GetErrorMessageText(rc)));
    return rc;
}

DWORD EnumeratePathsForVolumes(CString sVolume, CStringArray& paths) {
    paths.RemoveAll();
    DWORD nLength = MAX_PATH;
    CArray<WCHAR> buffer;
    buffer.SetSize(nLength);
    DWORD nReturned = 0;
    BOOL bOk = GetVolumePathNamesForVolumeNameW(sVolume, &buffer[0], nLength, &nReturned);
    if (!bOk && GetLastError() == ERROR_MORE_DATA) {
        nLength = nReturned;
        buffer.SetSize(nLength);
        bOk = GetVolumePathNamesForVolumeNameW(sVolume, &buffer[0], nLength, &nReturned);
    }
    if (!bOk) {
        DWORD rc = GetLastError();
        LogError(Formatted(
            TEXT("%S: Failed to enumerate volume paths. GetVolumePathNamesForVolumeName returned 0x%x: %s"),
            "EnumeratePathsForVolumes", rc, (LPCWSTR)GetErrorMessageText(rc)));
        return rc;
    }
    for (DWORD i = 0; i < nLength && buffer[i];) {
        CString sPath(&buffer[i]);
        paths.Add(sPath);
        i += sPath.GetLength() + 1;
    }
    return ERROR_SUCCESS;
}

DWORD CheckProfilesWillBeMonitored(CString sProfilesDirectory) {
    CStringArray volumes;
    DWORD rc = EnumerateAllVolumes(volumes);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD nMatches = 0, nPending = ERROR_SUCCESS;
    for (INT_PTR v = 0; v < volumes.GetSize() && nMatches < 2; ++v) {
        CStringArray paths;
        DWORD nPathsRc = EnumeratePathsForVolumes(volumes[v], paths);
        if (nPathsRc != ERROR_SUCCESS) {
            nPending = nPathsRc;
            continue;
        }
        for (INT_PTR p = 0; p < paths.GetSize() && nMatches < 2; ++p)
            if (sProfilesDirectory.Left(paths[p].GetLength()).CompareNoCase(paths[p]) == 0) ++nMatches;
    }
    if (nMatches < 2) return nPending;
    CString sMessage =
        Formatted(TEXT("%S: Default profile path <%s> is on a disk mounted under a folder and can not be "
                       "monitored"),
                  "CheckProfilesWillBeMonitored", (LPCWSTR)sProfilesDirectory);
    if (HANDLE hSource = KavConfig::GetInstance().GetEventSource()) {
        LPCWSTR strings[] = {sProfilesDirectory};
        ReportEventW(hSource, EVENTLOG_ERROR_TYPE, 0, 26, nullptr, 1, 0, strings, nullptr);
    }
    vhmFatalError(sMessage, 10);
    return 10;
}
