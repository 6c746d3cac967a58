// Profiles founded from templates, roaming profiles and Windows' own local profiles.
#include "Logon/ProfileMigration.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/Impersonator.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Logon/CopyEngine/CopyEngine.h"
#include "UserStore/ACLController.h"
#include "Logon/LocalProfile.h"

namespace {

constexpr LPCWSTR kStoreProfile = TEXT("\\KAV_Profile");

void LogProgress(int nClass, BOOL bLog, const CString& sText) {
    if (bLog) LogMessage(nClass, LOG_SEVERITY_INFORMATION, sText);
}
void LogFailure(BOOL bLog, const CString& sText) {
    if (bLog) LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sText);
}

// Impersonates the user unless the caller already does; only what it started it stops.
class CUserScope {
public:
    explicit CUserScope(CImpersonator* pImpersonator) : m_pImpersonator(pImpersonator) {}
    ~CUserScope() { Stop(); }
    CUserScope(const CUserScope&) = delete;
    CUserScope& operator=(const CUserScope&) = delete;
    DWORD Start() {
        if (!m_pImpersonator || (g_pTlsUserData && g_pTlsUserData->m_bImpersonating)) return ERROR_SUCCESS;
        DWORD rc = m_pImpersonator->ImpersonateClientStart();
        m_bStarted = rc == ERROR_SUCCESS;
        return rc;
    }
    DWORD Stop() {
        if (!m_bStarted) return ERROR_SUCCESS;
        m_bStarted = false;
        return m_pImpersonator->ImpersonateClientStop();
    }

private:
    CImpersonator* m_pImpersonator;
    bool m_bStarted = false;
};

}  // namespace

DWORD QueryRoamingProfile(BOOL, BOOL bTSSession, CString sUser, CString, CString* psPath, BOOL, BOOL) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    CString sValue;
    DWORD rc =
        bTSSession
            ? GetRegStringData(HKEY_LOCAL_MACHINE,
                               TEXT("SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services"),
                               TEXT("WFProfilePath"), &sValue, nullptr, FALSE, FALSE)
            : GetRegStringData(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Policies\\Microsoft\\Windows\\System"),
                               TEXT("MachineProfilePath"), &sValue, nullptr, FALSE, FALSE);
    if (rc != ERROR_SUCCESS) return rc;
    if (bTSSession) sValue += TEXT("\\") + sUser;
    sValue.Replace(TEXT("%USERNAME%"), sUser);
    *psPath = sValue;
    return ERROR_SUCCESS;
}

void ValidateTemplatePath(CString*, BOOL* pbValid, BOOL, BOOL) {
    if (pbValid) *pbValid = FALSE;
}

DWORD RemoveExcludedKeysFromRegistry(CString, CString, CImpersonator*, BOOL, BOOL, BOOL, BOOL) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD DetermineRoamingPathToMigrate(const CString&, const CString&, CString*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

// The template's files and hive become the new profile. Not yet done here: the profile folder
// junctions, and cleaning the copied hive of recently-used lists and excluded keys with its
// security reset to the user (the profile service grants the user the hive when it loads it).
DWORD CreateLocalProfileFromTemplate(KavConfig&, CString sLocalProfile, CString sTemplate,
                                     CString sUserStoreDir, CString sSID, CString sUser,
                                     CImpersonator* pImpersonator, BOOL bLogErrors, BOOL bLogProgress,
                                     BOOL bMigrateToStore) {
    if (!pImpersonator) return ERROR_INVALID_FUNCTION;
    LogProgress(LOG_CLASS_INFORMATION, bLogProgress,
                CString(TEXT("CreateLocalProfileFromTemplate: Starting to create a new local profile: <")) +
                    sLocalProfile + TEXT("> from template <") + sTemplate + TEXT(">..."));
    DWORD rc = CreateLocalProfile(sLocalProfile, sSID, TRUE);
    if (rc == ERROR_SUCCESS) {
        CUserScope user(pImpersonator);
        rc = user.Start();
        if (rc == ERROR_SUCCESS)
            rc = ImportNetworkProfile(sTemplate, sLocalProfile, TRUE, sUser, bLogErrors, bLogProgress,
                                      nullptr);
        DWORD rcStop = user.Stop();
        if (rc == ERROR_SUCCESS) rc = rcStop;
    }
    if (rc == ERROR_SUCCESS)
        SetFileAttributesAPIWrapper(sLocalProfile, FILE_ATTRIBUTE_DIRECTORY, FALSE, FALSE);
    if (rc == ERROR_SUCCESS && bMigrateToStore) {
        rc = MigrateLocalProfileToUserStore(sLocalProfile, sUserStoreDir, TRUE, FALSE, CString(),
                                            pImpersonator, bLogErrors, bLogProgress, nullptr);
        if (rc == ERROR_RESOURCE_DISABLED) rc = ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS)
        LogFailure(
            bLogErrors,
            CString(
                TEXT("CreateLocalProfileFromTemplate: Could not create a local profile from a template: ")) +
                GetErrorMessageText(rc));
    else
        LogProgress(
            LOG_CLASS_INFORMATION, bLogProgress,
            TEXT("CreateLocalProfileFromTemplate: Successfully created a local profile from a template."));
    return rc;
}

DWORD ImportNetworkProfile(CString sSource, CString sTarget, BOOL bTemplateSource, CString sUser,
                           BOOL bLogErrors, BOOL bLogProgress, void*) {
    if (sSource.IsEmpty() || sTarget.IsEmpty()) return ERROR_INVALID_PARAMETER;
    LogProgress(LOG_CLASS_LOGON, bLogProgress,
                CString(TEXT("ImportNetworkProfile: Starting to create a new profile in <")) + sTarget +
                    TEXT("> from source <") + sSource + TEXT(">..."));
    if (!IsDirectoryExistent(sTarget, nullptr)) {
        LogFailure(bLogErrors, CString(TEXT("ImportNetworkProfile: Target profile directory <")) + sTarget +
                                   TEXT("> does not exist!"));
        return ERROR_PATH_NOT_FOUND;
    }
    if (!IsDirectoryExistent(sSource, nullptr)) {
        LogFailure(bLogErrors, CString(TEXT("ImportNetworkProfile: Source profile directory <")) + sSource +
                                   TEXT("> does not exist!"));
        return ERROR_PATH_NOT_FOUND;
    }
    if (!IsFileExistent(sSource + TEXT("\\NTUSER.DAT"), nullptr)) {
        LogFailure(bLogErrors, CString(TEXT("ImportNetworkProfile: Source profile directory <")) + sSource +
                                   TEXT("> does not contain a file NTUSER.DAT!"));
        return ERROR_FILE_NOT_FOUND;
    }
    DWORD rc = CopyDirectory(sSource, sTarget, FALSE, FALSE, bTemplateSource, sUser, bLogErrors, bLogProgress,
                             nullptr, FALSE, FALSE, FALSE, nullptr);
    if (rc == ERROR_SUCCESS)
        LogProgress(LOG_CLASS_LOGON, bLogProgress,
                    CString(TEXT("ImportNetworkProfile: Successfully created a new profile in <")) + sTarget +
                        TEXT("> from template <") + sSource + TEXT(">."));
    else
        LogFailure(bLogErrors, CString(TEXT("ImportNetworkProfile: Failed to create a new profile in <")) +
                                   sTarget + TEXT("> from template <") + sSource + TEXT(">."));
    return rc;
}

// Founds the user's store profile from a local one. Not yet done here: removing the excluded
// registry keys from the copied hive.
DWORD MigrateLocalProfileToUserStore(CString sLocalProfile, CString sUserStoreDir, BOOL bRoamingOrigin, BOOL,
                                     CString, CImpersonator* pImpersonator, BOOL bLogErrors,
                                     BOOL bLogProgress, ACLController* pCollector) {
    LogProgress(LOG_CLASS_LOGON, bLogProgress,
                CString(TEXT("MigrateLocalProfileToUserStore: Starting to migrate a local profile from <")) +
                    sLocalProfile + TEXT("> to <") + sUserStoreDir + TEXT(">..."));
    const DWORD nSetting = KavConfig::GetInstance().GetMigrateWindowsProfilesToUserStore();
    if (!bRoamingOrigin && nSetting != 1 && nSetting != 2) {
        LogProgress(
            LOG_CLASS_LOGON, TRUE,
            TEXT("MigrateLocalProfileToUserStore: Migration of local profiles is disabled. Aborting..."));
        return ERROR_RESOURCE_DISABLED;
    }
    CUserScope user(pImpersonator);
    DWORD rc = user.Start();
    if (rc != ERROR_SUCCESS) return rc;
    const CString sStore = sUserStoreDir + kStoreProfile;
    rc = CreateDirectoryTreeWithAttributes(sStore, CString(), bLogErrors, FALSE, pCollector);
    if (rc == ERROR_ALREADY_EXISTS) rc = ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;

    // Two sessions founding the same store profile: the second cannot create the lock file.
    HANDLE hLock = INVALID_HANDLE_VALUE;
    rc = CreateFileAPIWrapper(sStore + TEXT("\\NTUSER.DAT.kav.MigrationInProgress"), &hLock, GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr, FALSE, bLogErrors,
                              FALSE);
    if (rc != ERROR_SUCCESS) {
        LogFailure(TRUE,
                   TEXT("MigrateLocalProfileToUserStore: Lock file could not be created! Possibly a second "
                        "session is currently migrating to the user store. Aborting..."));
        return rc;
    }
    struct LockHolder {
        HANDLE& h;
        ~LockHolder() {
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    } lock{hLock};
    if (IsFileExistent(sStore + TEXT("\\NTUSER.DAT"), nullptr)) {
        LogFailure(
            TRUE,
            TEXT("MigrateLocalProfileToUserStore: The user store already contains a profile! Possibly a "
                 "second session has migrated into the user store in the meantime. Aborting..."));
        return ERROR_ALREADY_EXISTS;
    }
    CopyNonExcludedFiles(sLocalProfile, sStore, bLogErrors, bLogProgress, pCollector);
    rc = CopyFileWithRetries(sLocalProfile + TEXT("\\NTUSER.DAT"), sStore + TEXT("\\NTUSER.DAT"), bLogErrors,
                             bLogProgress, TRUE, FALSE, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        LogFailure(TRUE,
                   TEXT("MigrateLocalProfileToUserStore: Copy the registry hive file failed! Aborting..."));
    DWORD rcStop = user.Stop();
    if (rc != ERROR_SUCCESS) {
        // A half-founded store profile would pass for the user's at the next logon.
        LogFailure(TRUE, TEXT("MigrateLocalProfileToUserStore: Migrating a local profile was not successful. "
                              "Deleting the user store..."));
        CloseHandle(hLock);
        hLock = INVALID_HANDLE_VALUE;
        DeleteDirectory(sStore, TRUE, FALSE, bLogErrors, FALSE, FALSE);
        LogMessage(
            LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
            TEXT("MigrateLocalProfileToUserStore: Migrating a local profile was not successful. Finished "
                 "deleting the user store."));
        return rc;
    }
    LogProgress(LOG_CLASS_LOGON, bLogProgress,
                CString(TEXT("MigrateLocalProfileToUserStore: Finished migrating a local profile from <")) +
                    sLocalProfile + TEXT("> to <") + sUserStoreDir + TEXT(">."));
    return rcStop;
}

DWORD BackupLocalProfile(CString sLocalProfile, CString sBackup, CString sSID, BOOL bLogErrors,
                         BOOL bLogProgress) {
    if (bLogProgress)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("BackupLocalProfile: Starting to back up local profile <")) + sLocalProfile +
                       TEXT("> to <") + sBackup + TEXT(">..."));
    DWORD rc = DeleteDirectory(sBackup, TRUE, FALSE, bLogErrors, FALSE, FALSE);
    if (rc == ERROR_SUCCESS) rc = MoveFileAPIWrapper(sLocalProfile, sBackup, bLogErrors, FALSE);
    // Without its entry Windows no longer knows the moved folder as the user's profile.
    if (rc == ERROR_SUCCESS)
        rc = DeleteRegKey(HKEY_LOCAL_MACHINE, CString(KAV_PROFILE_LIST_KEY) + TEXT("\\") + sSID, TRUE,
                          bLogErrors, FALSE);
    if (rc == ERROR_SUCCESS && bLogProgress)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("BackupLocalProfile: Successfully backed up local profile: <")) +
                       sLocalProfile + TEXT(">."));
    if (rc != ERROR_SUCCESS && bLogErrors)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("BackupLocalProfile: Could not back up local profile: <")) + sLocalProfile +
                       TEXT(">: ") + GetErrorMessageText(rc));
    return rc;
}
