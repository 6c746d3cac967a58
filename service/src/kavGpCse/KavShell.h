// One user's folder redirection: each folder of the policy to its place, per-user folders on a
// share created with their own access list, and the history of where each folder was put.
#pragma once

#include <vector>

#include "KavEventLog.h"
#include "KavShellSupport.h"
#include "KavUserConfig.h"

// Folders created on a share grant the Administrators group access only with FRAdminAccess.
constexpr BOOL kNoAdminAccess = FALSE;
// Redirection flags of the known-folder manager.
constexpr DWORD kMoveContents = KF_REDIRECT_COPY_CONTENTS | KF_REDIRECT_DEL_SOURCE_CONTENTS;  // 0x600
constexpr DWORD kCopyContents = KF_REDIRECT_COPY_CONTENTS;                                     // 0x200

class KavShell {
public:
    KavShell(HANDLE hToken, const CString& sSID, const CString& sUser, const CString& sDomain,
             const CString& sLocalProfilePath, const KavUserConfig& config, KavEventLog& eventLog);

    // Non-zero only when the shell cannot be loaded, impersonation fails, AppData fails or
    // reverting fails; every other folder's failure is its own event 2007.
    DWORD RedirectFolders();
    DWORD RedirectDocumentFolders();
    DWORD RedirectFolder(KavFolder nFolder, const std::vector<CString>* pExclusions, const KavFolderPolicy& policy);
    DWORD RedirectDefault(KavFolder nFolder, BOOL bMoveBack);
    DWORD RedirectFullPath(KavFolder nFolder, const std::vector<CString>* pExclusions, DWORD nMode,
                           const CString& sTarget, LPCWSTR pszSID, BOOL bAdminAccess);
    DWORD RedirectRelativePath(KavFolder nFolder, DWORD nMode, LPCWSTR pszBaseFolder, const CString& sSubFolder);

    const CString& HistoryKey() const { return m_sHistoryKey; }
    KavShellSupport& Shell() { return m_shell; }

private:
    DWORD RedirectToShare(KavFolder nFolder, const std::vector<CString>* pExclusions, const KavFolderPolicy& policy);
    DWORD FolderFailed(KavFolder nFolder, DWORD rc);

    HANDLE m_hToken;
    CString m_sSID;
    CString m_sUser;
    CString m_sDomain;
    CString m_sLocalProfilePath;
    CString m_sHistoryKey;
    const KavUserConfig& m_config;
    KavShellSupport m_shell;
    KavEventLog& m_eventLog;
};

// The history of one folder under HKEY_USERS.
bool RedirectedLocationsMatch(DWORD nMode, const CString& sTarget, const CString& sHistoryKey, LPCWSTR pszEnabledValue,
                              LPCWSTR pszPathValue);
DWORD GetRedirectedHistoryValue(const CString& sHistoryKey, LPCWSTR pszEnabledValue, DWORD* pnMode);
DWORD GetRedirectedHistoryPath(const CString& sHistoryKey, LPCWSTR pszPathValue, CString* psPath);
DWORD SetRedirectedHistory(const CString& sHistoryKey, LPCWSTR pszEnabledValue, DWORD nMode, LPCWSTR pszPathValue,
                           const CString& sPath);

// Creates the last component of the path. With a SID the new folder gets BuildUserACL's list, and
// an existing one is used only when the user or the Administrators own it and its list lets no
// one but SYSTEM, the user and (with admin access) the Administrators in.
DWORD CreateUserFolder(const CString& sPath, LPCWSTR pszSID, BOOL bAdminAccess);
PACL BuildUserACL(LPCWSTR pszSID, BOOL bAdminAccess);
DWORD CheckUserFolderSecurity(const CString& sPath, LPCWSTR pszSID, BOOL bAdminAccess);
DWORD CreateDirectoryAPIWrapper(const CString& sPath, SECURITY_ATTRIBUTES* pAttributes);
// The user's home directory from the directory service; 1168 for any failure there.
DWORD GetHomeFolder(CString* psPath);
// The per-user folder's name from the impersonated token's account: "user" or "user.DOMAIN".
DWORD GetUserFolderName(BOOL bIncludeDomain, CString* psName);
