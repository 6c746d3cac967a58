// SessionCount: how many other sessions of the thread's user run on this machine, from the
// terminal-services functions resolved from "Wtsapi32.dll" once per process. Usable only when
// all three resolved; read-only afterwards, so any thread may count.
#pragma once

#include "kavplatform.h"

class CTlsUserData;

class SessionCount {
public:
    SessionCount();
    ~SessionCount();
    SessionCount(const SessionCount&) = delete;
    SessionCount& operator=(const SessionCount&) = delete;

    BOOL IsUsable() const { return m_bUsable; }
    // Sessions whose user and domain are pTls's (compared without case), its own session not
    // counted. 87 without a user context; a session that cannot be asked about fails the count (a
    // partial count would let a logoff take a used profile). Workstations see no other session: 0.
    DWORD RealTimeCount(const CTlsUserData* pTls, BOOL bLogFailure, DWORD* pnCount) const;
    // The same over sessions already listed. A session ended since the list was taken (another
    // user's logoff meanwhile) is no one's: it is passed over, not a failed count.
    DWORD CountIn(const CTlsUserData& tls, BOOL bLogFailure, const WTS_SESSION_INFOW* pSessions, DWORD nSessions,
                  DWORD* pnCount) const;

private:
    DWORD Enumerate(BOOL bLogFailure, const CString& sUser, PWTS_SESSION_INFOW* ppSessions, DWORD* pnSessions) const;
    DWORD QueryText(DWORD nSessionId, WTS_INFO_CLASS nClass, CString* psText) const;
    // The session's user and domain from one and the same session; *pbUserFailed tells which
    // question a failure came from.
    DWORD AskUserAndDomain(DWORD nSessionId, CString* psUser, CString* psDomain, bool* pbUserFailed) const;

    HMODULE m_hWtsapi = nullptr;
    FARPROC m_pfnEnumerateSessions = nullptr;
    FARPROC m_pfnQuerySessionInformation = nullptr;
    FARPROC m_pfnFreeMemory = nullptr;
    BOOL m_bUsable = FALSE;
};

SessionCount& GetSessionCount();
