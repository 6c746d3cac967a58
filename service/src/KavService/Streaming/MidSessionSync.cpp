// Mid-session write-back: the interval, the timer rule the streaming thread follows and the
// write-back thread. The streaming thread takes the dispatch event and the store lock and hands
// both to the thread, which releases them on every way out.
#include "Streaming/MidSessionSync.h"

#include <atomic>
#include <memory>

#include "Common/DispatchEvent.h"
#include "Common/ErrorText.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "Common/ServiceThreads.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "SessionState/JitThreadInfo.h"
#include "SessionState/PerfmonSharedMemory.h"
#include "Streaming/JitSupport.h"
#include "Streaming/RegistryWriteBack.h"
#include "Trace/QtfTrace.h"
#include "UserStore/KavUserStore.h"

namespace {

// Message GUID of this source file's trace sites.
const GUID kTraceGuid = {0x1d7b6f90, 0xc2e4, 0x4a38, {0xb5, 0x0c, 0x7e, 0x91, 0x2a, 0x46, 0xf3, 0x1b}};
enum : USHORT { TRACE_FAILED = 10 };
constexpr BYTE TRACE_LEVEL = 9;

void Trace(const WCHAR* pszWhat, const CString& sName, DWORD rc) {
    QTF_SITE(QTF_ERROR, TRACE_LEVEL, kTraceGuid, TRACE_FAILED, pszWhat, QtfWideArgBytes(pszWhat),
             QtfWideArgText(sName.GetString()), QtfWideArgBytes(sName.GetString()), &rc,
             static_cast<ULONG>(sizeof(rc)));
}

constexpr LPCWSTR ENV_TEST_INTERVAL = TEXT("KAV_TEST_MIN_MSS_INTERVAL");
constexpr DWORD ENV_BUFFER_CHARS = 100;
constexpr unsigned THREAD_STACK = 128 * 1024;
constexpr DWORD PERF_GROUP_LOGOFF = 2;
const LPCWSTR OWNER_STREAMING = TEXT("JitThread");
const LPCWSTR OWNER_WRITEBACK = TEXT("MidSessionSyncThread");

std::atomic<PFN_MidSessionCpsExport> g_pfnCpsExport{nullptr};

// What the write-back thread works with. The thread owns the job: copies of the user's names
// from the streaming thread's context, references to the state and the store, the dispatch
// event it must set again, and the store lock it must release.
struct MidSessionSyncJob {
    ~MidSessionSyncJob() {
        if (hToken) CloseHandle(hToken);
    }
    CPtr<CJitThreadInfo> pState;
    CPtr<KavUserStore> pStore;
    HANDLE hToken = nullptr;  // owned duplicate
    BOOL bProfileComplete = FALSE;
    BOOL bLogonProcessed = FALSE;  // cannot change while the thread holds the dispatch event
    CArray<PerfmonInstanceRecord*> aPerfInstances;
    HANDLE hDispatchEvent = nullptr;
    CString sUser, sDomain, sSID;
    DWORD nSessionId = 0;
};

// Whether a failed store lock means another holder, not an unreachable store: the file stayed
// busy for the whole time-out (32, 5), or this process already holds it (183).
BOOL LockIsBusy(DWORD rc) {
    return rc == ERROR_SHARING_VIOLATION || rc == ERROR_ACCESS_DENIED || rc == ERROR_ALREADY_EXISTS;
}

// atoi-like: leading blanks, a sign, then digits; anything else reads as 0.
LONGLONG ReadDecimal(LPCWSTR psz) {
    while (*psz == TEXT(' ') || *psz == TEXT('\t')) ++psz;
    BOOL bNegative = *psz == TEXT('-');
    if (*psz == TEXT('-') || *psz == TEXT('+')) ++psz;
    LONGLONG n = 0;
    for (; *psz >= TEXT('0') && *psz <= TEXT('9'); ++psz) {
        n = n * 10 + (*psz - TEXT('0'));
        if (n > 0xFFFFFFFFll) break;  // far above any interval: the cap decides
    }
    return bNegative ? -n : n;
}

void Rearm(HANDLE hTimer, BOOL bWriteBackAllowed) {
    DWORD rc = ArmMidSessionSyncTimer(hTimer, bWriteBackAllowed);
    if (rc != ERROR_SUCCESS) Trace(TEXT("MidSessionSync: re-arming the timer"), CString(), rc);
}

// The dispatch event and the store lock the job holds, released once.
void ReleaseHeld(MidSessionSyncJob* pJob) {
    if (pJob->pStore) pJob->pStore->Unlock(OWNER_WRITEBACK);
    if (pJob->hDispatchEvent) {
        SetEvent(pJob->hDispatchEvent);
        CloseHandle(pJob->hDispatchEvent);
        pJob->hDispatchEvent = nullptr;
    }
}

CTlsUserData* MakeThreadContext(const MidSessionSyncJob& job) {
    CTlsUserData* pTls = new (std::nothrow) CTlsUserData;
    if (!pTls) return nullptr;
    pTls->m_sProfilePath = job.pStore->GetLocalProfilePath() + TEXT("\\");
    pTls->m_sUserStoreDir = job.pStore->GetStorePath() + TEXT("\\");
    pTls->m_sUser = job.sUser;
    pTls->m_sDomain = job.sDomain;
    pTls->m_sSID = job.sSID;
    pTls->m_nSessionID = job.nSessionId;
    pTls->m_bImpersonating = 1;
    // Files copied from now on count in the session's logoff group.
    pTls->m_bLogonDirection = 0;
    return pTls;
}

// The write-back itself, impersonating the user; the result of the last step that ran.
DWORD WriteBack(MidSessionSyncJob* pJob, CTlsUserData* pTls, CImpersonator* pImpersonator) {
    CJitSupport& jit = CJitSupport::GetInstance();
    DWORD rc = ERROR_SUCCESS;
    if (jit.PSMidSessionWriteBack) {
        // Mirrored folders are left for the logoff, which copies them whole.
        rc = pJob->pState->SaveChangedFiles(nullptr, TRUE);
        if (rc != ERROR_SUCCESS) Trace(TEXT("MidSessionSyncThread: SaveChangedFiles"), pJob->sUser, rc);
    }
    if (jit.PSMidSessionWriteBackReg) {
        rc = RegistryWriteBack(pImpersonator, pTls, pJob->pState, pJob->pStore, nullptr);
        if (rc != ERROR_SUCCESS) Trace(TEXT("MidSessionSyncThread: RegistryWriteBack"), pJob->sUser, rc);
    }
    // Only a profile without stubs may let the pending area go into the store: a stub still
    // needs the store's file as it was.
    if (pJob->bLogonProcessed && pJob->bProfileComplete && rc == ERROR_SUCCESS) {
        KavConfig& config = KavConfig::GetInstance();
        CStringArray folders;
        {
            CSingleLock lock(&config.GetMirrorFoldersListLock());
            if (!lock.Lock()) return ERROR_LOCK_FAILED;
            folders.Copy(*config.GetMirrorFoldersListExpanded());
        }
        rc = pJob->pStore->MigrateToUserStore(folders);
    }
    return rc;
}

}  // namespace

DWORD ComputeMinMidSessionSyncInterval() {
    WCHAR szValue[ENV_BUFFER_CHARS] = {};
    DWORD n = GetEnvironmentVariableW(ENV_TEST_INTERVAL, szValue, ENV_BUFFER_CHARS);
    if (n == 0 || n >= ENV_BUFFER_CHARS) return MSS_DEFAULT_INTERVAL_S;
    // Taken as unsigned, a negative value is huge and the cap leaves the default.
    ULONGLONG nValue = static_cast<ULONGLONG>(ReadDecimal(szValue));
    if (nValue < MSS_MIN_TEST_INTERVAL_S) return MSS_DEFAULT_INTERVAL_S;
    return nValue < MSS_DEFAULT_INTERVAL_S ? static_cast<DWORD>(nValue) : MSS_DEFAULT_INTERVAL_S;
}

DWORD GetMinMidSessionSyncInterval() {
    static const DWORD s_nInterval = ComputeMinMidSessionSyncInterval();
    return s_nInterval;
}

MidSessionSyncState ReadMidSessionSyncState(CJitThreadInfo* pState, BOOL bProfileComplete,
                                            CPtr<KavUserStore>* ppStore) {
    MidSessionSyncState state;
    if (!pState || !ppStore) return state;
    pState->GetStore(ppStore);
    const LONG nBits = pState->m_nState;
    state.pState = pState;
    state.pStore = *ppStore;
    state.hToken = pState->GetToken();
    state.bWriteBackAllowed = (nBits & JIT_STATE_WRITE_BACK_ALLOWED) != 0;
    state.bLogonProcessed = (nBits & JIT_STATE_LOGON_PROCESSED) != 0;
    state.bProfileComplete = bProfileComplete || pState->GetFilledCount() >= pState->GetStubCount();
    return state;
}

DWORD ArmMidSessionSyncTimer(HANDLE hTimer, BOOL bWriteBackAllowed) {
    if (!hTimer || !bWriteBackAllowed) return ERROR_SUCCESS;
    if (!NetworkDetection::GetInstance().CheckForNetwork(FALSE)) return ERROR_SUCCESS;
    LARGE_INTEGER due;
    due.QuadPart = -MSS_TIMER_DELAY_100NS;  // relative
    if (!SetWaitableTimer(hTimer, &due, 0, nullptr, nullptr, FALSE)) return GetLastError();
    return ERROR_SUCCESS;
}

BOOL MidSessionSyncTimerExpired(const MidSessionSyncState& state, const CTlsUserData* pTls, HANDLE hTimer,
                                LONGLONG nNow, LONGLONG* ptLastWriteBack, HANDLE* phThread) {
    if (phThread) *phThread = nullptr;
    if (!state.pState || !ptLastWriteBack || !phThread || !pTls) return FALSE;
    const BOOL bTooSoon = *ptLastWriteBack + static_cast<LONGLONG>(GetMinMidSessionSyncInterval()) > nNow;
    // Until the logon has been processed the expiry repeats, so that changes made meanwhile are
    // written once it has.
    if (bTooSoon || !state.bLogonProcessed) {
        Rearm(hTimer, state.bWriteBackAllowed);
        return FALSE;
    }
    // An offline logon whose store is not known yet: the refresh that finds it arms the timer.
    if (!state.pStore) return FALSE;
    HANDLE hEvent = GetDispatchBlockingNamedEvent(pTls->m_sDomain, pTls->m_sUser);
    if (!hEvent) {
        Rearm(hTimer, state.bWriteBackAllowed);
        return FALSE;
    }
    // A logon or logoff of the user is being processed: try again after the next delay.
    if (WaitForSingleObject(hEvent, 0) != WAIT_OBJECT_0) {
        CloseHandle(hEvent);
        Rearm(hTimer, state.bWriteBackAllowed);
        return FALSE;
    }
    CPtr<KavUserStore> store = state.pStore;
    DWORD rc = store->Lock(OWNER_STREAMING, TRUE, MSS_STORE_LOCK_TIMEOUT_MS);
    if (rc != ERROR_SUCCESS) {
        SetEvent(hEvent);
        CloseHandle(hEvent);
        if (LockIsBusy(rc)) {
            // Another machine's logon, logoff or write-back: the store answers, so this is no
            // network problem; the write-back waits for the next expiry.
            LogMessage(
                LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                Formatted(TEXT("%S: The user store of '%s' is locked elsewhere; the active write-back is "
                               "deferred."),
                          "JitThread", (LPCWSTR)pTls->m_sUser));
            Rearm(hTimer, state.bWriteBackAllowed);
        } else {
            // The network now counts as unavailable; the next change after it is back arms again.
            NetworkDetection::GetInstance().FlagNetworkIssue();
        }
        return FALSE;
    }
    std::unique_ptr<MidSessionSyncJob> job(new (std::nothrow) MidSessionSyncJob);
    HANDLE hThread = nullptr;
    DWORD rcStart = ERROR_OUTOFMEMORY;
    if (job) {
        job->pState = state.pState;
        job->pStore = store;
        job->bProfileComplete = state.bProfileComplete;
        job->bLogonProcessed = state.bLogonProcessed;
        state.pState->GetPerfmonInstances(job->aPerfInstances);
        job->sUser = pTls->m_sUser;
        job->sDomain = pTls->m_sDomain;
        job->sSID = pTls->m_sSID;
        job->nSessionId = pTls->m_nSessionID;
        rcStart = ERROR_SUCCESS;
        if (!state.hToken || !DuplicateHandle(GetCurrentProcess(), state.hToken, GetCurrentProcess(),
                                              &job->hToken, 0, FALSE, DUPLICATE_SAME_ACCESS))
            rcStart = state.hToken ? GetLastError() : static_cast<DWORD>(ERROR_NO_TOKEN);
    }
    if (rcStart == ERROR_SUCCESS) {
        job->hDispatchEvent = hEvent;
        // The job is complete before the thread starts, so it needs no suspended start.
        hThread = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, THREAD_STACK, MidSessionSyncThread, job.get(), 0, nullptr));
        if (!hThread) {
            rcStart = GetLastError();
            job->hDispatchEvent = nullptr;
        }
    }
    if (!hThread) {
        Trace(TEXT("JitThread: starting MidSessionSyncThread"), pTls->m_sUser, rcStart);
        store->Unlock(OWNER_STREAMING);
        SetEvent(hEvent);
        CloseHandle(hEvent);
        Rearm(hTimer, state.bWriteBackAllowed);
        return FALSE;
    }
    job.release();  // the thread's now
    *phThread = hThread;
    *ptLastWriteBack = nNow;
    return TRUE;
}

unsigned WINAPI MidSessionSyncThread(void* pParameter) {
    std::unique_ptr<MidSessionSyncJob> job(static_cast<MidSessionSyncJob*>(pParameter));
    CTlsUserData* pTls = MakeThreadContext(*job);
    if (!pTls) {
        ReleaseHeld(job.get());
        return ERROR_OUTOFMEMORY;
    }
    g_pTlsUserData = pTls;
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, TEXT("Active write-back thread started"));
    if (PFN_MidSessionCpsExport pfnExport = g_pfnCpsExport.load()) {
        DWORD rcCps = pfnExport(job->pState, job->pStore);
        if (rcCps != ERROR_SUCCESS)
            Trace(TEXT("MidSessionSyncThread: cross-platform export"), job->sUser, rcCps);
    }
    CImpersonator impersonator(job->hToken, TRUE, FALSE);
    DWORD rc = impersonator.ImpersonateClientStart();
    if (rc != ERROR_SUCCESS) {
        Trace(TEXT("MidSessionSyncThread: impersonation"), job->sUser, rc);
        ReleaseHeld(job.get());
        g_pTlsUserData = nullptr;
        delete pTls;
        return rc;
    }
    rc = WriteBack(job.get(), pTls, &impersonator);
    ReleaseHeld(job.get());
    job->pStore.Reset();
    impersonator.ImpersonateClientStop();
    if (job->bLogonProcessed && job->aPerfInstances.GetSize() > 0)
        PropagatePerfmonCopyCounters(job->nSessionId, static_cast<DWORD>(job->aPerfInstances.GetSize()),
                                     job->aPerfInstances.GetData(), PERF_GROUP_LOGOFF);
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, TEXT("Active write-back thread completed"));
    g_pTlsUserData = nullptr;
    delete pTls;
    return rc;
}

void StopMidSessionSync(HANDLE* phThread) {
    if (!phThread || !*phThread) return;
    if (WaitForSingleObject(*phThread, MSS_STOP_WAIT_MS) == WAIT_OBJECT_0)
        CloseHandle(*phThread);
    else
        RegisterServiceThread(*phThread);
    *phThread = nullptr;
}

void SetMidSessionCpsExport(PFN_MidSessionCpsExport pfnExport) {
    g_pfnCpsExport.store(pfnExport);
}
