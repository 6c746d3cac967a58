// The stored hive's copies: locating it, restoring it from its last good copy, locking it, the
// copies between the store and the local profile, and the logon refresh of the local profile.
#include "UserStore/KavUserStore.h"

#include "Common/Log.h"

namespace {

DWORD NotBuilt(LPCWSTR pszName) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, CString(pszName) + TEXT(": not available yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

DWORD KavUserStore::LocateNtuserDat(DWORD* pnError) {
    if (pnError) *pnError = ERROR_CALL_NOT_IMPLEMENTED;
    NotBuilt(TEXT("KavUserStore::LocateNtuserDat"));
    return 2;
}

DWORD KavUserStore::UpdateNtuserDatWithLastGoodLoad(const CString&) {
    return NotBuilt(TEXT("KavUserStore::UpdateNtuserDatWithLastGoodLoad"));
}

DWORD KavUserStore::LockNtuserDat(HANDLE* phFile) {
    if (phFile) *phFile = INVALID_HANDLE_VALUE;
    return NotBuilt(TEXT("KavUserStore::LockNtuserDat"));
}

DWORD KavUserStore::CopyNetworkRegistryFile(const CString&, BOOL, BOOL*, BOOL, BOOL) {
    return NotBuilt(TEXT("KavUserStore::CopyNetworkRegistryFile"));
}

DWORD KavUserStore::UpdateLocalProfile(BOOL, BOOL, BOOL, KavJitContext*, const CStringArray&, LONGLONG*,
                                       CopyStatistics*, CopyStatistics*, BOOL*, CImpersonator*) {
    return NotBuilt(TEXT("KavUserStore::UpdateLocalProfile"));
}

BOOL KavUserStore::CheckCompatibility(BOOL) {
    NotBuilt(TEXT("KavUserStore::CheckCompatibility"));
    return FALSE;
}
