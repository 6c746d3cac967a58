// One user's folder-redirection policy: two switches and thirteen folders, read from the user's
// policy key and, for what is missing there, from the key of the user's terminal session.
#pragma once

#include "kavplatform.h"

enum KavFolder : int {
    KAV_FOLDER_APPDATA,
    KAV_FOLDER_DESKTOP,
    KAV_FOLDER_STARTMENU,
    KAV_FOLDER_DOCUMENTS,
    KAV_FOLDER_PICTURES,
    KAV_FOLDER_MUSIC,
    KAV_FOLDER_VIDEOS,
    KAV_FOLDER_FAVORITES,
    KAV_FOLDER_CONTACTS,
    KAV_FOLDER_DOWNLOADS,
    KAV_FOLDER_LINKS,
    KAV_FOLDER_SEARCHES,
    KAV_FOLDER_SAVEDGAMES,
    KAV_FOLDER_COUNT
};

// The modes of a folder's policy.
enum : DWORD {
    KAV_FR_NOT_CONFIGURED = 0,
    KAV_FR_SHARE = 1,
    KAV_FR_HOME = 2,
    KAV_FR_BELOW_DOCUMENTS = 3,
    KAV_FR_REMOVED = 5,
};

struct KavFolderNames {
    LPCWSTR pszName;          // "Documents": the X of "FR<X>Enabled"
    LPCWSTR pszKnownFolder;   // "FOLDERID_Documents"
    LPCWSTR pszEnabledValue;  // "FRDocumentsEnabled"
    LPCWSTR pszPathValue;     // "FRDocumentsPath"
};
const KavFolderNames& FolderNames(KavFolder nFolder);

struct KavFolderPolicy {
    DWORD m_nMode = KAV_FR_NOT_CONFIGURED;
    CString m_sPath;
    // Non-zero when the folder's policy could not be read (a read error, a value of the wrong
    // type): the folder is then left where it is and reported, never reverted.
    DWORD m_nReadError = ERROR_SUCCESS;
};

class KavUserConfig {
public:
    explicit KavUserConfig(const CString& sSID) : m_sSID(sSID) {}

    // Reads every value; always 0.
    DWORD ReadUserPolicy(DWORD nSessionId);
    // One switch: the code of the read that decided.
    DWORD ReadUserPolicy(DWORD* pnData, LPCWSTR pszValue, DWORD nDefault, DWORD nSessionId);
    // One folder: the code of the mode read (0 after the session key's string rule).
    DWORD ReadUserPolicy(KavFolderPolicy* pFolder, LPCWSTR pszEnabledValue, LPCWSTR pszPathValue, DWORD nSessionId);

    CString UserKey() const;
    static CString SessionKey(DWORD nSessionId);

    CString m_sSID;
    DWORD m_nFRAdminAccess = 0;
    DWORD m_nFRIncDomainName = 0;
    KavFolderPolicy m_folders[KAV_FOLDER_COUNT];
};
