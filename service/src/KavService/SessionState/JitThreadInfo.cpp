// The streaming state of a profile folder: its state word, wake-ups, and the performance records
// of the sessions that share the folder.
#include "SessionState/JitThreadInfo.h"

#include "Common/Log.h"
#include "SessionState/PerfmonSharedMemory.h"
#include "SessionState/UserDataList.h"

CJitThreadInfo::CJitThreadInfo() {
    m_hSemaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
}

CJitThreadInfo::~CJitThreadInfo() {
    Terminate(TRUE, INFINITE);
    if (m_hThread) CloseHandle(m_hThread);
    if (m_hSemaphore) CloseHandle(m_hSemaphore);
    if (m_hUserToken) CloseHandle(m_hUserToken);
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

void CJitThreadInfo::ChangeNotify(DWORD nFlags) {
    LONG bits = 0;
    if (nFlags & 1) bits |= 0x10;
    if (nFlags & 2) bits |= 0x40;
    if (nFlags & 4) bits |= 0x80;
    if (nFlags & 8) bits |= 0x100;
    if (nFlags & 0x10) bits |= 0x30;
    if (!bits) return;
    SetState(bits);
    if (m_hSemaphore) ReleaseSemaphore(m_hSemaphore, 1, nullptr);
}

BOOL CJitThreadInfo::Terminate(BOOL bWait, DWORD nTimeoutMs) {
    SetState(JIT_STATE_TERMINATE);
    if (m_hSemaphore) ReleaseSemaphore(m_hSemaphore, 1, nullptr);
    if (!bWait) return FALSE;
    if (!m_hThread) return TRUE;
    if (GetThreadId(m_hThread) == GetCurrentThreadId()) return FALSE;
    return WaitForSingleObject(m_hThread, nTimeoutMs) == WAIT_OBJECT_0;
}

void CJitThreadInfo::ReleaseSession(DWORD nSessionId) {
    {
        CSingleLock lock(&m_csFSChanges, TRUE);
        m_aPerfRecords.RemoveAll();
        m_bPerfRecordsCached = FALSE;
    }
    SetState(JIT_STATE_SESSIONS_CHANGED);
    if (nSessionId == m_nSessionID) {
        SetState(JIT_STATE_MOVE_SESSION);
        if (m_hSemaphore) ReleaseSemaphore(m_hSemaphore, 1, nullptr);
    }
}

void CJitThreadInfo::GetPerfmonInstances(CArray<PerfmonInstanceRecord*>& records) {
    records.RemoveAll();
    CSingleLock lock(&m_csFSChanges, TRUE);
    if (!m_bPerfRecordsCached) {
        m_aPerfRecords.RemoveAll();
        CUserDataList& registry = GetUserDataList();
        CSessionData session;
        if (registry.GetSessionInfoFromSessionID(m_nSessionID, &session)) {
            CArray<DWORD> ids;
            registry.ProfileDirKeyEnum(session.m_nProfileDirKey, ids);
            for (INT_PTR i = 0; i < ids.GetSize(); ++i)
                if (PerfmonInstanceRecord* p = FindPerfmonInstance(ids[i])) m_aPerfRecords.Add(p);
        }
        m_bPerfRecordsCached = TRUE;
    }
    for (INT_PTR i = 0; i < m_aPerfRecords.GetSize(); ++i) records.Add(m_aPerfRecords[i]);
}

void CJitThreadInfo::PreCacheFill(const CString& sFile) {
    m_sFillFile = sFile;
    m_tFillStart = static_cast<LONGLONG>(_time64(nullptr));
}

void CJitThreadInfo::PostCacheFill() {
    m_tFillStart = 0;
}

// A user who does not stream records no file changes, so there is nothing to write. Recorded
// changes (a streamed or offline session) are kept, never reported as written.
DWORD CJitThreadInfo::SaveChangedFiles(CList<CString>* /*pDescriptions*/, BOOL /*bIgnoreMirrored*/) {
    CSingleLock lock(&m_csFSChanges);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    if (m_oFSChanges.IsEmpty()) return ERROR_SUCCESS;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(TEXT("CJitThreadInfo::SaveChangedFiles: %d recorded file changes of <%s> stay for a later "
                              "write-back: replaying them into the user store is not built yet."),
                         static_cast<int>(m_oFSChanges.GetCount()), (LPCWSTR)m_sUser));
    return ERROR_CALL_NOT_IMPLEMENTED;
}
