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
#include "Logon/LocalProfile.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/ProfileJunctions.h"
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
    return pStore->LocateNtuserDat(pnError);
}

BOOL CheckStoreCompatibility(KavUserStore* pStore) {
    return pStore->CheckCompatibility(TRUE);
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

DWORD SetUpLocalProfile(KavConfig& config, CImpersonator* pImpersonator, const SetupRequest& request) {
    return SetupLocalProfile(config, pImpersonator, request.bTemplateValid, request.bRoamingHasProfile,
                             request.bMandatory, request.sRoamingPath, request.pbLocalExists, request.pbLocalManaged,
                             request.pnStoreState, request.pbRoamingImported, request.pReset, nullptr);
}

DWORD RefreshLocalProfile(KavUserStore* pStore, CImpersonator* pImpersonator, const RefreshRequest& request) {
    return pStore->UpdateLocalProfile(request.bUsedOffline, request.bForceHive, request.bLocalExists, nullptr,
                                      *request.pMirrorFolders, request.pnHiveTime,
                                      &request.pProfileDir->m_oMirrorCopyStats,
                                      &request.pProfileDir->m_oPendingCopyStats, request.pbHiveFromStore,
                                      pImpersonator);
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

DWORD KeepLastGoodHiveCopies(CRegistryHive& hive, DWORD nLoadResult, BOOL bHiveFromStore,
                             CImpersonator* pImpersonator, CRegKeyHolder* pKey) {
    return hive.BackUpNtuserDatHelper(nLoadResult, bHiveFromStore, pImpersonator, TRUE, pKey);
}

DWORD CopyLastGoodHiveToStore(KavUserStore* pStore, const CString& sLocalHive) {
    return pStore->CopyNetworkRegistryFile(sLocalHive, FALSE, nullptr, FALSE, FALSE);
}

DWORD ResetHiveSecurityForUser(CRegistryHive& hive, const CString& sSID) {
    return hive.ResetSecurityForUser(sSID, TRUE);
}

DWORD ResetAppFolderSecurity(const CString&, BOOL) {
    return NotBuilt("The app-container and Start menu folder security");
}

DWORD CreateProfileJunctions(const CString& sProfilePath, const CString& sTemplate, CImpersonator* pImpersonator) {
    // The junction names are the language's: the service loads its UI library once at start.
    return CreateV2ProfileJunctions(GetModuleHandleW(TEXT("KavServiceUI.dll")), sProfilePath, sTemplate, TRUE, TRUE,
                                    pImpersonator);
}

void RemoveFromProfileDeferredDeleteList(const CString& sProfilePath) {
    CSingleLock lock(&g_csDeferredDeleteList, TRUE);
    for (POSITION pos = g_oDeferredDeleteList.GetHeadPosition(); pos;) {
        POSITION at = pos;
        if (g_oDeferredDeleteList.GetNext(pos).sProfilePath.CompareNoCase(sProfilePath) == 0)
            g_oDeferredDeleteList.RemoveAt(at);
    }
}
