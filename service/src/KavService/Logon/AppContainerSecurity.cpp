// App-container folder security and the browser generation.
#include "Logon/AppContainerSecurity.h"

DWORD ResetSecurityForIE_AC(const CString&, DWORD, DWORD) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD ResetSecurityForRS1StartMenu(const CString&, DWORD, DWORD) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

BOOL IsInternetExplorer10OrLater() {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
