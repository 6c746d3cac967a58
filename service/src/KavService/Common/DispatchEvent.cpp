// The user's dispatch event.
#include "Common/DispatchEvent.h"

#include "Common/ErrorText.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"

CCriticalSection g_csDispatchEvents;

namespace {

// The service's private namespace: only the service's account can make it or open it, so no
// other account can make a user's dispatch event before the service does.
const LPCWSTR kNamespacePrefix = TEXT("KavService");

// Only the service's own account may use an object made with pSd.
DWORD MakeServiceOnlyDescriptor(PSID pServiceSid, ACCESS_MASK nRights, SECURITY_DESCRIPTOR* pSd, PACL* ppAcl) {
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = nRights;
    entry.grfAccessMode = SET_ACCESS;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(pServiceSid);
    if (DWORD rc = SetEntriesInAclW(1, &entry, nullptr, ppAcl)) return rc;
    if (!InitializeSecurityDescriptor(pSd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(pSd, TRUE, *ppAcl, FALSE))
        return GetLastError();
    return ERROR_SUCCESS;
}

// Makes the service's namespace usable by this process. The handle that made it is kept until the
// process ends (the namespace cannot be opened once it closes); one opened here is returned in
// *phOpened for the caller to close when its object is made.
DWORD EnterServiceNamespace(PSID pServiceSid, HANDLE* phOpened) {
    *phOpened = nullptr;
    HANDLE hBoundary = CreateBoundaryDescriptorW(kNamespacePrefix, 0);
    if (!hBoundary) return GetLastError();
    DWORD rc = AddSIDToBoundaryDescriptor(&hBoundary, pServiceSid) ? ERROR_SUCCESS : GetLastError();
    for (int nTry = 0; rc == ERROR_SUCCESS && nTry < 2; ++nTry) {
        if ((*phOpened = OpenPrivateNamespaceW(hBoundary, kNamespacePrefix)) != nullptr) break;
        rc = GetLastError();
        if (rc != ERROR_PATH_NOT_FOUND) break;
        SECURITY_DESCRIPTOR sd;
        PACL pAcl = nullptr;
        rc = MakeServiceOnlyDescriptor(pServiceSid, GENERIC_ALL, &sd, &pAcl);
        SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
        HANDLE hMade = rc == ERROR_SUCCESS ? CreatePrivateNamespaceW(&sa, hBoundary, kNamespacePrefix) : nullptr;
        if (rc == ERROR_SUCCESS && !hMade) rc = GetLastError();
        if (pAcl) LocalFree(pAcl);
        if (hMade) break;
        // Another of the service's processes made it meanwhile: open that one.
        if (rc == ERROR_ALREADY_EXISTS) rc = ERROR_SUCCESS;
    }
    DeleteBoundaryDescriptor(hBoundary);
    return rc;
}

}  // namespace

HANDLE GetDispatchBlockingNamedEvent(const CString& sDomain, const CString& sUser) {
    const CString sName = Formatted(TEXT("KavDispatchEvent#%s#%s"), (LPCWSTR)sDomain, (LPCWSTR)sUser);
    CSingleLock lock(&g_csDispatchEvents);
    if (!lock.Lock()) return nullptr;
    // Made and checked as the service, whoever the calling thread impersonates.
    CAsService asService;
    BYTE buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD rc = ServiceAccountSid(buffer, sizeof(buffer));
    const PSID pServiceSid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    HANDLE hNamespace = nullptr;
    if (rc == ERROR_SUCCESS) rc = EnterServiceNamespace(pServiceSid, &hNamespace);
    SECURITY_DESCRIPTOR sd;
    PACL pAcl = nullptr;
    if (rc == ERROR_SUCCESS) rc = MakeServiceOnlyDescriptor(pServiceSid, EVENT_ALL_ACCESS, &sd, &pAcl);
    SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
    // Auto-reset and signalled: the first waiter takes it, nobody processes the user yet.
    HANDLE hEvent = nullptr;
    BOOL bRefused = FALSE;
    if (rc == ERROR_SUCCESS) {
        hEvent = CreateOwnNamedEvent(&sa, FALSE, TRUE, CString(kNamespacePrefix) + TEXT("\\") + sName);
        if (!hEvent) rc = GetLastError();
        bRefused = !hEvent && rc == ERROR_ACCESS_DENIED;
    }
    if (pAcl) LocalFree(pAcl);
    if (hNamespace) ClosePrivateNamespace(hNamespace, 0);
    if (hEvent) return hEvent;
    if (bRefused) {
        // Only the service's account can make names in its namespace; kept in case that changes.
        LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: The dispatch event <%s> was made by another account; the user is not "
                                  "processed."),
                             "GetDispatchBlockingNamedEvent", (LPCWSTR)sName));
    } else {
        LogMessage(
            LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
            Formatted(TEXT("%S: Failed to create dispatch event <%s>. Error: 0x%x, <%s>"),
                      "GetDispatchBlockingNamedEvent", (LPCWSTR)sName, rc, (LPCWSTR)GetErrorMessageText(rc)));
    }
    SetLastError(rc);
    return nullptr;
}
