// The settings record in the user store.
#include "Logon/SettingsRecord.h"

DWORD WriteFeaturesToINIFile(CImpersonator*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
