// The least streaming support: the driver is reported unavailable (so streamed users get
// temporary profiles) and a streaming state holds its change list and wake-up semaphore without
// a streaming thread behind it.
#include "Streaming/JitSupport.h"

#include "Common/Log.h"
#include "Configuration/KavConfig.h"
#include "Shell/PerfmonSharedMemory.h"
#include "Shell/UserDataList.h"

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

// Replaying changes to the store belongs to streaming; without it the list is kept as it is.
DWORD CJitThreadInfo::SaveChangedFiles() {
    return ERROR_SUCCESS;
}

CJitSupport& CJitSupport::GetInstance() {
    static CJitSupport instance;
    return instance;
}

CJitSupport::~CJitSupport() {}

BOOL CJitSupport::JitAvailable() {
    CSingleLock lock(&m_csLock);
    if (!lock.Lock()) return FALSE;
    if (m_bAvailable) return TRUE;
    if (!m_bChecked) {
        m_bChecked = TRUE;
        CString sLine;
        sLine.Format(TEXT("%S: Unable to start KAV driver. KAV users will be given temporary profiles."),
                     "CJitSupport::JitAvailable");
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sLine);
    }
    return FALSE;
}

DWORD CJitSupport::ReadPolicySettings() {
    return ERROR_SUCCESS;
}

void CJitSupport::GetPSUserGroupsList(CStringArray& groups) {
    groups.RemoveAll();
    CSingleLock lock(&m_csUserGroups, TRUE);
    for (INT_PTR i = 0; i < m_aUserGroups.GetSize(); ++i) groups.Add(m_aUserGroups[i]);
}

void CJitSupport::ClosingDown() {
    GetUserDataList().StopAllJitThreads();
}
