// Local profile lookups for the profile reset.
#include "Logon/LocalProfile.h"

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/RegistryValues.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"

namespace {

CString ProfileListKey(const CString& sSID) {
    return CString(TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\")) + sSID;
}

}  // namespace

DWORD QueryRoamingProfile(BOOL, BOOL bTSSession, CString sUser, CString, CString* psPath, BOOL, BOOL) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    CString sValue;
    DWORD rc =
        bTSSession
            ? GetRegStringData(HKEY_LOCAL_MACHINE,
                               TEXT("SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services"),
                               TEXT("WFProfilePath"), &sValue, nullptr, FALSE, FALSE)
            : GetRegStringData(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Policies\\Microsoft\\Windows\\System"),
                               TEXT("MachineProfilePath"), &sValue, nullptr, FALSE, FALSE);
    if (rc != ERROR_SUCCESS) return rc;
    if (bTSSession) sValue += TEXT("\\") + sUser;
    sValue.Replace(TEXT("%USERNAME%"), sUser);
    *psPath = sValue;
    return ERROR_SUCCESS;
}

DWORD QueryLocalProfile(CString sUser, CString, CString sSID, CString* psProfilePath, BOOL* pbFound,
                        BOOL* pbManaged, BOOL* pbUsedOffline) {
    if (!psProfilePath || !pbFound) return ERROR_INVALID_PARAMETER;
    *pbFound = FALSE;
    if (pbManaged) *pbManaged = FALSE;
    if (pbUsedOffline) *pbUsedOffline = FALSE;
    CString sPath;
    if (GetRegStringData(HKEY_LOCAL_MACHINE, ProfileListKey(sSID), TEXT("ProfileImagePath"), &sPath, nullptr,
                         FALSE, FALSE) == ERROR_SUCCESS &&
        IsDirectoryExistent(sPath, nullptr)) {
        *psProfilePath = sPath;
        *pbFound = TRUE;
        return ERROR_SUCCESS;
    }
    *psProfilePath = KavConfig::GetInstance().GetProfilesDirectory() + TEXT("\\") + sUser;
    return ERROR_SUCCESS;
}

DWORD DeleteLocalProfile(CString sProfilePath, CString sSID, BOOL, BOOL, BOOL) {
    DWORD rc = DeleteDirectory(sProfilePath, TRUE, FALSE, TRUE, FALSE, FALSE);
    if (rc != ERROR_SUCCESS) return rc;
    return DeleteRegKey(HKEY_LOCAL_MACHINE, ProfileListKey(sSID), TRUE, TRUE, FALSE);
}

DWORD CreateLocalProfile(CString sProfilePath, CString sSID, BOOL) {
    DWORD rc = CreateDirectoryAPIWrapper(sProfilePath, TRUE, FALSE);
    if (rc != ERROR_SUCCESS) return rc;
    return SetRegExpStringData(HKEY_LOCAL_MACHINE, ProfileListKey(sSID), TEXT("ProfileImagePath"),
                               sProfilePath, TRUE, FALSE);
}

DWORD SetProfileTypeKAV(CString, BOOL, BOOL, BOOL) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("SetProfileTypeKAV: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD SetupLocalProfile(KavConfig&, CImpersonator*, BOOL, BOOL, BOOL, CString, BOOL*, BOOL*, DWORD*, BOOL*,
                        ILocalProfileReset*, ACLController*) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("SetupLocalProfile: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void WriteOriginOfProfileToINIFile(CImpersonator*, DWORD, CString) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               TEXT("WriteOriginOfProfileToINIFile: not implemented yet."));
}
