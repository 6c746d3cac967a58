// The registry difference between a session's hive and the copy taken at logon.
#include "UserStore/RegistryDifference.h"

#include "Common/Log.h"

DWORD GetRegistryChanges(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, CString, const FILETIME*,
                         const CStringArray*, CCriticalSection*, HANDLE, CList<CString>*, CList<CString>*,
                         CList<CString>*) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("RegistryExport: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}
