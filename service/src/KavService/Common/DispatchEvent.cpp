// The user's dispatch event.
#include "Common/DispatchEvent.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"

CCriticalSection g_csDispatchEvents;

HANDLE GetDispatchBlockingNamedEvent(const CString& sDomain, const CString& sUser) {
    const CString sName = Formatted(TEXT("KavDispatchEvent#%s#%s"), (LPCWSTR)sDomain, (LPCWSTR)sUser);
    CSingleLock lock(&g_csDispatchEvents);
    if (!lock.Lock()) return nullptr;
    HANDLE hEvent = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, sName);
    if (hEvent) return hEvent;
    // Auto-reset and signalled: the first waiter takes it, nobody processes the user yet.
    hEvent = CreateEventW(nullptr, FALSE, TRUE, sName);
    if (!hEvent) {
        DWORD rc = GetLastError();
        LogMessage(
            LOG_CLASS_LOGON, LOG_SEVERITY_ERROR,
            Formatted(TEXT("%S: Failed to create dispatch event <%s>. Error: 0x%x, <%s>"),
                      "GetDispatchBlockingNamedEvent", (LPCWSTR)sName, rc, (LPCWSTR)GetErrorMessageText(rc)));
        SetLastError(rc);
    }
    return hEvent;
}
