// Deletion of local profiles and the deferred-deletion list. DeleteLocalProfile, the list's save,
// restore and maintenance pass still live with the local profile and the dispatcher.
#include "Logon/ProfileDeletion.h"

DWORD DeleteProfileRegistryEntries(const CString&, BOOL) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD DeleteWMIInstance(const CString&) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void AddToProfileDeferredDeleteList(const CString&, const CString&, const CString&, const CString&) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
}

void RemoveFromProfileDeferredDeleteList(const CString&, const CString&) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL IsInProfileDeferredDeleteList(const CString&, const CString&) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

unsigned WINAPI DeferredDeleteProfileThread(void*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
