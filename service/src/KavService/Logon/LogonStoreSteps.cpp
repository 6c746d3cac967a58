// The store, hive and set-up steps of the logon, each behind one call.
#include "Logon/LogonStoreSteps.h"

#include <memory>

#include "Common/ErrorText.h"
#include "Common/ExpandEnvironment.h"
#include "Common/Impersonator.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Logon/AppContainerSecurity.h"
#include "CopyEngine/CopyEngine.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/LogonRegistryUpdate.h"
#include "Logon/ProfileMigration.h"
#include "Logon/ProfileJunctions.h"
#include "Logon/TmpProfile.h"
#include "SessionState/UserDataList.h"
#include "UserStore/ACLController.h"
#include "UserStore/KavUserStore.h"
#include "UserStore/RegistryHive.h"

namespace {

// Gives the logon sequence one call for each piece of work on the store, the hive and the local
// profile. Many of the calls pass straight through to KavUserStore, CRegistryHive or the profile
// helpers with fixed arguments. The others add a rule: who may own the store folder, when a copied
// hive is replaced by its last good copy, and which missing things are no error. File security
// takes a path of its own, in which SetUpLocalProfile records it in a hidden folder of the profile
// and RestoreSavedFileSecurity exchanges that file with the store.
const WCHAR kHiveName[] = TEXT("NTUSER.DAT");

// Starts with a backslash because it is appended directly to the profile path; the two file names
// below follow the same rule.
const WCHAR kSecurityFolder[] = TEXT("\\SECURITY_ATTR_TEMP");
const WCHAR kLocalSecurityFile[] = TEXT("\\securityAttributes.ini");
const WCHAR kStoreSecurityFile[] = TEXT("\\SecurityAttributes.ini");

// The hidden working folder of the saved file security in the local profile.
DWORD EnsureSecurityFolder(const CString& sFolder) {
    // A folder left from an earlier logon is as good as a new one.
    DWORD rc = CreateDirectoryAPIWrapper(sFolder, FALSE, FALSE);
    if (rc == ERROR_ALREADY_EXISTS) rc = ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("CreateDirectoryAPIWrapper failed for SECURITY_ATTR_TEMP: %s"),
                           (LPCWSTR)GetErrorMessageText(rc)));
        return rc;
    }
    // Failing to hide the folder is logged but not returned, since the folder can be used either
    // way.
    const DWORD rcHide = SetFileAttributesAPIWrapper(sFolder, FILE_ATTRIBUTE_HIDDEN, FALSE, FALSE);
    if (rcHide != ERROR_SUCCESS)
        LogError(Formatted(TEXT("SetFileAttributes failed for SECURITY_ATTR_TEMP: %s"),
                           (LPCWSTR)GetErrorMessageText(rcHide)));
    return ERROR_SUCCESS;
}

// One minute to get the store's lock before the hive copy is given up.
constexpr DWORD kStoreHiveLockMs = 60000;

// True only when the file is there but is no usable hive. Mounting needs the service's own
// privileges, so an impersonating thread sets its token aside for the test.
BOOL IsDamagedHive(const CTlsUserData* pTls, const CString& sFile) {
    if (!pTls || pTls->m_sSID.IsEmpty()) return FALSE;
    DWORD rc;
    {
        // Declared before the hive, so it is destroyed after it: a mount left to the hive's
        // destructor is still released with the service's token.
        CAsService asService;
        CRegistryHive hive(HKEY_USERS, TEXT("kav_") + pTls->m_sSID + TEXT("_check"), sFile);
        // Mounted under its own name ending in _check, apart from the _logon_network mount used
        // for merging. The test is quiet because a damaged file is an expected answer here.
        rc = hive.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                       kQuietFailure, kQuietProgress);
        if (rc == ERROR_SUCCESS) hive.Unload(kQuietFailure, kQuietSuccess, kNoFlush);
    }
    // Just these four codes mean damage. A missing file or a denied access gives FALSE, so such a
    // failure does not make the caller switch to the older copy.
    return rc == ERROR_BADDB || rc == ERROR_REGISTRY_CORRUPT || rc == ERROR_NOT_REGISTRY_FILE ||
           rc == ERROR_REGISTRY_IO_FAILED;
}

DWORD ReadOwner(const CString& sFolder, CString* psOwner) {
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    // pOwner points into the descriptor pSd, so pSd may be freed only after the SID has been
    // converted to text.
    DWORD rc = GetNamedSecurityInfoW(sFolder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr,
                                     nullptr, nullptr, &pSd);
    if (rc != ERROR_SUCCESS) return rc;
    LPWSTR pszOwner = nullptr;
    if (pOwner && ConvertSidToStringSidW(pOwner, &pszOwner)) {
        *psOwner = pszOwner;
        LocalFree(pszOwner);
    } else {
        // A descriptor without an owner, or with one that cannot be converted, is reported like an
        // unacceptable owner.
        rc = ERROR_INVALID_OWNER;
    }
    LocalFree(pSd);
    return rc;
}

// Nothing there to judge: no folder yet, or a store that does not answer.
BOOL NoFolderToJudge(DWORD rc) {
    // ERROR_ACCESS_DENIED is left out on purpose of the rule: such a folder exists, and its owner
    // still has to be judged.
    switch (rc) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_UNEXP_NET_ERR:
        case ERROR_NETNAME_DELETED:
        case ERROR_BAD_NET_NAME:
        case ERROR_NO_NET_OR_BAD_PATH:
        case ERROR_NETWORK_UNREACHABLE:
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

DWORD CheckUserStoreFolderOwner(const CString& sUserStoreDir, const CString& sSID,
                                CImpersonator* pImpersonator, CString* psOwner) {
    // Emptied first, so an empty text on return means that no owner was read. On
    // ERROR_INVALID_OWNER from the comparison below it holds the rejected SID.
    psOwner->Empty();
    if (sUserStoreDir.IsEmpty()) return ERROR_SUCCESS;
    DWORD rc = ReadOwner(sUserStoreDir, psOwner);
    // A list that keeps the service out still lets its owner read the owner.
    if (rc == ERROR_ACCESS_DENIED && pImpersonator &&
        pImpersonator->ImpersonateClientStart() == ERROR_SUCCESS) {
        // The second try runs as the client. If the impersonation cannot start, the access error
        // stands and is returned.
        rc = ReadOwner(sUserStoreDir, psOwner);
        pImpersonator->ImpersonateClientStop();
    }
    // A store that is offline or not yet created passes with success: ERROR_BAD_NETPATH returns 0
    // and leaves psOwner empty.
    if (NoFolderToJudge(rc)) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    // Accepted are the user, the local Administrators group (S-1-5-32-544) and the system account
    // (S-1-5-18). An empty sSID is skipped and cannot match.
    for (const CString& sAccepted : {sSID, CString(TEXT("S-1-5-32-544")), CString(TEXT("S-1-5-18"))})
        if (!sAccepted.IsEmpty() && psOwner->CompareNoCase(sAccepted) == 0) return ERROR_SUCCESS;
    return ERROR_INVALID_OWNER;
}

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
    // A failed expansion gives the same empty path as an unset template, so the caller goes on as
    // if there were no template.
    if (ExpandEnvironmentStringsAPIWrapper(sTemplate, &sExpanded, TRUE) != ERROR_SUCCESS) return CString();
    return sExpanded;
}

DWORD ValidateTemplatePath(const CString& sTemplate, const CTlsUserData* pTls) {
    // The five-argument overload takes the path by pointer. Working on a copy keeps the caller's
    // template unchanged, and its yes or no becomes an error code.
    CString sPath = sTemplate;
    BOOL bValid = FALSE;
    ValidateTemplatePath(&sPath, &bValid, TRUE, TRUE, pTls);
    return bValid ? DWORD{ERROR_SUCCESS} : DWORD{ERROR_BAD_PATHNAME};
}

DWORD SetUpLocalProfile(KavConfig& config, CImpersonator* pImpersonator, CTlsUserData* pTls,
                        const SetupRequest& request) {
    // The explicit grants of a migrated profile are recorded while it is copied to the store.
    std::unique_ptr<ACLController> pCollector;
    // Without memory the collector stays null and the set-up goes on without recording the grants.
    // A mandatory profile is not recorded.
    if (!request.bMandatory && pTls && SecurityPreserveActive(config))
        pCollector.reset(new (std::nothrow) ACLController(pTls->m_sUser, pTls->m_sSID, pTls->m_sProfilePath));
    DWORD rc = SetupLocalProfile(config, pImpersonator, pTls, request.bTemplateValid,
                                 request.bRoamingHasProfile, request.bMandatory, request.sRoamingPath,
                                 request.pbLocalExists, request.pbLocalManaged, request.pnStoreState,
                                 request.pbRoamingImported, request.pReset, pCollector.get());
    // After a failed set-up no security file is written, so a partly copied profile leaves no
    // record behind.
    if (rc != ERROR_SUCCESS || !pCollector) return rc;
    // pTls can be used without a test here, because the collector exists only when pTls is not
    // null.
    const CString sFolder = pTls->m_sProfilePath + kSecurityFolder;
    if (EnsureSecurityFolder(sFolder) == ERROR_SUCCESS)
        pCollector->WriteSecurityAttributeFile(sFolder + kLocalSecurityFile);
    return rc;
}

// Unpacks the request for the store. pMirrorFolders and pProfileDir are dereferenced without a
// test, so the caller must set both.
DWORD RefreshLocalProfile(KavUserStore* pStore, CImpersonator* pImpersonator, CTlsUserData* pTls,
                          const RefreshRequest& request) {
    return pStore->UpdateLocalProfile(
        request.bUsedOffline, request.bForceHive, request.bLocalExists, request.pJitContext,
        *request.pMirrorFolders, request.pnHiveTime, &request.pProfileDir->m_oMirrorCopyStats,
        &request.pProfileDir->m_oPendingCopyStats, request.pbHiveFromStore, pImpersonator, pTls);
}

// The last-known-good copy is older than the hive: it is taken only when the hive is missing
// (the store restores it from that copy) or the copied hive does not mount.
DWORD CopyNtuserDatFromUserStore(KavUserStore* pStore, const CTlsUserData* pTls, const CString& sTarget) {
    if (!pStore) return ERROR_INVALID_PARAMETER;
    // The lock object spans the function, so the hive, the test and a possible second copy are
    // handled under one lock.
    CUserStoreLock lock(pStore, TEXT("CopyNtuserDatFromUserStore"));
    DWORD rc = lock.Lock(FALSE, kStoreHiveLockMs);
    if (rc != ERROR_SUCCESS) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            TEXT("CopyNtuserDatShareViolation: Locking userstore area failed.") + GetErrorMessageText(rc));
        return rc;
    }
    // The hive is copied first and then tested at the target, so the test mount does not touch the
    // file in the store.
    rc = pStore->CopyNetworkRegistryFile(sTarget, TRUE, nullptr, FALSE, TRUE);
    const CString sLastGood = CString(kHiveName) + TEXT(".LASTGOODLOAD");
    // The fallback needs both a damaged copy and an existing last good file. Without that file the
    // damaged copy stays and the result is still success.
    if (rc == ERROR_SUCCESS && IsDamagedHive(pTls, sTarget) &&
        (pStore->FileExists(sLastGood, FALSE, nullptr) || pStore->FileExists(sLastGood, TRUE, nullptr))) {
        LogMessage(
            LOG_CLASS_LOGOFF, LOG_SEVERITY_WARNING,
            TEXT("CopyNtuserDatShareViolation: The stored hive does not load; taking its last good copy."));
        // Overwrites the damaged target. The fourth argument, FALSE in the first copy, selects the
        // last good file. Its result replaces rc and the new copy is not tested again.
        rc = pStore->CopyNetworkRegistryFile(sTarget, TRUE, nullptr, TRUE, TRUE);
    }
    if (rc == ERROR_SUCCESS)
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
                   TEXT("CopyNtuserDatShareViolation:Copying user ") + sTarget + TEXT(" succeeded."));
    else
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("CopyNtuserDatShareViolation: Copying user ") + sTarget + TEXT(" failed with: ") +
                       GetErrorMessageText(rc));
    return rc;
}

DWORD UpdateLoadedHive(const CTlsUserData* pTls, const CString& sStartCopy) {
    return UpdateLocalRegistry(pTls, sStartCopy);
}

DWORD KeepLastGoodHiveCopies(CRegistryHive& hive, const CTlsUserData* pTls, DWORD nLoadResult,
                             BOOL bHiveFromStore, CImpersonator* pImpersonator, CRegKeyHolder* pKey) {
    return hive.BackUpNtuserDatHelper(pTls, nLoadResult, bHiveFromStore, pImpersonator, TRUE, pKey);
}

DWORD CopyLastGoodHiveToStore(KavUserStore* pStore, const CString& sLocalHive) {
    // The second argument is FALSE here and TRUE in CopyNtuserDatFromUserStore: it turns the
    // direction round, from the local file to the store.
    return pStore->CopyNetworkRegistryFile(sLocalHive, FALSE, nullptr, FALSE, FALSE);
}

DWORD ResetHiveSecurityForUser(CRegistryHive& hive, const CString& sSID) {
    return hive.ResetSecurityForUser(sSID, TRUE);
}

// A package folder the profile does not have (1) is no failure: the grant is for what exists.
DWORD ResetAppFolderSecurity(const CString& sProfilePath, BOOL bStartMenuToo) {
    DWORD rc = ResetSecurityForIE_AC(sProfilePath, 1, 1);
    if (rc == 1) rc = ERROR_SUCCESS;
    if (bStartMenuToo) {
        // Runs even when the first reset failed, so one folder's error does not keep the other
        // from being reset.
        const DWORD rcStartMenu = ResetSecurityForRS1StartMenu(sProfilePath, 1, 1);
        // The first real error wins: results 5 and 3 return 5, results 1 and 3 return 3, results 1
        // and 1 return 0.
        if (rc == ERROR_SUCCESS && rcStartMenu != 1) rc = rcStartMenu;
    }
    return rc;
}

// GetModuleHandleW finds a module that is already loaded and does not load it, so the UI library
// must be in the process before this is called.
DWORD CreateProfileJunctions(const CString& sProfilePath, const CString& sTemplate,
                             CImpersonator* pImpersonator, const CTlsUserData* pTls) {
    // The junction names are the language's: the service loads its UI library once at start.
    return CreateV2ProfileJunctions(GetModuleHandleW(TEXT("KavServiceUI.dll")), sProfilePath, sTemplate, TRUE,
                                    TRUE, pImpersonator, pTls);
}

// Needs the setting and a major version of 10 or higher. A failed version query counts as not
// active, so SetUpLocalProfile then records nothing.
BOOL SecurityPreserveActive(KavConfig& config) {
    OSVERSIONINFOEXW info{};
    return config.GetSecurityPreserveEnabled() && GetOSVersionInfo(&info) == ERROR_SUCCESS && info.dwMajorVersion >= 10;
}

void RestoreSavedFileSecurity(CImpersonator* pImpersonator, const CTlsUserData* pTls) {
    // Both the store and the profile are accessed as the client. After this line there is no early
    // return, so the stop at the end is reached.
    if (!pTls || !pImpersonator || pImpersonator->ImpersonateClientStart() != ERROR_SUCCESS) return;
    ACLController controller(pTls->m_sUser, pTls->m_sSID, pTls->m_sProfilePath);
    const CString sFolder = pTls->m_sProfilePath + kSecurityFolder;
    const CString sLocal = sFolder + kLocalSecurityFile;
    const CString sStore = pTls->m_sUserStoreDir + kStoreSecurityFile;
    EnsureSecurityFolder(sFolder);
    // The store's file takes precedence: it is copied over the local one and then applied to the
    // profile.
    if (!pTls->m_sUserStoreDir.IsEmpty() && IsFileExistent(sStore, nullptr)) {
        DWORD rc = CopyFileWithRetries(sStore, sLocal, kLogFailure, kQuietInfo, kCopyIfOutOfSync, kCopyFiles,
                                       nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            LogError(Formatted(TEXT("CopyFileWithRetries failed when copy security attribute ini file to local: %s"),
                               (LPCWSTR)GetErrorMessageText(rc)));
        // Read even when the copy failed, so a local file from an earlier logon can still be
        // applied. The grants are applied only after a successful read.
        if ((rc = controller.ReadSecurityAttributeFile(sLocal)) != ERROR_SUCCESS)
            LogError(Formatted(TEXT("Read security attribute file failed for ACLController: %s"),
                               (LPCWSTR)GetErrorMessageText(rc)));
        else if ((rc = controller.ApplyACLs()) != ERROR_SUCCESS)
            LogError(Formatted(TEXT("Apply ACLs failed for ACLController: %s"), (LPCWSTR)GetErrorMessageText(rc)));
    } else if (!pTls->m_sUserStoreDir.IsEmpty() && IsFileExistent(sLocal, nullptr)) {
        // A failed upload is only logged; the local file stays, so a later call can try again.
        const DWORD rc = CopyFileWithRetries(sLocal, sStore, kLogFailure, kQuietInfo, kCopyIfOutOfSync,
                                             kCopyFiles, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            LogError(Formatted(TEXT("CopyFileWithRetries failed when copy security attribute ini file to remote: %s"),
                               (LPCWSTR)GetErrorMessageText(rc)));
    }
    pImpersonator->ImpersonateClientStop();
}
