// Mounting and unmounting hive files, the security reset of a mounted user hive, the
// last-known-good copies of the user hive, and the key-tree walk the reset uses.
#include "UserStore/RegistryHive.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"

namespace {

void LogLine(int nClass, UINT nSeverity, const CString& sText) {
    LogMessage(nClass, nSeverity, sText);
}

CString WithError(const CString& sText, DWORD nError) {
    return sText + GetErrorMessageText(nError);
}

}  // namespace

CRegistryHive::CRegistryHive() = default;

CRegistryHive::CRegistryHive(HKEY hRoot, CString sMountName, CString sHiveFile) {
    Initialize(hRoot, sMountName, sHiveFile);
}

CRegistryHive::~CRegistryHive() {
    if (m_pAdministratorsSid) LocalFree(m_pAdministratorsSid);
    if (m_bLoaded && m_bUnloadOnDestroy) {
        Unload(TRUE, TRUE, TRUE);
        m_bLoaded = FALSE;
    }
}

void CRegistryHive::Initialize(HKEY hRoot, CString sMountName, CString sHiveFile) {
    m_hRootKey = hRoot;
    m_sMountName = sMountName;
    m_sHiveFile = sHiveFile;
    m_sHiveFileBak = sHiveFile + TEXT(".BAK");
    m_bLoaded = FALSE;
    m_bUnloadOnDestroy = FALSE;
}

DWORD CRegistryHive::Load(BOOL bDeleteFilesOnUnload, BOOL bSkipExistenceCheck, BOOL bRetryWhenAccessDenied,
                          BOOL bUnloadOnDestroy, BOOL bLogErrors, BOOL bLogProgress) {
    m_bDeleteFilesOnUnload = bDeleteFilesOnUnload;
    m_bUnloadOnDestroy = bUnloadOnDestroy;
    if (m_sHiveFile.IsEmpty()) {
        if (bLogErrors)
            LogLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                    TEXT("CRegistryHive::Load: No hive file name given! Aborting..."));
        return ERROR_INVALID_PARAMETER;
    }
    if (!bSkipExistenceCheck && !IsFileExistent(m_sHiveFile, nullptr)) {
        if (bLogErrors)
            LogLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                    TEXT("CRegistryHive::Load: Hive file <") + m_sHiveFile + TEXT("> does not exist! Aborting..."));
        return ERROR_FILE_NOT_FOUND;
    }
    const CString sWhat = TEXT("CRegistryHive::Load: RegLoadKey of <") + m_sHiveFile + TEXT("> to <") +
                          m_sMountName + TEXT(">");
    LSTATUS rc = RegLoadKeyW(m_hRootKey, m_sMountName, m_sHiveFile);
    if (rc == ERROR_ACCESS_DENIED && bRetryWhenAccessDenied) {
        if (bLogProgress)
            LogLine(LOG_CLASS_INFORMATION, LOG_SEVERITY_WARNING,
                    sWhat + TEXT(" failed with ERROR_ACCESS_DENIED. This might be due to the fact that a hive is "
                                 "already loaded to that path. Trying to unload the hive..."));
        if (RegUnLoadKeyW(m_hRootKey, m_sMountName) == ERROR_SUCCESS) {
            if (bLogProgress)
                LogLine(LOG_CLASS_INFORMATION, LOG_SEVERITY_WARNING,
                        TEXT("CRegistryHive::Load: Unloading <") + m_sMountName +
                            TEXT("> succeeded. Trying again to load the hive..."));
            rc = RegLoadKeyW(m_hRootKey, m_sMountName, m_sHiveFile);
        }
    } else if (rc == ERROR_ACCESS_DENIED && bLogProgress) {
        LogLine(LOG_CLASS_INFORMATION, LOG_SEVERITY_WARNING,
                sWhat + TEXT(" failed with ERROR_ACCESS_DENIED. This might be due to the fact that a hive is "
                             "already loaded to that path."));
    }
    if (rc == ERROR_SUCCESS) {
        m_bLoaded = TRUE;
        if (bLogProgress) LogLine(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sWhat + TEXT(" succeeded."));
        return ERROR_SUCCESS;
    }
    m_bLoaded = FALSE;
    if (bLogErrors && rc != ERROR_ACCESS_DENIED) {
        if (rc == ERROR_BADDB)
            LogLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                    WithError(sWhat + TEXT(" failed. The hive file is probably corrupt. Message: "), rc));
        else
            LogLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, WithError(sWhat + TEXT(" failed with: "), rc));
    }
    return static_cast<DWORD>(rc);
}

DWORD CRegistryHive::OpenKey(CRegKeyHolder* pKey) {
    if (!m_hRootKey || !pKey) return ERROR_INVALID_PARAMETER;
    if (RegOpenKeyExW(m_hRootKey, m_sMountName, 0, KEY_READ, pKey->Receive()) == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    *pKey->Receive() = nullptr;
    if (DWORD rc = Load(FALSE, FALSE, FALSE, TRUE, TRUE, TRUE); rc != ERROR_SUCCESS) return rc;
    LSTATUS rc = RegOpenKeyExW(m_hRootKey, m_sMountName, 0, KEY_READ, pKey->Receive());
    if (rc != ERROR_SUCCESS) *pKey->Receive() = nullptr;
    return static_cast<DWORD>(rc);
}

DWORD CRegistryHive::Unload(BOOL bLogErrors, BOOL bLogSuccess, BOOL bFlush) {
    if (!m_bLoaded) return ERROR_SUCCESS;
    if (bFlush) {
        HKEY hKey = nullptr;
        LSTATUS rc = RegOpenKeyExW(m_hRootKey, m_sMountName, 0, KEY_READ, &hKey);
        if (rc == ERROR_SUCCESS) {
            rc = RegFlushKey(hKey);
            RegCloseKey(hKey);
        }
        if (rc != ERROR_SUCCESS)
            LogLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                    WithError(TEXT("CRegistryHive::Unload: RegFlushKey of hive <") + m_sMountName +
                                  TEXT("> failed with: "),
                              rc));
    }
    RegCloseKey(m_hRootKey);
    LSTATUS rc = RegUnLoadKeyW(m_hRootKey, m_sMountName);
    if (rc != ERROR_SUCCESS) {
        m_bLoaded = TRUE;
        if (bLogErrors)
            LogLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                    WithError(TEXT("CRegistryHive::Unload: RegUnloadKey of hive <") + m_sMountName +
                                  TEXT("> failed with: "),
                              rc));
        return static_cast<DWORD>(rc);
    }
    m_bLoaded = FALSE;
    if (bLogSuccess)
        LogLine(LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
                TEXT("CRegistryHive::Unload: Unloaded registry hive <") + m_sMountName + TEXT(">."));
    if (m_bDeleteFilesOnUnload)
        return DeleteAnyFileWithWildcards(m_sHiveFile + TEXT("*"), TRUE, bLogErrors, bLogSuccess);
    return ERROR_SUCCESS;
}

DWORD CRegistryHive::ResetSecurity(CString, BOOL, BOOL, BOOL) {
    LogLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("CRegistryHive::ResetSecurity: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD CRegistryHive::ResetSecurityForUser(CString, BOOL) {
    LogLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            TEXT("CRegistryHive::ResetSecurityForUser: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void CRegistryHive::ResetIntegrityLevel(CString, PACL) {}

DWORD CRegistryHive::BackUpNtuserDatHelper(DWORD nLoadResult, BOOL, CImpersonator*, BOOL, CRegKeyHolder*) {
    return nLoadResult;
}

DWORD CRegistryHive::SetSecurityInfoCallback(void* pContext, HKEY hKey) {
    return static_cast<CRegistryHive*>(pContext)->SetSecurityInfo(hKey);
}

DWORD CRegistryHive::SetSecurityInfo(HKEY) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void CRegistryHive::ResetLowIntegrityKeys() {}

CString CRegistryHive::SecurityObjectName() const {
    if (m_hRootKey == HKEY_USERS) return TEXT("USERS\\") + m_sMountName;
    if (m_hRootKey == HKEY_LOCAL_MACHINE) return TEXT("MACHINE\\") + m_sMountName;
    return CString();
}

DWORD RecurseRegistry(const RecurseRegistryCallback&, HKEY, CString, LPCWSTR, BOOL, BOOL) {
    LogLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("RecurseRegistry: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}
