// Temporary profiles: the real profile moved aside, a profile made from the default user
// profile in its place, and the flags word that tells later logons and logoffs what happened.
#include "Logon/TmpProfile.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Logon/CopyEngine/CopyEngine.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/ProfileMigration.h"

namespace {

// The thread's user context with a SID, or null after logging who asked too early.
CTlsUserData* UserContext(LPCSTR pszCaller) {
    CTlsUserData* pTls = g_pTlsUserData;
    if (pTls && !pTls->m_sSID.IsEmpty()) return pTls;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(TEXT("%S called before TLS data initialised!"), pszCaller));
    return nullptr;
}

}  // namespace

CString UnmanagedProfilePath(const CString& sProfilePath) {
    return sProfilePath + g_sUnmanagedSuffix;
}

DWORD SetKavProfileFlags(DWORD nBits) {
    CTlsUserData* pTls = UserContext("SetKavProfileFlags");
    if (!pTls) return ERROR_INVALID_PARAMETER;
    DWORD nFlags = 0;
    DWORD rc = GetKavProfileFlags(&nFlags, pTls->m_sSID);
    if (rc == ERROR_SUCCESS)
        rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(pTls->m_sSID), g_sTmpProfileValue, nFlags | nBits,
                             FALSE, FALSE);
    if (rc != ERROR_SUCCESS)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: Error marking profile as mandatory. Error: 0x%x"), "SetKavProfileFlags", rc));
    return rc;
}

DWORD ClearKavProfileFlags() {
    CTlsUserData* pTls = UserContext("ClearKavProfileFlags");
    if (!pTls) return ERROR_INVALID_PARAMETER;
    return DeleteRegValue(HKEY_LOCAL_MACHINE, ProfileListEntryKey(pTls->m_sSID), g_sTmpProfileValue, TRUE, TRUE, FALSE);
}

BOOL SwitchToTmpProfile(KavConfig& config, CImpersonator* pImpersonator, BOOL bMarkAsOwn) {
    CTlsUserData* pTls = UserContext("SwitchToTmpProfile");
    if (!pTls) return FALSE;
    DWORD nFlags = 0;
    if (GetKavProfileFlags(&nFlags, pTls->m_sSID) == ERROR_SUCCESS && (nFlags & KAV_PROFILE_FLAG_TEMPORARY))
        return TRUE;
    const CString sLocal = pTls->m_sProfilePath;
    const CString sAside = UnmanagedProfilePath(sLocal);
    DWORD rc = ERROR_SUCCESS;
    if (!sLocal.IsEmpty() && IsDirectoryExistent(sLocal, nullptr) && !IsDirectoryExistent(sAside, nullptr))
        rc = BackupLocalProfile(sLocal, sAside, pTls->m_sSID, TRUE, FALSE);
    if (rc == ERROR_SUCCESS) {
        CString sDefault;
        rc = GetDefaultUserProfileDirectoryAPIWrapper(&sDefault, TRUE, FALSE);
        if (rc == ERROR_SUCCESS)
            rc = CreateLocalProfileFromTemplate(config, sLocal, sDefault, CString(), pTls->m_sSID, pTls->m_sUser,
                                                pImpersonator, TRUE, FALSE, FALSE);
        SetKavProfileFlags(KAV_PROFILE_FLAG_TEMPORARY);
        if (bMarkAsOwn) rc = SetProfileTypeKAV(pTls->m_sSID, FALSE, TRUE, FALSE);
    }
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%s: Failed to set temporary profile flag in registry!"), TEXT("SwitchToTmpProfile")));
        return FALSE;
    }
    return TRUE;
}

DWORD RevertFromTmpProfile(BOOL* pbReverted) {
    if (!pbReverted) return ERROR_INVALID_PARAMETER;
    *pbReverted = FALSE;
    CTlsUserData* pTls = UserContext("RevertFromTmpProfile");
    if (!pTls) return ERROR_INVALID_PARAMETER;
    if (pTls->m_sProfilePath.IsEmpty()) {
        DWORD rc = GetRegStringData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(pTls->m_sSID), TEXT("ProfileImagePath"),
                                    &pTls->m_sProfilePath, nullptr, FALSE, FALSE);
        if (rc != ERROR_SUCCESS) return rc;
    }
    const CString sLocal = pTls->m_sProfilePath;
    const CString sAside = UnmanagedProfilePath(sLocal);
    if (IsDirectoryExistent(sAside, nullptr)) {
        ClearKavProfileFlags();
        DeleteDirectory(sLocal, TRUE, FALSE, TRUE, FALSE, FALSE);
        *pbReverted = TRUE;
        DWORD rc = MoveFileAPIWrapper(sAside, sLocal, TRUE, FALSE);
        // The moved-aside profile lost its ProfileList entry; Windows needs it back to load it.
        if (rc == ERROR_SUCCESS) rc = CreateLocalProfile(sLocal, pTls->m_sSID, FALSE);
        return rc;
    }
    DWORD nFlags = 0;
    if (GetKavProfileFlags(&nFlags, pTls->m_sSID) == ERROR_SUCCESS && (nFlags & KAV_PROFILE_FLAG_TEMPORARY)) {
        *pbReverted = TRUE;
        DWORD rc = DeleteLocalProfile(sLocal, pTls->m_sSID, FALSE, FALSE, FALSE);
        if (rc == ERROR_SUCCESS) ClearKavProfileFlags();
        return rc;
    }
    return ERROR_SUCCESS;
}
