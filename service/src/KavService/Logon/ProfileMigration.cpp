// Profiles founded from templates, roaming profiles and Windows' own local profiles.
#include "Logon/ProfileMigration.h"

#include "Common/Log.h"

namespace {

DWORD NotYet(LPCWSTR pszFunction) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, Formatted(TEXT("%s: not implemented yet."), pszFunction));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

DWORD CreateLocalProfileFromTemplate(KavConfig&, CString, CString, CString, CString, CString, CImpersonator*, BOOL,
                                     BOOL, BOOL) {
    return NotYet(TEXT("CreateLocalProfileFromTemplate"));
}

DWORD ImportNetworkProfile(CString, CString, BOOL, CString, BOOL, BOOL, void*) {
    return NotYet(TEXT("ImportNetworkProfile"));
}

DWORD MigrateLocalProfileToUserStore(CString, CString, BOOL, BOOL, CString, CImpersonator*, BOOL, BOOL,
                                     ACLController*) {
    return NotYet(TEXT("MigrateLocalProfileToUserStore"));
}

DWORD BackupLocalProfile(CString, CString, CString, BOOL, BOOL) { return NotYet(TEXT("BackupLocalProfile")); }
