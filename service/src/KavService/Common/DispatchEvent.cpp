// The user's dispatch event.
#include "Common/DispatchEvent.h"

#include "Common/ErrorText.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"

CCriticalSection g_csDispatchEvents;

namespace {

// Only the service's own account may wait on, set or reset a dispatch event.
DWORD MakeServiceOnlyDescriptor(SECURITY_DESCRIPTOR* pSd, PACL* ppAcl) {
    BYTE buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    if (DWORD rc = ServiceAccountSid(buffer, sizeof(buffer))) return rc;
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = EVENT_ALL_ACCESS;
    entry.grfAccessMode = SET_ACCESS;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    if (DWORD rc = SetEntriesInAclW(1, &entry, nullptr, ppAcl)) return rc;
    if (!InitializeSecurityDescriptor(pSd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(pSd, TRUE, *ppAcl, FALSE))
        return GetLastError();
    return ERROR_SUCCESS;
}

}  // namespace

HANDLE GetDispatchBlockingNamedEvent(const CString& sDomain, const CString& sUser) {
    const CString sName = Formatted(TEXT("KavDispatchEvent#%s#%s"), (LPCWSTR)sDomain, (LPCWSTR)sUser);
    CSingleLock lock(&g_csDispatchEvents);
    if (!lock.Lock()) return nullptr;
    // Made and checked as the service, whoever the calling thread impersonates.
    CAsService asService;
    SECURITY_DESCRIPTOR sd;
    PACL pAcl = nullptr;
    DWORD rc = MakeServiceOnlyDescriptor(&sd, &pAcl);
    SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
    // Auto-reset and signalled: the first waiter takes it, nobody processes the user yet.
    HANDLE hEvent = rc == ERROR_SUCCESS ? CreateOwnNamedEvent(&sa, FALSE, TRUE, sName) : nullptr;
    if (!hEvent && rc == ERROR_SUCCESS) rc = GetLastError();
    if (pAcl) LocalFree(pAcl);
    if (hEvent) return hEvent;
    if (rc == ERROR_ACCESS_DENIED) {
        // Any user may make a named event first: one made by another account is nobody's lock.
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
