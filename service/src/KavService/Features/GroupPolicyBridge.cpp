// The group-policy bridges, as far as this system has them.
#include "Features/GroupPolicyBridge.h"

DWORD VarnelProcessGroupPolicy(const CString& sSID) {
    if (sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    return ERROR_FILE_NOT_FOUND;
}

DWORD UpdateKavGpCseHistory(const CString& sSID) {
    if (sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    return ERROR_CALL_NOT_IMPLEMENTED;
}
