// Installation and removal of the service, its event source, its Winlogon subscription, the
// performance counter provider and the COM registration. Console output goes through EchoMessage.
#include "Shell/InstallActions.h"

#include "Common/ErrorText.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Common/SystemQueries.h"
#include "Configuration/KavConfig.h"
#include "Shell/ComServer.h"
#include "Shell/ProgramEntry.h"
#include "Shell/ServiceMain.h"

namespace {
constexpr DWORD kFailureResetSeconds = 86400;
constexpr DWORD kRestartDelayMs = 60000;
constexpr DWORD kNotifyValueChars = 255;

void Error(const CString& s) {
    EchoMessage(s, FALSE, LOG_SEVERITY_ERROR);
}
void Plain(const CString& s) {
    EchoMessage(s, FALSE, LOG_SEVERITY_PLAIN);
}
CString Text(DWORD rc) {
    return GetErrorMessageText(rc);
}

struct ServiceHandle {
    SC_HANDLE h = nullptr;
    ~ServiceHandle() {
        if (h) CloseServiceHandle(h);
    }
};

struct RegKey {
    HKEY h = nullptr;
    ~RegKey() {
        if (h) RegCloseKey(h);
    }
};

// Removes a service created by a failed install, so that a later install starts clean.
void RollBackService(SC_HANDLE hService) {
    if (hService) DeleteService(hService);
}

LSTATUS WriteString(HKEY hKey, LPCWSTR pszName, const CString& sValue) {
    return RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>((LPCWSTR)sValue),
                          static_cast<DWORD>((sValue.GetLength() + 1) * sizeof(WCHAR)));
}

LSTATUS ReadNotifyValue(HKEY hKey, LPCWSTR pszName, CString* psValue) {
    WCHAR buffer[kNotifyValueChars] = {};
    DWORD nBytes = sizeof(buffer), nType = 0;
    LSTATUS rc = RegQueryValueExW(hKey, pszName, nullptr, &nType, reinterpret_cast<BYTE*>(buffer), &nBytes);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD nChars = nBytes / sizeof(WCHAR);
    if (nChars >= kNotifyValueChars) nChars = kNotifyValueChars - 1;
    buffer[nChars] = 0;
    *psValue = buffer;
    return ERROR_SUCCESS;
}

CString Lower(CString s) {
    s.MakeLower();
    return s;
}
}  // namespace

// ---- the service ----------------------------------------------------------------------------------

DWORD InstallService(CString sUser, CString* psPassword) {
    if (!psPassword) return ERROR_INVALID_PARAMETER;
    KavConfig& config = KavConfig::GetInstance();
    ServiceHandle scm;
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm.h) {
        Error(TEXT("OpenSCManager failed with: ") + Text(GetLastError()));
        return 5;
    }
    SC_ACTION* pActions = new (std::nothrow) SC_ACTION[3];
    if (!pActions) {
        Error(TEXT("Out of memory!"));
        return 5;
    }
    pActions[0] = {SC_ACTION_RESTART, kRestartDelayMs};
    pActions[1] = {SC_ACTION_RESTART, kRestartDelayMs};
    pActions[2] = {SC_ACTION_NONE, 0};
    CString sBinary = TEXT("\"") + config.GetModuleFilePath() + TEXT("\"");
    ServiceHandle service;
    service.h = CreateServiceW(
        scm.h, KAV_SERVICE_NAME, g_sServiceDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, sBinary, TEXT("AudioGroup"), nullptr, nullptr,
        sUser.IsEmpty() ? nullptr : (LPCWSTR)sUser, sUser.IsEmpty() ? nullptr : (LPCWSTR)*psPassword);
    if (!service.h) {
        delete[] pActions;
        Error(TEXT("CreateService failed with: ") + Text(GetLastError()));
        return 5;
    }
    CString sDescription;
    if (!LoadStringResourceWrapper(GetUIResourceLibrary(), 2, &sDescription, TEXT(""), TRUE)) {
        delete[] pActions;
        Error(TEXT("Loading service description resource failed"));
        RollBackService(service.h);
        return 5;
    }
    SERVICE_DESCRIPTIONW description{sDescription.GetBuffer()};
    SERVICE_FAILURE_ACTIONSW failure{kFailureResetSeconds, const_cast<LPWSTR>(TEXT("")),
                                     const_cast<LPWSTR>(TEXT("")), 3, pActions};
    BOOL bOk = ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description) &&
               ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    DWORD rc = bOk ? ERROR_SUCCESS : GetLastError();
    sDescription.ReleaseBuffer();
    delete[] pActions;
    if (!bOk) {
        Error(TEXT("ChangeServiceConfig2 failed with: ") + Text(rc));
        RollBackService(service.h);
        return 5;
    }
    RegKey source;
    CString sSourceKey = CString(KAV_EVENTLOG_APPLICATION_KEY) + TEXT("\\") + KAV_EVENT_SOURCE;
    rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                         nullptr, &source.h, nullptr);
    if (rc != ERROR_SUCCESS) {
        Error(TEXT("Creation of a registry key failed with: ") + Text(rc));
        RollBackService(service.h);
        return 5;
    }
    DWORD nTypes = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = RegSetValueExW(source.h, TEXT("TypesSupported"), 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&nTypes), sizeof(nTypes));
    if (rc == ERROR_SUCCESS) rc = WriteString(source.h, TEXT("EventMessageFile"), config.GetModuleFilePath());
    if (rc != ERROR_SUCCESS) {
        Error(TEXT("Creation of a registry value failed with: ") + Text(rc));
        RegCloseKey(source.h);
        source.h = nullptr;
        DeleteRegKey(HKEY_LOCAL_MACHINE, sSourceKey, kMissingIsSuccess, kLogFailure, kQuietSuccess);
        RollBackService(service.h);
        return 5;
    }
    Plain(TEXT("\nService was installed successfully!\n"));
    return ERROR_SUCCESS;
}

DWORD UninstallService() {
    ServiceHandle scm, service;
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm.h) {
        Error(TEXT("OpenSCManager failed with: ") + Text(GetLastError()));
        return 6;
    }
    service.h = OpenServiceW(scm.h, KAV_SERVICE_NAME, DELETE);
    if (!service.h) {
        Error(TEXT("OpenService failed with: ") + Text(GetLastError()));
        return 6;
    }
    if (!DeleteService(service.h)) {
        Error(TEXT("DeleteService failed with: ") + Text(GetLastError()));
        return 6;
    }
    CString sSourceKey = CString(KAV_EVENTLOG_APPLICATION_KEY) + TEXT("\\") + KAV_EVENT_SOURCE;
    if (DeleteRegKey(HKEY_LOCAL_MACHINE, sSourceKey, kMissingIsSuccess, kLogFailure, kQuietSuccess) !=
        ERROR_SUCCESS)
        return 6;
    Plain(TEXT("\nService was uninstalled successfully!\n"));
    return ERROR_SUCCESS;
}

DWORD SetServiceConfig() {
    ServiceHandle scm, service;
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm.h) return 7;
    service.h = OpenServiceW(scm.h, KAV_SERVICE_NAME, SERVICE_CHANGE_CONFIG);
    if (!service.h) return 7;
    SERVICE_SID_INFO info{SERVICE_SID_TYPE_UNRESTRICTED};
    return ChangeServiceConfig2W(service.h, SERVICE_CONFIG_SERVICE_SID_INFO, &info) ? ERROR_SUCCESS : 7;
}

// ---- Winlogon subscription ------------------------------------------------------------------------

BOOL EditNotificationList(CString& sValue, BOOL bAdd, BOOL bLogon) {
    CString sLower = Lower(sValue);
    CString sName = Lower(KAV_NOTIFY_SUBSCRIBER_W);
    if (bAdd) {
        if (sLower.Find(sName) >= 0) return TRUE;
        int nProfiles = sLower.Find(TEXT("profiles"));
        if (nProfiles < 0) return FALSE;
        if (bLogon)
            sValue = sValue.Left(nProfiles) + KAV_NOTIFY_SUBSCRIBER_W + TEXT(",") + sValue.Mid(nProfiles);
        else
            sValue =
                sValue.Left(nProfiles + 8) + TEXT(",") + KAV_NOTIFY_SUBSCRIBER_W + sValue.Mid(nProfiles + 8);
        return TRUE;
    }
    CString sCut = bLogon ? sName + TEXT(",") : TEXT(",") + sName;
    int nAt = sLower.Find(sCut);
    if (nAt >= 0) sValue = sValue.Left(nAt) + sValue.Mid(nAt + sCut.GetLength());
    return TRUE;
}

namespace {
// Reads, edits and writes back one of the two lists; 0 or the failing code.
DWORD UpdateNotifyValue(HKEY hKey, BOOL bAdd, BOOL bLogon) {
    LPCWSTR pszValue = bLogon ? TEXT("Logon") : TEXT("Logoff");
    CString sValue;
    LSTATUS rc = ReadNotifyValue(hKey, pszValue, &sValue);
    if (rc != ERROR_SUCCESS) {
        LogError((bLogon ? CString(TEXT("Could not read logon value: "))
                         : CString(TEXT("Could not read logoff value:"))) +
                 Text(rc));
        Error(CString(bLogon ? TEXT("\nCould not read logon value.\n\nReason: ")
                             : TEXT("\nCould not read logoff value.\n\nReason: ")) +
              Text(rc));
        return rc;
    }
    CString sEdited = sValue;
    if (!EditNotificationList(sEdited, bAdd, bLogon)) {
        if (bLogon) {
            LogError(CString(TEXT("Could not find 'Profiles' in logon value.Path: ")) +
                     KAV_WINLOGON_CONFIG_KEY);
            Error(CString(TEXT("\nCould not find 'Profiles' in logon value.\n\nPath: ")) +
                  KAV_WINLOGON_CONFIG_KEY);
        } else {
            LogError(CString(TEXT("Could not find 'Profiles' in logoff value:")) + KAV_WINLOGON_CONFIG_KEY);
            Error(CString(TEXT("\nCould not find 'Profiles' in logoff value.\n\nPath: ")) +
                  KAV_WINLOGON_CONFIG_KEY);
        }
        return ERROR_NOT_FOUND;
    }
    if (sEdited == sValue) return ERROR_SUCCESS;
    rc = WriteString(hKey, pszValue, sEdited);
    if (rc != ERROR_SUCCESS) {
        LogError((bLogon ? CString(TEXT("Could not write logon value: "))
                         : CString(TEXT("Could not write logoff value:"))) +
                 Text(rc));
        Error(CString(bLogon ? TEXT("\nCould not write logon value.\n\nReason: ")
                             : TEXT("\nCould not write logoff value.\n\nReason: ")) +
              Text(rc));
    }
    return rc;
}

DWORD AddComponentKey() {
    RegKey component;
    CString sKey;
    sKey.Format(TEXT("%s\\%s"), KAV_WINLOGON_COMPONENTS_KEY, KAV_NOTIFY_SUBSCRIBER_W);
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sKey, 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                                 KEY_ALL_ACCESS, nullptr, &component.h, nullptr);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("Could not open 'Components' key:") + Text(rc));
        Error(TEXT("\nCould not open 'Components' key.\n\nReason: ") + Text(rc));
        return rc;
    }
    rc = WriteString(component.h, TEXT("Events"), TEXT("Logon,Logoff"));
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("Could not set key value 'Events'.Reason:") + Text(rc));
        Error(TEXT("\nCould not set key value 'Events'.\n\nReason: ") + Text(rc));
        return rc;
    }
    rc = WriteString(component.h, TEXT("ServiceName"), KAV_SERVICE_NAME);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("Could not set key value 'ServiceName'.Reason:") + Text(rc));
        Error(TEXT("\nCould not set key value 'ServiceName'.\n\nReason: ") + Text(rc));
    }
    return rc;
}

DWORD RemoveComponentKey() {
    // Nothing to remove is no failure: the subscription is gone either way.
    CString sComponent = CString(KAV_WINLOGON_COMPONENTS_KEY) + TEXT("\\") + KAV_NOTIFY_SUBSCRIBER_W;
    if (!RegKeyExists(HKEY_LOCAL_MACHINE, sComponent)) return ERROR_SUCCESS;
    CString sPath =
        CString(TEXT("MACHINE\\")) + KAV_WINLOGON_COMPONENTS_KEY + TEXT("\\") + KAV_NOTIFY_SUBSCRIBER_W;
    CStringArray trustees;
    trustees.Add(TEXT("S-1-5-32-544"));
    DWORD rc =
        AddACEs(sPath, SE_REGISTRY_KEY, &trustees, kTrusteeSids, SET_ACCESS, GENERIC_ALL,
                SUB_CONTAINERS_AND_OBJECTS_INHERIT, kReplaceDacl, kProtectDacl, kLogFailure, kQuietSuccess);
    if (rc != ERROR_SUCCESS) {
        CString sText =
            TEXT("Could not set security on registry key: <") + sPath + TEXT(">. Reason: ") + Text(rc);
        Error(sText);
        LogError(sText);
        return rc;
    }
    RegKey components;
    LSTATUS lrc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, KAV_WINLOGON_COMPONENTS_KEY, 0, nullptr,
                                  REG_OPTION_BACKUP_RESTORE, KEY_ALL_ACCESS, nullptr, &components.h, nullptr);
    if (lrc != ERROR_SUCCESS) {
        LogError(TEXT("Could not open 'Components' to remove key.Reason: ") + Text(lrc));
        Error(TEXT("\nCould not open 'Components' to remove key.\n\nReason: ") + Text(lrc));
        return lrc;
    }
    lrc = RegDeleteKeyW(components.h, KAV_NOTIFY_SUBSCRIBER_W);
    if (lrc != ERROR_SUCCESS) {
        LogError(TEXT("Could not remove registry key 'KavService'.Reason: ") + Text(lrc));
        Error(TEXT("\nCould not remove registry key 'KavService'.\n\nReason: ") + Text(lrc));
    }
    return lrc;
}
}  // namespace

DWORD SetWinlogonNotification(BOOL bAdd) {
    static const struct {
        LPCWSTR pszPrivilege;
        LPCWSTR pszLog;
        LPCWSTR pszPrint;
        LPCWSTR pszDisable;
    } privileges[] = {
        {SE_BACKUP_NAME, TEXT("Could not set Privilege 'SE_BACKUP_NAME'"),
         TEXT("\nCould not set Privilege 'SE_BACKUP_NAME'.\n"),
         TEXT("\nCould not deactivate Privilege 'SE_BACKUP_NAME'.\n")},
        {SE_RESTORE_NAME, TEXT("Could not set Privilege 'SE_RESTORE_NAME'"),
         TEXT("\nCould not set Privilege 'SE_RESTORE_NAME'.\n"),
         TEXT("\nCould not deactivate Privilege 'SE_RESTORE_NAME'.\n")},
    };
    for (const auto& p : privileges) {
        DWORD rc = SetPrivilege(p.pszPrivilege, kEnable, kQuietFailure, kQuietSuccess);
        if (rc != ERROR_SUCCESS) {
            LogError(p.pszLog + Text(rc));
            Error(p.pszPrint + Text(rc));
        }
    }
    DWORD rc = ERROR_SUCCESS;
    {
        RegKey config;
        rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, KAV_WINLOGON_CONFIG_KEY, 0, nullptr,
                             REG_OPTION_BACKUP_RESTORE, KEY_ALL_ACCESS, nullptr, &config.h, nullptr);
        if (rc != ERROR_SUCCESS) {
            LogError(CString(TEXT("Error opening registry key:")) + KAV_WINLOGON_CONFIG_KEY + Text(rc));
            Error(CString(TEXT("\nError opening registry key: \n")) + KAV_WINLOGON_CONFIG_KEY + TEXT("\n\n") +
                  Text(rc));
        }
        if (rc == ERROR_SUCCESS) rc = UpdateNotifyValue(config.h, bAdd, TRUE);
        if (rc == ERROR_SUCCESS) rc = UpdateNotifyValue(config.h, bAdd, FALSE);
    }
    if (rc == ERROR_SUCCESS) rc = bAdd ? AddComponentKey() : RemoveComponentKey();
    for (const auto& p : privileges)
        if (SetPrivilege(p.pszPrivilege, kDisable, kQuietFailure, kQuietSuccess) != ERROR_SUCCESS)
            Error(p.pszDisable);
    return rc;
}

// ---- performance provider -------------------------------------------------------------------------

DWORD InstallPerfmonExtension(BOOL bInstall) {
    CString sDirectory = KavConfig::GetInstance().GetInstallationDirectory();
    HMODULE hLib = LoadLibraryW(sDirectory + TEXT("\\kavperf.dll"));
    if (!hLib) {
        DWORD rc = GetLastError();
        LogError(TEXT("Perfmon Performance Extension LoadLibrary failed with: ") + Text(rc));
        return rc;
    }
    DWORD rc;
    if (bInstall) {
        typedef DWORD (*InstallFn)(LPCWSTR);
        auto pfn = reinterpret_cast<InstallFn>(GetProcAddress(hLib, "KAVPerfMon_Install"));
        if (!pfn) {
            rc = GetLastError();
            LogError(TEXT("Perfmon Performance Extension GetProcAddress failed with: ") + Text(rc));
        } else if ((rc = pfn(sDirectory)) != ERROR_SUCCESS) {
            LogError(TEXT("Perfmon Performance Extension installation failed with: ") + Text(rc));
        }
    } else {
        typedef DWORD (*UninstallFn)();
        auto pfn = reinterpret_cast<UninstallFn>(GetProcAddress(hLib, "KAVPerfMon_Uninstall"));
        if (!pfn) {
            rc = GetLastError();
            LogError(TEXT("Perfmon Performance Extension GetProcAddress failed with: ") + Text(rc));
        } else if ((rc = pfn()) != ERROR_SUCCESS) {
            LogError(TEXT("Perfmon Performance Extension uninstallation failed with: ") + Text(rc));
        }
    }
    if (!FreeLibrary(hLib))
        LogError(TEXT("Perfmon Performance Extension FreeLibrary failed with: ") + Text(GetLastError()));
    return rc;
}

// ---- the "-Notify:" actions -----------------------------------------------------------------------

namespace {
void Say(LPCWSTR pszText) {
    EchoMessage(pszText, TRUE, LOG_SEVERITY_INFORMATION);
}

BOOL OSBelow6() {
    return KavConfig::GetInstance().GetOSVersionInfo().dwMajorVersion < 6;
}

void StartElevated(LPCWSTR pszParameters, ULONG nMask, BOOL bWithReason) {
    CString sProgram = KavConfig::GetInstance().GetModuleFilePath();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = nMask;
    info.lpVerb = TEXT("runas");
    info.lpFile = sProgram;
    info.lpParameters = pszParameters;
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) return;
    CString sText = TEXT("\nCould not start KavService with elevated rights.\n");
    if (bWithReason) sText += Text(GetLastError());
    EchoMessage(sText, TRUE, LOG_SEVERITY_ERROR);
}
}  // namespace

DWORD PerformNotifyAction(DWORD nAction) {
    switch (nAction) {
        // A failed change is the exit code: a script must not take the subscriber as set.
        case KAV_ACTION_VISTA_ADD: {
            if (OSBelow6()) {
                Say(TEXT("\nOnly Vista and Windows Server 2008 are supported. No notification added.\n"));
                return 0;
            }
            DWORD rc = SetWinlogonNotification(TRUE);
            if (rc == ERROR_SUCCESS) Say(TEXT("\nNotification for Vista/Windows 2008 added.\n"));
            return rc;
        }
        case KAV_ACTION_VISTA_REMOVE: {
            if (OSBelow6()) {
                Say(TEXT("\nOnly Vista and Windows Server 2008 are supported.\n"));
                return 0;
            }
            DWORD rc = SetWinlogonNotification(FALSE);
            if (rc == ERROR_SUCCESS) Say(TEXT("\nNotification for Vista/Windows 2008 removed.\n"));
            return rc;
        }
        case KAV_ACTION_AUTO_ADD: {
            if (OSBelow6()) {
                Say(TEXT(
                    "\nOnly Vista and Windows Server 2008 or above are supported. No notification added.\n"));
                return 0;
            }
            DWORD rc = SetWinlogonNotification(TRUE);
            if (rc == ERROR_SUCCESS) {
                Say(TEXT("\nNotification for Vista / Windows 2008 added.\n"));
                if (InstallPerfmonExtension(TRUE) == ERROR_SUCCESS)
                    Say(TEXT("\nPerfmon Counter support added.\n"));
            }
            KavComRegisterServer();
            return rc;
        }
        case KAV_ACTION_AUTO_REMOVE:
            if (InstallPerfmonExtension(FALSE) == ERROR_SUCCESS)
                Say(TEXT("\nPerfmon Counter support removed.\n"));
            if (OSBelow6())
                Say(TEXT("\nOnly Vista and Windows Server 2008 or above are supported.\n"));
            else if (SetWinlogonNotification(FALSE) == ERROR_SUCCESS)
                Say(TEXT("\nNotification for Vista / Windows 2008 removed.\n"));
            KavComUnregisterServer();
            return 0;
        case KAV_ACTION_VISTA_ADD_UAC:
            if (OSBelow6())
                Say(TEXT(
                    "\nOnly Vista and Windows Server 2008 or above are supported. No notification added.\n"));
            else
                StartElevated(TEXT("-Notify:AutoAdd"), 0x100, TRUE);
            return 0;
        case KAV_ACTION_VISTA_REMOVE_UAC:
            if (OSBelow6())
                Say(TEXT("\nOnly Vista and Windows Server 2008 or above are supported.\n"));
            else
                StartElevated(TEXT("-Notify:AutoRemove"), 0x500, FALSE);
            return 0;
        default:
            return 0;
    }
}
