// KavRoamingStatsTask: counts the files, folders and bytes of an unmanaged session's Windows
// profile folder on a worker thread that walks the tree as the user.
#pragma once

#include "kavplatform.h"
#include "SessionState/UserDataList.h"
#include "Shell/KavTask.h"

class KavRoamingStatsTask : public KavTask {
public:
    KavRoamingStatsTask(CPtr<CNonKavSessionData> pSession, DWORD nSelector, CString sRoot);

    CPtr<CNonKavSessionData> GetSession() const { return m_pSession; }
    DWORD GetSelector() const { return m_nSelector; }
    CString GetRoot() const { return m_sRoot; }

    // Written by the worker only; readers may see partial counts until the task completes.
    volatile LONG m_nFiles = 0;
    volatile LONG m_nFolders = 0;
    volatile LONGLONG m_nBytes = 0;

private:
    CPtr<CNonKavSessionData> m_pSession;
    DWORD m_nSelector;
    CString m_sRoot;
};

// The worker: receives one reference to the task (see KavTask::Start) and releases it.
unsigned WINAPI KavRetrieveMSRoamingStatsThread(void* pTask);
// The walk itself, on the calling thread; returns the listing result of the last folder taken.
DWORD CountProfileTree(KavRoamingStatsTask* pTask);
