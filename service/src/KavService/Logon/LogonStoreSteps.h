// The steps of the logon sequence that act on the user store, the stored and local hives and the
// local profile's set-up, each behind one call so that the sequence reads as its decisions.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "Logon/FolderRedirectionRecord.h"  // the logon saves the record itself

class CImpersonator;
class CTlsUserData;
class CProfileDirData;
class CRegistryHive;
class CRegKeyHolder;
class KavConfig;
class ILocalProfileReset;
class KavUserStore;

// Where the user's hive is, as the store answers.
constexpr DWORD STORE_HIVE_FOUND = 0;        // the store holds KAV_Profile\NTUSER.DAT
constexpr DWORD STORE_HIVE_MISSING = 1;      // the store answers but holds no hive
constexpr DWORD STORE_HIVE_UNREACHABLE = 2;  // the store folder cannot be reached

// The user's store folder judged as Windows judges a roaming profile folder before it reads from
// it: its owner must be the user (sSID), the administrators or the system (as a folder made by the
// service's account). Every signed-in user may make folders in the share's root, so a folder
// someone else made there may hold what he planted and stays his. The owner is read as the
// service, else (refused) as the user through pImpersonator, which is left reverted. 0 when the
// folder may be used or is not there (a store that cannot be reached is the locate step's to
// report); otherwise the reason to refuse it: 1307 another owner (*psOwner names it), or the code
// that kept the owner from being read. Called not impersonating.
DWORD CheckUserStoreFolderOwner(const CString& sUserStoreDir, const CString& sSID,
                                CImpersonator* pImpersonator, CString* psOwner);
// *pnError: the code that made the answer 1 or 2.
DWORD LocateStoreHive(KavUserStore* pStore, DWORD* pnError);
// False when the stored profile used a feature this version does not have.
BOOL CheckStoreCompatibility(KavUserStore* pStore);

// The configured template profile folder, environment strings expanded; empty when none.
CString ExpandedTemplatePath();
// 0 when sTemplate is a usable profile template (a folder with NTUSER.DAT); an unusable one is
// logged, reported as event 29 (naming pTls's user) and answered with 161.
DWORD ValidateTemplatePath(const CString& sTemplate, const CTlsUserData* pTls);

struct SetupRequest {
    BOOL bTemplateValid;
    BOOL bRoamingHasProfile;
    BOOL bMandatory;
    CString sRoamingPath;
    BOOL* pbLocalExists;       // in/out
    BOOL* pbLocalManaged;      // in/out
    DWORD* pnStoreState;       // in/out
    BOOL* pbRoamingImported;   // out
    ILocalProfileReset* pReset;  // the running profile reset whose kept folders come back, or null
};
// Creates, imports, migrates or keeps the local profile of pTls's user (the thread's context).
DWORD SetUpLocalProfile(KavConfig& config, CImpersonator* pImpersonator, CTlsUserData* pTls,
                        const SetupRequest& request);

struct KavJitContext;

struct RefreshRequest {
    BOOL bUsedOffline;
    BOOL bForceHive;
    BOOL bLocalExists;
    const CStringArray* pMirrorFolders;
    CProfileDirData* pProfileDir;
    LONGLONG* pnHiveTime;   // out: when the hive was refreshed
    BOOL* pbHiveFromStore;  // out: the hive came from the store folder, not the pending area
    KavJitContext* pJitContext = nullptr;  // the streaming state's driver context: files become stubs
};
// Under the caller's shared store lock: the stored profile and hive into pTls's local profile.
DWORD RefreshLocalProfile(KavUserStore* pStore, CImpersonator* pImpersonator, CTlsUserData* pTls,
                          const RefreshRequest& request);

// Under the shared store lock: the stored hive (the pending area's while it holds data) copied to
// sTarget and sTarget.BAK; its last-known-good copy instead when the hive is missing or does not
// mount (told only with pTls's SID). The lock's code when it is not taken within 60 s.
DWORD CopyNtuserDatFromUserStore(KavUserStore* pStore, const CTlsUserData* pTls, const CString& sTarget);
// Windows already holds the user's hive: the stored changes go into it in place.
DWORD UpdateLoadedHive(const CTlsUserData* pTls, const CString& sStartCopy);
// The hive's last-good copies kept in step with the hive just loaded (nLoadResult its load's
// code); pKey gets the mounted key when the hive had to be replaced.
DWORD KeepLastGoodHiveCopies(CRegistryHive& hive, const CTlsUserData* pTls, DWORD nLoadResult,
                             BOOL bHiveFromStore, CImpersonator* pImpersonator, CRegKeyHolder* pKey);
// Under the caller's shared store lock: the last-good copy of sLocalHive to the store.
DWORD CopyLastGoodHiveToStore(KavUserStore* pStore, const CString& sLocalHive);
// The mounted hive's security given to the user.
DWORD ResetHiveSecurityForUser(CRegistryHive& hive, const CString& sSID);

// The browser's app-container folders and, on later Windows 10, the Start menu's package folders
// given the user's security.
DWORD ResetAppFolderSecurity(const CString& sProfilePath, BOOL bStartMenuToo);
// The profile's junction set, missing targets lent attributes by sTemplate; the folder lists
// of the previous logon are read as the user of pTls.
DWORD CreateProfileJunctions(const CString& sProfilePath, const CString& sTemplate,
                             CImpersonator* pImpersonator, const CTlsUserData* pTls);

// Saved file security is kept when SecurityPreserveEnabled is on, on Windows 10 and later.
BOOL SecurityPreserveActive(KavConfig& config);
// As the user: the store's saved file security granted again to the local profile, or, when the
// store has none yet, the local record taken to the store.
void RestoreSavedFileSecurity(CImpersonator* pImpersonator, const CTlsUserData* pTls);
