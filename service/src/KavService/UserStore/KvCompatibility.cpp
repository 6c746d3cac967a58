// The store's compatibility file: version time stamps, the features used, the check at logon.
#include "UserStore/KvCompatibility.h"

#include "Common/Log.h"

namespace {

DWORD NotBuilt(LPCWSTR pszName) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, CString(pszName) + TEXT(": not available yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

DWORD WriteVersionUpdateTimeStamp(const CString&, const FILETIME&) {
    return NotBuilt(TEXT("WriteVersionUpdateTimeStamp"));
}

DWORD SetPendingAreaUsedFeature(const CString&, BOOL) {
    return NotBuilt(TEXT("SetPendingAreaUsedFeature"));
}

BOOL CheckKvCompatibility(const CString&, const FILETIME&, BOOL) {
    NotBuilt(TEXT("CheckKvCompatibility"));
    return FALSE;
}
