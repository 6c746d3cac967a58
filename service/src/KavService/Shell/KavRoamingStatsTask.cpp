// The roaming-profile statistics walk: breadth-first, mount points and links neither counted nor
// entered, ended early by a service stop or system shutdown.
#include "Shell/KavRoamingStatsTask.h"

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"

KavRoamingStatsTask::KavRoamingStatsTask(CPtr<CNonKavSessionData> pSession, DWORD nSelector, CString sRoot)
    : KavTask(KAV_TASK_ROAMING_STATS), m_pSession(pSession), m_nSelector(nSelector), m_sRoot(sRoot) {}

namespace {
// A normal service stop sets only the stop event; a system shutdown sets the stopping flag too.
BOOL StopRequested() {
    KavConfig& config = KavConfig::GetInstance();
    if (config.IsServiceStopping()) return TRUE;
    HANDLE hStop = config.GetStopEvent();
    return hStop && WaitForSingleObject(hStop, 0) == WAIT_OBJECT_0;
}
}  // namespace

DWORD CountProfileTree(KavRoamingStatsTask* pTask) {
    CList<CString> work(10);
    work.AddTail(pTask->GetRoot());
    DWORD nLast = ERROR_SUCCESS;
    while (!work.IsEmpty() && !StopRequested()) {
        CString sFolder = work.RemoveHead();
        while (sFolder.Right(1) == TEXT("\\")) sFolder = sFolder.Left(sFolder.GetLength() - 1);
        WIN32_FIND_DATAW data;
        HANDLE hFind = INVALID_HANDLE_VALUE;
        nLast = FindFirstFileAPIWrapper(sFolder + TEXT("\\*"), &data, &hFind, TRUE, TRUE);
        if (nLast != ERROR_SUCCESS || hFind == INVALID_HANDLE_VALUE) {
            if (nLast == ERROR_FILE_NOT_FOUND || nLast == ERROR_PATH_NOT_FOUND) nLast = ERROR_SUCCESS;
            continue;
        }
        BOOL bStop = FALSE;
        do {
            CString sName(data.cFileName);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (sName == TEXT(".") || sName == TEXT("..")) continue;
                CString sPath = sFolder + TEXT("\\") + sName;
                BOOL bLink = FALSE;
                IsDirectoryJunctionOrSymlink(sPath, &bLink, kMissingIsSuccess, kQuietFailure, kQuietInfo);
                if (bLink) continue;
                InterlockedIncrement(&pTask->m_nFolders);
                work.AddTail(sPath);
            } else {
                InterlockedIncrement(&pTask->m_nFiles);
                InterlockedExchangeAdd64(
                    &pTask->m_nBytes, (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) + data.nFileSizeLow);
            }
            bStop = StopRequested();
        } while (!bStop && FindNextFileW(hFind, &data));
        FindClose(hFind);
        if (bStop) break;
    }
    return nLast;
}

unsigned WINAPI KavRetrieveMSRoamingStatsThread(void* pParam) {
    KavTask* pBase = static_cast<KavTask*>(pParam);
    if (!pBase) return 0;
    CPtr<KavTask> task(pBase);
    InterlockedDecrement(&pBase->m_nRefCount);  // the reference handed over by KavTask::Start
    if (task->GetType() != KAV_TASK_ROAMING_STATS) {
        task->SetCompletedStatus(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* pTask = static_cast<KavRoamingStatsTask*>(task.Get());
    pTask->m_nFiles = 0;
    pTask->m_nFolders = 0;
    pTask->m_nBytes = 0;
    CTlsUserData* pTls = new (std::nothrow) CTlsUserData;
    if (!pTls) {
        task->SetCompletedStatus(ERROR_OUTOFMEMORY);
        return 0;
    }
    CPtr<CNonKavSessionData> session = pTask->GetSession();
    pTls->m_sUser = session->m_sUser;
    pTls->m_sDomain = session->m_sDomain;
    g_pTlsUserData = pTls;
    {
        CImpersonator impersonator(session->m_hToken, TRUE, FALSE);
        DWORD rc = impersonator.ImpersonateClientStart();
        if (rc != ERROR_SUCCESS) {
            task->SetCompletedStatus(rc);
        } else {
            pTls->m_bImpersonating = 1;
            task->SetCompletedStatus(CountProfileTree(pTask));
            impersonator.ImpersonateClientStop();
        }
    }
    g_pTlsUserData = nullptr;
    delete pTls;
    return 0;
}
