// The stored hive merged into the user's live hive at logon.
#include "Logon/LogonRegistryUpdate.h"

DWORD UpdateLocalRegistry(const CString&) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD GetUserHiveLoadTime(const CString&, FILETIME*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
