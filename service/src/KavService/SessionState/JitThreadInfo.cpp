// The streaming state of a profile folder: its state word, wake-ups, fill bookkeeping, and the
// performance records of the sessions that share the folder.
#include "SessionState/JitThreadInfo.h"

#include "Common/Log.h"
#include "SessionState/PerfmonSharedMemory.h"
#include "SessionState/UserDataList.h"
#include "Trace/QtfTrace.h"

namespace {

// Message GUID of this file's trace sites.
const GUID kTraceGuid = {0x2f1c7a90, 0x6d3e, 0x4b18, {0x8a, 0x51, 0xc4, 0x07, 0x9e, 0x23, 0x6b, 0xd4}};
enum : USHORT {
    TRACE_SEMAPHORES_KEPT = 10,
    TRACE_WAIT_ON_OWN_THREAD = 11,
    TRACE_FILL_FAILED = 12,
};
constexpr BYTE TRACE_LEVEL = 4;

// A thread that still holds a state its last reference left gets this long to end.
constexpr DWORD kDestroyWaitMs = 20000;

}  // namespace

CString JitSemaphoreName(LPCWSTR pszFormat, const CString& sDomain, const CString& sUser) {
    return Formatted(pszFormat, (LPCWSTR)sDomain, (LPCWSTR)sUser);
}

CCriticalSection& CJitThreadInfo::ChangeRecordLock() {
    static CCriticalSection lock;
    return lock;
}

CJitThreadInfo::CJitThreadInfo() = default;

CJitThreadInfo::~CJitThreadInfo() {
    if (m_hThread) {
        SetState(JIT_STATE_TERMINATE);
        if (m_hControlSem) ReleaseSemaphore(m_hControlSem, 1, nullptr);
        WaitForThreadToTerminate(kDestroyWaitMs);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    for (HANDLE h : {m_hControlSem, m_hFSChangeSem, m_hRegChangeSem, m_hServing})
        if (h) CloseHandle(h);
    m_driverContext.Reset();
    if (m_hUserToken) CloseHandle(m_hUserToken);
    m_store.Reset();
}

void CJitThreadInfo::SetSemaphores(HANDLE hControl, HANDLE hFSChange, HANDLE hRegChange) {
    if (m_hControlSem || m_hFSChangeSem || m_hRegChangeSem) {
        QTF_SITE(QTF_INFO, TRACE_LEVEL, kTraceGuid, TRACE_SEMAPHORES_KEPT);
        return;
    }
    m_hControlSem = hControl;
    m_hFSChangeSem = hFSChange;
    m_hRegChangeSem = hRegChange;
}

void CJitThreadInfo::SetThreadHandle(HANDLE hThread, DWORD nThreadId) {
    if (m_hThread || hThread) m_hThread = hThread;
    if (nThreadId) m_nThreadId = nThreadId;
    // Made before the thread runs, so that its SetServing is never missed.
    if (hThread && !m_hServing) m_hServing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void CJitThreadInfo::SetServing() {
    if (m_hServing) SetEvent(m_hServing);
}

BOOL CJitThreadInfo::WaitUntilServing(DWORD nTimeoutMs) {
    HANDLE hThread = m_hThread;
    if (!hThread || !m_hServing || ::GetThreadId(hThread) == GetCurrentThreadId()) return TRUE;
    HANDLE handles[2] = {m_hServing, hThread};
    return WaitForMultipleObjects(2, handles, FALSE, nTimeoutMs) == WAIT_OBJECT_0;
}

void CJitThreadInfo::ForgetThread() {
    if (m_hThread) CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_nThreadId = 0;
}

void CJitThreadInfo::SetToken(HANDLE hToken) {
    if (m_hUserToken && m_hUserToken != hToken) CloseHandle(m_hUserToken);
    m_hUserToken = hToken;
}

LONG CJitThreadInfo::SetState(LONG nBits) {
    LONG old = m_nState;
    while (true) {
        LONG seen = InterlockedCompareExchange(&m_nState, old | nBits, old);
        if (seen == old) return old;
        old = seen;
    }
}

LONG CJitThreadInfo::ClearState(LONG nBits) {
    LONG old = m_nState;
    while (true) {
        LONG seen = InterlockedCompareExchange(&m_nState, old & ~nBits, old);
        if (seen == old) return old;
        old = seen;
    }
}

BOOL CJitThreadInfo::StartJitSupport(BOOL bStarted) {
    // One interlocked step decides which caller changed the bit, so only that one wakes the thread.
    const LONG before = bStarted ? SetState(JIT_STATE_STARTED) : ClearState(JIT_STATE_STARTED);
    if (((before & JIT_STATE_STARTED) != 0) == (bStarted != FALSE)) return FALSE;
    return m_hControlSem ? ReleaseSemaphore(m_hControlSem, 1, nullptr) : FALSE;
}

BOOL CJitThreadInfo::ChangeNotify(DWORD nFlags) {
    LONG bits = 0;
    if (nFlags & (JIT_NOTIFY_FILE_CHANGE | JIT_NOTIFY_REG_CHANGE)) bits |= JIT_STATE_ARM_TIMER;
    if (nFlags & JIT_NOTIFY_BG_FILL) bits |= JIT_STATE_BG_FILL;
    if (nFlags & JIT_NOTIFY_REFRESH) bits |= JIT_STATE_REFRESH;
    if (nFlags & JIT_NOTIFY_FORCED_BG_FILL) bits |= JIT_STATE_FORCED_BG_FILL;
    if (!bits) return FALSE;
    SetState(bits);
    // A release beyond the maximum fails and is dropped: the thread handles every set bit at each
    // wake, so one pending wake-up is enough.
    return m_hControlSem ? ReleaseSemaphore(m_hControlSem, 1, nullptr) : FALSE;
}

BOOL CJitThreadInfo::Terminate(BOOL bWait, DWORD nTimeoutMs) {
    SetState(JIT_STATE_TERMINATE);
    if (m_hControlSem) ReleaseSemaphore(m_hControlSem, 1, nullptr);
    return bWait ? WaitForThreadToTerminate(nTimeoutMs) : FALSE;
}

BOOL CJitThreadInfo::WaitForThreadToTerminate(DWORD nTimeoutMs) {
    HANDLE hThread = m_hThread;
    if (!hThread) return TRUE;
    if (GetCurrentThreadId() == m_nThreadId || ::GetThreadId(hThread) == GetCurrentThreadId()) {
        QTF_SITE(QTF_INFO, TRACE_LEVEL, kTraceGuid, TRACE_WAIT_ON_OWN_THREAD);
        return FALSE;
    }
    DWORD nExit = 0;
    if (!GetExitCodeThread(hThread, &nExit) || nExit != STILL_ACTIVE) return TRUE;
    WaitForSingleObject(hThread, nTimeoutMs);
    if (!GetExitCodeThread(hThread, &nExit)) return TRUE;
    return nExit != STILL_ACTIVE;
}

BOOL CJitThreadInfo::StillRunning() {
    DWORD nExit = 0;
    return m_hThread && GetExitCodeThread(m_hThread, &nExit) && nExit == STILL_ACTIVE;
}

void CJitThreadInfo::ReleaseSession(DWORD nSessionId) {
    {
        CSingleLock lock(&ChangeRecordLock());
        if (!lock.Lock()) return;
        m_aPerfRecords.RemoveAll();
        m_bPerfRecordsCached = FALSE;
        SetState(JIT_STATE_SESSIONS_CHANGED);
    }
    if (nSessionId == m_nSessionID) {
        SetState(JIT_STATE_MOVE_SESSION);
        if (m_hControlSem) ReleaseSemaphore(m_hControlSem, 1, nullptr);
    }
}

void CJitThreadInfo::GetPerfmonInstances(CArray<PerfmonInstanceRecord*>& records) {
    records.RemoveAll();
    {
        CSingleLock lock(&ChangeRecordLock());
        if (!lock.Lock()) return;
        if (m_bPerfRecordsCached) {
            for (INT_PTR i = 0; i < m_aPerfRecords.GetSize(); ++i) records.Add(m_aPerfRecords[i]);
            return;
        }
    }
    // The session registry's locks are never taken under the change-record lock.
    CArray<DWORD> ids;
    DWORD nKey = m_nProfileDirKey;
    if (nKey == 0) {
        CSessionData session;
        if (GetUserDataList().GetSessionInfoFromSessionID(m_nSessionID, &session))
            nKey = session.m_nProfileDirKey;
    }
    if (nKey != 0) GetUserDataList().ProfileDirKeyEnum(nKey, ids);
    CSingleLock lock(&ChangeRecordLock());
    if (!lock.Lock()) return;
    m_aPerfRecords.RemoveAll();
    for (INT_PTR i = 0; i < ids.GetSize(); ++i)
        if (PerfmonInstanceRecord* p = FindPerfmonInstance(ids[i])) m_aPerfRecords.Add(p);
    m_bPerfRecordsCached = TRUE;
    for (INT_PTR i = 0; i < m_aPerfRecords.GetSize(); ++i) records.Add(m_aPerfRecords[i]);
}

void CJitThreadInfo::PreCacheFill(const CString& sFile) {
    CSingleLock lock(&m_csFill, TRUE);
    m_sFillFile = sFile;
    InterlockedExchange64(&m_tFillStart, static_cast<LONGLONG>(_time64(nullptr)));
}

void CJitThreadInfo::PostCacheFill(DWORD nResult) {
    InterlockedExchange64(&m_tFillStart, 0);
    if (nResult != ERROR_SUCCESS) {
        QTF_SITE(QTF_ERROR, TRACE_LEVEL, kTraceGuid, TRACE_FILL_FAILED, &nResult,
                 static_cast<ULONG>(sizeof(nResult)));
        return;
    }
    // Only the streaming thread counts fills, so the test and the increment cannot interleave.
    if (m_nFilledCount < m_nStubCount)
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&m_nFilledCount));
}

LONGLONG CJitThreadInfo::GetFillState(CString* psFile) {
    CSingleLock lock(&m_csFill, TRUE);
    if (psFile) *psFile = m_sFillFile;
    return m_tFillStart;
}
