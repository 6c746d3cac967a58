// Network and domain-controller reachability, cached for the process.
#include "Common/NetworkDetection.h"

namespace {

// An unforced check trusts a failed answer this long after the last LAN-alive test.
constexpr int64_t RECHECK_SECONDS = 120;
constexpr ULONG DC_LOCATOR_FLAGS =
    DS_DIRECTORY_SERVICE_PREFERRED | DS_IP_REQUIRED | 0x4000;  // 0x4220: avoid self

}  // namespace

NetworkDetection& NetworkDetection::GetInstance() {
    static NetworkDetection s_instance;
    return s_instance;
}

// Once a test succeeds, every later call, forced or not, returns TRUE untested until
// FlagNetworkIssue clears the flag.
BOOL NetworkDetection::CheckForNetwork(BOOL bForce) {
    if (m_bNetworkAvailable) return TRUE;
    int64_t tNow = _time64(nullptr);
    // With the last LAN-alive test at second 1000, an unforced call at 1120 still returns FALSE
    // here; one at 1121 tests again.
    if (!bForce && !(tNow - RECHECK_SECONDS > m_tLastCheck)) return FALSE;
    DWORD nFlags = 0;
    // IsNetworkAlive reports its own failure through the last error, so a stale code must not
    // survive to the check below.
    SetLastError(ERROR_SUCCESS);
    BOOL bAlive = IsNetworkAlive(&nFlags);
    if (!bAlive || GetLastError() != ERROR_SUCCESS || !(nFlags & NETWORK_ALIVE_LAN)) return FALSE;
    m_tLastCheck = tNow;
    CStringArray controllers;
    EnumerateDCs(controllers);
    if (controllers.GetSize() > 0) m_bNetworkAvailable = 1;
    return m_bNetworkAvailable;
}

void NetworkDetection::FlagNetworkIssue() {
    if (m_bNetworkAvailable) m_bNetworkAvailable = 0;
}

void EnumerateDCs(CStringArray& controllers) {
    controllers.RemoveAll();
    PDOMAIN_CONTROLLER_INFOW pInfo = nullptr;
    // The locator allocates pInfo, which is released with NetApiBufferFree once the name is
    // copied.
    if (DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DC_LOCATOR_FLAGS, &pInfo) != ERROR_SUCCESS) return;
    if (pInfo && pInfo->DomainControllerName) controllers.Add(CString(pInfo->DomainControllerName));
    if (pInfo) NetApiBufferFree(pInfo);
}
