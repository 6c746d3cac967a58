// The process-wide list of logon and logoff timings.
#include "SessionState/LogonLogoffTimes.h"

CList<CPtr<CLogonLogoffTimes>> g_oLogonLogoffTimesList(10);
CCriticalSection g_csLogonLogoffTimes;

namespace {
constexpr LONGLONG kTimesKeptSeconds = 86400;
}

void AddLogonLogoffTimes(CPtr<CLogonLogoffTimes> pTimes) {
    if (!pTimes) return;
    CSingleLock lock(&g_csLogonLogoffTimes);
    if (!lock.Lock()) return;
    g_oLogonLogoffTimesList.AddHead(pTimes);
}

void GetLogonLogoffTimesForSession(DWORD nSessionId, CPtr<CLogonLogoffTimes>* ppTimes) {
    if (!ppTimes) return;
    CSingleLock lock(&g_csLogonLogoffTimes);
    if (!lock.Lock()) return;
    for (POSITION pos = g_oLogonLogoffTimesList.GetHeadPosition(); pos;) {
        CPtr<CLogonLogoffTimes> times = g_oLogonLogoffTimesList.GetNext(pos);
        if (times->m_nSessionID == nSessionId) {
            *ppTimes = times;
            return;
        }
    }
}

void FlushStaleTimestamps() {
    LONGLONG limit = static_cast<LONGLONG>(_time64(nullptr)) - kTimesKeptSeconds;
    CSingleLock lock(&g_csLogonLogoffTimes);
    if (!lock.Lock()) return;
    for (POSITION pos = g_oLogonLogoffTimesList.GetHeadPosition(); pos;) {
        POSITION at = pos;
        CPtr<CLogonLogoffTimes> times = g_oLogonLogoffTimesList.GetNext(pos);
        if (times->m_oLogoffEnd != 0 && times->m_oLogoffEnd < limit) g_oLogonLogoffTimesList.RemoveAt(at);
    }
}
