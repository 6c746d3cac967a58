// KavTask: an asynchronous request of the management interface (profile reset, roaming-profile
// statistics) with a process-wide id, held in g_oTaskList (newest first). Every state change
// happens under g_csTaskList so Cancel and a worker's completion see each other.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"

enum : DWORD { KAV_TASK_RESET_PROFILE = 1, KAV_TASK_ROAMING_STATS = 2 };
enum : DWORD { KAV_TASK_QUEUED = 0, KAV_TASK_RUNNING = 1, KAV_TASK_CANCELLED = 2, KAV_TASK_COMPLETED = 3 };

// The kind-specific result a task owns.
class KavTaskResult {
public:
    virtual ~KavTaskResult() = default;
};

class KavTask : public CRefCounted {
public:
    explicit KavTask(DWORD nType);
    virtual ~KavTask();
    KavTask(const KavTask&) = delete;
    KavTask& operator=(const KavTask&) = delete;

    DWORD AddToTaskList();
    DWORD Cancel();
    // 1 when the task went to running (and its thread, if any, was started); 0 when it was no
    // longer queued or its thread could not be created (the task is then completed with the error).
    DWORD Start(unsigned(WINAPI* pfnThread)(void*));
    void SetCompletedStatus(DWORD nStatus);

    DWORD GetId() const { return m_nId; }
    DWORD GetType() const { return m_nType; }
    DWORD GetState() const;
    DWORD GetStatus() const;
    KavTaskResult* GetResult() const { return m_pResult; }
    void SetResult(KavTaskResult* pResult);
    LONGLONG GetCreated() const { return m_tCreated; }
    LONGLONG GetStarted() const;
    LONGLONG GetEnded() const;

private:
    friend void FlushStaleTasks();
    DWORD m_nId;
    DWORD m_nType;
    DWORD m_nState = KAV_TASK_QUEUED;
    DWORD m_nStatus = 0;
    KavTaskResult* m_pResult = nullptr;
    LONGLONG m_tCreated;
    LONGLONG m_tStarted = 0;
    LONGLONG m_tEnded = 0;
};

class KavResetProfileTask;

extern CList<CPtr<KavTask>> g_oTaskList;
extern CCriticalSection g_csTaskList;
extern volatile LONG g_nNextTaskId;

void GetKavTask(DWORD nId, CPtr<KavTask>* ppTask);
BOOL EnumerateProfileResetTasks(CList<CPtr<KavResetProfileTask>>& tasks);
void FlushStaleTasks();
