// Founding a local profile or the user's store profile from another profile: a template or the
// default user profile, a Windows roaming profile, or a local profile Windows made before this
// system managed the user; and setting a local profile aside under a backup name.
#pragma once

#include "kavplatform.h"
#include "Common/CallSwitches.h"

class ACLController;
class CImpersonator;
class CTlsUserData;
class KavConfig;

// Switches of the calls below, named at each call.
inline constexpr BOOL kDropImpersonation = TRUE, kKeepImpersonation = FALSE;
inline constexpr BOOL kLoadHive = TRUE, kHiveMounted = FALSE;
inline constexpr BOOL kMigrateToStore = TRUE, kLocalOnly = FALSE;  // CreateLocalProfileFromTemplate

// Checks a configured template folder (one that holds NTUSER.DAT). A path naming the hive file
// itself is cut back to its folder. *pbValid says whether the template may be used; with
// bReportErrors an unusable one is logged and reported as event 29, naming pTls's user (may be null).
void ValidateTemplatePath(CString* psTemplatePath, BOOL* pbValid, BOOL bReportErrors, BOOL bLogProgress,
                          const CTlsUserData* pTls);
// Deletes the keys of the registry exclusion list from the hive mounted as sMountName below
// HKEY_USERS (bLoadHive: sProfilePath's NTUSER.DAT is mounted first and unmounted afterwards).
// bDropImpersonation ends the impersonation for the duration. Failed key deletions only log;
// 87, 121 (list lock) or the mount's or unmount's code.
DWORD RemoveExcludedKeysFromRegistry(CString sMountName, CString sProfilePath, CImpersonator* pImpersonator,
                                     BOOL bDropImpersonation, BOOL bLoadHive, BOOL bLogFailure,
                                     BOOL bLogProgress);

// The user's Windows roaming profile path, with the profile version suffix; 1253 when none is
// configured. bAtLogon chooses the log class, bTSSession the terminal-server sources.
DWORD QueryRoamingProfile(BOOL bAtLogon, BOOL bTSSession, CString sUser, CString sDomain, CString* psPath,
                          BOOL bLogFailure, BOOL bLogProgress);
// Which of the two candidate folders holds the roaming profile (the versioned folders first);
// 1168 when neither exists.
DWORD DetermineRoamingPathToMigrate(const CString& sPlain, const CString& sQualified, CString* psPath);

// pTls: the user's context, whose store folder the new ProfileList entry records (may be null).
DWORD CreateLocalProfileFromTemplate(KavConfig& settings, CString sLocalProfile, CString sTemplate,
                                     CString sUserStoreDir, CString sSID, CString sUser,
                                     CImpersonator* pImpersonator, const CTlsUserData* pTls, BOOL bLogFailure,
                                     BOOL bLogProgress, BOOL bMigrateToStore);
DWORD ImportNetworkProfile(CString sSource, CString sTarget, BOOL bTemplateSource, CString sUser,
                           BOOL bLogFailure, BOOL bLogProgress, void* pCopyContext);
// Gives the hives of a local profile founded from someone else's copy (a Windows roaming profile)
// the user's own security, as a new profile from a template gets it: the logon's steps that act as
// the user (the folder-redirection record) write into the hive before Windows' profile service
// has seen it. Runs as the service; restores the impersonation it found. pTls names the user in
// the event of a failed reset.
DWORD GiveHivesToUser(const CString& sLocalProfile, const CString& sSID, CImpersonator* pImpersonator,
                      const CTlsUserData* pTls, BOOL bLogFailure, BOOL bLogProgress);
DWORD MigrateLocalProfileToUserStore(CString sLocalProfile, CString sUserStoreDir, BOOL bRoamingOrigin,
                                     BOOL bRemoveExcludedKeys, CString sSID, CImpersonator* pImpersonator,
                                     BOOL bLogFailure, BOOL bLogProgress, ACLController* pCollector);
// Moves the local folder to sBackup (an older folder of that name is deleted first) and removes
// the user's ProfileList entry. A failure after the move leaves the profile under the backup name.
DWORD BackupLocalProfile(CString sLocalProfile, CString sBackup, CString sSID, BOOL bLogFailure,
                         BOOL bLogProgress);
