// Founding a local profile or the user's store profile from another profile: a template or the
// default user profile, a Windows roaming profile, or a local profile Windows made before this
// system managed the user; and setting a local profile aside under a backup name.
#pragma once

#include "kavplatform.h"

class ACLController;
class CImpersonator;
class KavConfig;

DWORD CreateLocalProfileFromTemplate(KavConfig& settings, CString sLocalProfile, CString sTemplate,
                                     CString sUserStoreDir, CString sSID, CString sUser,
                                     CImpersonator* pImpersonator, BOOL bLogErrors, BOOL bLogProgress,
                                     BOOL bMigrateToStore);
DWORD ImportNetworkProfile(CString sSource, CString sTarget, BOOL bTemplateSource, CString sUser,
                           BOOL bLogErrors, BOOL bLogProgress, void* pCopyContext);
DWORD MigrateLocalProfileToUserStore(CString sLocalProfile, CString sUserStoreDir, BOOL bRoamingOrigin,
                                     BOOL bRemoveExcludedKeys, CString sSID, CImpersonator* pImpersonator,
                                     BOOL bLogErrors, BOOL bLogProgress, ACLController* pCollector);
// Moves the local folder to sBackup (an older folder of that name is deleted first) and removes
// the user's ProfileList entry. A failure after the move leaves the profile under the backup name.
DWORD BackupLocalProfile(CString sLocalProfile, CString sBackup, CString sSID, BOOL bLogErrors,
                         BOOL bLogProgress);
