// CLogonLogoffTimes: wall-clock ends of the phases of one logon and its logoff, published in
// the process-wide list g_oLogonLogoffTimesList (newest first) and dropped a day after the
// logoff ended. Fields are single 64-bit time() values written by the logon/logoff thread.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"

class CLogonLogoffTimes : public CRefCounted {
public:
    CLogonLogoffTimes() = default;

    DWORD m_nSessionID = 0;
    LONGLONG m_oLogonStart = 0;
    LONGLONG m_oLogonCPSDone = 0;
    LONGLONG m_oLogonChangesSaved = 0;
    LONGLONG m_oLogonProfileReady = 0;
    LONGLONG m_oLogonFilesRestored = 0;
    LONGLONG m_oLogonEnd = 0;
    LONGLONG m_oLogoffStart = 0;
    LONGLONG m_oLogoffCPSDone = 0;
    LONGLONG m_oLogoffStateSaved = 0;
    LONGLONG m_oLogoffRegistrySaved = 0;
    LONGLONG m_oLogoffPendingMigrated = 0;
    LONGLONG m_oLogoffEnd = 0;
};

extern CList<CPtr<CLogonLogoffTimes>> g_oLogonLogoffTimesList;
extern CCriticalSection g_csLogonLogoffTimes;

// Publishes a finished logon's record at the head of the list.
void AddLogonLogoffTimes(CPtr<CLogonLogoffTimes> pTimes);
// The newest record of the session; the out reference is left as passed when none matches.
void GetLogonLogoffTimesForSession(DWORD nSessionId, CPtr<CLogonLogoffTimes>* ppTimes);
// Drops records whose logoff ended more than 86400 s ago.
void FlushStaleTimestamps();
