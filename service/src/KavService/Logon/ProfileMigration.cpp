// Profiles founded from templates, roaming profiles and Windows' own local profiles.
#include "Logon/ProfileMigration.h"

#include "Common/CommonSettings.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/ExpandEnvironment.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/Impersonator.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/CADUser.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"
#include "UserStore/ACLController.h"
#include "UserStore/KavUserStore.h"
#include "UserStore/RegistryHive.h"
#include "Logon/LocalProfile.h"
#include "Logon/ProfileDeletion.h"

namespace {

constexpr LPCWSTR kStoreProfile = TEXT("\\KAV_Profile");
constexpr LPCWSTR kHiveFile = TEXT("NTUSER.DAT");
constexpr int kHiveSuffixLength = 11;  // "\NTUSER.DAT"
constexpr DWORD EVENT_TEMPLATE_INVALID = 29;
// Subkey names are at most 255 characters.
constexpr DWORD kMaxKeyName = 256;

// Per-user traces a template's hive must not pass on to every user founded from it: recently
// used files, servers and searches of whoever prepared the template.
const LPCWSTR kTemplateTraceKeys[] = {
    TEXT("Software\\Microsoft\\MSDN\\9.0\\WebBrowser\\MRU"),
    TEXT("Software\\Microsoft\\Office\\12.0\\Common\\HelpViewer\\MRU Query"),
    TEXT("Software\\Microsoft\\Office\\12.0\\Excel\\File MRU"),
    TEXT("Software\\Microsoft\\Office\\12.0\\PowerPoint\\File MRU"),
    TEXT("Software\\Microsoft\\Office\\12.0\\Word\\File MRU"),
    TEXT("Software\\Microsoft\\Terminal Server Client\\Default"),
    TEXT("Software\\Microsoft\\VisualStudio\\7.1\\FileMRUList"),
    TEXT("Software\\Microsoft\\VisualStudio\\7.1\\ProjectMRUList"),
    TEXT("Software\\Microsoft\\VisualStudio\\8.0\\FileMRUList"),
    TEXT("Software\\Microsoft\\VisualStudio\\8.0\\ProjectMRUList"),
    TEXT("Software\\Microsoft\\VisualStudio\\9.0\\FileMRUList"),
    TEXT("Software\\Microsoft\\VisualStudio\\9.0\\ProjectMRUList"),
    TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ComDlg32\\LastVisitedMRU"),
    TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ComDlg32\\OpenSaveMRU"),
    TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs"),
    TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RunMRU"),
    TEXT("Software\\Adobe\\Acrobat Reader\\7.0\\AVGeneral\\cRecentFiles"),
    TEXT("Software\\Adobe\\Acrobat Reader\\8.0\\AVGeneral\\cRecentFiles"),
    TEXT("Software\\Adobe\\Acrobat Reader\\9.0\\AVGeneral\\cRecentFiles"),
    TEXT("Software\\WinRAR\\ArcHistory"),
    TEXT("Software\\Microsoft\\Office\\Common\\UserInfo"),
};
const LPCWSTR kExplorerAdvancedKey = TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced");
const LPCWSTR kVisioApplicationKey = TEXT("Software\\Microsoft\\Office\\12.0\\Visio\\Application");
constexpr int kVisioLastFiles = 9;

const LPCWSTR kTerminalServicesPolicy = TEXT("SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services");
const LPCWSTR kSystemPolicy = TEXT("SOFTWARE\\Policies\\Microsoft\\Windows\\System");

bool ThreadImpersonates() {
    return g_pTlsUserData && g_pTlsUserData->m_bImpersonating;
}

// Impersonates the user unless the caller already does; only what it started it stops.
class CUserScope {
public:
    explicit CUserScope(CImpersonator* pImpersonator) : m_pImpersonator(pImpersonator) {}
    ~CUserScope() { Stop(); }
    CUserScope(const CUserScope&) = delete;
    CUserScope& operator=(const CUserScope&) = delete;
    DWORD Start() {
        if (!m_pImpersonator || ThreadImpersonates()) return ERROR_SUCCESS;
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

// Runs as the service for its lifetime (mounting hives needs the service's privileges) and
// impersonates again at the end when the thread did so at the start.
class CServiceScope {
public:
    explicit CServiceScope(CImpersonator* pImpersonator) : m_pImpersonator(pImpersonator) {
        m_bWasImpersonating = m_pImpersonator && ThreadImpersonates();
        if (m_bWasImpersonating) m_pImpersonator->ImpersonateClientStop();
    }
    ~CServiceScope() {
        if (m_bWasImpersonating) m_pImpersonator->ImpersonateClientStart();
    }
    CServiceScope(const CServiceScope&) = delete;
    CServiceScope& operator=(const CServiceScope&) = delete;

private:
    CImpersonator* m_pImpersonator;
    bool m_bWasImpersonating = false;
};

bool EndsWithHiveFile(const CString& sPath) {
    return sPath.GetLength() >= kHiveSuffixLength &&
           sPath.Right(kHiveSuffixLength).CompareNoCase(CString(TEXT("\\")) + kHiveFile) == 0;
}

void ReportTemplateInvalid(const CTlsUserData* pTls, const CString& sPath, DWORD nError) {
    const CString sError = Formatted(TEXT("%d"), nError);
    CString sDomain, sUser;
    if (pTls) {
        sDomain = pTls->m_sDomain;
        sUser = pTls->m_sUser;
    }
    LPCWSTR strings[4] = {sPath, sError, sDomain, sUser};
    ReportEventW(CommonSettings().GetEventSource(), EVENTLOG_ERROR_TYPE, 0, EVENT_TEMPLATE_INVALID, nullptr,
                 4, 0, strings, nullptr);
}

// The trailing-"*" entry's subkeys below its parent: a name matches when it begins with the
// entry's last part, ignoring case.
void DeleteMatchingSubkeys(const CString& sMount, const CString& sEntry, BOOL bLogFailure) {
    const CString sPattern = sEntry.Left(sEntry.GetLength() - 1);
    const int nSlash = sPattern.ReverseFind(TEXT('\\'));
    const CString sParent = nSlash < 0 ? sMount : sMount + TEXT("\\") + sPattern.Left(nSlash);
    const CString sPrefix = sPattern.Mid(nSlash + 1);
    HKEY hParent = nullptr;
    if (RegOpenKeyExW(HKEY_USERS, sParent, 0, KEY_READ, &hParent) != ERROR_SUCCESS) return;
    std::vector<CString> names;
    for (DWORD i = 0;; ++i) {
        WCHAR szName[kMaxKeyName];
        DWORD nName = kMaxKeyName;
        if (RegEnumKeyExW(hParent, i, szName, &nName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(szName, static_cast<int>(nName));
    }
    RegCloseKey(hParent);
    for (const CString& sName : names) {
        if (sName.GetLength() < sPrefix.GetLength() ||
            sName.Left(sPrefix.GetLength()).CompareNoCase(sPrefix) != 0)
            continue;
        DWORD rc = DeleteRegKey(HKEY_USERS, sParent + TEXT("\\") + sName, kMissingIsSuccess, kQuietFailure,
                                kQuietSuccess);
        if (rc != ERROR_SUCCESS)
            if (bLogFailure)
                LogError(CString(TEXT("RemoveExcludedKeysFromRegistry: DeleteRegKey failed with: ")) +
                         GetErrorMessageText(rc));
    }
}

// The copied hive loses the template maker's traces: the 21 keys, then the ten values.
void RemoveTemplateTraces(const CString& sMount) {
    for (LPCWSTR pszKey : kTemplateTraceKeys)
        DeleteRegKey(HKEY_USERS, sMount + TEXT("\\") + pszKey, kMissingIsSuccess, kQuietFailure,
                     kQuietSuccess);
    DeleteRegValue(HKEY_USERS, sMount + TEXT("\\") + kExplorerAdvancedKey, TEXT("ServerAdminUI"),
                   kMissingIsSuccess, kQuietFailure, kQuietSuccess);
    for (int i = 1; i <= kVisioLastFiles; ++i)
        DeleteRegValue(HKEY_USERS, sMount + TEXT("\\") + kVisioApplicationKey,
                       Formatted(TEXT("LastFile%d"), i), kMissingIsSuccess, kQuietFailure, kQuietSuccess);
}

// Mounts a copied hive and gives it the user's security; a template's user hive is also cleaned.
DWORD PrepareCopiedHive(const CString& sMount, const CString& sFile, const CString& sSID, BOOL bUserHive,
                        BOOL bFromTemplate, CImpersonator* pImpersonator, const CTlsUserData* pTls,
                        BOOL bLogFailure, BOOL bLogProgress) {
    CRegistryHive hive(HKEY_USERS, sMount, sFile);
    DWORD rc = hive.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                         bLogFailure, bLogProgress);
    if (rc != ERROR_SUCCESS) return rc;
    if (bUserHive) {
        rc = hive.ResetSecurity(sSID, bLogFailure, bLogProgress, kAlsoResetUserKeys, pTls);
        if (rc == ERROR_SUCCESS && bFromTemplate) {
            RemoveExcludedKeysFromRegistry(sMount, CString(), pImpersonator, kKeepImpersonation, kHiveMounted,
                                           bLogFailure, bLogProgress);
            RemoveTemplateTraces(sMount);
        }
    } else {
        hive.ResetSecurity(sSID, bLogFailure, bLogProgress, kHiveKeysOnly, pTls);
    }
    DWORD rcUnload = hive.Unload(bLogFailure, bLogProgress, kFlushHive);
    return rc != ERROR_SUCCESS ? rc : rcUnload;
}

// Both hives of a new local profile: the user hive's failures count, the classes hive's only when
// it cannot be mounted or unmounted.
DWORD PrepareCopiedHives(const CString& sLocalProfile, const CString& sSID, BOOL bFromTemplate,
                         CImpersonator* pImpersonator, const CTlsUserData* pTls, BOOL bLogFailure,
                         BOOL bLogProgress) {
    CServiceScope service(pImpersonator);
    DWORD rc = PrepareCopiedHive(sSID + TEXT("_tmp"), sLocalProfile + TEXT("\\") + kHiveFile, sSID, TRUE,
                                 bFromTemplate, pImpersonator, pTls, bLogFailure, bLogProgress);
    const CString sClasses = sLocalProfile + TEXT("\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat");
    if (rc == ERROR_SUCCESS && IsFileExistent(sClasses, nullptr))
        rc = PrepareCopiedHive(sSID + TEXT("_Classes_tmp"), sClasses, sSID, FALSE, bFromTemplate,
                               pImpersonator, pTls, bLogFailure, bLogProgress);
    return rc;
}

// The local hive reaches the store without the excluded keys. They are removed from a copy
// beside the local hive, which the service can mount, and that copy goes to the store: the
// user's own hive keeps them.
DWORD CopyHiveWithoutExcludedKeys(const CString& sLocalProfile, const CString& sStoreHive,
                                  const CString& sSID, CImpersonator* pImpersonator, BOOL bLogFailure,
                                  BOOL bLogProgress) {
    const CString sCopy = sLocalProfile + TEXT("\\NTUSER.DAT.kav.migrate");
    DWORD rc = CopyFileWithRetries(sLocalProfile + TEXT("\\") + kHiveFile, sCopy, bLogFailure, bLogProgress,
                                   kForceCopy, kCopyFiles, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) {
        CServiceScope service(pImpersonator);
        const CString sMount = sSID + TEXT("_tmp");
        CRegistryHive hive(HKEY_USERS, sMount, sCopy);
        // A hive that does not mount holds no keys to remove; it goes as it is.
        if (hive.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                      bLogFailure, bLogProgress) == ERROR_SUCCESS) {
            RemoveExcludedKeysFromRegistry(sMount, CString(), pImpersonator, kKeepImpersonation, kHiveMounted,
                                           bLogFailure, bLogProgress);
            // Not written back whole: the copy may still hold what was to be removed.
            rc = hive.Unload(bLogFailure, bLogProgress, kFlushHive);
        }
    }
    if (rc == ERROR_SUCCESS)
        rc = CopyFileWithRetries(sCopy, sStoreHive, bLogFailure, bLogProgress, kForceCopy, kCopyFiles,
                                 nullptr, nullptr);
    // The copy goes with the transaction logs its mount wrote beside it.
    for (LPCWSTR pszSuffix : {TEXT(""), TEXT(".LOG1"), TEXT(".LOG2")}) {
        CString sDelete = sCopy + pszSuffix;
        if (IsFileExistent(sDelete, nullptr)) DeleteFileAPIWrapper(sDelete);
    }
    return rc;
}

// The file copy brings the local hive's side files along (its logon and backup copies, its
// transaction logs): they hold the excluded keys too, and the logs would not match the store's
// hive, so their store copies go.
DWORD DropHiveSideCopies(const CString& sLocalProfile, const CString& sStore) {
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    if (FindFirstFileAPIWrapper(sLocalProfile + TEXT("\\NTUSER.DAT.*"), &data, &hFind, FALSE, FALSE) !=
        ERROR_SUCCESS)
        return ERROR_SUCCESS;
    std::vector<CString> names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(data.cFileName);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    for (const CString& sName : names) {
        CString sCopy = sStore + TEXT("\\") + sName;
        if (!IsFileExistent(sCopy, nullptr)) continue;
        if (DWORD rc = DeleteFileAPIWrapper(sCopy)) return rc;
    }
    return ERROR_SUCCESS;
}

CString ProfileVersionSuffix() {
    const CString sVersion = KavConfig::GetInstance().GetProfileVersion();
    return sVersion.IsEmpty() ? sVersion : CString(TEXT(".")) + sVersion;
}

// "%USERNAME%" in any letter case, every occurrence, the rest of the path as it is.
CString ReplaceUserNamePlaceholder(const CString& sPath, const CString& sUser) {
    static const WCHAR kPlaceholder[] = TEXT("%USERNAME%");
    const int nLength = static_cast<int>(wcslen(kPlaceholder));
    CString sUpper = sPath;
    sUpper.MakeUpper();
    const int nAt = sUpper.Find(kPlaceholder);
    if (nAt < 0) return sPath;
    CString sResult = sPath;
    sResult.Replace(sPath.Mid(nAt, nLength), sUser);
    return sResult;
}

void StripTrailingBackslashes(CString& sPath) {
    sPath.TrimRight(TEXT('\\'));
}

// Where the roaming path comes from before expansion; 1253 when nothing names one.
DWORD ReadRoamingSource(BOOL bTSSession, const CString& sUser, const CString& sDomain, CString* psPath,
                        BOOL bLogFailure) {
    CString sValue;
    if (bTSSession) {
        DWORD rc = GetRegStringData(HKEY_LOCAL_MACHINE, kTerminalServicesPolicy, TEXT("WFProfilePath"),
                                    &sValue, nullptr, FALSE, FALSE);
        if (rc == ERROR_SUCCESS) {
            StripTrailingBackslashes(sValue);
            DWORD nDontAppend = 0;
            rc = GetRegDWORDData(HKEY_LOCAL_MACHINE, kTerminalServicesPolicy,
                                 TEXT("WFDontAppendUserNameToProfile"), &nDontAppend, FALSE, FALSE);
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
            if (rc == ERROR_SUCCESS && nDontAppend != 0) {
                *psPath = sValue;
                return ERROR_SUCCESS;
            }
            const CString sPlain = sValue + TEXT("\\") + sUser;
            const CString sQualified = sPlain + TEXT(".") + sDomain;
            rc = DetermineRoamingPathToMigrate(sPlain, sQualified, psPath);
            if (rc != ERROR_SUCCESS) {
                if (bLogFailure)
                    LogError(CString(TEXT("QueryRoamingProfile: Could not determine profile directory. <")) +
                             sPlain + TEXT("> and <") + sQualified +
                             TEXT(") have insufficient rights, or are not availabe. Error message: ") +
                             GetErrorMessageText(rc));
                return ERROR_PATH_NOT_FOUND;
            }
            LogMessage(
                LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                CString(TEXT("QueryRoamingProfile: DetermineUserDirectory returned profile directory. <")) +
                    *psPath + TEXT(">."));
            return ERROR_SUCCESS;
        }
        if (rc != ERROR_FILE_NOT_FOUND) return rc;
    }
    CADUser user;
    DWORD rc = user.Init(bLogFailure, FALSE);
    if (rc != ERROR_SUCCESS) return rc;
    if (bTSSession && user.GetUserAttribute(TEXT("TerminalServicesProfilePath"), &sValue, bLogFailure) &&
        !sValue.IsEmpty()) {
        *psPath = sValue;
        return ERROR_SUCCESS;
    }
    sValue.Empty();
    rc = GetRegStringData(HKEY_LOCAL_MACHINE, kSystemPolicy, TEXT("MachineProfilePath"), &sValue, nullptr,
                          FALSE, FALSE);
    if (rc == ERROR_SUCCESS) {
        StripTrailingBackslashes(sValue);
        *psPath = ReplaceUserNamePlaceholder(sValue, sUser);
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    sValue.Empty();
    if (user.GetUserAttribute(TEXT("profilePath"), &sValue, bLogFailure) && !sValue.IsEmpty()) {
        *psPath = sValue;
        return ERROR_SUCCESS;
    }
    return ERROR_BAD_USER_PROFILE;
}

}  // namespace

void ValidateTemplatePath(CString* psTemplatePath, BOOL* pbValid, BOOL bReportErrors, BOOL bLogProgress,
                          const CTlsUserData* pTls) {
    if (!pbValid) return;
    *pbValid = FALSE;
    if (!psTemplatePath) return;
    CString& sPath = *psTemplatePath;
    DWORD nError = ERROR_SUCCESS;
    DWORD rcFolder = ERROR_SUCCESS;
    if (IsDirectoryExistent(sPath, &rcFolder)) {
        DWORD rcHive = ERROR_SUCCESS;
        if (IsFileExistent(sPath + TEXT("\\") + kHiveFile, &rcHive)) {
            *pbValid = TRUE;
            LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                       CString(TEXT(
                           "ProcessLogon: A template profile path is configured and contains a profile: <")) +
                           sPath + TEXT(">"));
        } else {
            nError = rcHive != ERROR_SUCCESS ? rcHive : DWORD{ERROR_FILE_NOT_FOUND};
        }
    } else if (rcFolder == ERROR_SUCCESS && EndsWithHiveFile(sPath)) {
        if (sPath.GetLength() <= kHiveSuffixLength) {
            nError = ERROR_PATH_NOT_FOUND;
        } else {
            if (bLogProgress)
                LogMessage(
                    LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                    Formatted(TEXT("%S: Template profile <%s> appears to be valid, but points to NTUSER.DAT. "
                                   "Changing to point to the profile folder"),
                              "ValidateTemplatePath", (LPCWSTR)sPath));
            sPath = sPath.Left(sPath.GetLength() - kHiveSuffixLength);
            *pbValid = TRUE;
        }
    } else {
        // A missing path, or a file that is not a hive: nothing here can found a profile.
        nError = rcFolder != ERROR_SUCCESS ? rcFolder : DWORD{ERROR_PATH_NOT_FOUND};
    }
    if (*pbValid) {
        if (bLogProgress)
            LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("%S: Template profile <%s> appears to be valid"),
                                 "ValidateTemplatePath", (LPCWSTR)sPath));
        return;
    }
    if (!bReportErrors) return;
    LogMessage(
        LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
        Formatted(TEXT("%S: Template profile <%s> can not be validated. Error: %d, %s"),
                  "ValidateTemplatePath", (LPCWSTR)sPath, nError, (LPCWSTR)GetErrorMessageText(nError)));
    ReportTemplateInvalid(pTls, sPath, nError);
}

DWORD RemoveExcludedKeysFromRegistry(CString sMountName, CString sProfilePath, CImpersonator* pImpersonator,
                                     BOOL bDropImpersonation, BOOL bLoadHive, BOOL bLogFailure,
                                     BOOL bLogProgress) {
    if (bDropImpersonation && !pImpersonator) return ERROR_INVALID_PARAMETER;
    CServiceScope service(bDropImpersonation ? pImpersonator : nullptr);
    CRegistryHive hive(HKEY_USERS, sMountName, sProfilePath + TEXT("\\") + kHiveFile);
    DWORD rc = ERROR_SUCCESS;
    if (bLoadHive && (rc = hive.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied,
                                     kUnloadOnDestroy, bLogFailure, bLogProgress)) != ERROR_SUCCESS)
        return rc;
    KavConfig& config = KavConfig::GetInstance();
    {
        CSingleLock lock(&config.GetExclusionListRegistryLock());
        if (!lock.Lock()) return ERROR_SEM_TIMEOUT;  // the mount goes with the hive object
        const auto pEntries = config.GetExclusionListRegistry();
        const CStringArray& entries = *pEntries;
        for (INT_PTR i = 0; i < entries.GetSize(); ++i) {
            const CString& sEntry = entries.GetAt(i);
            if (sEntry.IsEmpty()) continue;
            const int nStar = sEntry.Find(TEXT('*'));
            if (nStar < 0) {
                DWORD rcDelete = DeleteRegKey(HKEY_USERS, sMountName + TEXT("\\") + sEntry, kMissingIsSuccess,
                                              kQuietFailure, kQuietSuccess);
                if (rcDelete != ERROR_SUCCESS)
                    if (bLogFailure)
                        LogError(CString(TEXT("RemoveExcludedKeysFromRegistry: DeleteRegKey failed with: ")) +
                                 GetErrorMessageText(rcDelete));
            } else if (nStar == sEntry.GetLength() - 1) {
                DeleteMatchingSubkeys(sMountName, sEntry, bLogFailure);
            }
        }
    }
    if (bLoadHive) rc = hive.Unload(bLogFailure, bLogProgress, kFlushHive);
    if (rc != ERROR_SUCCESS)
        LogError(
            CString(TEXT("RemoveExcludedKeysFromRegistry: Removed excluded registry keys failed with: ")) +
            GetErrorMessageText(rc));
    else if (bLogProgress)
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS,
                TEXT("RemoveExcludedKeysFromRegistry: Removed excluded registry keys."));
    return rc;
}

DWORD QueryRoamingProfile(BOOL bAtLogon, BOOL bTSSession, CString sUser, CString sDomain, CString* psPath,
                          BOOL bLogFailure, BOOL bLogProgress) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    psPath->Empty();
    const int nClass = bAtLogon ? LOG_CLASS_LOGON : LOG_CLASS_LOGOFF;
    CString sPath;
    DWORD rc = ReadRoamingSource(bTSSession, sUser, sDomain, &sPath, bLogFailure);
    CString sExpanded;
    if (rc == ERROR_SUCCESS && !sPath.IsEmpty()) {
        // The service's expansion lower-cases what it expands: a path without variables keeps
        // the case it was given.
        if (sPath.Find(TEXT('%')) >= 0)
            rc = ExpandEnvironmentStringsAPIWrapper(sPath, &sExpanded, bLogFailure);
        else
            sExpanded = sPath;
        if (rc == ERROR_SUCCESS)
            LogMessage(nClass, LOG_SEVERITY_INFORMATION,
                       CString(TEXT("QueryRoamingProfile: Determined the sResult roaming profile path: <")) +
                           sExpanded + TEXT(">"));
    } else if (rc == ERROR_SUCCESS) {
        rc = ERROR_BAD_USER_PROFILE;
    }
    if (rc == ERROR_SUCCESS) {
        const CString sSuffix = ProfileVersionSuffix();
        if (!sSuffix.IsEmpty()) {
            sExpanded += sSuffix;
            LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("%S: Version of the profile success: %s"), "QueryRoamingProfile",
                                 (LPCWSTR)sSuffix));
        }
        *psPath = sExpanded;
        if (bLogProgress)
            LogInfo(nClass, CString(TEXT("QueryRoamingProfile: Determined the roaming profile path: <")) +
                                sExpanded + TEXT(">"));
        return ERROR_SUCCESS;
    }
    if (rc == ERROR_BAD_USER_PROFILE) {
        if (bLogProgress) LogInfo(nClass, TEXT("QueryRoamingProfile: No roaming profile configured."));
        return rc;
    }
    if (bLogFailure)
        LogError(CString(TEXT("QueryRoamingProfile: Determining the roaming profile path failed with: ")) +
                 GetErrorMessageText(rc));
    return rc;
}

DWORD DetermineRoamingPathToMigrate(const CString& sPlain, const CString& sQualified, CString* psPath) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    OSVERSIONINFOEXW info{};
    const CString sSuffix = ProfileVersionSuffix();
    if (GetOSVersionInfo(&info) == ERROR_SUCCESS && info.dwMajorVersion >= 6) {
        for (const CString* pCandidate : {&sQualified, &sPlain}) {
            if (IsDirectoryExistent(*pCandidate + sSuffix, nullptr)) {
                *psPath = *pCandidate;
                return ERROR_SUCCESS;
            }
        }
    }
    for (const CString* pCandidate : {&sQualified, &sPlain}) {
        if (IsDirectoryExistent(*pCandidate, nullptr)) {
            *psPath = *pCandidate;
            return ERROR_SUCCESS;
        }
    }
    LogMessage(
        LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
        CString(TEXT("DetermineRoamingPathToMigrate: Could not determine correct home or profile path. The "
                     "directories: ")) +
            sQualified + TEXT(" and ") + sPlain + TEXT(" do not exist."));
    return ERROR_NOT_FOUND;
}

// The folder and entry stay when a later step fails: the caller decides what follows.
DWORD CreateLocalProfileFromTemplate(KavConfig&, CString sLocalProfile, CString sTemplate,
                                     CString sUserStoreDir, CString sSID, CString sUser,
                                     CImpersonator* pImpersonator, const CTlsUserData* pTls, BOOL bLogFailure,
                                     BOOL bLogProgress, BOOL bMigrateToStore) {
    if (!pImpersonator) return ERROR_INVALID_FUNCTION;
    // A template configured as its hive file founds from the hive's folder.
    if (EndsWithHiveFile(sTemplate) && !IsDirectoryExistent(sTemplate, nullptr))
        sTemplate = sTemplate.Left(sTemplate.GetLength() - kHiveSuffixLength);
    if (bLogProgress)
        LogInfo(LOG_CLASS_INFORMATION,
                CString(TEXT("CreateLocalProfileFromTemplate: Starting to create a new local profile: <")) +
                    sLocalProfile + TEXT("> from template <") + sTemplate + TEXT(">..."));
    DWORD rc = CreateLocalProfile(sLocalProfile, sSID, TRUE, pTls);
    if (rc == ERROR_SUCCESS) {
        CUserScope user(pImpersonator);
        rc = user.Start();
        if (rc == ERROR_SUCCESS)
            rc = ImportNetworkProfile(sTemplate, sLocalProfile, TRUE, sUser, bLogFailure, bLogProgress,
                                      nullptr);
        DWORD rcStop = user.Stop();
        if (rc == ERROR_SUCCESS) rc = rcStop;
    }
    if (rc == ERROR_SUCCESS) {
        SetFileAttributesAPIWrapper(sLocalProfile, FILE_ATTRIBUTE_DIRECTORY, FALSE, FALSE);
        rc = PrepareCopiedHives(sLocalProfile, sSID, TRUE, pImpersonator, pTls, bLogFailure, bLogProgress);
    }
    // The local profile is whole now, whatever its founding in the store gives.
    if (rc == ERROR_SUCCESS) {
        CServiceScope service(pImpersonator);
        rc = MarkLocalProfileComplete(sSID);
    }
    if (rc == ERROR_SUCCESS && bMigrateToStore) {
        CUserScope user(pImpersonator);
        rc = user.Start();
        if (rc == ERROR_SUCCESS)
            rc = MigrateLocalProfileToUserStore(sLocalProfile, sUserStoreDir, TRUE, FALSE, sSID,
                                                pImpersonator, bLogFailure, bLogProgress, nullptr);
        if (rc == ERROR_RESOURCE_DISABLED) rc = ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(
                CString(TEXT(
                    "CreateLocalProfileFromTemplate: Could not create a local profile from a template: ")) +
                GetErrorMessageText(rc));
    } else if (bLogProgress) {
        LogInfo(
            LOG_CLASS_INFORMATION,
            TEXT("CreateLocalProfileFromTemplate: Successfully created a local profile from a template."));
    }
    return rc;
}

DWORD GiveHivesToUser(const CString& sLocalProfile, const CString& sSID, CImpersonator* pImpersonator,
                      const CTlsUserData* pTls, BOOL bLogFailure, BOOL bLogProgress) {
    return PrepareCopiedHives(sLocalProfile, sSID, FALSE, pImpersonator, pTls, bLogFailure, bLogProgress);
}

DWORD ImportNetworkProfile(CString sSource, CString sTarget, BOOL bTemplateSource, CString sUser,
                           BOOL bLogFailure, BOOL bLogProgress, void*) {
    if (sSource.IsEmpty() || sTarget.IsEmpty()) return ERROR_INVALID_PARAMETER;
    if (bLogProgress)
        LogInfo(LOG_CLASS_LOGON,
                CString(TEXT("ImportNetworkProfile: Starting to create a new profile in <")) + sTarget +
                    TEXT("> from source <") + sSource + TEXT(">..."));
    if (!IsDirectoryExistent(sTarget, nullptr)) {
        if (bLogFailure)
            LogError(CString(TEXT("ImportNetworkProfile: Target profile directory <")) + sTarget +
                     TEXT("> does not exist!"));
        return ERROR_PATH_NOT_FOUND;
    }
    if (!IsDirectoryExistent(sSource, nullptr)) {
        if (bLogFailure)
            LogError(CString(TEXT("ImportNetworkProfile: Source profile directory <")) + sSource +
                     TEXT("> does not exist!"));
        return ERROR_PATH_NOT_FOUND;
    }
    if (!IsFileExistent(sSource + TEXT("\\") + kHiveFile, nullptr)) {
        if (bLogFailure)
            LogError(CString(TEXT("ImportNetworkProfile: Source profile directory <")) + sSource +
                     TEXT("> does not contain a file NTUSER.DAT!"));
        return ERROR_FILE_NOT_FOUND;
    }
    DWORD rc =
        CopyDirectory(sSource, sTarget, kNoMirror, kNoMirrorExclusionCheck, bTemplateSource, sUser,
                      bLogFailure, bLogProgress, nullptr, kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr);
    // The start menu's app layout belongs below AppData; older profiles kept it in the root.
    const CString sRootApps = sTarget + TEXT("\\appsFolder.Itemdata-ms");
    if (rc == ERROR_SUCCESS && IsFileExistent(sRootApps, nullptr)) {
        const CString sApps = sTarget + TEXT("\\AppData\\Local\\Microsoft\\Windows\\appsFolder.Itemdata-ms");
        if (IsFileExistent(sApps, nullptr)) {
            CString sDelete = sRootApps;
            DeleteFileAPIWrapper(sDelete);
        } else {
            rc = CopyFileWithRetries(sRootApps, sApps, bLogFailure, bLogProgress, kForceCopy, kMoveFiles,
                                     nullptr, nullptr);
        }
    }
    if (rc == ERROR_SUCCESS) {
        if (bLogProgress)
            LogInfo(LOG_CLASS_LOGON,
                    CString(TEXT("ImportNetworkProfile: Successfully created a new profile in <")) + sTarget +
                        TEXT("> from template <") + sSource + TEXT(">."));
    } else if (bLogFailure) {
        LogError(CString(TEXT("ImportNetworkProfile: Failed to create a new profile in <")) + sTarget +
                 TEXT("> from template <") + sSource + TEXT(">."));
    }
    return rc;
}

namespace {

// The store folder a migration makes is the user's alone: the protected list of a user's folder,
// nothing of what the share's root passes on. One found in place is left as it is: the logon
// judged its owner before it read anything from it.
DWORD MakeUserStoreFolder(const CString& sUserStoreDir, const CString& sSID, BOOL bLogFailure) {
    if (IsDirectoryExistent(sUserStoreDir, nullptr)) return ERROR_SUCCESS;
    DWORD rc = CreateDirectoryTreeWithAttributes(sUserStoreDir, CString(), bLogFailure, FALSE, nullptr);
    if (rc == ERROR_ALREADY_EXISTS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    rc = ProtectUserFolder(sUserStoreDir, sSID, bLogFailure);
    if (rc != ERROR_SUCCESS)
        LogError(
            CString(TEXT("MigrateLocalProfileToUserStore: Setting permissions on the user store folder <")) +
            sUserStoreDir + TEXT("> failed with: ") + GetErrorMessageText(rc));
    return rc;
}

}  // namespace

// Excluded keys are removed from the store's copy of the hive; the user's own hive keeps them.
// Every file must arrive: a store profile missing some would pass for the whole one.
DWORD MigrateLocalProfileToUserStore(CString sLocalProfile, CString sUserStoreDir, BOOL bRoamingOrigin,
                                     BOOL bRemoveExcludedKeys, CString sSID, CImpersonator* pImpersonator,
                                     BOOL bLogFailure, BOOL bLogProgress, ACLController* pCollector) {
    if (bLogProgress)
        LogInfo(LOG_CLASS_LOGON,
                CString(TEXT("MigrateLocalProfileToUserStore: Starting to migrate a local profile from <")) +
                    sLocalProfile + TEXT("> to <") + sUserStoreDir + TEXT(">..."));
    const DWORD nSetting = KavConfig::GetInstance().GetMigrateWindowsProfilesToUserStore();
    if (!bRoamingOrigin && nSetting != 1 && nSetting != 2) {
        LogInfo(LOG_CLASS_LOGON,
                TEXT("MigrateLocalProfileToUserStore: Migration of local profiles is disabled. Aborting..."));
        return ERROR_RESOURCE_DISABLED;
    }
    CUserScope user(pImpersonator);
    DWORD rc = user.Start();
    if (rc != ERROR_SUCCESS) return rc;
    if ((rc = MakeUserStoreFolder(sUserStoreDir, sSID, bLogFailure)) != ERROR_SUCCESS) return rc;
    const CString sStore = sUserStoreDir + kStoreProfile;
    rc = CreateDirectoryTreeWithAttributes(sStore, CString(), bLogFailure, FALSE, pCollector);
    if (rc == ERROR_ALREADY_EXISTS) rc = ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;

    // Two sessions founding the same store profile: the second cannot create the lock file.
    HANDLE hLock = INVALID_HANDLE_VALUE;
    rc = CreateFileAPIWrapper(sStore + TEXT("\\") + kMigrationMarker, &hLock, GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr, kMissingIsError, bLogFailure,
                              kQuietMissing);
    if (rc != ERROR_SUCCESS) {
        LogError(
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
    const CString sStoreHive = sStore + TEXT("\\") + kHiveFile;
    if (IsFileExistent(sStoreHive, nullptr)) {
        LogError(
            TEXT("MigrateLocalProfileToUserStore: The user store already contains a profile! Possibly a "
                 "second session has migrated into the user store in the meantime. Aborting..."));
        return ERROR_ALREADY_EXISTS;
    }
    // A profile without its hive is a damaged one: a founding would write over it, and its
    // clean-up after a failure would delete it.
    if (ProfileFolderHoldsContent(sStore)) {
        LogError(
            TEXT("MigrateLocalProfileToUserStore: The user store already holds profile files without a "
                 "usable registry hive. Aborting..."));
        return ERROR_ALREADY_EXISTS;
    }
    rc = CopyNonExcludedFiles(sLocalProfile, sStore, bLogFailure, bLogProgress, pCollector);
    if (rc != ERROR_SUCCESS)
        LogError(CString(TEXT("MigrateLocalProfileToUserStore: Copying the profile's files failed with: ")) +
                 GetErrorMessageText(rc));
    if (rc == ERROR_SUCCESS && bRemoveExcludedKeys) rc = DropHiveSideCopies(sLocalProfile, sStore);
    if (rc == ERROR_SUCCESS) {
        rc = bRemoveExcludedKeys
                 ? CopyHiveWithoutExcludedKeys(sLocalProfile, sStoreHive, sSID, pImpersonator, bLogFailure,
                                               bLogProgress)
                 : CopyFileWithRetries(sLocalProfile + TEXT("\\") + kHiveFile, sStoreHive, bLogFailure,
                                       bLogProgress, kForceCopy, kCopyFiles, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            LogError(TEXT("MigrateLocalProfileToUserStore: Copy the registry hive file failed! Aborting..."));
    }
    DWORD rcStop = user.Stop();
    if (rc != ERROR_SUCCESS) {
        // A half-founded store profile would pass for the user's at the next logon.
        LogError(
            TEXT("MigrateLocalProfileToUserStore: Migrating a local profile was not successful. "
                 "Deleting the user store..."));
        CloseHandle(hLock);
        hLock = INVALID_HANDLE_VALUE;
        DeleteDirectory(sStore, kMissingIsSuccess, kWholeFolder, bLogFailure, kQuietSuccess, kLiveHiveToo);
        LogMessage(
            LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
            TEXT("MigrateLocalProfileToUserStore: Migrating a local profile was not successful. Finished "
                 "deleting the user store."));
        return rc;
    }
    if (bLogProgress)
        LogInfo(LOG_CLASS_LOGON,
                CString(TEXT("MigrateLocalProfileToUserStore: Finished migrating a local profile from <")) +
                    sLocalProfile + TEXT("> to <") + sUserStoreDir + TEXT(">."));
    return rcStop;
}

DWORD BackupLocalProfile(CString sLocalProfile, CString sBackup, CString sSID, BOOL bLogFailure,
                         BOOL bLogProgress) {
    if (bLogProgress)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("BackupLocalProfile: Starting to back up local profile <")) + sLocalProfile +
                       TEXT("> to <") + sBackup + TEXT(">..."));
    DWORD rc =
        DeleteDirectory(sBackup, kMissingIsSuccess, kWholeFolder, bLogFailure, kQuietSuccess, kLiveHiveToo);
    if (rc == ERROR_SUCCESS) rc = MoveFileAPIWrapper(sLocalProfile, sBackup, bLogFailure, FALSE);
    // Without its entry Windows no longer knows the moved folder as the user's profile, and the
    // per-SID keys would describe a profile that is gone.
    if (rc == ERROR_SUCCESS) rc = DeleteProfileRegistryEntries(sSID, bLogFailure);
    if (rc == ERROR_SUCCESS && bLogProgress)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("BackupLocalProfile: Successfully backed up local profile: <")) +
                       sLocalProfile + TEXT(">."));
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("BackupLocalProfile: Could not back up local profile: <")) + sLocalProfile +
                       TEXT(">: ") + GetErrorMessageText(rc));
    return rc;
}
