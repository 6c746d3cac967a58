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
#include "CopyEngine/CopyEngine.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/ProfileMigration.h"

namespace {

// Where the temporary profile waits while the real one is moved back.
const WCHAR kTemporarySuffix[] = TEXT(".kav.temporary");

// The user context when it has a SID, or null after logging who asked too early.
template <class Context>
Context* UserContext(Context* pTls, LPCSTR pszCaller) {
    if (pTls && !pTls->m_sSID.IsEmpty()) return pTls;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(TEXT("%S called before TLS data initialised!"), pszCaller));
    return nullptr;
}

}  // namespace

CString UnmanagedProfilePath(const CString& sProfilePath) {
    return sProfilePath + g_sUnmanagedSuffix;
}

DWORD SetKavProfileFlags(const CTlsUserData* pUser, DWORD nBits) {
    const CTlsUserData* pTls = UserContext(pUser, "SetKavProfileFlags");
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

DWORD ClearKavProfileFlags(const CTlsUserData* pUser) {
    const CTlsUserData* pTls = UserContext(pUser, "ClearKavProfileFlags");
    if (!pTls) return ERROR_INVALID_PARAMETER;
    return DeleteRegValue(HKEY_LOCAL_MACHINE, ProfileListEntryKey(pTls->m_sSID), g_sTmpProfileValue,
                          kMissingIsSuccess, kLogFailure, kQuietSuccess);
}

BOOL SwitchToTmpProfile(KavConfig& config, CImpersonator* pImpersonator, CTlsUserData* pUser,
                        BOOL bMarkAsOwn) {
    CTlsUserData* pTls = UserContext(pUser, "SwitchToTmpProfile");
    if (!pTls) return FALSE;
    DWORD nFlags = 0;
    if (GetKavProfileFlags(&nFlags, pTls->m_sSID) == ERROR_SUCCESS && (nFlags & KAV_PROFILE_FLAG_TEMPORARY))
        return TRUE;
    const CString sLocal = pTls->m_sProfilePath;
    const CString sAside = UnmanagedProfilePath(sLocal);
    DWORD rc = ERROR_SUCCESS;
    if (!sLocal.IsEmpty() && IsDirectoryExistent(sLocal, nullptr)) {
        if (IsDirectoryExistent(sAside, nullptr)) {
            // Which of the two is the user's real profile cannot be told: neither is touched.
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("SwitchToTmpProfile: <") + sAside + TEXT("> already exists; the profile <") +
                           sLocal + TEXT("> is left as it is."));
            rc = ERROR_ALREADY_EXISTS;
        } else {
            rc = BackupLocalProfile(sLocal, sAside, pTls->m_sSID, TRUE, FALSE);
            // Moved but not unlisted: without the flag no revert would bring it back, so it
            // goes back now.
            if (rc != ERROR_SUCCESS && !IsDirectoryExistent(sLocal, nullptr) &&
                IsDirectoryExistent(sAside, nullptr))
                MoveFileAPIWrapper(sAside, sLocal, TRUE, FALSE);
        }
    }
    if (rc == ERROR_SUCCESS) {
        CString sDefault;
        rc = GetDefaultUserProfileDirectoryAPIWrapper(&sDefault, TRUE, FALSE);
        if (rc == ERROR_SUCCESS)
            rc = CreateLocalProfileFromTemplate(config, sLocal, sDefault, CString(), pTls->m_sSID,
                                                pTls->m_sUser, pImpersonator, pTls, kLogFailure,
                                                kQuietProgress, kLocalOnly);
        SetKavProfileFlags(pTls, KAV_PROFILE_FLAG_TEMPORARY);
        if (bMarkAsOwn)
            rc = SetProfileTypeKAV(pTls->m_sSID, kNotUsedOffline, kLogFailure, kQuietSuccess, pTls);
    }
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%s: Failed to set temporary profile flag in registry!"), TEXT("SwitchToTmpProfile")));
        return FALSE;
    }
    return TRUE;
}

// Only a profile flagged temporary is replaced, and the real profile is never deleted: the
// temporary one is moved out of its way first and comes back when the real one cannot be moved
// back; the flags are cleared only once the real profile is back, so that a revert stopped
// anywhere is finished by the next one.
DWORD RevertFromTmpProfile(CTlsUserData* pUser, BOOL* pbReverted) {
    if (!pbReverted) return ERROR_INVALID_PARAMETER;
    *pbReverted = FALSE;
    CTlsUserData* pTls = UserContext(pUser, "RevertFromTmpProfile");
    if (!pTls) return ERROR_INVALID_PARAMETER;
    if (pTls->m_sProfilePath.IsEmpty()) {
        DWORD rc = GetRegStringData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(pTls->m_sSID),
                                    TEXT("ProfileImagePath"), &pTls->m_sProfilePath, nullptr, FALSE, FALSE);
        if (rc != ERROR_SUCCESS) return rc;
    }
    DWORD nFlags = 0;
    DWORD rc = GetKavProfileFlags(&nFlags, pTls->m_sSID);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(nFlags & KAV_PROFILE_FLAG_TEMPORARY)) return ERROR_SUCCESS;
    const CString sLocal = pTls->m_sProfilePath;
    const CString sAside = UnmanagedProfilePath(sLocal);
    *pbReverted = TRUE;
    if (!IsDirectoryExistent(sAside, nullptr)) {
        rc = DeleteLocalProfile(sLocal, pTls->m_sSID, kQuietFailure, kQuietProgress, kInUseIsFailure);
        if (rc == ERROR_SUCCESS) ClearKavProfileFlags(pTls);
        return rc;
    }
    const CString sTemporary = sLocal + kTemporarySuffix;
    if (IsDirectoryExistent(sLocal, nullptr)) {
        // What an earlier revert left under the temporary name is a temporary profile too.
        if (IsDirectoryExistent(sTemporary, nullptr))
            DeleteDirectory(sTemporary, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                            kLiveHiveToo);
        rc = MoveFileAPIWrapper(sLocal, sTemporary, TRUE, FALSE);
        if (rc != ERROR_SUCCESS) return rc;
    }
    rc = MoveFileAPIWrapper(sAside, sLocal, TRUE, FALSE);
    if (rc != ERROR_SUCCESS) {
        // The temporary profile stays in use; the real one waits aside for the next revert.
        if (IsDirectoryExistent(sTemporary, nullptr) &&
            MoveFileAPIWrapper(sTemporary, sLocal, TRUE, FALSE) != ERROR_SUCCESS)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("RevertFromTmpProfile: The temporary profile could not be put back to <") +
                           sLocal + TEXT(">."));
        return rc;
    }
    if (IsDirectoryExistent(sTemporary, nullptr))
        DeleteDirectory(sTemporary, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                        kLiveHiveToo);
    // Cleared before anything else can fail: a temporary flag without a moved-aside folder
    // would have the next revert delete the real profile.
    rc = ClearKavProfileFlags(pTls);
    // The entry was rewritten for the temporary profile; Windows needs it for the real one.
    DWORD rcEntry = CreateLocalProfile(sLocal, pTls->m_sSID, FALSE, pTls);
    return rc != ERROR_SUCCESS ? rc : rcEntry;
}
