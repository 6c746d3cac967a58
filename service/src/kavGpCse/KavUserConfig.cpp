// Reading the folder-redirection policy. A missing value counts as "not configured"; a value that
// cannot be read is remembered as such, so that a transient failure never reverts a folder.
#include "KavUserConfig.h"

#include "GpCseRegistry.h"
#include "GpCseUtil.h"

namespace {

const KavFolderNames kFolders[KAV_FOLDER_COUNT] = {
    {TEXT("AppData"), TEXT("FOLDERID_RoamingAppData"), TEXT("FRAppDataEnabled"), TEXT("FRAppDataPath")},
    {TEXT("Desktop"), TEXT("FOLDERID_Desktop"), TEXT("FRDesktopEnabled"), TEXT("FRDesktopPath")},
    {TEXT("StartMenu"), TEXT("FOLDERID_StartMenu"), TEXT("FRStartMenuEnabled"), TEXT("FRStartMenuPath")},
    {TEXT("Documents"), TEXT("FOLDERID_Documents"), TEXT("FRDocumentsEnabled"), TEXT("FRDocumentsPath")},
    {TEXT("Pictures"), TEXT("FOLDERID_Pictures"), TEXT("FRPicturesEnabled"), TEXT("FRPicturesPath")},
    {TEXT("Music"), TEXT("FOLDERID_Music"), TEXT("FRMusicEnabled"), TEXT("FRMusicPath")},
    {TEXT("Videos"), TEXT("FOLDERID_Videos"), TEXT("FRVideosEnabled"), TEXT("FRVideosPath")},
    {TEXT("Favorites"), TEXT("FOLDERID_Favorites"), TEXT("FRFavoritesEnabled"), TEXT("FRFavoritesPath")},
    {TEXT("Contacts"), TEXT("FOLDERID_Contacts"), TEXT("FRContactsEnabled"), TEXT("FRContactsPath")},
    {TEXT("Downloads"), TEXT("FOLDERID_Downloads"), TEXT("FRDownloadsEnabled"), TEXT("FRDownloadsPath")},
    {TEXT("Links"), TEXT("FOLDERID_Links"), TEXT("FRLinksEnabled"), TEXT("FRLinksPath")},
    {TEXT("Searches"), TEXT("FOLDERID_SavedSearches"), TEXT("FRSearchesEnabled"), TEXT("FRSearchesPath")},
    {TEXT("SavedGames"), TEXT("FOLDERID_SavedGames"), TEXT("FRSavedGamesEnabled"), TEXT("FRSavedGamesPath")},
};

const WCHAR kUserPolicyKey[] = TEXT("\\Software\\Policies\\Varnel\\KavService");

}  // namespace

const KavFolderNames& FolderNames(KavFolder nFolder) {
    return kFolders[nFolder];
}

CString KavUserConfig::UserKey() const {
    return m_sSID + kUserPolicyKey;
}

CString KavUserConfig::SessionKey(DWORD nSessionId) {
    CString s;
    s.Format(TEXT("Software\\Policies\\Varnel\\%u\\User\\KavServiceZRB"), nSessionId);
    return s;
}

DWORD KavUserConfig::ReadUserPolicy(DWORD nSessionId) {
    ReadUserPolicy(&m_nFRAdminAccess, TEXT("FRAdminAccess"), 0, nSessionId);
    ReadUserPolicy(&m_nFRIncDomainName, TEXT("FRIncDomainName"), 0, nSessionId);
    for (int i = 0; i < KAV_FOLDER_COUNT; ++i)
        ReadUserPolicy(&m_folders[i], kFolders[i].pszEnabledValue, kFolders[i].pszPathValue, nSessionId);
    return ERROR_SUCCESS;
}

DWORD KavUserConfig::ReadUserPolicy(DWORD* pnData, LPCWSTR pszValue, DWORD nDefault, DWORD nSessionId) {
    DWORD rc = ReadPolicySettingDWORD(HKEY_USERS, pnData, UserKey(), pszValue, nDefault);
    if (rc == ERROR_FILE_NOT_FOUND)
        rc = ReadPolicySettingDWORD(HKEY_LOCAL_MACHINE, pnData, SessionKey(nSessionId), pszValue, nDefault);
    return rc;
}

DWORD KavUserConfig::ReadUserPolicy(KavFolderPolicy* pFolder, LPCWSTR pszEnabledValue, LPCWSTR pszPathValue,
                                    DWORD nSessionId) {
    *pFolder = KavFolderPolicy();
    HKEY hRoot = HKEY_USERS;
    CString sKey = UserKey();
    DWORD rc = ReadPolicySettingDWORD(hRoot, &pFolder->m_nMode, sKey, pszEnabledValue, KAV_FR_NOT_CONFIGURED);
    if (rc == ERROR_FILE_NOT_FOUND) {
        hRoot = HKEY_LOCAL_MACHINE;
        sKey = SessionKey(nSessionId);
        rc = ReadPolicySettingDWORD(hRoot, &pFolder->m_nMode, sKey, pszEnabledValue, KAV_FR_NOT_CONFIGURED);
        // The session key's writer stores an enabled folder as a string.
        if (rc == ERROR_DATATYPE_MISMATCH) {
            pFolder->m_nMode = KAV_FR_SHARE;
            rc = ERROR_SUCCESS;
        }
        // Absent from both keys: not configured, a state as definite as a written 0.
        if (rc == ERROR_FILE_NOT_FOUND) return rc;
    }
    if (rc != ERROR_SUCCESS) {
        pFolder->m_nMode = KAV_FR_NOT_CONFIGURED;
        pFolder->m_nReadError = rc;
        GpTraceError(CString(TEXT("ReadUserPolicy: ")) + pszEnabledValue + TEXT(" of key <") + sKey +
                     TEXT("> could not be read: ") + CodeText(rc) + TEXT("; the folder is left where it is"));
        return rc;
    }
    DWORD rcPath = ReadPolicySettingSZ(hRoot, &pFolder->m_sPath, sKey, pszPathValue, CString(),
                                       kRemoveTrailingBackslashes);
    // A path that is there but unreadable is bad input of a folder that needs one; a missing path
    // is reported by the redirection as the empty path it is.
    if (rcPath != ERROR_SUCCESS && rcPath != ERROR_FILE_NOT_FOUND && pFolder->m_nMode == KAV_FR_SHARE)
        pFolder->m_nReadError = rcPath;
    return rc;
}
