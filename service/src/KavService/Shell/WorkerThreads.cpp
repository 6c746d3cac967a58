// Maintenance, policy-refresh and driver-load threads. None works for a user: each clears the
// thread's user context first (the driver-load thread never touches it).
#include "Shell/WorkerThreads.h"

#include "Common/ErrorText.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Features/CEIPThread.h"
#include "Logon/LogonDispatcher.h"
#include "SessionState/LogonLogoffTimes.h"
#include "SessionState/UserDataList.h"
#include "Shell/KavTask.h"
#include "Shell/ServiceMain.h"
#include "Streaming/JitSupport.h"

namespace {

void RecheckNetwork() {
    NetworkDetection& network = NetworkDetection::GetInstance();
    if (network.m_bNetworkAvailable == 0 && network.CheckForNetwork(FALSE))
        GetUserDataList().ChangeNotifyJitThreads(4);
}

// Closes ended threads of the table. Called with the table's lock held.
void ReapEndedThreads() {
    while (!g_aServiceThreads.IsEmpty()) {
        DWORD nCount = static_cast<DWORD>(g_aServiceThreads.GetSize());
        DWORD rc = nCount <= MAXIMUM_WAIT_OBJECTS
                       ? WaitForMultipleObjects(nCount, &g_aServiceThreads[0], FALSE, 0)
                       : WAIT_FAILED;
        if (rc == WAIT_TIMEOUT) return;
        if (rc < WAIT_OBJECT_0 + nCount) {
            LogInfo(
                Formatted(TEXT("%S: A thread has terminated. Closing its handle."), "PeriodicMaintenance"));
            CloseHandle(g_aServiceThreads[rc - WAIT_OBJECT_0]);
            g_aServiceThreads.RemoveAt(rc - WAIT_OBJECT_0);
            continue;
        }
        LogMessage(
            LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
            Formatted(TEXT("%S: WaitForMultipleObjects failed. Checking handles..."), "PeriodicMaintenance"));
        for (INT_PTR i = 0; i < g_aServiceThreads.GetSize();) {
            HANDLE hThread = g_aServiceThreads[i];
            DWORD nExit = 0;
            if (GetExitCodeThread(hThread, &nExit) && nExit == STILL_ACTIVE) {
                LogInfo(Formatted(TEXT("%S: Handle %p still valid"), "PeriodicMaintenance", hThread));
                ++i;
                continue;
            }
            if (nExit == STILL_ACTIVE) {
                DWORD nError = GetLastError();
                LogError(Formatted(TEXT("%S: GetExitCodeThread failed for thread %p. Error 0x%x: %s"),
                                   "PeriodicMaintenance", hThread, nError,
                                   (LPCWSTR)GetErrorMessageText(nError)));
            } else {
                LogInfo(Formatted(TEXT("%S: A thread has terminated. Closing its handle."),
                                  "PeriodicMaintenance"));
            }
            CloseHandle(hThread);
            g_aServiceThreads.RemoveAt(i);
        }
        return;
    }
}

BOOL ArmKeyNotification(HKEY hKey, BOOL bSubtree, DWORD nFilter, HANDLE hEvent, const char* pszThread) {
    LSTATUS rc = RegNotifyChangeKeyValue(hKey, bSubtree, nFilter, hEvent, TRUE);
    if (rc == ERROR_SUCCESS) return TRUE;
    LogError(Formatted(
        TEXT("%S: Failed to register for key changes. RegNotifyChangeKeyValue returned error: 0x%x, '%s'"),
        pszThread, rc, (LPCWSTR)GetErrorMessageText(rc)));
    return FALSE;
}

void RereadPolicy(BOOL bRefreshEnvironment) {
    if (bRefreshEnvironment) KavConfig::RefreshEnvironmentDefaults();
    KavConfig::GetInstance()._ReadPolicy();
}
}  // namespace

void ProcessPreLaunchSessions(HKEY hKey, CArray<DWORD>& knownSessions) {
    CArray<DWORD> current;
    for (DWORD i = 0;; ++i) {
        WCHAR szName[512];
        DWORD nName = 512;
        if (RegEnumKeyExW(hKey, i, szName, &nName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        DWORD nId = 0;
        for (const WCHAR* p = szName; *p >= TEXT('0') && *p <= TEXT('9'); ++p)
            nId = nId * 10 + (*p - TEXT('0'));
        if (nId != 0) current.Add(nId);
    }
    for (INT_PTR i = 0; i < current.GetSize(); ++i) {
        BOOL bKnown = FALSE;
        for (INT_PTR k = 0; k < knownSessions.GetSize() && !bKnown; ++k)
            bKnown = knownSessions[k] == current[i];
        if (bKnown) continue;
        CPtr<CJitThreadInfo> jit;
        if (GetUserDataList().GetJitDataForSessionID(current[i], &jit) == ERROR_SUCCESS && jit)
            jit->ChangeNotify(8);
    }
    knownSessions.RemoveAll();
    for (INT_PTR i = 0; i < current.GetSize(); ++i) knownSessions.Add(current[i]);
}

unsigned WINAPI PeriodicMaintenance(void*) {
    g_pTlsUserData = nullptr;
    KavConfig& config = KavConfig::GetInstance();
    RecheckNetwork();
    HANDLE hKeyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!hKeyEvent) {
        DWORD rc = GetLastError();
        LogError(Formatted(TEXT("%S: Failed to create the registry monitoring event. Error 0x%x, '%s'"),
                           "PeriodicMaintenance", rc, (LPCWSTR)GetErrorMessageText(rc)));
    }
    HKEY hKey = nullptr;
    if (hKeyEvent) {
        LSTATUS rc =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_sPreLaunchKey, 0, KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY, &hKey);
        if (rc != ERROR_SUCCESS) {
            hKey = nullptr;
            if (rc != ERROR_FILE_NOT_FOUND)
                LogError(Formatted(
                    TEXT("%S: Failed to open prelaunch registry key. RegOpenKeyEx returned error: 0x%x, "
                         "'%s'"),
                    "PeriodicMaintenance", rc, (LPCWSTR)GetErrorMessageText(rc)));
            CloseHandle(hKeyEvent);
            hKeyEvent = nullptr;
        }
    }
    HANDLE handles[2] = {config.GetStopEvent(), hKeyEvent};
    DWORD nHandles = hKeyEvent ? 2 : 1;
    BOOL bToArm = hKeyEvent != nullptr;
    CArray<DWORD> known;
    DWORD nWakes = 0;
    unsigned result = 0;
    while (true) {
        RecheckNetwork();
        if (bToArm)
            bToArm =
                !ArmKeyNotification(hKey, TRUE, REG_NOTIFY_CHANGE_NAME, hKeyEvent, "PeriodicMaintenance");
        DWORD rc = WaitForMultipleObjects(nHandles, handles, FALSE, KAV_MAINTENANCE_INTERVAL_MS);
        if (rc == WAIT_OBJECT_0) break;
        if (config.GetCEIPEnabled()) PeriodicCEIPCheck();
        {
            CSingleLock lock(&g_csServiceThreads);
            if (!lock.Lock()) {
                result = ERROR_LOCK_FAILED;
                break;
            }
            ReapEndedThreads();
        }
        if (rc == WAIT_OBJECT_0 + 1) {
            bToArm =
                !ArmKeyNotification(hKey, TRUE, REG_NOTIFY_CHANGE_NAME, hKeyEvent, "PeriodicMaintenance");
            ProcessPreLaunchSessions(hKey, known);
            continue;
        }
        if (!config.GetEnvironmentChecked() && !config.GetDisableDynamicConfig()) KavConfig::CheckEnvironmentAndReload();
        CUserDataList& registry = GetUserDataList();
        registry.ProcessSuspectSessions();
        if (++nWakes % KAV_MAINTENANCE_CLEANUP_WAKES == 0) {
            registry.MaintainLists();
            FlushStaleTasks();
            FlushStaleTimestamps();
        }
        ProcessPendingProfileDeletes();
        registry.CheckForStalledJitThreads();
        FlushLogQueue();
    }
    if (hKeyEvent) CloseHandle(hKeyEvent);
    if (hKey) RegCloseKey(hKey);
    return result;
}

unsigned WINAPI RefreshPolicy(void*) {
    HANDLE hPolicyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE hKeyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_pTlsUserData = nullptr;
    auto closeEvents = [&] {
        if (hPolicyEvent) CloseHandle(hPolicyEvent);
        if (hKeyEvent) CloseHandle(hKeyEvent);
    };
    if (!hPolicyEvent || !hKeyEvent) {
        LogError(TEXT("RefreshPolicy: CreateEvent failed with: ") + GetErrorMessageText(GetLastError()));
        closeEvents();
        return 0;
    }
    if (!RegisterGPNotification(hPolicyEvent, TRUE)) {
        LogError(TEXT("RefreshPolicy: RegisterGPNotification failed with: ") +
                 GetErrorMessageText(GetLastError()));
        closeEvents();
        return 0;
    }
    HKEY hKey = nullptr;
    LSTATUS rcOpen = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KAV_POLICY_EVENTS_KEY, 0, KEY_NOTIFY, &hKey);
    if (rcOpen != ERROR_SUCCESS) {
        hKey = nullptr;
        if (rcOpen != ERROR_FILE_NOT_FOUND)
            LogError(Formatted(
                TEXT("%S: Failed to open Tessaline registry key. RegOpenKeyEx returned error: 0x%x, '%s'"),
                "RefreshPolicy", rcOpen, (LPCWSTR)GetErrorMessageText(rcOpen)));
        CloseHandle(hKeyEvent);
        hKeyEvent = nullptr;
    }
    HANDLE handles[3] = {KavConfig::GetInstance().GetStopEvent(), hPolicyEvent, hKeyEvent};
    DWORD nHandles = hKey ? 3 : 2;
    BOOL bToArm = hKey != nullptr;
    while (true) {
        if (bToArm)
            bToArm = !ArmKeyNotification(hKey, FALSE, REG_NOTIFY_CHANGE_LAST_SET, hKeyEvent, "RefreshPolicy");
        DWORD rc = WaitForMultipleObjects(nHandles, handles, FALSE, INFINITE);
        if (rc == WAIT_OBJECT_0) break;
        if (rc == WAIT_OBJECT_0 + 1) {
            LogInfo(TEXT("RefreshPolicy: Got a computer policy refresh event."));
            RereadPolicy(!KavConfig::GetInstance().GetEnvironmentChecked());
        } else if (rc == WAIT_OBJECT_0 + 2) {
            LogInfo(TEXT("RefreshPolicy: Got a Tessaline policy update."));
            RereadPolicy(TRUE);
            bToArm = TRUE;
        }
        if (rc == WAIT_OBJECT_0 + 1 || rc == WAIT_OBJECT_0 + 2) {
            // A policy change is rare and worth seeing at once in the log.
            FlushLogQueue();
        } else {
            LogError(TEXT("RefreshPolicy: WaitForMultipleObjects failed with: ") +
                     GetErrorMessageText(GetLastError()));
            break;
        }
    }
    // The registration goes with the thread on every path, not only after a failed wait.
    UnregisterGPNotification(hPolicyEvent);
    if (hKey) RegCloseKey(hKey);
    closeEvents();
    return 0;
}

unsigned WINAPI KAVJITDriverLoadThread(void*) {
    CJitSupport& jit = CJitSupport::GetInstance();
    BOOL bStreaming = jit.JitAvailable() && jit.PSEnabled;
    KavConfig& config = KavConfig::GetInstance();
    if (config.GetOfflineSupport() && (config.GetDeleteCachedProfilesOnLogoff() || bStreaming))
        LogMessage(
            LOG_CLASS_POLICY, LOG_SEVERITY_INFORMATION,
            TEXT(
                "NOTE: Offline support has been enabled. This will override some settings, disabling Profile "
                "Streaming and deletion of locally cached profiles on logoff."));
    return 0;
}
