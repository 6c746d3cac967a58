// The task list and the task state machine: queued -> running -> cancelled or completed.
#include "Shell/KavTask.h"

#include "Shell/KavResetProfileTask.h"
#include "Shell/ServiceMain.h"

CList<CPtr<KavTask>> g_oTaskList(10);
CCriticalSection g_csTaskList;
volatile LONG g_nNextTaskId = 0;

namespace {
constexpr LONGLONG kTaskKeptSeconds = 86400;
LONGLONG Now() {
    return static_cast<LONGLONG>(_time64(nullptr));
}
}  // namespace

KavTask::KavTask(DWORD nType)
    : m_nId(static_cast<DWORD>(InterlockedIncrement(&g_nNextTaskId))), m_nType(nType), m_tCreated(Now()) {}

KavTask::~KavTask() {
    delete m_pResult;
}

DWORD KavTask::AddToTaskList() {
    CSingleLock lock(&g_csTaskList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    g_oTaskList.AddHead(CPtr<KavTask>(this));
    return ERROR_SUCCESS;
}

DWORD KavTask::Cancel() {
    CSingleLock lock(&g_csTaskList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    switch (m_nState) {
        case KAV_TASK_QUEUED:
        case KAV_TASK_RUNNING:
            m_nState = KAV_TASK_CANCELLED;
            m_tEnded = Now();
            return ERROR_SUCCESS;
        case KAV_TASK_CANCELLED:
        case KAV_TASK_COMPLETED:
            return ERROR_SUCCESS;
        default:
            return ERROR_INTERNAL_ERROR;
    }
}

DWORD KavTask::Start(unsigned(WINAPI* pfnThread)(void*)) {
    {
        CSingleLock lock(&g_csTaskList);
        if (!lock.Lock()) return ERROR_LOCK_FAILED;
        if (m_nState != KAV_TASK_QUEUED) return 0;
        m_nState = KAV_TASK_RUNNING;
        m_tStarted = Now();
    }
    if (!pfnThread) return 1;
    // The thread procedure receives one reference of its own and releases it when it ends.
    InterlockedIncrement(&m_nRefCount);
    HANDLE hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, pfnThread, this, 0, nullptr));
    if (!hThread) {
        DWORD rc = GetLastError();
        SetCompletedStatus(rc);
        InterlockedDecrement(&m_nRefCount);  // the caller's own reference keeps the task alive
        return 0;
    }
    RegisterServiceThread(hThread);
    return 1;
}

void KavTask::SetCompletedStatus(DWORD nStatus) {
    CSingleLock lock(&g_csTaskList, TRUE);
    if (m_nState != KAV_TASK_QUEUED && m_nState != KAV_TASK_RUNNING) return;
    m_nStatus = nStatus;
    m_tEnded = Now();
    m_nState = KAV_TASK_COMPLETED;
}

DWORD KavTask::GetState() const {
    CSingleLock lock(&g_csTaskList, TRUE);
    return m_nState;
}

DWORD KavTask::GetStatus() const {
    CSingleLock lock(&g_csTaskList, TRUE);
    return m_nStatus;
}

LONGLONG KavTask::GetStarted() const {
    CSingleLock lock(&g_csTaskList, TRUE);
    return m_tStarted;
}

LONGLONG KavTask::GetEnded() const {
    CSingleLock lock(&g_csTaskList, TRUE);
    return m_tEnded;
}

void KavTask::SetResult(KavTaskResult* pResult) {
    delete m_pResult;
    m_pResult = pResult;
}

void GetKavTask(DWORD nId, CPtr<KavTask>* ppTask) {
    if (!ppTask) return;
    CSingleLock lock(&g_csTaskList);
    if (!lock.Lock()) return;
    for (POSITION pos = g_oTaskList.GetHeadPosition(); pos;) {
        CPtr<KavTask> task = g_oTaskList.GetNext(pos);
        if (task->GetId() == nId) {
            *ppTask = task;
            return;
        }
    }
    ppTask->Reset();
}

BOOL EnumerateProfileResetTasks(CList<CPtr<KavResetProfileTask>>& tasks) {
    tasks.RemoveAll();
    CSingleLock lock(&g_csTaskList);
    if (!lock.Lock()) return FALSE;
    for (POSITION pos = g_oTaskList.GetHeadPosition(); pos;) {
        CPtr<KavTask> task = g_oTaskList.GetNext(pos);
        if (task->GetType() == KAV_TASK_RESET_PROFILE && task->GetState() == KAV_TASK_QUEUED)
            tasks.AddTail(CPtr<KavResetProfileTask>(static_cast<KavResetProfileTask*>(task.Get())));
    }
    return !tasks.IsEmpty();
}

void FlushStaleTasks() {
    LONGLONG limit = Now() - kTaskKeptSeconds;
    CSingleLock lock(&g_csTaskList);
    if (!lock.Lock()) return;
    for (POSITION pos = g_oTaskList.GetHeadPosition(); pos;) {
        POSITION at = pos;
        CPtr<KavTask> task = g_oTaskList.GetNext(pos);
        BOOL bEnded = task->m_nState == KAV_TASK_CANCELLED || task->m_nState == KAV_TASK_COMPLETED;
        if (bEnded && task->m_tEnded != 0 && task->m_tEnded < limit) g_oTaskList.RemoveAt(at);
    }
}
