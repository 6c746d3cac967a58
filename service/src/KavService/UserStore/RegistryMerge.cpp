// The registry merge at logoff over the three copies of the user hive.
#include "UserStore/RegistryMerge.h"

#include "Common/Log.h"

DWORD ProcessRegistryLogoff(CString, CString, CString, BOOL, CImpersonator*, CList<CString>*) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("ProcessRegistryLogoff: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD ApplyRegistryChanges(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, HANDLE, const CList<CString>&,
                           const CList<CString>&) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("ApplyRegistryChanges: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

BOOL SetRegistryLastWriteTimeWapper(CString, FILETIME) {
    return FALSE;
}
