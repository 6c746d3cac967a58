// Mounting and unmounting hive files, the security reset of a mounted user hive, the
// last-known-good copies of the user hive, and the key-tree walk the reset uses.
#include "UserStore/RegistryHive.h"

#include <vector>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"

namespace {

constexpr WCHAR kAdministratorsSid[] = TEXT("S-1-5-32-544");
constexpr WCHAR kSystemSid[] = TEXT("S-1-5-18");
constexpr WCHAR kRestrictedSid[] = TEXT("S-1-5-12");
constexpr WCHAR kAllAppPackagesSid[] = TEXT("S-1-15-2-1");
// The capability that lets the search host read the user's search settings on major version 10.
constexpr WCHAR kSearchCapabilitySid[] = TEXT(
    "S-1-15-3-1024-1216833578-114521899-3977640588-1343180512-2505059295-473916851-3379430393-3088591068");
constexpr DWORD kContainerInherit = CONTAINER_INHERIT_ACE;
constexpr DWORD kObjectAndContainerInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr DWORD kEventResetSecurityFailed = 28;
constexpr DWORD kSubkeyNameChars = 256;

CString WithError(const CString& sText, DWORD nError) {
    return sText + GetErrorMessageText(nError);
}

bool IsWindows10() {
    return KavConfig::GetInstance().GetOSVersionInfo().dwMajorVersion == 10;
}

DWORD Grant(const CString& sObject, std::initializer_list<LPCWSTR> trustees, DWORD nRights,
            DWORD nInheritance, BOOL bReplaceDacl, BOOL bProtect, BOOL bLogErrors) {
    CStringArray list;
    for (LPCWSTR p : trustees) list.Add(p);
    return AddACEs(sObject, ACE_OBJECT_REGISTRY_KEY, &list, kTrusteeSids, GRANT_ACCESS, nRights, nInheritance,
                   bReplaceDacl, bProtect, bLogErrors, kQuietSuccess);
}

void ReportResetFailureEvent(const CTlsUserData* pTls) {
    HANDLE hSource = KavConfig::GetInstance().GetEventSource();
    if (!hSource) return;
    CString sUser = TEXT("<Unknown>");
    if (pTls && !pTls->m_sDomain.IsEmpty() && !pTls->m_sUser.IsEmpty())
        sUser = pTls->m_sDomain + TEXT("\\") + pTls->m_sUser;
    LPCWSTR strings[] = {sUser};
    ReportEventW(hSource, EVENTLOG_ERROR_TYPE, 0, kEventResetSecurityFailed, nullptr, 1, 0, strings, nullptr);
}

}  // namespace

CRegistryHive::CRegistryHive() = default;

CRegistryHive::CRegistryHive(HKEY hRoot, CString sMountName, CString sHiveFile) {
    Initialize(hRoot, sMountName, sHiveFile);
}

CRegistryHive::~CRegistryHive() {
    if (m_pAdministratorsSid) LocalFree(m_pAdministratorsSid);
    if (m_bLoaded && m_bUnloadOnDestroy) {
        Unload(kLogFailure, kLogSuccess, kFlushHive);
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
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("CRegistryHive::Load: No hive file name given! Aborting..."));
        return ERROR_INVALID_PARAMETER;
    }
    if (!bSkipExistenceCheck && !IsFileExistent(m_sHiveFile, nullptr)) {
        if (bLogErrors)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("CRegistryHive::Load: Hive file <") + m_sHiveFile +
                           TEXT("> does not exist! Aborting..."));
        return ERROR_FILE_NOT_FOUND;
    }
    const CString sWhat = TEXT("CRegistryHive::Load: RegLoadKey of <") + m_sHiveFile + TEXT("> to <") +
                          m_sMountName + TEXT(">");
    LSTATUS rc = RegLoadKeyW(m_hRootKey, m_sMountName, m_sHiveFile);
    if (rc == ERROR_ACCESS_DENIED && bRetryWhenAccessDenied) {
        if (bLogProgress)
            LogMessage(
                LOG_CLASS_INFORMATION, LOG_SEVERITY_WARNING,
                sWhat + TEXT(" failed with ERROR_ACCESS_DENIED. This might be due to the fact that a hive is "
                             "already loaded to that path. Trying to unload the hive..."));
        if (RegUnLoadKeyW(m_hRootKey, m_sMountName) == ERROR_SUCCESS) {
            if (bLogProgress)
                LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_WARNING,
                           TEXT("CRegistryHive::Load: Unloading <") + m_sMountName +
                               TEXT("> succeeded. Trying again to load the hive..."));
            rc = RegLoadKeyW(m_hRootKey, m_sMountName, m_sHiveFile);
        }
    } else if (rc == ERROR_ACCESS_DENIED && bLogProgress) {
        LogMessage(
            LOG_CLASS_INFORMATION, LOG_SEVERITY_WARNING,
            sWhat + TEXT(" failed with ERROR_ACCESS_DENIED. This might be due to the fact that a hive is "
                         "already loaded to that path."));
    }
    if (rc == ERROR_SUCCESS) {
        m_bLoaded = TRUE;
        if (bLogProgress)
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sWhat + TEXT(" succeeded."));
        return ERROR_SUCCESS;
    }
    m_bLoaded = FALSE;
    if (bLogErrors && rc != ERROR_ACCESS_DENIED) {
        if (rc == ERROR_BADDB)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       WithError(sWhat + TEXT(" failed. The hive file is probably corrupt. Message: "), rc));
        else
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       WithError(sWhat + TEXT(" failed with: "), rc));
    }
    return static_cast<DWORD>(rc);
}

DWORD CRegistryHive::OpenKey(CRegKeyHolder* pKey) {
    if (!m_hRootKey || !pKey) return ERROR_INVALID_PARAMETER;
    if (RegOpenKeyExW(m_hRootKey, m_sMountName, 0, KEY_READ, pKey->Receive()) == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    *pKey->Receive() = nullptr;
    if (DWORD rc = Load(kKeepFilesOnUnload, kCheckExistence, kNoRetryWhenAccessDenied, kUnloadOnDestroy,
                        kLogFailure, kLogProgress);
        rc != ERROR_SUCCESS)
        return rc;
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
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       WithError(TEXT("CRegistryHive::Unload: RegFlushKey of hive <") + m_sMountName +
                                     TEXT("> failed with: "),
                                 rc));
    }
    RegCloseKey(m_hRootKey);
    LSTATUS rc = RegUnLoadKeyW(m_hRootKey, m_sMountName);
    if (rc != ERROR_SUCCESS) {
        m_bLoaded = TRUE;
        if (bLogErrors)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       WithError(TEXT("CRegistryHive::Unload: RegUnloadKey of hive <") + m_sMountName +
                                     TEXT("> failed with: "),
                                 rc));
        return static_cast<DWORD>(rc);
    }
    m_bLoaded = FALSE;
    if (bLogSuccess)
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
                   TEXT("CRegistryHive::Unload: Unloaded registry hive <") + m_sMountName + TEXT(">."));
    if (m_bDeleteFilesOnUnload)
        return DeleteAnyFileWithWildcards(m_sHiveFile + TEXT("*"), kMissingIsSuccess, bLogErrors,
                                          bLogSuccess);
    return ERROR_SUCCESS;
}

DWORD CRegistryHive::ResetSecurity(CString sUserSid, BOOL bLogErrors, BOOL bLogProgress,
                                   BOOL bAlsoResetUserKeys, const CTlsUserData* pTls) {
    auto fail = [&](const CString& sText) {
        if (bLogErrors) LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sText);
    };
    if (sUserSid.IsEmpty()) return ERROR_INVALID_PARAMETER;
    if (!m_bLoaded) {
        fail(TEXT("CRegistryHive::ResetSecurity: The hive <") + m_sMountName + TEXT("> is not loaded!"));
        return ERROR_INVALID_FUNCTION;
    }
    if (bLogProgress)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("CRegistryHive::ResetSecurity: Starting to reset security on registry hive <") +
                       m_sHiveFile + TEXT(">..."));
    if (m_pAdministratorsSid) LocalFree(m_pAdministratorsSid);
    m_pAdministratorsSid = nullptr;
    if (!ConvertStringSidToSidW(kAdministratorsSid, &m_pAdministratorsSid)) {
        DWORD rc = GetLastError();
        m_pAdministratorsSid = nullptr;
        fail(WithError(
            TEXT(
                "CRegistryHive::ResetSecurity: Converting the SID of administrators to binary failed with: "),
            rc));
        return rc;
    }
    const CString sObject = SecurityObjectName();
    if (sObject.IsEmpty()) {
        fail(TEXT("CRegistryHive::ResetSecurity: Invalid root key specified for hive <") + m_sMountName +
             TEXT(">!"));
        return ERROR_INVALID_PARAMETER;
    }
    DWORD rc = ResetTopKey(sObject, sUserSid, bLogErrors);
    if (rc == ERROR_SUCCESS) {
        RecurseRegistryCallback callback;
        callback.pContext = this;
        callback.pfnWithContext = &CRegistryHive::SetSecurityInfoCallback;
        rc = RecurseRegistry(callback, m_hRootKey, m_sMountName, m_sMountName, TRUE, FALSE);
        if (rc != ERROR_SUCCESS)
            ReportResetFailureEvent(pTls);
        else if (bAlsoResetUserKeys)
            rc = ResetSecurityForUser(sUserSid, bLogErrors);
    }
    if (rc == ERROR_SUCCESS) {
        if (bLogProgress)
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                       TEXT("CRegistryHive::ResetSecurity: Successfully reset security on registry hive <") +
                           m_sHiveFile + TEXT(">."));
    } else {
        fail(TEXT("CRegistryHive::ResetSecurity: Failed to reset security on registry hive <") + m_sHiveFile +
             TEXT(">."));
    }
    return rc;
}

// The top key: a fresh protected DACL for the system, Administrators, the user and app
// containers, read access for restricted code, Administrators as owner.
DWORD CRegistryHive::ResetTopKey(const CString& sObject, const CString& sUserSid, BOOL bLogErrors) {
    DWORD rc =
        IsWindows10()
            ? Grant(sObject,
                    {kSystemSid, kAdministratorsSid, sUserSid, kAllAppPackagesSid, kSearchCapabilitySid},
                    GENERIC_ALL, kContainerInherit, kReplaceDacl, kProtectDacl, bLogErrors)
            : Grant(sObject, {kSystemSid, kAdministratorsSid, sUserSid, kAllAppPackagesSid}, GENERIC_ALL,
                    kContainerInherit, kReplaceDacl, kProtectDacl, bLogErrors);
    if (rc != ERROR_SUCCESS) return rc;
    rc = Grant(sObject, {kRestrictedSid}, GENERIC_READ, kContainerInherit, kMergeDacl, kProtectDacl,
               bLogErrors);
    if (rc != ERROR_SUCCESS) return rc;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    rc = GetNamedSecurityInfoW(sObject, SE_REGISTRY_KEY, 0, nullptr, nullptr, nullptr, nullptr, &pSd);
    if (rc != ERROR_SUCCESS) {
        if (bLogErrors)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       WithError(TEXT("CRegistryHive::ResetSecurity: Getting the SD of <") + m_sMountName +
                                     TEXT("> failed with: "),
                                 rc));
        return rc;
    }
    if (!pSd) {
        if (bLogErrors)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("CRegistryHive::ResetSecurity: The SD of <") + m_sMountName + TEXT("> is NULL!"));
        return ERROR_INVALID_FUNCTION;
    }
    LocalFree(pSd);
    rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(sObject.GetString()), SE_REGISTRY_KEY,
                               OWNER_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               m_pAdministratorsSid, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS && bLogErrors)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   WithError(TEXT("CRegistryHive::ResetSecurity: Setting the SD on <") + m_sMountName +
                                 TEXT("> failed with: "),
                             rc));
    return rc;
}

DWORD CRegistryHive::ResetSecurityForUser(CString sUserSid, BOOL bLogErrors) {
    if (m_hRootKey != HKEY_USERS) return ERROR_INVALID_FUNCTION;
    const CString sHive = TEXT("USERS\\") + m_sMountName;
    const CString sPolicies = sHive + TEXT("\\Software\\Policies");
    DWORD rc = Grant(sPolicies, {kSystemSid, kAdministratorsSid}, GENERIC_ALL, kObjectAndContainerInherit,
                     kReplaceDacl, kProtectDacl, bLogErrors);
    if (rc == ERROR_SUCCESS)
        rc = Grant(sPolicies, {sUserSid}, GENERIC_READ, kObjectAndContainerInherit, kMergeDacl, kProtectDacl,
                   bLogErrors);
    if (rc == ERROR_SUCCESS)
        rc = Grant(sPolicies + TEXT("\\Microsoft"), {kRestrictedSid}, GENERIC_READ,
                   kObjectAndContainerInherit, kMergeDacl, kInheritingDacl, bLogErrors);
    if (rc == ERROR_SUCCESS)
        rc = Grant(sPolicies, {kAllAppPackagesSid}, GENERIC_READ, kObjectAndContainerInherit, kMergeDacl,
                   kProtectDacl, bLogErrors);
    if (rc == ERROR_SUCCESS && IsWindows10())
        rc = Grant(sHive + TEXT("\\Software\\Microsoft\\Windows\\CurrentVersion\\Search"),
                   {kSearchCapabilitySid}, GENERIC_ALL, kContainerInherit, kMergeDacl, kInheritingDacl,
                   kLogFailure);
    if (rc == ERROR_SUCCESS) ResetLowIntegrityKeys();
    return rc;
}

void CRegistryHive::ResetLowIntegrityKeys() {
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(TEXT("S:(ML;OICI;NW;;;LW)"), SDDL_REVISION_1,
                                                              &pSd, nullptr))
        return;
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    PACL pSacl = nullptr;
    if (GetSecurityDescriptorSacl(pSd, &bPresent, &pSacl, &bDefaulted)) {
        const CString sHive = TEXT("USERS\\") + m_sMountName;
        ResetIntegrityLevel(
            sHive + TEXT("\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\5.0\\LowCache"),
            pSacl);
        ResetIntegrityLevel(sHive + TEXT("\\Software\\Microsoft\\Internet Explorer\\LowRegistry"), pSacl);
    }
    LocalFree(pSd);
}

void CRegistryHive::ResetIntegrityLevel(CString sObjectName, PACL pLabelSacl) {
    DWORD rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(sObjectName.GetString()), SE_REGISTRY_KEY,
                                     LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, pLabelSacl);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   WithError(TEXT("CRegistryHive::ResetIntegrityLevel: Setting the integrity level on <") +
                                 sObjectName + TEXT("> failed with: "),
                             rc));
}

DWORD CRegistryHive::SetSecurityInfoCallback(void* pContext, HKEY hKey) {
    return static_cast<CRegistryHive*>(pContext)->SetSecurityInfo(hKey);
}

// Leaves the key only what it inherits, owned by Administrators.
DWORD CRegistryHive::SetSecurityInfo(HKEY hKey) {
    if (!hKey) return ERROR_INVALID_PARAMETER;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    DWORD rc = GetSecurityInfo(hKey, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                               nullptr, &pSd);
    if (rc == ERROR_SUCCESS && pDacl) {
        for (DWORD i = 0; i < pDacl->AceCount; ++i) {
            PACE_HEADER pAce = nullptr;
            if (!GetAce(pDacl, i, reinterpret_cast<LPVOID*>(&pAce))) {
                rc = GetLastError();
                LocalFree(pSd);
                return rc;
            }
            if (pAce->AceFlags & INHERITED_ACE) continue;
            if (!DeleteAce(pDacl, i)) {
                rc = GetLastError();
                LocalFree(pSd);
                return rc;
            }
            --i;
        }
    }
    if (rc == ERROR_SUCCESS) {
        SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
        if (m_pAdministratorsSid) info |= OWNER_SECURITY_INFORMATION;
        rc = ::SetSecurityInfo(hKey, SE_REGISTRY_KEY, info, m_pAdministratorsSid, nullptr, pDacl, nullptr);
    }
    if (pSd) LocalFree(pSd);
    if (rc == ERROR_ACCESS_DENIED) {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("CRegistryHive::SetSecurityInfo failed with ERROR_ACCESS_DENIED ignoring it."));
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   WithError(TEXT("CRegistryHive::SetSecurityInfo failed with: "), rc));
    return rc;
}

CString CRegistryHive::SecurityObjectName() const {
    if (m_hRootKey == HKEY_USERS) return TEXT("USERS\\") + m_sMountName;
    if (m_hRootKey == HKEY_LOCAL_MACHINE) return TEXT("MACHINE\\") + m_sMountName;
    return CString();
}

DWORD CRegistryHive::BackUpNtuserDatHelper(const CTlsUserData* pTls, DWORD nLoadResult, BOOL bTakenFromStore,
                                           CImpersonator* pImpersonator, BOOL bAlsoRestoreStart,
                                           CRegKeyHolder* pKey) {
    static constexpr WCHAR kFn[] = TEXT("CRegistryHive::BackUpNtuserDatHelper");
    if (!KavConfig::GetInstance().GetLastKnownGoodRegistry()) return nLoadResult;
    if (!pTls) return nLoadResult;
    const CString sStoreCopy = pTls->m_sUserStoreDir +
                               (bTakenFromStore ? TEXT("\\KAV_Profile") : TEXT("\\Pending\\KAV_Profile")) +
                               TEXT("\\NTUSER.DAT.LASTGOODLOAD");
    auto logCode = [&](LPCWSTR pszFormat, DWORD rc) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(pszFormat, kFn, rc, static_cast<LPCWSTR>(GetErrorMessageText(rc))));
    };
    if (nLoadResult == ERROR_SUCCESS) {
        // A hive without a backup copy beside it has nothing to mark; its load stays good.
        if (!IsFileExistent(m_sHiveFileBak, nullptr)) return ERROR_SUCCESS;
        DWORD rc = CopyFileWithRetries(m_sHiveFileBak, m_sHiveFileBak + TEXT(".LASTGOODLOAD"), kLogFailure,
                                       kLogInfo, kForceCopy, kCopyFiles, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            logCode(TEXT("%S: Failed to mark the NTUSER.DAT.BAK as last good load. Error: 0x%x. %s"), rc);
        return rc;
    }
    if (!pImpersonator) return nLoadResult;
    if (DWORD rc = pImpersonator->ImpersonateClientStart(); rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("BackUpNtuserDatHelper: ImpersonateClientStart failed: ") + GetErrorMessageText(rc));
        return rc;
    }
    if (!IsFileExistent(sStoreCopy, nullptr)) {
        pImpersonator->ImpersonateClientStop();
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: NTUSER.DAT.LASTGOODLOAD not exist."), kFn));
        return nLoadResult;
    }
    Unload(kQuietFailure, kQuietSuccess, kNoFlush);
    DWORD rc = CopyFileWithRetries(sStoreCopy, m_sHiveFile, kLogFailure, kLogInfo, kForceCopy, kCopyFiles,
                                   nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        pImpersonator->ImpersonateClientStop();
        logCode(TEXT("%S:Failed to update local ntuser.dat via last good load.Error: 0x%x. %s"), rc);
        return rc;
    }
    rc = CopyFileWithRetries(sStoreCopy, m_sHiveFileBak + TEXT(".LASTGOODLOAD"), kLogFailure, kLogInfo,
                             kForceCopy, kCopyFiles, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        pImpersonator->ImpersonateClientStop();
        logCode(TEXT("%S:Failed to update local ntuser.dat.bak via last good load. Error: 0x%x. %s"), rc);
        return rc;
    }
    if (bAlsoRestoreStart) {
        rc = CopyFileWithRetries(sStoreCopy, m_sHiveFile + TEXT(".START"), kLogFailure, kLogInfo, kForceCopy,
                                 kCopyFiles, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) logCode(TEXT("%S:Failed to update NTUSER.DAT.START. Error: 0x%x. %s"), rc);
    }
    pImpersonator->ImpersonateClientStop();
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               TEXT(" Load the NTUSER.DAT.LASTGOODLOAD from userstore"));
    rc = pKey ? OpenKey(pKey)
              : Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                     kLogFailure, kLogProgress);
    if (rc != ERROR_SUCCESS)
        logCode(TEXT("%S: Failed to open NTUSER.DAT.LASTGOODLOAD processing. Error: 0x%x. %s"), rc);
    return rc;
}

DWORD RecurseRegistry(const RecurseRegistryCallback& callback, HKEY hRoot, CString sKeyPath,
                      LPCWSTR pszSkipPath, BOOL bLogErrors, BOOL bUnused) {
    auto fail = [&](LPCWSTR pszWhat, DWORD rc) {
        if (bLogErrors)
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                WithError(CString(TEXT("RecurseRegistry: ")) + pszWhat + sKeyPath + TEXT("> failed with: "),
                          rc));
        return rc;
    };
    if (callback.pContext ? !callback.pfnWithContext : !callback.pfnPlain) return ERROR_INVALID_PARAMETER;
    std::vector<CString> subkeys;
    {
        // The callback may rewrite the key's security, which a KEY_READ handle cannot: the
        // backup and restore privileges give that access when the caller holds them.
        CRegKeyHolder key;
        LSTATUS rc = RegOpenKeyExW(hRoot, sKeyPath, REG_OPTION_BACKUP_RESTORE, KEY_READ, key.Receive());
        if (rc == ERROR_ACCESS_DENIED || rc == ERROR_PRIVILEGE_NOT_HELD)
            rc = RegOpenKeyExW(hRoot, sKeyPath, 0, KEY_READ, key.Receive());
        if (rc != ERROR_SUCCESS) return fail(TEXT("Opening the key <"), rc);
        if (!pszSkipPath || sKeyPath.CompareNoCase(pszSkipPath) != 0) {
            DWORD rcCall = callback.pContext ? callback.pfnWithContext(callback.pContext, key.Get())
                                             : callback.pfnPlain(key.Get());
            if (rcCall != ERROR_SUCCESS) return fail(TEXT("Calling the supplied function for key <"), rcCall);
        }
        WCHAR name[kSubkeyNameChars];
        for (DWORD i = 0;; ++i) {
            DWORD nChars = kSubkeyNameChars;
            rc = RegEnumKeyExW(key.Get(), i, name, &nChars, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS) break;
            subkeys.emplace_back(name);
        }
        if (rc != ERROR_NO_MORE_ITEMS) return fail(TEXT("Enumerating the subkeys of <"), rc);
    }
    for (const CString& sName : subkeys) {
        DWORD rc =
            RecurseRegistry(callback, hRoot, sKeyPath + TEXT("\\") + sName, pszSkipPath, bLogErrors, bUnused);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}
