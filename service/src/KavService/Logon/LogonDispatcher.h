// The dispatcher that the Winlogon callbacks call, with the user's dispatch event that serialises
// all processing of one user, the record of sessions the service does not manage, and the
// deferred profile deletions (Logon/ProfileDeletion.h).
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "Common/DispatchEvent.h"
#include "Logon/ProfileDeletion.h"

class CTlsUserData;
class ILocalProfileReset;

// Set once the pending profile deletions have been restored at start; the dispatcher waits for it.
extern volatile LONG g_bServiceReady;
extern CCriticalSection g_csLogoffActive;

// The profile reset queued for a user's next logon. The service shell's task list sits above the
// logon, so it implements this and hands one object to each logon it dispatches.
class ILogonProfileReset {
public:
    // Before the session is registered: starts the reset queued for the context's user, if any.
    virtual void StartQueuedReset(CTlsUserData* pTls) = 0;
    // The reset the local profile's set-up brings kept folders back for: the one started by
    // StartQueuedReset while it still runs, else null.
    virtual ILocalProfileReset* RunningReset() = 0;
    // The logon is over: a reset it started that is still running ends as failed.
    virtual void EndLogon() = 0;
    // The logon is over without having restored a reset profile's kept folders: a reset it
    // started that is still running ends with ERROR_CALL_NOT_IMPLEMENTED, saying so.
    virtual void EndLogonWithoutRestore() = 0;

protected:
    ~ILogonProfileReset() = default;
};

// The dispatch event is waited for this many times, this long each, before a notification gives
// up with ERROR_TIMEOUT: another logon or logoff of the user is still running.
constexpr DWORD KAV_DISPATCH_WAITS = 20;
constexpr DWORD KAV_DISPATCH_WAIT_MS = 30000;

// nEvent: 1 logon, 0 logoff. Runs the whole notification on the calling thread, which serves the
// client's call; without pReset a logon runs no queued reset. 0, or the code of the step that
// stopped processing.
DWORD DispatchLogonLogoff(DWORD nEvent, DWORD nSessionId, ILogonProfileReset* pReset = nullptr);
// Records the user's session as not managed, with a duplicate of the impersonated client's token.
DWORD KeepNonKavSessionData(const CTlsUserData* pTls);
BOOL IsWindows10RS1OrLater();
// The user's profile flags (pszSID the user's SID); 87 without a SID.
DWORD GetKavProfileFlags(DWORD* pnFlags, LPCWSTR pszSID);
