// Profiles founded from templates, roaming profiles and Windows' own local profiles.
#include "Logon/ProfileMigration.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Logon/LocalProfile.h"

namespace {

DWORD NotYet(LPCWSTR pszFunction) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(TEXT("%s: not implemented yet."), pszFunction));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

DWORD CreateLocalProfileFromTemplate(KavConfig&, CString, CString, CString, CString, CString, CImpersonator*,
                                     BOOL, BOOL, BOOL) {
    return NotYet(TEXT("CreateLocalProfileFromTemplate"));
}

DWORD ImportNetworkProfile(CString, CString, BOOL, CString, BOOL, BOOL, void*) {
    return NotYet(TEXT("ImportNetworkProfile"));
}

DWORD MigrateLocalProfileToUserStore(CString, CString, BOOL, BOOL, CString, CImpersonator*, BOOL, BOOL,
                                     ACLController*) {
    return NotYet(TEXT("MigrateLocalProfileToUserStore"));
}

DWORD BackupLocalProfile(CString sLocalProfile, CString sBackup, CString sSID, BOOL bLogErrors,
                         BOOL bLogProgress) {
    if (bLogProgress)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("BackupLocalProfile: Starting to back up local profile <")) + sLocalProfile +
                       TEXT("> to <") + sBackup + TEXT(">..."));
    DWORD rc = DeleteDirectory(sBackup, TRUE, FALSE, bLogErrors, FALSE, FALSE);
    if (rc == ERROR_SUCCESS) rc = MoveFileAPIWrapper(sLocalProfile, sBackup, bLogErrors, FALSE);
    // Without its entry Windows no longer knows the moved folder as the user's profile.
    if (rc == ERROR_SUCCESS)
        rc = DeleteRegKey(HKEY_LOCAL_MACHINE, CString(KAV_PROFILE_LIST_KEY) + TEXT("\\") + sSID, TRUE,
                          bLogErrors, FALSE);
    if (rc == ERROR_SUCCESS && bLogProgress)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("BackupLocalProfile: Successfully backed up local profile: <")) +
                       sLocalProfile + TEXT(">."));
    if (rc != ERROR_SUCCESS && bLogErrors)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("BackupLocalProfile: Could not back up local profile: <")) + sLocalProfile +
                       TEXT(">: ") + GetErrorMessageText(rc));
    return rc;
}
