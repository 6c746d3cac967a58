// The store, hive and set-up steps of the logon. A step whose work this version does not have
// says so with ERROR_CALL_NOT_IMPLEMENTED; the sequence logs it and goes on where it may.
#include "Logon/LogonStoreSteps.h"

#include "Common/ErrorText.h"
#include "Common/ExpandEnvironment.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Logon/CopyEngine/CopyEngine.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/TmpProfile.h"
#include "SessionState/UserDataList.h"
#include "UserStore/KavUserStore.h"
#include "UserStore/RegistryHive.h"

namespace {

const WCHAR kHiveName[] = TEXT("NTUSER.DAT");

DWORD NotBuilt(LPCSTR pszStep) {
    LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_WARNING,
               Formatted(TEXT("ProcessLogon: %S is not available in this version; the step was not done."), pszStep));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

DWORD LocateStoreHive(KavUserStore* pStore, DWORD* pnError) {
    *pnError = ERROR_SUCCESS;
    if (pStore->FileExists(kHiveName, FALSE, nullptr)) return STORE_HIVE_FOUND;
    // A new user has no folder in the store yet: the store counts as reachable when its drive
    // or share answers.
    const CString& sStore = pStore->GetStorePath();
    CString sRoot = sStore.Left(3);
    if (sStore.Left(2) == TEXT("\\\\")) {
        const int nShare = sStore.Find(TEXT('\\'), 2);
        const int nEnd = nShare < 0 ? -1 : sStore.Find(TEXT('\\'), nShare + 1);
        sRoot = nEnd < 0 ? CString() : sStore.Left(nEnd);
    }
    DWORD rc = ERROR_SUCCESS;
    if (!sRoot.IsEmpty() && IsDirectoryExistent(sRoot, &rc)) return STORE_HIVE_MISSING;
    if (!sRoot.IsEmpty() && rc == ERROR_ACCESS_DENIED) {
        *pnError = rc;
        return STORE_HIVE_MISSING;
    }
    *pnError = rc != ERROR_SUCCESS ? rc : DWORD{ERROR_BAD_NETPATH};
    return STORE_HIVE_UNREACHABLE;
}

BOOL CheckStoreCompatibility(KavUserStore*) {
    NotBuilt("The store compatibility check");
    return TRUE;
}

CString ExpandedTemplatePath() {
    const CString sTemplate = KavConfig::GetInstance().GetTemplateProfilePath();
    if (sTemplate.IsEmpty()) return sTemplate;
    CString sExpanded;
    if (ExpandEnvironmentStringsAPIWrapper(sTemplate, &sExpanded, TRUE) != ERROR_SUCCESS) return CString();
    return sExpanded;
}

DWORD ValidateTemplatePath(const CString& sTemplate) {
    DWORD rc = ERROR_SUCCESS;
    if (!IsDirectoryExistent(sTemplate, &rc)) return rc != ERROR_SUCCESS ? rc : DWORD{ERROR_PATH_NOT_FOUND};
    if (!IsFileExistent(sTemplate + TEXT("\\") + kHiveName, &rc)) return rc != ERROR_SUCCESS ? rc : DWORD{ERROR_FILE_NOT_FOUND};
    return ERROR_SUCCESS;
}

DWORD SetUpLocalProfile(KavConfig&, CImpersonator*, const SetupRequest& request) {
    CTlsUserData* pTls = g_pTlsUserData;
    if (!pTls) return ERROR_INVALID_PARAMETER;
    if (*request.pbLocalExists) return ERROR_SUCCESS;
    CString sTemplate = request.bTemplateValid ? ExpandedTemplatePath() : CString();
    DWORD rc = ERROR_SUCCESS;
    if (sTemplate.IsEmpty()) rc = GetDefaultUserProfileDirectoryAPIWrapper(&sTemplate, TRUE, FALSE);
    if (rc == ERROR_SUCCESS) rc = CreateLocalProfileFromTemplate(pTls->m_sProfilePath, sTemplate, pTls->m_sSID);
    if (rc != ERROR_SUCCESS) return rc;
    *request.pbLocalExists = TRUE;
    if (!request.bMandatory && *request.pnStoreState == STORE_HIVE_MISSING &&
        MigrateNewProfileToStore(pTls->m_sProfilePath, pTls->m_sUserStoreDir) == ERROR_SUCCESS)
        *request.pnStoreState = STORE_HIVE_FOUND;
    return ERROR_SUCCESS;
}

DWORD MigrateNewProfileToStore(const CString& sProfilePath, const CString& sStorePath) {
    return CopyDirectory_IgnoringTimestamp(sProfilePath, sStorePath + TEXT("\\KAV_Profile"), FALSE, FALSE, FALSE,
                                           CString(), TRUE, FALSE);
}

DWORD RefreshLocalProfile(KavUserStore* pStore, CImpersonator* pImpersonator, const RefreshRequest& request) {
    DWORD rc = CopyDirectory(pStore->GetStorePath() + TEXT("\\KAV_Profile"), pStore->GetLocalProfilePath(), FALSE, FALSE, FALSE,
                             CString(), TRUE, FALSE, nullptr, FALSE, FALSE, FALSE, pImpersonator);
    if (rc == ERROR_SUCCESS && request.pbHiveFromStore) *request.pbHiveFromStore = TRUE;
    return rc;
}

DWORD CopyNtuserDatFromUserStore(KavUserStore* pStore, const CString& sTarget) {
    if (!pStore) return ERROR_INVALID_PARAMETER;
    CString sSource;
    if (!pStore->FileExists(kHiveName, TRUE, &sSource)) pStore->FileExists(kHiveName, FALSE, &sSource);
    return CopyFileWithRetries(sSource, sTarget, TRUE, FALSE, TRUE, FALSE, nullptr, nullptr);
}

DWORD UpdateLoadedHive(const CString&, const CString&) {
    return NotBuilt("The update of a hive Windows holds loaded");
}

DWORD KeepLastGoodHiveCopies(KavUserStore*, HKEY, BOOL, CImpersonator*) {
    return NotBuilt("The last-good hive copy");
}

DWORD CopyLastGoodHiveToStore(KavUserStore*, const CString&) {
    return NotBuilt("The last-good hive copy to the store");
}

DWORD ResetHiveSecurityForUser(CRegistryHive&, const CString&) {
    return NotBuilt("The hive security reset");
}

void RemoveFromProfileDeferredDeleteList(const CString& sProfilePath) {
    CSingleLock lock(&g_csDeferredDeleteList, TRUE);
    for (POSITION pos = g_oDeferredDeleteList.GetHeadPosition(); pos;) {
        POSITION at = pos;
        if (g_oDeferredDeleteList.GetNext(pos).sProfilePath.CompareNoCase(sProfilePath) == 0)
            g_oDeferredDeleteList.RemoveAt(at);
    }
}
