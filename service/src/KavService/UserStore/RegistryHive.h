// CRegistryHive: one hive file mounted under HKEY_USERS or HKEY_LOCAL_MACHINE, with the security
// reset that gives a mounted copy the security of a user's own hive and the last-known-good
// copies of the user hive. RecurseRegistry walks a key tree for the reset and its callers.
#pragma once

#include "kavplatform.h"
#include "Common/RegistryValues.h"

class CImpersonator;
class CTlsUserData;

// Switches of Load, Unload and ResetSecurity, named at each call.
inline constexpr BOOL kDeleteFilesOnUnload = TRUE, kKeepFilesOnUnload = FALSE;
inline constexpr BOOL kSkipExistenceCheck = TRUE, kCheckExistence = FALSE;
inline constexpr BOOL kRetryWhenAccessDenied = TRUE, kNoRetryWhenAccessDenied = FALSE;
inline constexpr BOOL kUnloadOnDestroy = TRUE, kStayLoadedOnDestroy = FALSE;
inline constexpr BOOL kFlushHive = TRUE, kNoFlush = FALSE;
inline constexpr BOOL kAlsoResetUserKeys = TRUE, kHiveKeysOnly = FALSE;

class CRegistryHive {
public:
    CRegistryHive();
    CRegistryHive(HKEY hRoot, CString sMountName, CString sHiveFile);
    // Frees the Administrators SID; unloads when the load asked for it and the hive is loaded.
    ~CRegistryHive();
    CRegistryHive(const CRegistryHive&) = delete;
    CRegistryHive& operator=(const CRegistryHive&) = delete;

    // Re-targets the object: the loaded state is dropped without unloading, so unload first.
    void Initialize(HKEY hRoot, CString sMountName, CString sHiveFile);

    // Mounts the file as the mount name below the root. With bRetryWhenAccessDenied a mount name
    // that is taken (5) is unloaded once and the load tried again.
    DWORD Load(BOOL bDeleteFilesOnUnload, BOOL bSkipExistenceCheck, BOOL bRetryWhenAccessDenied,
               BOOL bUnloadOnDestroy, BOOL bLogErrors, BOOL bLogProgress);
    // Opens the mounted key for reading into the holder, loading the hive when it does not open.
    DWORD OpenKey(CRegKeyHolder* pKey);
    // A failed unload leaves the object loaded so that a later call or the destructor tries again.
    DWORD Unload(BOOL bLogErrors, BOOL bLogSuccess, BOOL bFlush);
    CString GetHiveFilePath() const { return m_sHiveFile; }
    BOOL IsLoaded() const { return m_bLoaded; }

    // A failure is reported as an event naming pTls's user (may be null).
    DWORD ResetSecurity(CString sUserSid, BOOL bLogErrors, BOOL bLogProgress, BOOL bAlsoResetUserKeys,
                        const CTlsUserData* pTls);
    DWORD ResetSecurityForUser(CString sUserSid, BOOL bLogErrors);
    void ResetIntegrityLevel(CString sObjectName, PACL pLabelSacl);
    // 0 means the hive is usable: loaded, or replaced by the store's last-known-good copy and
    // loaded (or opened into pKey when given). The copies are pTls's store folder's; without a
    // user context the load's result stands.
    DWORD BackUpNtuserDatHelper(const CTlsUserData* pTls, DWORD nLoadResult, BOOL bTakenFromStore,
                                CImpersonator* pImpersonator, BOOL bAlsoRestoreStart, CRegKeyHolder* pKey);

private:
    static DWORD SetSecurityInfoCallback(void* pContext, HKEY hKey);
    DWORD SetSecurityInfo(HKEY hKey);
    DWORD ResetTopKey(const CString& sObject, const CString& sUserSid, BOOL bLogErrors);
    void ResetLowIntegrityKeys();
    CString SecurityObjectName() const;

    BOOL m_bLoaded = FALSE;
    BOOL m_bUnloadOnDestroy = FALSE;
    BOOL m_bDeleteFilesOnUnload = FALSE;
    HKEY m_hRootKey = nullptr;
    CString m_sMountName;
    CString m_sHiveFile;
    CString m_sHiveFileBak;
    PSID m_pAdministratorsSid = nullptr;
};

// The per-key function of RecurseRegistry: pfnWithContext(pContext, key) when pContext is set,
// else pfnPlain(key). Either returns a Win32 code; a non-zero one ends the walk.
struct RecurseRegistryCallback {
    void* pContext = nullptr;
    DWORD (*pfnWithContext)(void* pContext, HKEY hKey) = nullptr;
    DWORD (*pfnPlain)(HKEY hKey) = nullptr;
};

// Depth first, a key before its subkeys; the key equal to pszSkipPath (any letter case) is
// walked but not handed to the callback. At most one key handle per level is open at a time.
DWORD RecurseRegistry(const RecurseRegistryCallback& callback, HKEY hRoot, CString sKeyPath,
                      LPCWSTR pszSkipPath, BOOL bLogErrors, BOOL bUnused);
