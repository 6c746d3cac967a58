// The logoff-in-progress flag in the user's ProfileList entry.
#include "Logon/LogoffActive.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "Logon/LogonDispatcher.h"

namespace {

// Keeps a per-user registry number that tells whether a logoff is being processed. One
// LogoffActive overload reads it and the other writes it, picked by whether the second argument is
// a pointer or a value. BeginLogoffActive joins both under a lock, so its callers cannot
// interleave between read and write.
const WCHAR kValueName[] = TEXT("KAVProcessLogoffActive");

CString FlagKey(const CString& sSID) {
    return CString(KavConfig::GetInstance().GetProfileListKeyPath()) + TEXT("\\") + sSID;
}

}  // namespace

DWORD LogoffActive(const CString& sSID, DWORD* pnValue, BOOL bLogFailure) {
    if (!pnValue || sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    *pnValue = 0;
    DWORD rc = GetRegDWORDData(HKEY_LOCAL_MACHINE, FlagKey(sSID), kValueName, pnValue, FALSE, FALSE);
    // A missing key or value means no logoff was flagged, so it yields 0 and success and is not
    // logged.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
        *pnValue = 0;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        *pnValue = 0;
        if (bLogFailure)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("LogoffActive: Reading registry variable LogoffInProgress failed with: ") +
                           GetErrorMessageText(rc));
    }
    return rc;
}

DWORD LogoffActive(const CString& sSID, DWORD nValue, BOOL bLogFailure) {
    if (sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    DWORD rc = SetRegDWORDData(HKEY_LOCAL_MACHINE, FlagKey(sSID), kValueName, nValue, FALSE, FALSE);
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("LogoffActive: Defining processing of logoff failed. Reason: ") + GetErrorMessageText(rc));
    return rc;
}

// With nothing stored, a first call hands back 0 and stores 1; a second, with no reset between,
// hands back 1.
DWORD BeginLogoffActive(const CString& sSID, DWORD* pnWasActive) {
    if (!pnWasActive) return ERROR_INVALID_PARAMETER;
    CSingleLock lock(&g_csLogoffActive, TRUE);
    DWORD rc = LogoffActive(sSID, pnWasActive, TRUE);
    // After a failed read the flag stays untouched, since the earlier state is unknown.
    if (rc != ERROR_SUCCESS) return rc;
    return LogoffActive(sSID, DWORD{1}, TRUE);
}
