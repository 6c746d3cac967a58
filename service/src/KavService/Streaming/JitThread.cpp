// The per-folder streaming thread: start-up, the wait loop over its control, the driver, the
// background fill and the mid-session write-back, the end-of-session drain and the clean-up.
// The thread impersonates the user for its whole life, so store access runs with the user's
// rights; it alone takes requests from the driver for its folder context, so fills of one folder
// run one at a time in the driver's order.
#include "Streaming/JitThread.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "Common/ServiceThreads.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/UserStorePath.h"
#include "CopyEngine/KavDriverClient.h"
#include "SessionState/PerfmonSharedMemory.h"
#include "SessionState/UserDataList.h"
#include "Streaming/BackgroundFill.h"
#include "Streaming/DriverChangeRecord.h"
#include "Streaming/JitFolderSupport.h"
#include "Streaming/JitSupport.h"
#include "Streaming/MidSessionSync.h"
#include "Trace/QtfTrace.h"
#include "UserStore/KavUserStore.h"

namespace {

constexpr DWORD kFirstWaitMs = 200;
// While a background fill runs, 200 ms of quiet let it open its next file.
constexpr DWORD kBackgroundPaceWaitMs = 200;
constexpr DWORD kBackgroundStartWaitMs = 10000;
// Without a background fill the thread still wakes to refresh the pending-area stamp and to
// notice a state the session registry has dropped.
constexpr DWORD kAfterEventWaitMs = 241000;
constexpr DWORD kIdleWaitMs = 600000;
// Failed waits tolerated in a row before the thread gives up: the fifth ends it.
constexpr LONG kWaitFailuresTolerated = 3;
// The stubs are counted at the first wait that ends in quiet after streaming started, a second
// at most (or when something needs the count first), not while the user's first opens wait for
// their fills.
constexpr DWORD kCountQuietMs = 1000;

// Message GUID of this file's trace sites; each record carries a text (user or path) and a code.
const GUID kTraceGuid = {0x2f8c51a7, 0x94d3, 0x4e6b, {0xa1, 0x0c, 0x5e, 0x37, 0xd8, 0x62, 0xb9, 0x14}};
enum : USHORT {
    TRACE_NO_CONTEXT = 10,
    TRACE_NO_TIMER,
    TRACE_IMPERSONATION_FAILED,
    TRACE_SUPPORT,  // code: bit 0 streaming, bit 1 mid-session write-back
    TRACE_WAIT_FAILED,
    TRACE_NO_REQUEST,
    TRACE_REQUEST_CODE,
    TRACE_ARM_FAILED,
    TRACE_SHUTDOWN_FETCH,
    TRACE_SHUTDOWN_REQUEST_CODE,
    TRACE_FOLDER_STOP_FAILED,
};
constexpr BYTE TRACE_LEVEL = 9;

void Trace(ULONG nFlag, USHORT nMessage, const CString& sText, DWORD nCode) {
    QTF_SITE(nFlag, TRACE_LEVEL, kTraceGuid, nMessage, QtfWideArgText(sText.GetString()),
             QtfWideArgBytes(sText.GetString()), &nCode, static_cast<ULONG>(sizeof(nCode)));
}

// The objects of the wait set, by what a signal of each means.
enum class WaitKind { Control, Stop, Driver, BackgroundFill, WriteBack, Timer };

// The thread's user context keeps its folders with one final backslash.
void AppendBackslash(CString& sPath) {
    if (!sPath.IsEmpty() && sPath[sPath.GetLength() - 1] != TEXT('\\')) sPath += TEXT("\\");
}

LONGLONG NowSeconds() {
    return static_cast<LONGLONG>(_time64(nullptr));
}

class CJitThreadRun {
public:
    CJitThreadRun(CPtr<CJitThreadInfo> pState, CTlsUserData* pTls)
        : m_pState(pState), m_pTls(pTls), m_impersonator(nullptr, FALSE, FALSE) {}
    CJitThreadRun(const CJitThreadRun&) = delete;
    CJitThreadRun& operator=(const CJitThreadRun&) = delete;

    void Run();

private:
    // Start-up; false when the thread cannot serve at all (no driver semaphore or folder session).
    bool StartUp();
    void Loop();
    void Drain();
    void CleanUp();

    void RebuildWaitSet();
    void OnSignalled(WaitKind kind);
    void OnControl();
    void MoveToAnotherSession();
    void Refresh();
    // State bit 0x200, read now.
    BOOL WriteBackAllowed() const { return (m_pState->SetState(0) & JIT_STATE_WRITE_BACK_ALLOWED) != 0; }
    void ArmWriteBack();
    void BackgroundFillRequest();
    void OnWriteBackEnded();
    void OnBackgroundFillEnded();
    void CountStubs();
    // The count, if it is still due: before anything reads it.
    void CountStubsIfDue() {
        if (m_bCountDue) CountStubs();
    }
    void ServeDriverRequests();
    void ServeWaitingFetches(CStringArray* pFilled);
    bool Terminating() const { return m_pState->IsTerminating() != FALSE; }
    void TakeStartedBit();
    void OnServiceStop();

    CPtr<CJitThreadInfo> m_pState;
    CTlsUserData* m_pTls;
    CImpersonator m_impersonator;

    DWORD m_nWaitMs = kFirstWaitMs;
    LONG m_nFailuresLeft = kWaitFailuresTolerated;
    // -1 matches neither value of the started bit, so the next pass takes it over afresh.
    int m_nStartedSeen = 0;
    BOOL m_bStreamingActive = FALSE;
    BOOL m_bAlwaysCache = FALSE;
    BOOL m_bForcedFill = FALSE;
    BOOL m_bProfileComplete = FALSE;
    LONGLONG m_tLastWriteBack = 0;
    HANDLE m_hDriverSemaphore = nullptr;
    HANDLE m_hTimer = nullptr;
    HANDLE m_hWriteBack = nullptr;
    BackgroundFillSlot m_backgroundFill;

    // Streaming started and the stubs are not counted yet: what was filled before it started, and
    // the fills since, whose files were stubs then and which the count will not find.
    bool m_bCountDue = false;
    DWORD m_nFilledAtStart = 0;
    DWORD m_nFilledSinceStart = 0;

    bool m_bStopHandled = false;
    bool m_bRebuildWaitSet = true;
    std::vector<HANDLE> m_waitHandles;
    std::vector<WaitKind> m_waitKinds;
};

void CJitThreadRun::Run() {
    const bool bServing = StartUp();
    // The folder's session exists (or never will): the logon may let the user's opens come.
    m_pState->SetServing();
    if (bServing) {
        Loop();
        // The service's stop also terminates every state: a thread busy when the stop came leaves
        // the loop on that and has not said what the stop leaves behind.
        if (!m_bStopHandled) {
            HANDLE hStop = KavConfig::GetInstance().GetStopEvent();
            if (hStop && WaitForSingleObject(hStop, 0) == WAIT_OBJECT_0) OnServiceStop();
        }
        Drain();
    }
    CleanUp();
}

bool CJitThreadRun::StartUp() {
    CJitSupport& support = CJitSupport::GetInstance();
    m_pTls->m_sUser = m_pState->m_sUser;
    m_pTls->m_sDomain = m_pState->m_sDomain;
    m_pTls->m_sSID = m_pState->m_sSID;
    m_pTls->m_bImpersonating = 1;

    if (m_pTls->m_sUserStoreDir.IsEmpty()) {
        // Logged on without the store: the network is suspect until a check finds it again.
        NetworkDetection::GetInstance().FlagNetworkIssue();
    } else {
        CPtr<KavUserStore> pStore;
        m_pState->GetStore(&pStore);
        if (!pStore)
            m_pState->SetStore(CPtr<KavUserStore>(
                new KavUserStore(m_pTls->m_sUserStoreDir, m_pTls->m_sUser, m_pTls->m_sProfilePath)));
    }

    m_bAlwaysCache = support.PSAlwaysCache != 0;
    m_bForcedFill = (m_pState->TestAndClearState(JIT_STATE_FORCED_BG_FILL));
    m_tLastWriteBack = NowSeconds();
    AppendBackslash(m_pTls->m_sProfilePath);
    AppendBackslash(m_pTls->m_sUserStoreDir);
    m_pTls->m_nSessionID = m_pState->GetSessionId();

    if (support.PSMidSessionWriteBack) {
        m_hTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        if (m_hTimer)
            m_pState->SetState(JIT_STATE_WRITE_BACK_ALLOWED);
        else
            Trace(QTF_WARNING, TRACE_NO_TIMER, m_pTls->m_sUser, GetLastError());
    }

    // Without a token the guard would impersonate the thread's RPC client, which it has none of.
    const HANDLE hToken = m_pState->GetToken();
    if (hToken && hToken != INVALID_HANDLE_VALUE) {
        m_impersonator.SetToken(hToken, FALSE, FALSE);
        if (DWORD rc = m_impersonator.ImpersonateClientStart())
            Trace(QTF_ERROR, TRACE_IMPERSONATION_FAILED, m_pTls->m_sUser, rc);
    } else {
        Trace(QTF_ERROR, TRACE_IMPERSONATION_FAILED, m_pTls->m_sUser, ERROR_NO_TOKEN);
    }

    m_bStreamingActive = support.JitAvailable() && support.PSEnabled && support.UserCanUseJit();
    m_bProfileComplete = !m_bStreamingActive;

    const CString sName = JitSemaphoreName(JIT_DRIVER_SEM_FORMAT, m_pTls->m_sDomain, m_pTls->m_sUser);
    m_hDriverSemaphore = CreateSemaphoreW(nullptr, 0, JIT_DRIVER_SEM_MAX, sName);
    if (!m_hDriverSemaphore) {
        DWORD rc = GetLastError();
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: Failed to create driver semaphore, error %d: %s"), "JitThread", rc,
                             (LPCWSTR)GetErrorMessageText(rc)));
        return false;
    }
    if (DWORD rc = CallFolderStart(m_pTls->m_sProfilePath, m_hDriverSemaphore, m_pState->GetDriverContext())) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: KAVJIT_FolderStart returned error %d: %s"), "JitThread", rc,
                             (LPCWSTR)GetErrorMessageText(rc)));
        return false;
    }
    if (support.PSMidSessionWriteBack && support.PSMidSessionWriteBackReg) {
        // Without the registry monitor the registry is merged at logoff as for any user; the
        // stubs still need their fills, so the thread goes on serving.
        if (DWORD rc = CallRegStart(m_pState->GetDriverContext(), m_pTls->m_sSID))
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       Formatted(TEXT("%S: KAVJIT_RegStart returned error %d: %s"), "JitThread", rc,
                                 (LPCWSTR)GetErrorMessageText(rc)));
        else
            m_pState->SetRegistryMonitorRunning(TRUE);
    }
    Trace(QTF_INFO, TRACE_SUPPORT, m_pTls->m_sUser, (m_bStreamingActive ? 1u : 0u) | (m_hTimer ? 2u : 0u));
    return true;
}

void CJitThreadRun::Loop() {
    while (!Terminating()) {
        // The session registry has let the state go: nobody is left to serve.
        if (m_pState->m_nRefCount <= 1) break;
        TakeStartedBit();
        if (StartBackgroundFill(&m_backgroundFill, m_pTls, m_pState->GetToken(),
                                {.bStreamingActive = m_bStreamingActive,
                                 .bStartedSeen = m_nStartedSeen == 1,
                                 .bAlwaysCache = m_bAlwaysCache,
                                 .bForcedFill = m_bForcedFill})) {
            m_bRebuildWaitSet = true;
            m_nWaitMs = kBackgroundStartWaitMs;
        }
        CPtr<KavUserStore> pStore;
        m_pState->GetStore(&pStore);
        if (pStore) pStore->RefreshStamp();
        if (m_bRebuildWaitSet) RebuildWaitSet();

        DWORD nWaitMs = BackgroundFillWaitMs(m_backgroundFill, m_nWaitMs);
        const bool bCountWait = m_bCountDue && nWaitMs > kCountQuietMs;
        if (bCountWait) nWaitMs = kCountQuietMs;
        const DWORD nWait = WaitForMultipleObjects(static_cast<DWORD>(m_waitHandles.size()), m_waitHandles.data(),
                                                   FALSE, nWaitMs);
        if (Terminating()) break;
        if (nWait == WAIT_TIMEOUT) {
            CountStubsIfDue();
            // The quiet the count waited for, not the wait the loop asked for.
            if (bCountWait) continue;
            m_nWaitMs = kIdleWaitMs;
            m_nFailuresLeft = kWaitFailuresTolerated;
            PaceBackgroundFill(m_backgroundFill, m_hWriteBack != nullptr, WriteBackAllowed());
            continue;
        }
        if (nWait < WAIT_OBJECT_0 + m_waitHandles.size()) {
            m_nWaitMs = m_backgroundFill.Running() ? kBackgroundPaceWaitMs : kAfterEventWaitMs;
            m_nFailuresLeft = kWaitFailuresTolerated;
            OnSignalled(m_waitKinds[nWait - WAIT_OBJECT_0]);
            continue;
        }
        Trace(QTF_ERROR, TRACE_WAIT_FAILED, m_pTls->m_sUser, nWait == WAIT_FAILED ? GetLastError() : nWait);
        m_nWaitMs = kBackgroundPaceWaitMs;
        m_bRebuildWaitSet = true;
        if (m_nFailuresLeft < 0) m_pState->Terminate(FALSE, 0);
        --m_nFailuresLeft;
    }
}

void CJitThreadRun::TakeStartedBit() {
    const int nStarted = (m_pState->m_nState & JIT_STATE_STARTED) ? 1 : 0;
    if (nStarted == m_nStartedSeen) return;
    m_nStartedSeen = nStarted;
    if (nStarted) {
        m_bCountDue = true;
        m_nFilledAtStart = m_pState->GetFilledCount();
        m_nFilledSinceStart = 0;
    }
}

void CJitThreadRun::OnServiceStop() {
    m_bStopHandled = true;
    // A start the loop had no pass to see still makes the stubs count.
    TakeStartedBit();
    CountStubsIfDue();
    CString sLine = TEXT("JIT thread terminating due to service shutdown.");
    if (m_pState->GetFilledCount() < m_pState->GetStubCount()) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   sLine + TEXT(" Profile Streaming is in use and the user may have problems accessing "
                                "some files."));
    } else {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sLine);
    }
}

void CJitThreadRun::RebuildWaitSet() {
    m_waitHandles.clear();
    m_waitKinds.clear();
    auto add = [&](HANDLE h, WaitKind kind) {
        if (!h) return;
        m_waitHandles.push_back(h);
        m_waitKinds.push_back(kind);
    };
    add(m_pState->GetControlSemaphore(), WaitKind::Control);
    add(KavConfig::GetInstance().GetStopEvent(), WaitKind::Stop);
    add(m_hDriverSemaphore, WaitKind::Driver);
    add(m_backgroundFill.hThread, WaitKind::BackgroundFill);
    add(m_hWriteBack, WaitKind::WriteBack);
    add(m_hTimer, WaitKind::Timer);
    m_bRebuildWaitSet = false;
}

void CJitThreadRun::OnSignalled(WaitKind kind) {
    switch (kind) {
        case WaitKind::Stop:
            OnServiceStop();
            m_pState->Terminate(FALSE, 0);
            return;
        case WaitKind::Control:
            OnControl();
            return;
        case WaitKind::Driver:
            ServeDriverRequests();
            return;
        case WaitKind::Timer:
        {
            CountStubsIfDue();
            CPtr<KavUserStore> pStore;
            const MidSessionSyncState state = ReadMidSessionSyncState(m_pState, m_bProfileComplete, &pStore);
            if (MidSessionSyncTimerExpired(state, m_pTls, m_hTimer, NowSeconds(), &m_tLastWriteBack,
                                           &m_hWriteBack))
                m_bRebuildWaitSet = true;
            return;
        }
        case WaitKind::WriteBack:
            OnWriteBackEnded();
            return;
        case WaitKind::BackgroundFill:
            OnBackgroundFillEnded();
            return;
    }
}

void CJitThreadRun::OnControl() {
    if (m_pState->TestAndClearState(JIT_STATE_MOVE_SESSION)) MoveToAnotherSession();
    if (m_pState->TestAndClearState(JIT_STATE_REFRESH)) Refresh();
    if (m_pState->TestAndClearState(JIT_STATE_ARM_TIMER)) ArmWriteBack();
    BackgroundFillRequest();
}

// The session the thread served has ended: another session of the same folder takes over.
void CJitThreadRun::MoveToAnotherSession() {
    CArray<DWORD> sessions;
    GetUserDataList().ProfileDirKeyEnum(m_pState->GetProfileDirKey(), sessions);
    for (INT_PTR i = 0; i < sessions.GetSize(); ++i) {
        if (sessions[i] == m_pState->GetSessionId()) continue;
        m_pState->SetSessionId(sessions[i]);
        m_pTls->m_nSessionID = sessions[i];
        return;
    }
}

// The network is back: a user who logged on without the store gets it now.
void CJitThreadRun::Refresh() {
    if (m_pTls->m_sUserStoreDir.IsEmpty()) {
        if (m_pTls->m_sDomain.IsEmpty()) {
            CSessionData session;
            if (!GetUserDataList().GetSessionInfoFromSessionID(m_pTls->m_nSessionID, &session)) return;
            m_pTls->m_sDomain = session.m_sDomain;
            m_pTls->m_sUser = session.m_sUser;
            m_pTls->m_bTSSession = session.m_bTSSession ? 1 : 0;
            m_pTls->m_sSID = session.m_sSID;
        }
        KavConfig& config = KavConfig::GetInstance();
        CString sStore;
        if (GetUserStorePath(m_pTls, config.GetPathToUserStore(), &sStore, TEXT("User Store"),
                             config.GetOfflineSupport()))
            return;
        AppendBackslash(sStore);
        m_pTls->m_sUserStoreDir = sStore;
    }
    if (m_pTls->m_sUserStoreDir.IsEmpty()) return;
    CPtr<KavUserStore> pStore;
    m_pState->GetStore(&pStore);
    if (pStore) return;
    pStore = new KavUserStore(m_pTls->m_sUserStoreDir, m_pTls->m_sUser, m_pTls->m_sProfilePath);
    m_pState->SetStore(pStore);
    // The changes made offline are due for a write-back now.
    m_pState->SetState(JIT_STATE_ARM_TIMER);
    ReleaseSemaphore(m_pState->GetControlSemaphore(), 1, nullptr);
    m_bStreamingActive = TRUE;
    m_nStartedSeen = -1;
    SetBackgroundFillOffline(&m_backgroundFill);
}

void CJitThreadRun::ArmWriteBack() {
    if (DWORD rc = ArmMidSessionSyncTimer(m_hTimer, WriteBackAllowed())) {
        // Kept for the next wake, which tries again.
        m_pState->SetState(JIT_STATE_ARM_TIMER);
        ReleaseSemaphore(m_pState->GetControlSemaphore(), 1, nullptr);
        Trace(QTF_ERROR, TRACE_ARM_FAILED, m_pTls->m_sUser, rc);
    }
}

void CJitThreadRun::BackgroundFillRequest() {
    const BOOL bForced = (m_pState->TestAndClearState(JIT_STATE_FORCED_BG_FILL));
    const BOOL bAsked = (m_pState->TestAndClearState(JIT_STATE_BG_FILL));
    if (!bForced && !bAsked) return;
    const BOOL bOffline = KavConfig::GetInstance().GetOfflineSupport() != 0;
    if (!m_bStreamingActive || !(bOffline || bForced)) return;
    RequestBackgroundFill(&m_backgroundFill, bOffline, bForced);
    m_bAlwaysCache = TRUE;
    if (bForced) m_bForcedFill = TRUE;
}

void CJitThreadRun::OnWriteBackEnded() {
    CloseHandle(m_hWriteBack);
    m_hWriteBack = nullptr;
    m_bRebuildWaitSet = true;
    m_nWaitMs = m_backgroundFill.Running() ? kBackgroundPaceWaitMs : kIdleWaitMs;
    m_tLastWriteBack = NowSeconds();
}

void CJitThreadRun::OnBackgroundFillEnded() {
    CountStubsIfDue();
    CPtr<KavUserStore> pStore;
    m_pState->GetStore(&pStore);
    LONG nFilled = 0;
    EndBackgroundFill(&m_backgroundFill, pStore, static_cast<LONG>(m_pState->GetStubCount()), &nFilled,
                      &m_bProfileComplete, &m_bAlwaysCache);
    m_pState->SetFilledCount(static_cast<DWORD>(nFilled));
    m_bRebuildWaitSet = true;
}

// Fills before the count are of files that were stubs when streaming started: the count adds
// them, as the walk will not find them.
void CJitThreadRun::ServeDriverRequests() {
    if (!m_bCountDue) {
        JitServeDriverRequests(m_pState, m_pTls, FALSE);
        return;
    }
    CStringArray filled;
    JitServeDriverRequests(m_pState, m_pTls, FALSE, &filled);
    m_nFilledSinceStart += static_cast<DWORD>(filled.GetSize());
}

// The walk of a large profile takes long, and may still meet the user's opens: a fetch waiting
// meanwhile is served between folders instead of after the whole walk. Such a fill still counts:
// its file was a stub when streaming started, counted already when its folder was walked, or
// else counted now, since the walk will find it filled.
void CJitThreadRun::CountStubs() {
    m_bCountDue = false;
    DWORD nStubs = m_nFilledSinceStart, nFilled = m_nFilledAtStart + m_nFilledSinceStart;
    std::unordered_set<std::u16string> walked;
    auto folderOf = [](const CString& sPath) {
        CString sFolder = sPath.Left(sPath.ReverseFind(TEXT('\\')) + 1);
        sFolder.MakeUpper();
        return std::u16string(sFolder.GetString());
    };
    WalkStubFiles(
        m_pTls->m_sProfilePath, [&](const CString&, ULONGLONG) { ++nStubs; },
        [&](const CString& sFolder) {
            CString sWalked = sFolder;
            sWalked.MakeUpper();
            walked.insert(std::u16string(sWalked.GetString()));
            CStringArray filled;
            ServeWaitingFetches(&filled);
            for (INT_PTR i = 0; i < filled.GetSize(); ++i) {
                ++nFilled;
                if (!walked.count(folderOf(filled[i]))) ++nStubs;
            }
        });
    m_pState->SetStubCount(nStubs);
    m_pState->SetFilledCount(nFilled < nStubs ? nFilled : nStubs);
}

// Takes what the driver has queued without waiting; the semaphore's count taken here only
// saves the loop a wake that would find nothing.
void CJitThreadRun::ServeWaitingFetches(CStringArray* pFilled) {
    if (m_hDriverSemaphore && WaitForSingleObject(m_hDriverSemaphore, 0) == WAIT_OBJECT_0)
        JitServeDriverRequests(m_pState, m_pTls, FALSE, pFilled);
}

void CJitThreadRun::Drain() {
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("%S: Jit Thread terminating for user %s\\%s. Collecting any remaining driver change "
                              "notifications..."),
                         "JitThread", (LPCWSTR)m_pTls->m_sDomain, (LPCWSTR)m_pTls->m_sUser));
    JitServeDriverRequests(m_pState, m_pTls, TRUE);
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("%S: Finished processing driver change notifications for %s\\%s..."), "JitThread",
                         (LPCWSTR)m_pTls->m_sDomain, (LPCWSTR)m_pTls->m_sUser));
}

void CJitThreadRun::CleanUp() {
    m_pState->Terminate(FALSE, 0);
    m_impersonator.ImpersonateClientStop();
    StopBackgroundFill(&m_backgroundFill);
    if (m_hTimer) {
        CancelWaitableTimer(m_hTimer);
        CloseHandle(m_hTimer);
        m_hTimer = nullptr;
    }
    StopMidSessionSync(&m_hWriteBack);
    if (m_pState->GetDriverContext()) {
        if (DWORD rc = CallFolderStop(m_pState->GetDriverContext())) Trace(QTF_ERROR, TRACE_FOLDER_STOP_FAILED, m_pTls->m_sUser, rc);
        m_pState->FreeDriverContext();
    }
    if (m_hDriverSemaphore) {
        CloseHandle(m_hDriverSemaphore);
        m_hDriverSemaphore = nullptr;
    }
    // The file change-log thread runs over what the drain queued.
    if (HANDLE h = m_pState->GetFSChangeSemaphore()) ReleaseSemaphore(h, 1, nullptr);
}

// An opener that came while an earlier fetch of the same file was answered has a fetch of its
// own, but the file is whole by now: its open goes on, and no fill is made or counted.
bool AlreadyFilled(KavJitRequestContext* pRequest) {
    LPCWSTR pszFile = CallGetRequestFileName(pRequest);
    if (!pszFile) return false;
    const DWORD nAttributes = GetFileAttributesW(pszFile);
    return nAttributes != INVALID_FILE_ATTRIBUTES && !(nAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A fetch while serving: filled from the store when it can be reached, else failed with 4350 so
// that the file stays a stub for a later open.
DWORD Fetch(CJitThreadInfo* pState, const CTlsUserData* pTls, KavJitRequestContext* pRequest,
            CStringArray* pFilled) {
    LPCWSTR pszFile = CallGetRequestFileName(pRequest);
    const CString sFile = pszFile ? pszFile : TEXT("");
    NetworkDetection& network = NetworkDetection::GetInstance();
    if (!network.m_bNetworkAvailable) network.CheckForNetwork(TRUE);
    DWORD nResult;
    CPtr<KavUserStore> pStore;
    pState->GetStore(&pStore);
    if (network.m_bNetworkAvailable && pStore) {
        pState->PreCacheFill(sFile);
        nResult = CJitFolderSupport::CacheFillFile(pStore, pRequest);
        // Before the stubs are counted (the fills are asked for then) the file filled was a stub
        // all the same: the stub count is at least the fills, so that the fill counts before its
        // open goes on; the count sets both once it is taken.
        if (nResult == ERROR_SUCCESS && pFilled && pState->GetFilledCount() >= pState->GetStubCount())
            pState->SetStubCount(pState->GetFilledCount() + 1);
        pState->PostCacheFill(nResult);
        if (nResult == ERROR_SUCCESS && pFilled) pFilled->Add(sFile);
    } else {
        nResult = ERROR_FILE_OFFLINE;
        LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: request for <%s> failed: the user store cannot be reached."), "JitThread",
                             (LPCWSTR)sFile));
    }
    CArray<PerfmonInstanceRecord*> records;
    pState->GetPerfmonInstances(records);
    const DWORD nSession = pTls ? pTls->m_nSessionID : pState->GetSessionId();
    PropagatePerfmonCopyCounters(nSession, static_cast<DWORD>(records.GetSize()), records.GetData(), 1);
    return nResult;
}

}  // namespace

DWORD JitServeDriverRequests(CJitThreadInfo* pState, const CTlsUserData* pTls, BOOL bDraining,
                             CStringArray* pFilled) {
    DWORD nTaken = 0;
    for (;;) {
        // Told to end while serving: what is left is the drain's.
        if (!bDraining && pState->IsTerminating()) return nTaken;
        KavJitRequestContext* pRequest = CallGetRequestContextWithHandle(pState->GetDriverContext());
        if (!pRequest) {
            Trace(QTF_INFO, TRACE_NO_REQUEST, pState->m_sUser, 0);
            return nTaken;
        }
        const DWORD nCode = CallGetRequestCode(pRequest);
        DWORD nResult = ERROR_SUCCESS;
        switch (nCode) {
            case 0:
                break;
            case 1:
                if (AlreadyFilled(pRequest)) {
                    nResult = ERROR_SUCCESS;
                } else if (!bDraining) {
                    nResult = Fetch(pState, pTls, pRequest, pFilled);
                } else {
                    // Nobody fills any more: the open fails and the file stays a stub.
                    Trace(QTF_WARNING, TRACE_SHUTDOWN_FETCH, pState->m_sUser, ERROR_FILE_OFFLINE);
                    nResult = ERROR_FILE_OFFLINE;
                }
                break;
            case 2:
                if (bDraining)
                    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                               Formatted(TEXT("%S: Change log message for profile '%s' during shutdown"), "JitThread",
                                         (LPCWSTR)pState->GetProfileDir()));
                ProcessDriverChangeRecordBuffer(pState, pRequest);
                break;
            case 3:
                if (bDraining)
                    LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
                               Formatted(TEXT("%S: Reg Change log message for profile '%s' during shutdown"),
                                         "JitThread", (LPCWSTR)pState->GetProfileDir()));
                ProcessDriverRegChangeRecordBuffer(pState, pRequest);
                break;
            default:
                Trace(QTF_WARNING, TRACE_REQUEST_CODE, pState->m_sUser, nCode);
                break;
        }
        CallReleaseRequestContext(pRequest, nResult);
        if (nCode == 0) return nTaken;
        ++nTaken;
    }
}

DWORD WINAPI JitThread(LPVOID pProfileDirKey) {
    CTlsUserData* pTls = new (std::nothrow) CTlsUserData;
    if (!pTls) {
        Trace(QTF_ERROR, TRACE_NO_CONTEXT, CString(), ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    g_pTlsUserData = pTls;
    const DWORD nKey = pProfileDirKey ? *static_cast<const DWORD*>(pProfileDirKey) : 0;
    CPtr<CJitThreadInfo> pState;
    if (!nKey ||
        GetUserDataList().GetJitDataForProfileKey(nKey, &pTls->m_sProfilePath, &pTls->m_sUserStoreDir, &pState) ||
        !pState) {
        g_pTlsUserData = nullptr;
        delete pTls;
        return 1;
    }
    {
        CJitThreadRun run(pState, pTls);
        run.Run();
    }
    pState.Reset();
    g_pTlsUserData = nullptr;
    delete pTls;
    return ERROR_SUCCESS;
}
