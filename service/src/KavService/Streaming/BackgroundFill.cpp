// Background fill of a streamed profile's stubs and the stub walk. The job thread only opens
// stubs; the streaming thread serves each open as an on-demand fill and paces the job by
// releasing its semaphore when it has been idle for a moment.
#include "Streaming/BackgroundFill.h"

#include <algorithm>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "Common/ServiceThreads.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Streaming/JitSupport.h"
#include "Trace/QtfTrace.h"
#include "UserStore/KavUserStore.h"

namespace {

// Message GUID of this source file's trace sites.
const GUID kTraceGuid = {0x8a4e1c37, 0x52b9, 0x4d06, {0x93, 0x7f, 0x2e, 0xc1, 0x68, 0xb4, 0x0d, 0x5a}};
enum : USHORT { TRACE_FAILED = 10, TRACE_OPEN_FAILED = 11, TRACE_ENDED = 12 };
constexpr BYTE TRACE_LEVEL = 9;

void Trace(const WCHAR* pszWhat, const CString& sName, DWORD rc) {
    QTF_SITE(QTF_ERROR, TRACE_LEVEL, kTraceGuid, TRACE_FAILED, pszWhat, QtfWideArgBytes(pszWhat),
             QtfWideArgText(sName.GetString()), QtfWideArgBytes(sName.GetString()), &rc,
             static_cast<ULONG>(sizeof(rc)));
}

constexpr ULONGLONG MEGABYTE = 1ull << 20;
// The fill starts this long after the job (20 ticks when forced, none when offline), so that the
// logon's own opens go first.
constexpr DWORD DELAY_TICK_MS = 500;
constexpr DWORD DELAY_TICKS = 60;
constexpr DWORD FORCED_DELAY_TICKS = 20;
constexpr DWORD FORCED_PACING_MS = 300;
// Each pass re-walks the profile, so stubs whose open failed are tried again; a stub that keeps
// failing must not keep the thread alive for ever.
constexpr int MAX_PASSES = 5;
constexpr DWORD STOP_WAIT_MS = 1000;
constexpr unsigned THREAD_STACK = 64 * 1024;

// Everything of a job's work list, in class order.
struct StubLists {
    CList<CString> aClass[4];
};

// 0 to 3 for the size classes 1 to 4.
int SizeClass(ULONGLONG nSize) {
    return nSize <= BGFILL_CLASS1_MAX ? 0 : nSize <= BGFILL_CLASS2_MAX ? 1 : nSize <= BGFILL_CLASS3_MAX ? 2 : 3;
}

// The stubs at or above the threshold go to the lists; the count is of every stub.
LONG Enumerate(const CString& sFolder, DWORD nMinSizeMB, StubLists* pLists) {
    LONG nStubs = 0;
    WalkStubFiles(sFolder, [&](const CString& sStub, ULONGLONG nSize) {
        ++nStubs;
        if (nSize / MEGABYTE >= nMinSizeMB) pLists->aClass[SizeClass(nSize)].AddTail(sStub);
    });
    return nStubs;
}

void Join(StubLists* pLists, CList<CString>* pOut) {
    for (CList<CString>& list : pLists->aClass)
        while (!list.IsEmpty()) pOut->AddTail(list.RemoveHead());
}

LONG CountStubs(const CString& sFolder) {
    CList<CString> all;
    EnumerateStubFiles(sFolder, 0, nullptr, &all, &all, &all, &all);
    return static_cast<LONG>(all.GetCount());
}

// An open by this process makes the driver fetch the stub; the streaming thread has filled it
// (or given up on it) when the open returns. 2 (gone) and 32 (in use) end the turn like a fill.
BOOL OpenOneStub(BackgroundFillThreadInfo* pJob, CList<CString>* pList) {
    while (!pList->IsEmpty()) {
        CString sPath = pList->RemoveHead();
        DWORD nAttributes = 0;
        if (GetFileAttributesAPIWrapper(sPath, &nAttributes, FALSE) != ERROR_SUCCESS) continue;
        if (!(nAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        HANDLE h = INVALID_HANDLE_VALUE;
        DWORD rc = CreateFileAPIWrapper(sPath, &h, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_NO_BUFFERING, nullptr, kMissingIsError, kQuietFailure,
                                        kQuietMissing);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // The stub was there before the open: the open filled it when none is left after it.
        if (rc == ERROR_SUCCESS && GetFileAttributesAPIWrapper(sPath, &nAttributes, FALSE) == ERROR_SUCCESS &&
            !(nAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            InterlockedIncrement(&pJob->m_nFilledByJob);
        if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_SHARING_VIOLATION) return TRUE;
        QTF_SITE(QTF_ERROR, TRACE_LEVEL, kTraceGuid, TRACE_OPEN_FAILED, QtfWideArgText(sPath.GetString()),
                 QtfWideArgBytes(sPath.GetString()), &rc, static_cast<ULONG>(sizeof(rc)));
    }
    return FALSE;
}

// The wait before the first pass; FALSE when stop ended it. A plain sleep, not a wait on the
// semaphore: a pacing release that comes meanwhile must stay for the first pass.
BOOL Delay(BackgroundFillThreadInfo* pJob, DWORD* pnMinSizeMB, DWORD* pnPacingMs) {
    DWORD nLimit = DELAY_TICKS;
    for (DWORD nTicks = 0; !(pJob->Flags() & (BGFILL_FLAG_STOP | BGFILL_FLAG_OFFLINE)) && nTicks < nLimit;
         ++nTicks) {
        if (pJob->ClearFlags(BGFILL_FLAG_FORCED) & BGFILL_FLAG_FORCED) {
            *pnPacingMs = FORCED_PACING_MS;
            *pnMinSizeMB = 0;
            nLimit = FORCED_DELAY_TICKS;  // counted from the start: a late request ends after this tick
        }
        Sleep(DELAY_TICK_MS);
    }
    return !(pJob->Flags() & BGFILL_FLAG_STOP);
}

// The passes over the profile; returns when they have ended or stop was set.
void RunPasses(BackgroundFillThreadInfo* pJob, DWORD nMinSizeMB, DWORD nPacingMs) {
    BOOL bPacing = TRUE;
    for (int nPass = 0; nPass < MAX_PASSES && !(pJob->Flags() & BGFILL_FLAG_STOP); ++nPass) {
        LONG nTaken = pJob->ClearFlags(BGFILL_FLAG_OFFLINE | BGFILL_FLAG_FORCED);
        if (nTaken & BGFILL_FLAG_OFFLINE) {
            nMinSizeMB = 0;
            bPacing = FALSE;
            InterlockedExchange(&pJob->m_bOfflineFill, 1);
        }
        if (nTaken & BGFILL_FLAG_FORCED) {
            nMinSizeMB = 0;
            nPacingMs = FORCED_PACING_MS;
        }
        StubLists lists;
        const LONG nStubs = Enumerate(pJob->m_sFolder, nMinSizeMB, &lists);
        InterlockedCompareExchange(&pJob->m_nStubsFound, nStubs, -1);
        CList<CString> work;
        Join(&lists, &work);
        if (work.IsEmpty()) return;
        while (!work.IsEmpty() && !(pJob->Flags() & BGFILL_FLAG_STOP)) {
            if (bPacing) {
                while (WaitForSingleObject(pJob->m_hSemaphore, nPacingMs) != WAIT_OBJECT_0)
                    if (pJob->Flags() & BGFILL_FLAG_STOP) return;
                if (pJob->Flags() & BGFILL_FLAG_STOP) return;
            }
            OpenOneStub(pJob, &work);
        }
    }
}

}  // namespace

void WalkStubFiles(const CString& sFolder, const std::function<void(const CString&, ULONGLONG)>& onStub,
                   const std::function<void(const CString&)>& afterFolder) {
    CList<CString> work;
    work.AddTail(sFolder);
    while (!work.IsEmpty()) {
        CString sPath = work.RemoveHead();
        sPath.TrimRight(TEXT('\\'));
        sPath += TEXT("\\");
        WIN32_FIND_DATAW data{};
        HANDLE hFind = INVALID_HANDLE_VALUE;
        if (FindFirstFileAPIWrapper(sPath + TEXT("*"), &data, &hFind, TRUE, FALSE) != ERROR_SUCCESS ||
            hFind == INVALID_HANDLE_VALUE)
            continue;
        do {
            CString sName = data.cFileName;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (sName == TEXT(".") || sName == TEXT("..")) continue;
                // A junction or link may lead outside the profile (or back into it): never walked.
                // The listing's entry tells, as a look of its own at the folder would.
                if (!IsLinkedFolder(data)) work.AddTail(sPath + sName);
                continue;
            }
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
            onStub(sPath + sName, (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
        if (afterFolder) afterFolder(sPath);
    }
}

void EnumerateStubFiles(const CString& sFolder, DWORD nMinSizeMB, KavJitContext* /*pContext*/,
                        CList<CString>* pClass1, CList<CString>* pClass2, CList<CString>* pClass3,
                        CList<CString>* pClass4) {
    CList<CString>* aLists[4] = {pClass1, pClass2, pClass3, pClass4};
    WalkStubFiles(sFolder, [&](const CString& sStub, ULONGLONG nSize) {
        if (nSize / MEGABYTE < nMinSizeMB) return;
        if (CList<CString>* pList = aLists[SizeClass(nSize)]) pList->AddTail(sStub);
    });
}

DWORD BackgroundFillThreadInfo::Create(const CString& sFolder, const CString& sUser, HANDLE hToken,
                                       CPtr<BackgroundFillThreadInfo>* ppJob) {
    ppJob->Reset();
    CPtr<BackgroundFillThreadInfo> job = new (std::nothrow) BackgroundFillThreadInfo;
    if (!job) return ERROR_OUTOFMEMORY;
    job->m_sFolder = sFolder;
    job->m_sUser = sUser;
    DWORD rc = ERROR_SUCCESS;
    if (!hToken || hToken == INVALID_HANDLE_VALUE)
        rc = ERROR_NO_TOKEN;
    else if (!DuplicateHandle(GetCurrentProcess(), hToken, GetCurrentProcess(), &job->m_hToken, 0, FALSE,
                              DUPLICATE_SAME_ACCESS))
        rc = GetLastError();
    *ppJob = job;
    return rc;
}

BackgroundFillThreadInfo::~BackgroundFillThreadInfo() {
    if (m_hSemaphore) CloseHandle(m_hSemaphore);
    if (m_hToken) CloseHandle(m_hToken);
}

namespace {

// One compare-exchange loop per change, so that bits set meanwhile by another thread are kept.
LONG ChangeFlags(volatile LONG* pnFlags, LONG nSet, LONG nClear) {
    LONG nOld = *pnFlags;
    while (true) {
        LONG nSeen = InterlockedCompareExchange(pnFlags, (nOld | nSet) & ~nClear, nOld);
        if (nSeen == nOld) return nOld;
        nOld = nSeen;
    }
}

}  // namespace

LONG BackgroundFillThreadInfo::SetFlags(LONG nFlags) {
    return ChangeFlags(&m_nFlags, nFlags, 0);
}

LONG BackgroundFillThreadInfo::ClearFlags(LONG nFlags) {
    return ChangeFlags(&m_nFlags, 0, nFlags);
}

// The semaphore stays open until the job's last reference goes: a thread that outlives the
// 1000-ms wait still holds the job and must never wait on a closed (or reused) handle.
void BackgroundFillThreadInfo::Stop(HANDLE* phThread) {
    SetFlags(BGFILL_FLAG_STOP);
    if (m_hSemaphore) ReleaseSemaphore(m_hSemaphore, 1, nullptr);
    if (!phThread || !*phThread) return;
    if (WaitForSingleObject(*phThread, STOP_WAIT_MS) == WAIT_OBJECT_0)
        CloseHandle(*phThread);
    else
        RegisterServiceThread(*phThread);
    *phThread = nullptr;
}

unsigned WINAPI BackgroundFillThread(void* pParameter) {
    // Adopt the reference the starter took for this thread.
    CPtr<BackgroundFillThreadInfo> job = static_cast<BackgroundFillThreadInfo*>(pParameter);
    InterlockedDecrement(&job->m_nRefCount);
    InterlockedExchange(&job->m_nRemaining, 1);
    DWORD nMinSizeMB = static_cast<DWORD>(CJitSupport::GetInstance().PSAlwaysCacheSize);
    DWORD nPacingMs = INFINITE;
    if (!Delay(job, &nMinSizeMB, &nPacingMs)) return 0;

    CImpersonator impersonator(job->m_hToken, FALSE, FALSE);
    DWORD rc = job->m_hToken ? impersonator.ImpersonateClientStart() : static_cast<DWORD>(ERROR_NO_TOKEN);
    if (rc != ERROR_SUCCESS) {
        Trace(TEXT("BackgroundFillThread: impersonation"), job->m_sUser, rc);
        return 0;
    }
    while (true) {
        RunPasses(job, nMinSizeMB, nPacingMs);
        if (job->Flags() & BGFILL_FLAG_STOP) break;
        // A request that came during the last pass starts the passes afresh.
        if (job->Flags() & (BGFILL_FLAG_OFFLINE | BGFILL_FLAG_FORCED)) continue;
        InterlockedExchange(&job->m_nRemaining, CountStubs(job->m_sFolder));
        break;
    }
    impersonator.ImpersonateClientStop();
    LONG nRemaining = job->Remaining();
    QTF_SITE(QTF_INFO, TRACE_LEVEL, kTraceGuid, TRACE_ENDED, QtfWideArgText(job->m_sFolder.GetString()),
             QtfWideArgBytes(job->m_sFolder.GetString()), &nRemaining,
             static_cast<ULONG>(sizeof(nRemaining)));
    return 0;
}

BOOL StartBackgroundFill(BackgroundFillSlot* pSlot, const CTlsUserData* pTls, HANDLE hToken,
                         const BackgroundFillStart& start) {
    if (!pSlot || !pTls || pSlot->pJob) return FALSE;
    // A retry that falls due is taken now or not at all, so the wait it shortened is not cut again.
    if (pSlot->nRetryAt) {
        if (GetTickCount64() < pSlot->nRetryAt) return FALSE;
        pSlot->nRetryAt = 0;
    }
    if (!start.bStreamingActive || !start.bStartedSeen || !start.bAlwaysCache) return FALSE;
    if (!NetworkDetection::GetInstance().CheckForNetwork(FALSE)) return FALSE;
    CPtr<BackgroundFillThreadInfo> job;
    DWORD rc = BackgroundFillThreadInfo::Create(pTls->m_sProfilePath, pTls->m_sUser, hToken, &job);
    if (!job) {
        Trace(TEXT("StartBackgroundFill: job"), pTls->m_sUser, rc);
        return FALSE;
    }
    // From here a job that cannot run stays, so that this streaming thread starts no other.
    pSlot->pJob = job;
    if (rc != ERROR_SUCCESS) {
        Trace(TEXT("StartBackgroundFill: token"), pTls->m_sUser, rc);
        return FALSE;
    }
    job->m_hSemaphore = CreateSemaphoreW(
        nullptr, 0, 1, Formatted(TEXT("KavBGSem#%s#%s"), (LPCWSTR)pTls->m_sDomain, (LPCWSTR)pTls->m_sUser));
    if (!job->m_hSemaphore) return FALSE;
    LONG nFlags = 0;
    if (KavConfig::GetInstance().GetOfflineSupport()) nFlags |= BGFILL_FLAG_OFFLINE;
    if (start.bForcedFill) nFlags |= BGFILL_FLAG_FORCED;
    job->SetFlags(nFlags);
    InterlockedIncrement(&job->m_nRefCount);  // the thread's, which it adopts
    HANDLE hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, THREAD_STACK, BackgroundFillThread, job.Get(), 0, nullptr));
    if (!hThread) {
        Trace(TEXT("StartBackgroundFill: thread"), pTls->m_sUser, GetLastError());
        InterlockedDecrement(&job->m_nRefCount);
        CloseHandle(job->m_hSemaphore);
        job->m_hSemaphore = nullptr;
        return FALSE;
    }
    pSlot->hThread = hThread;
    return TRUE;
}

DWORD BackgroundFillWaitMs(const BackgroundFillSlot& slot, DWORD nWaitMs) {
    if (!slot.nRetryAt || slot.pJob) return nWaitMs;
    const ULONGLONG nNow = GetTickCount64();
    if (nNow >= slot.nRetryAt) return 0;
    return static_cast<DWORD>(std::min<ULONGLONG>(nWaitMs, slot.nRetryAt - nNow));
}

BOOL PaceBackgroundFill(const BackgroundFillSlot& slot, BOOL bWriteBackRunning, BOOL bWriteBackAllowed) {
    if (!slot.Running() || !slot.pJob || !slot.pJob->m_hSemaphore) return FALSE;
    if (bWriteBackRunning || !bWriteBackAllowed) return FALSE;
    if (!NetworkDetection::GetInstance().CheckForNetwork(FALSE)) return FALSE;
    // The maximum is 1: a release the job has not taken yet is not doubled, so that an idle
    // stretch lets one open through, not a backlog of them.
    ReleaseSemaphore(slot.pJob->m_hSemaphore, 1, nullptr);
    return TRUE;
}

void RequestBackgroundFill(BackgroundFillSlot* pSlot, BOOL bOffline, BOOL bForced) {
    if (!pSlot) return;
    // Asked for now: a retry put off after a failed fill no longer waits.
    if (!pSlot->pJob) pSlot->nRetryAt = 0;
    if (!pSlot->Running()) return;
    BackgroundFillThreadInfo* pJob = pSlot->pJob;
    if (bOffline)
        pJob->SetFlags(BGFILL_FLAG_OFFLINE);
    else
        pJob->ClearFlags(BGFILL_FLAG_OFFLINE);
    if (bForced)
        pJob->SetFlags(BGFILL_FLAG_FORCED);
    else
        pJob->ClearFlags(BGFILL_FLAG_FORCED);
}

void SetBackgroundFillOffline(BackgroundFillSlot* pSlot) {
    if (!pSlot || !pSlot->Running()) return;
    pSlot->pJob->SetFlags(BGFILL_FLAG_OFFLINE);
}

void EndBackgroundFill(BackgroundFillSlot* pSlot, KavUserStore* pStore, LONG nStubCount, LONG* pnFilled,
                       BOOL* pbProfileComplete, BOOL* pbAlwaysCache) {
    if (!pSlot || !pSlot->pJob) return;
    CPtr<BackgroundFillThreadInfo> job = pSlot->pJob;
    const LONG nRemaining = job->Remaining();
    const LONG nFilled = nRemaining >= nStubCount ? 0 : nStubCount - nRemaining;
    if (pnFilled) *pnFilled = nFilled;
    if (nRemaining == 0) {
        if (pbProfileComplete) *pbProfileComplete = TRUE;
        // Every file is local now: the session no longer needs the store's files.
        if (pStore) pStore->RemoveSessionStamp();
    }
    // An offline-capable profile that is still not complete gets another job at the next pass.
    const BOOL bOffline = job->m_bOfflineFill || (job->Flags() & BGFILL_FLAG_OFFLINE);
    const BOOL bAgain = bOffline && nRemaining != 0;
    if (pbAlwaysCache) *pbAlwaysCache = bAgain;
    if (bAgain) pSlot->nRetryAt = std::max<ULONGLONG>(GetTickCount64() + BGFILL_RETRY_MS, 1);
    job->Stop(&pSlot->hThread);
    pSlot->pJob.Reset();
    // A job that never walked the profile (its impersonation failed) filled none of its stubs.
    const LONG nFound = job->m_nStubsFound >= 0 ? job->m_nStubsFound : nStubCount;
    if (pStore) pStore->UpdateBGThreadLogFile(job->m_nFilledByJob, nFound);
}

void StopBackgroundFill(BackgroundFillSlot* pSlot) {
    if (!pSlot || !pSlot->pJob) return;
    pSlot->pJob->Stop(&pSlot->hThread);
    pSlot->pJob.Reset();
}
